// Network policy: which destinations the browser of a capture may reach. The record only carries the
// choice; the network guard interprets it.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/json/reader.hpp"

namespace kestrane::base::json {
class Writer;
}

namespace kestrane::model::policy {

// Texts are kept exactly as received (no folding, no syntax check), once each, in byte order.
struct NetworkRules {
  std::set<std::string> allowed_hosts;
  std::set<std::string> allowed_cidrs;
  bool allow_loopback = false;
  bool allow_private = false;
  bool allow_link_local = false;
  friend bool operator==(const NetworkRules&, const NetworkRules&) = default;
};

class NetworkPolicy {
 public:
  enum class Kind : std::uint8_t { Standard, Server, Unrestricted, Custom };

  NetworkPolicy() = default;  // standard
  static NetworkPolicy standard() { return NetworkPolicy(Kind::Standard, std::nullopt); }
  static NetworkPolicy server() { return NetworkPolicy(Kind::Server, std::nullopt); }
  static NetworkPolicy unrestricted() { return NetworkPolicy(Kind::Unrestricted, std::nullopt); }
  static NetworkPolicy custom(NetworkRules rules) { return NetworkPolicy(Kind::Custom, std::move(rules)); }

  Kind kind() const { return kind_; }
  // The rules of a custom policy; null for the other variants.
  const NetworkRules* rules() const { return rules_ ? &*rules_ : nullptr; }

  friend bool operator==(const NetworkPolicy&, const NetworkPolicy&) = default;

 private:
  NetworkPolicy(Kind kind, std::optional<NetworkRules> rules) : kind_(kind), rules_(std::move(rules)) {}
  Kind kind_ = Kind::Standard;
  std::optional<NetworkRules> rules_;
};

// "standard", "server", "unrestricted", "custom"
std::string_view to_string(NetworkPolicy::Kind kind);
// Standard / Server / Unrestricted / Custom(NetworkRules { allowed_hosts: [...], ... })
std::string debug_string(const NetworkPolicy& policy);

void write_json(base::json::Writer& out, const NetworkRules& rules);
void write_json(base::json::Writer& out, const NetworkPolicy& policy);
base::json::Read<NetworkRules> read_network_rules(base::json::Source& in);
base::json::Read<NetworkPolicy> read_network_policy(base::json::Source& in);

}  // namespace kestrane::model::policy
