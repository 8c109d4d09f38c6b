/*
 * Converts network policies to and from adjacently tagged JSON. A "kind" word is always present,
 * and a "rules" object appears only for the custom variant. Rules are read through a field table
 * in which every key may be left out. The variant index from the tag reader is cast straight to
 * NetworkPolicy::Kind, and to_string indexes kNetworkKindWords by the same value, so that word
 * list must follow the enum's order. debug_string and shown_fields give the debug text and the
 * displayed fields from the same policy.
 */
#include "model/policy/network.hpp"

#include <array>

#include <fmt/format.h>

#include "model/policy/environment.hpp"
#include "model/policy/shown_fields.hpp"
#include "model/policy/words.hpp"
#include "model/record_fields.hpp"

namespace kestrane::model::policy {

namespace json = base::json;

namespace {

// The tag key is "kind" and the content key is "rules". The type name is used in fault texts such
// as "expected adjacently tagged enum NetworkPolicy".
constexpr json::AdjacentTagSpec kPolicy{
    "adjacently tagged enum NetworkPolicy", "kind", "rules", kNetworkKindWords, false, true};

// Collects a JSON list into a std::set, so duplicates collapse and the order becomes byte order:
// ["b","a","b",""] reads as ["","a","b"]. Strings are not checked here, so "not a prefix" is kept
// as a CIDR.
json::Read<std::set<std::string>> read_text_set(json::Source& in) {
  std::set<std::string> out;
  KESTRANE_TRY(json::read_list(in, [&](json::Source& element) -> json::Read<void> {
    KESTRANE_TRY_ASSIGN(auto text, json::read_string(element));
    out.insert(std::move(text));
    return {};
  }));
  return out;
}

constexpr auto kDefaulted = json::Presence::defaulted;
// Every rule key is defaulted, so {} reads as two empty sets and three false flags. Unknown rule
// keys are refused.
constexpr model::RecordFields kRules{
    "struct NetworkRules",
    json::UnknownFields::refuse,
    {model::member<&NetworkRules::allowed_hosts, read_text_set>("allowedHosts", kDefaulted),
     model::member<&NetworkRules::allowed_cidrs, read_text_set>("allowedCidrs", kDefaulted),
     model::member<&NetworkRules::allow_loopback, json::read_bool>("allowLoopback", kDefaulted),
     model::member<&NetworkRules::allow_private, json::read_bool>("allowPrivate", kDefaulted),
     model::member<&NetworkRules::allow_link_local, json::read_bool>("allowLinkLocal", kDefaulted)}};

// The separator goes before every item except the first. Until the first item is added, out holds
// only "[".
std::string debug_set(const std::set<std::string>& texts) {
  std::string out = "[";
  for (const auto& t : texts) {
    if (out.size() > 1) out += ", ";
    out += debug_quote(t);
  }
  return out + "]";
}

}  // namespace

std::string_view to_string(NetworkPolicy::Kind kind) { return kNetworkKindWords[static_cast<std::size_t>(kind)]; }

std::string debug_string(const NetworkPolicy& policy) {
  switch (policy.kind()) {
    case NetworkPolicy::Kind::Standard: return "Standard";
    case NetworkPolicy::Kind::Server: return "Server";
    case NetworkPolicy::Kind::Unrestricted: return "Unrestricted";
    case NetworkPolicy::Kind::Custom: break;
  }
  // Only Custom reaches here, and only custom() stores rules, so the pointer is non-null.
  const NetworkRules& r = *policy.rules();
  return fmt::format(
      "Custom(NetworkRules {{ allowed_hosts: {}, allowed_cidrs: {}, allow_loopback: {}, allow_private: {}, "
      "allow_link_local: {} }})",
      debug_set(r.allowed_hosts), debug_set(r.allowed_cidrs), r.allow_loopback, r.allow_private, r.allow_link_local);
}

void write_json(json::Writer& out, const NetworkRules& rules) { model::write_record(out, kRules, rules); }

void write_json(json::Writer& out, const NetworkPolicy& policy) {
  out.begin_object();
  out.key("kind").string_value(to_string(policy.kind()));
  // Only custom policies carry rules. The other kinds write just {"kind":...}, which is also the
  // form they read back as.
  if (const NetworkRules* rules = policy.rules()) {
    out.key("rules");
    write_json(out, *rules);
  }
  out.end_object();
}

json::Read<NetworkRules> read_network_rules(json::Source& in) { return model::read_record(in, kRules); }

json::Value shown_fields(const NetworkPolicy& policy) {
  json::Object out{{"kind", json::Value(to_string(policy.kind()))}};
  if (const NetworkRules* rules = policy.rules()) out.insert_or_assign("rules", model::shown_fields(kRules, *rules));
  return out;
}

// The callback receives the variant index and the content source, or null when "rules" is absent.
// Keys other than kind and rules are passed over, as the unrestricted case in the tests shows.
json::Read<NetworkPolicy> read_network_policy(json::Source& in) {
  NetworkPolicy policy;
  KESTRANE_TRY(
      json::read_adjacently_tagged(in, kPolicy, [&](std::size_t variant, json::Source* rules) -> json::Read<void> {
        const auto kind = static_cast<NetworkPolicy::Kind>(variant);
        switch (kind) {
          case NetworkPolicy::Kind::Standard: policy = NetworkPolicy::standard(); break;
          case NetworkPolicy::Kind::Server: policy = NetworkPolicy::server(); break;
          case NetworkPolicy::Kind::Unrestricted: policy = NetworkPolicy::unrestricted(); break;
          case NetworkPolicy::Kind::Custom: {
            // Custom returns early, so its rules are not handed to read_unit below. Every other
            // kind accepts only an absent or null "rules" and refuses a map with "expected unit".
            if (!rules) return base::err(json::missing_field("rules"));
            KESTRANE_TRY_ASSIGN(auto r, read_network_rules(*rules));
            policy = NetworkPolicy::custom(std::move(r));
            return {};
          }
        }
        if (rules) KESTRANE_TRY(json::read_unit(*rules));
        return {};
      }));
  return policy;
}

}  // namespace kestrane::model::policy
