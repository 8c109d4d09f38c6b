#include "model/browser/browser_policy_toml.hpp"

#include <array>
#include <span>

#include "base/json/error.hpp"

namespace kestrane::model {

namespace {

constexpr std::array<std::string_view, 3> kSourcePolicies = {"auto", "managed", "system"};
constexpr std::array<std::string_view, 2> kInstallationPolicies = {"existing-only", "install-managed"};

base::Result<std::size_t, std::string> find_word(std::string_view word, std::span<const std::string_view> words) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (words[i] == word) return i;
  }
  return base::err(base::json::unknown_variant(word, words).message());
}

bool is_empty_container(const toml::node& node) {
  if (const auto* table = node.as_table()) return table->empty();
  if (const auto* array = node.as_array()) return array->empty();
  return false;
}

base::Result<std::optional<std::size_t>, std::string> read_word(const toml::node* node,
                                                                std::span<const std::string_view> words) {
  if (node == nullptr) return std::optional<std::size_t>();
  if (const auto* text = node->as_string()) {
    std::string_view word = text->get();
    auto index = find_word(word, words);
    if (!index) return base::err(std::move(index).error());
    return std::optional<std::size_t>(*index);
  }
  if (const auto* table = node->as_table()) {
    if (table->empty()) return base::err(std::string("wanted exactly 1 element, found 0 elements"));
    if (table->size() > 1) return base::err(std::string("wanted exactly 1 element, more than 1 element"));
    auto entry = table->cbegin();
    std::string_view word = entry->first.str();
    const toml::node& value = entry->second;
    auto index = find_word(word, words);
    if (!index) return base::err(std::move(index).error());
    if (!is_empty_container(value)) return base::err(std::string("wanted empty table or empty array"));
    return std::optional<std::size_t>(*index);
  }
  return base::err(std::string("wanted string or table"));
}

template <class E>
base::Result<std::optional<E>, std::string> read_policy(const toml::node* node, std::span<const std::string_view> words) {
  KESTRANE_TRY_ASSIGN(auto index, read_word(node, words));
  if (!index) return std::optional<E>();
  return std::optional<E>(static_cast<E>(*index));
}

}  // namespace

base::Result<std::optional<BrowserSourcePolicy>, std::string> browser_source_policy_from_toml(const toml::node* node) {
  return read_policy<BrowserSourcePolicy>(node, kSourcePolicies);
}

base::Result<std::optional<BrowserInstallationPolicy>, std::string> browser_installation_policy_from_toml(
    const toml::node* node) {
  return read_policy<BrowserInstallationPolicy>(node, kInstallationPolicies);
}

}  // namespace kestrane::model
