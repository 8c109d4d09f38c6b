/*
 * Sorts IP addresses into classes and decides, under a network policy, which ones a URL may reach.
 * classify takes IPv4 through a first-match table, and IPv6 through fixed networks plus a second
 * table within 2000::/3. NAT64 addresses are classed by the IPv4 address they embed.
 * NetworkGuard::create records the initial host, whether it is loopback, and the parsed custom
 * CIDRs. The three validate methods all end in admits, which applies the policy kind.
 */
#include "browser/network/network_guard.hpp"

#include <array>
#include <ostream>

#include <fmt/format.h>

#include "base/ascii.hpp"

namespace kestrane::browser {

using model::KestraneError;
using model::policy::NetworkPolicy;

namespace {

struct V4Range {
  std::uint32_t base;
  unsigned prefix;
  AddressClass cls;
};

// Prefix 0 is special-cased because shifting a 32-bit value by 32 is undefined. Prefix 12 gives
// the mask 0xfff00000.
bool in_v4(std::uint32_t a, std::uint32_t base, unsigned prefix) {
  const std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
  return (a & mask) == (base & mask);
}

// Packs octets big-endian, in the same order as v4_value: ip4(127,0,0,1) is 0x7f000001.
constexpr std::uint32_t ip4(unsigned a, unsigned b, unsigned c, unsigned d) {
  return (a << 24) | (b << 16) | (c << 8) | d;
}

// First match wins; the two single addresses inside 192.0.0.0/24 come before that block.
constexpr V4Range kV4Table[] = {
    {ip4(10, 0, 0, 0), 8, AddressClass::Private},         {ip4(127, 0, 0, 0), 8, AddressClass::Loopback},
    {ip4(172, 16, 0, 0), 12, AddressClass::Private},      {ip4(192, 168, 0, 0), 16, AddressClass::Private},
    {ip4(100, 64, 0, 0), 10, AddressClass::Private},      {ip4(169, 254, 0, 0), 16, AddressClass::LinkLocal},
    {ip4(192, 0, 0, 9), 32, AddressClass::Public},        {ip4(192, 0, 0, 10), 32, AddressClass::Public},
    {ip4(0, 0, 0, 0), 8, AddressClass::NonRoutable},      {ip4(192, 0, 0, 0), 24, AddressClass::NonRoutable},
    {ip4(192, 0, 2, 0), 24, AddressClass::NonRoutable},   {ip4(198, 51, 100, 0), 24, AddressClass::NonRoutable},
    {ip4(203, 0, 113, 0), 24, AddressClass::NonRoutable}, {ip4(192, 88, 99, 0), 24, AddressClass::NonRoutable},
    {ip4(198, 18, 0, 0), 15, AddressClass::NonRoutable},  {ip4(224, 0, 0, 0), 3, AddressClass::NonRoutable},
};

AddressClass classify_v4(std::uint32_t a) {
  for (const auto& r : kV4Table) {
    if (in_v4(a, r.base, r.prefix)) return r.cls;
  }
  return AddressClass::Public;
}

// Dereferences the parse result, so it is called here only with network texts written in this
// file.
IpNetwork net(std::string_view text) { return *IpNetwork::parse(text); }

struct V6Range {
  IpNetwork network;
  AddressClass cls;
};

// Inside 2000::/3, tested in order after the ranges handled in classify().
const std::vector<V6Range>& v6_global_table() {
  // Built once on first use. The single Public addresses and ranges come before 2001::/23, which
  // contains them, so they win.
  static const std::vector<V6Range> table = {
      {net("2001:1::1/128"), AddressClass::Public},   {net("2001:1::2/128"), AddressClass::Public},
      {net("2001:1::3/128"), AddressClass::Public},   {net("2001:3::/32"), AddressClass::Public},
      {net("2001:4:112::/48"), AddressClass::Public}, {net("2001:20::/27"), AddressClass::Public},
      {net("2001::/23"), AddressClass::NonRoutable},  {net("2001:db8::/32"), AddressClass::NonRoutable},
      {net("2002::/16"), AddressClass::NonRoutable},  {net("3fff::/20"), AddressClass::NonRoutable},
  };
  return table;
}

// The address a URL's host names literally, if it is an IP literal.
std::optional<IpAddress> literal_address(const base::Url& url) {
  const auto& host = url.host_record();
  if (!host) return std::nullopt;
  if (host->kind == base::HostKind::Ipv4) return IpAddress::v4(host->ipv4);
  if (host->kind == base::HostKind::Ipv6) return IpAddress::v6(host->ipv6);
  return std::nullopt;
}

}  // namespace

std::string_view to_string(AddressClass c) noexcept {
  switch (c) {
    case AddressClass::Public: return "Public";
    case AddressClass::Loopback: return "Loopback";
    case AddressClass::Private: return "Private";
    case AddressClass::LinkLocal: return "LinkLocal";
    case AddressClass::NonRoutable: return "NonRoutable";
  }
  return "NonRoutable";
}

std::ostream& operator<<(std::ostream& out, AddressClass c) { return out << to_string(c); }

AddressClass classify(const IpAddress& address) {
  if (address.is_v4()) return classify_v4(address.v4_value());
  static const IpAddress loopback = *IpAddress::parse_v6("::1");
  static const IpNetwork unique_local = net("fc00::/7");
  static const IpNetwork link_local = net("fe80::/10");
  static const IpNetwork nat64 = net("64:ff9b::/96");
  static const IpNetwork global = net("2000::/3");
  if (address == loopback) return AddressClass::Loopback;
  if (unique_local.contains(address)) return AddressClass::Private;
  if (link_local.contains(address)) return AddressClass::LinkLocal;
  if (nat64.contains(address)) {
    const auto& b = address.bytes();
    return classify_v4(ip4(b[12], b[13], b[14], b[15]));
  }
  // Anything outside 2000::/3 that the earlier checks missed, including :: and ::ffff: addresses,
  // is NonRoutable.
  if (!global.contains(address)) return AddressClass::NonRoutable;
  for (const auto& r : v6_global_table()) {
    if (r.network.contains(address)) return r.cls;
  }
  return AddressClass::Public;
}

model::Result<NetworkGuard> NetworkGuard::create(NetworkPolicy policy, const base::Url& initial_url) {
  NetworkGuard g;
  if (const auto& host = initial_url.host_record()) {
    g.initial_host_ = base::ascii_lower(host->text);
    if (auto literal = literal_address(initial_url)) {
      // An IP-literal initial host counts as loopback by its class. A name counts only when it is
      // exactly "localhost", and it is not resolved.
      g.initial_loopback_ = classify(*literal) == AddressClass::Loopback;
    } else {
      g.initial_loopback_ = *g.initial_host_ == "localhost";
    }
  }
  // Every allowed CIDR is parsed here, so the first bad entry fails creation and is named in the
  // message.
  if (const auto* rules = policy.rules()) {
    for (const auto& entry : rules->allowed_cidrs) {
      auto network = IpNetwork::parse(entry);
      if (!network) {
        return base::err(KestraneError("kestrane.input.network_cidr",
                                       fmt::format("invalid network CIDR `{}`: invalid IP address syntax", entry)));
      }
      g.custom_networks_.push_back(*network);
    }
  }
  g.policy_ = std::move(policy);
  return g;
}

model::Result<void> NetworkGuard::validate_url(const base::Url& url) const {
  if (url.scheme() != "http" && url.scheme() != "https") {
    return base::err(
        KestraneError("kestrane.navigation.scheme", fmt::format("network URL scheme `{}` is blocked", url.scheme())));
  }
  if (!url.has_host()) {
    return base::err(KestraneError("kestrane.navigation.host", "network URL must contain a host"));
  }
  // A domain host passes here; its addresses are checked later by validate_resolved.
  if (auto literal = literal_address(url)) return validate_address(url, *literal);
  return {};
}

model::Result<void> NetworkGuard::validate_address(const base::Url& url, const IpAddress& address) const {
  const AddressClass cls = classify(address);
  if (admits(url, address, cls)) return {};
  return base::err(KestraneError("kestrane.navigation.address_blocked",
                                 fmt::format("network policy blocked address class {}", to_string(cls)))
                       .with_detail("address", address.to_string()));
}

model::Result<void> NetworkGuard::validate_resolved(const base::Url& url, std::span<const IpAddress> addresses) const {
  if (addresses.empty())
    return base::err(KestraneError("kestrane.navigation.dns", "network host resolved to no addresses"));
  // Stops at the first blocked address, so one disallowed address among several rejects the whole
  // host.
  for (const IpAddress& address : addresses) KESTRANE_TRY(validate_address(url, address));
  return {};
}

bool NetworkGuard::admits(const base::Url& url, const IpAddress& address, AddressClass cls) const {
  const auto& host = url.host_record();
  switch (policy_.kind()) {
    case NetworkPolicy::Kind::Standard:
      if (cls == AddressClass::Public) return true;
      return cls == AddressClass::Loopback && initial_loopback_ && host && initial_host_ &&
             base::ascii_iequals(host->text, *initial_host_);
    case NetworkPolicy::Kind::Server: return cls == AddressClass::Public;
    case NetworkPolicy::Kind::Unrestricted: return true;
    case NetworkPolicy::Kind::Custom: break;
  }
  const auto* rules = policy_.rules();
  // Custom without rules falls back to admitting Public only.
  if (rules == nullptr) return cls == AddressClass::Public;
  // A listed host name admits any address class, NonRoutable included, and is matched by text.
  if (host) {
    for (const auto& allowed : rules->allowed_hosts) {
      if (base::ascii_iequals(host->text, allowed)) return true;
    }
  }
  // The kernel delivers a connection to ::ffff:a.b.c.d to a.b.c.d: only the IPv4 networks may admit it,
  // by the address it embeds, never an IPv6 network such as ::/0.
  const auto& b = address.bytes();
  const IpAddress target =
      address.is_v4_mapped() ? IpAddress::v4(std::array<std::uint8_t, 4>{b[12], b[13], b[14], b[15]}) : address;
  for (const auto& network : custom_networks_) {
    if (network.contains(target)) return true;
  }
  // With no host or network match, the class and its allow flag decide. NonRoutable is always
  // refused here.
  switch (cls) {
    case AddressClass::Public: return true;
    case AddressClass::Loopback: return rules->allow_loopback;
    case AddressClass::Private: return rules->allow_private;
    case AddressClass::LinkLocal: return rules->allow_link_local;
    case AddressClass::NonRoutable: return false;
  }
  return false;
}

}  // namespace kestrane::browser
