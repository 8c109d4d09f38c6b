// The one place that decides whether a capture may reach a destination under its network policy.
// No name resolution and no I/O: callers check a URL, resolve its name themselves and then check each
// resolved address with the same URL.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/url/url.hpp"
#include "browser/network/ip_address.hpp"
#include "model/policy/network.hpp"
#include "model/result.hpp"

namespace kestrane::browser {

enum class AddressClass : std::uint8_t { Public, Loopback, Private, LinkLocal, NonRoutable };

// "Public", "Loopback", "Private", "LinkLocal", "NonRoutable"
std::string_view to_string(AddressClass c) noexcept;
std::ostream& operator<<(std::ostream& out, AddressClass c);

// IPv4-mapped addresses are classified as IPv6 (NonRoutable). NAT64 addresses (64:ff9b::/96) take the
// class of the IPv4 address they embed, so a translator cannot be used to reach loopback or private hosts.
AddressClass classify(const IpAddress& address);

class NetworkGuard {
 public:
  // Fails only on a custom CIDR entry that does not parse ("kestrane.input.network_cidr").
  static model::Result<NetworkGuard> create(model::policy::NetworkPolicy policy, const base::Url& initial_url);

  // Scheme http/https and a host; an IP-literal host is also checked as an address.
  model::Result<void> validate_url(const base::Url& url) const;
  // Whether `url` may be served from `address` (one of the addresses its host resolved to). Under custom
  // rules an IPv4-mapped address is admitted only by an IPv4 network holding the address it embeds.
  model::Result<void> validate_address(const base::Url& url, const IpAddress& address) const;
  // The addresses `url`'s host name resolved to: none is "kestrane.navigation.dns" ("network host resolved to
  // no addresses"); otherwise each in the given order must pass validate_address, the first refusal failing.
  model::Result<void> validate_resolved(const base::Url& url, std::span<const IpAddress> addresses) const;

  const model::policy::NetworkPolicy& policy() const { return policy_; }
  const std::optional<std::string>& initial_host() const { return initial_host_; }
  bool initial_loopback() const { return initial_loopback_; }
  const std::vector<IpNetwork>& custom_networks() const { return custom_networks_; }

 private:
  bool admits(const base::Url& url, const IpAddress& address, AddressClass cls) const;

  model::policy::NetworkPolicy policy_;
  std::optional<std::string> initial_host_;
  bool initial_loopback_ = false;
  std::vector<IpNetwork> custom_networks_;
};

}  // namespace kestrane::browser
