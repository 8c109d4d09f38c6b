/*
 * Table-driven tests for address classification and for the guard's decisions. The helpers parse
 * addresses and URLs and build guards, and each records a failure that names its input. `check`
 * sends each row to validate_address when it has an address, or to validate_url when it has none.
 * It then compares the outcome with the refusal code and with the message that names the blocked
 * class.
 */
#include "browser/network/network_guard.hpp"

#include <gtest/gtest.h>

namespace kestrane::browser {
namespace {

using model::policy::NetworkPolicy;
using model::policy::NetworkRules;

// A bad address text fails the expectation and yields a default IpAddress, so the rest of the
// table still runs.
IpAddress ip(const char* text) {
  auto a = IpAddress::parse(text);
  EXPECT_TRUE(a) << text;
  return a ? *a : IpAddress();
}

base::Url url(const char* text) {
  auto u = base::Url::parse(text);
  EXPECT_TRUE(u) << text;
  return *u;
}

// Records the create error text before dereferencing, so a bad policy names its cause.
NetworkGuard guard(NetworkPolicy policy, const char* initial) {
  auto g = NetworkGuard::create(std::move(policy), url(initial));
  EXPECT_TRUE(g) << g.error();
  return *g;
}

TEST(AddressClass, Classification) {
  using C = AddressClass;
  struct Case {
    const char* address;
    AddressClass cls;
  };
  const Case cases[] = {
      {"192.0.0.9", C::Public},
      {"192.0.0.10", C::Public},
      {"192.0.0.8", C::NonRoutable},
      {"192.0.0.11", C::NonRoutable},
      {"100.63.255.255", C::Public},
      {"100.64.0.0", C::Private},
      {"100.127.255.255", C::Private},
      {"100.128.0.0", C::Public},
      {"172.15.255.255", C::Public},
      {"172.16.0.0", C::Private},
      {"172.31.255.255", C::Private},
      {"172.32.0.0", C::Public},
      {"198.17.255.255", C::Public},
      {"198.18.0.0", C::NonRoutable},
      {"198.19.255.255", C::NonRoutable},
      {"198.20.0.0", C::Public},
      {"223.255.255.255", C::Public},
      {"224.0.0.1", C::NonRoutable},
      {"255.255.255.255", C::NonRoutable},
      {"10.0.0.1", C::Private},
      {"127.0.0.1", C::Loopback},
      {"127.255.255.254", C::Loopback},
      {"169.254.1.1", C::LinkLocal},
      {"0.0.0.0", C::NonRoutable},
      {"192.0.2.1", C::NonRoutable},
      {"198.51.100.1", C::NonRoutable},
      {"203.0.113.1", C::NonRoutable},
      {"192.88.99.1", C::NonRoutable},
      {"192.168.1.1", C::Private},
      {"8.8.8.8", C::Public},
      {"::1", C::Loopback},
      {"::ffff:127.0.0.1", C::NonRoutable},
      {"::ffff:8.8.8.8", C::NonRoutable},
      {"2001:db8::1", C::NonRoutable},
      {"2002::1", C::NonRoutable},
      {"3fff::1", C::NonRoutable},
      {"2001:2::1", C::NonRoutable},
      {"2001:4:112::1", C::Public},
      {"2001:3::1", C::Public},
      {"2001:20::1", C::Public},
      {"2001:3f::1", C::Public},
      {"2001:1::1", C::Public},
      {"2001:1::3", C::Public},
      {"2001:1::4", C::NonRoutable},
      {"2001:40::1", C::NonRoutable},
      {"2001:4:113::1", C::NonRoutable},
      {"2001:200::1", C::Public},
      {"fd00::1", C::Private},
      {"fe80::1", C::LinkLocal},
      {"febf::1", C::LinkLocal},
      {"fec0::1", C::NonRoutable},
      {"::", C::NonRoutable},
      {"ff02::1", C::NonRoutable},
      {"64:ff9b:1::1", C::NonRoutable},
      {"100::1", C::NonRoutable},
      {"2606:4700::1", C::Public},
      // NAT64 takes the class of the embedded IPv4 address.
      {"64:ff9b::7f00:1", C::Loopback},
      {"64:ff9b::a00:1", C::Private},
      {"64:ff9b::808:808", C::Public},
      {"64:ff9b::a9fe:101", C::LinkLocal},
      {"64:ff9b::", C::NonRoutable},
  };
  // Streaming the address names the failing row, since the loop shares one expectation.
  for (const auto& c : cases) EXPECT_EQ(classify(ip(c.address)), c.cls) << c.address;
}

// One expected decision. `blocked` is the class text the refusal message must end with.
struct Decision {
  const char* request;
  const char* address;  // nullptr: the URL check alone (IP literals)
  const char* blocked;  // nullptr: admitted; else the class in the refusal
};

void check(const NetworkGuard& g, const std::vector<Decision>& decisions) {
  for (const auto& d : decisions) {
    auto u = url(d.request);
    auto r = d.address ? g.validate_address(u, ip(d.address)) : g.validate_url(u);
    if (!d.blocked) {
      EXPECT_TRUE(r) << d.request << " " << (d.address ? d.address : "") << ": " << r.error();
      continue;
    }
    // ASSERT returns from `check` on an unexpected admission, so later rows of the same call are
    // skipped.
    ASSERT_FALSE(r) << d.request << " " << (d.address ? d.address : "");
    EXPECT_EQ(r.error().code, "kestrane.navigation.address_blocked");
    EXPECT_EQ(r.error().message, std::string("network policy blocked address class ") + d.blocked);
  }
}

TEST(NetworkGuard, StandardAdmitsLoopbackOnlyForTheInitialHost) {
  check(guard(NetworkPolicy::standard(), "http://localhost:8080/start"),
        {{"http://localhost:9999/x", "127.0.0.1", nullptr},
         {"http://LOCALHOST/x", "::1", nullptr},
         {"http://127.0.0.1:8080/", nullptr, "Loopback"},
         {"http://other.test/", "127.0.0.1", "Loopback"},
         {"http://localhost/", "10.0.0.1", "Private"},
         {"https://example.com/", "93.184.216.34", nullptr}});
  // A public initial host earns no loopback exemption for any host, localhost included.
  check(guard(NetworkPolicy::standard(), "https://example.com/"),
        {{"https://example.com/", "127.0.0.1", "Loopback"}, {"http://localhost/", "::1", "Loopback"}});
  check(guard(NetworkPolicy::standard(), "http://[::1]:8080/"),
        {{"http://[::1]:9090/", nullptr, nullptr}, {"http://127.0.0.1:8080/", nullptr, "Loopback"}});
  check(guard(NetworkPolicy::standard(), "http://127.0.0.1:8080/"),
        {{"http://127.0.0.1:1/", nullptr, nullptr}, {"http://127.0.0.2/", nullptr, "Loopback"}});
  // NAT64 cannot be used to reach loopback or private hosts.
  check(guard(NetworkPolicy::standard(), "https://example.com/"),
        {{"http://[64:ff9b::7f00:1]/", nullptr, "Loopback"}, {"https://example.com/", "64:ff9b::a00:1", "Private"}});
}

// The server policy refuses loopback even for the initial host and still admits public addresses.
TEST(NetworkGuard, ServerAndUnrestricted) {
  check(guard(NetworkPolicy::server(), "http://localhost:8080/"),
        {{"http://localhost:8080/", "127.0.0.1", "Loopback"}, {"https://example.com/", "8.8.8.8", nullptr}});
  // Unrestricted admits private, link-local, all-zero and multicast literals.
  check(guard(NetworkPolicy::unrestricted(), "https://example.com/"), {{"http://10.0.0.1/", nullptr, nullptr},
                                                                       {"http://169.254.1.1/", nullptr, nullptr},
                                                                       {"http://0.0.0.0/", nullptr, nullptr},
                                                                       {"http://[ff02::1]/", nullptr, nullptr}});
}

// Scheme refusal holds even under unrestricted. A data: URL, which has no host, is refused by its
// scheme.
TEST(NetworkGuard, SchemeAndHostRulesHoldUnderEveryPolicy) {
  auto g = guard(NetworkPolicy::unrestricted(), "https://example.com/");
  auto ftp = g.validate_url(url("ftp://example.com/file"));
  ASSERT_FALSE(ftp);
  EXPECT_EQ(ftp.error().code, "kestrane.navigation.scheme");
  EXPECT_EQ(ftp.error().message, "network URL scheme `ftp` is blocked");
  auto data = g.validate_url(url("data:text/plain,hi"));
  ASSERT_FALSE(data);
  EXPECT_EQ(data.error().message, "network URL scheme `data` is blocked");
  // A domain host passes the URL check; its addresses are checked one by one afterwards.
  EXPECT_TRUE(guard(NetworkPolicy::server(), "https://example.com/").validate_url(url("https://internal.test/")));
}

// The "address" detail is the canonical text. Hex digits are lowered, a mapped address is shown in
// dotted IPv4 form, ::7f00:1 stays in hex, and a full form is compressed.
TEST(NetworkGuard, BlockedAddressDetail) {
  auto g = guard(NetworkPolicy::server(), "https://example.com/");
  struct Case {
    const char* address;
    const char* detail;
  };
  for (const Case& c :
       {Case{"127.0.0.1", "127.0.0.1"}, Case{"::FFFF:7F00:1", "::ffff:127.0.0.1"}, Case{"::7f00:1", "::7f00:1"},
        Case{"fe80:0:0:0:0:0:0:1", "fe80::1"}, Case{"64:ff9b::7f00:1", "64:ff9b::7f00:1"}}) {
    auto r = g.validate_address(url("https://example.com/"), ip(c.address));
    ASSERT_FALSE(r) << c.address;
    ASSERT_EQ(r.error().details.size(), 1u);
    EXPECT_EQ(*r.error().detail("address")->as_string(), c.detail);
  }
}

TEST(NetworkGuard, CustomRules) {
  NetworkRules rules;
  rules.allowed_hosts = {"Intranet.Example"};
  rules.allowed_cidrs = {"10.0.0.0/8", "172.16.1.2/16", "fd00::/8"};
  auto g = guard(NetworkPolicy::custom(rules), "https://example.com/");
  EXPECT_EQ(g.custom_networks().size(), 3u);
  check(g, {{"https://intranet.example/", "10.1.2.3", nullptr},
            {"https://intranet.example/", "0.0.0.0", nullptr},
            {"https://other.example/", "10.9.9.9", nullptr},
            {"https://other.example/", "::ffff:10.9.9.9", nullptr},
            {"https://other.example/", "172.16.200.1", nullptr},
            {"https://other.example/", "172.17.0.1", "Private"},
            {"https://other.example/", "fd00::1", nullptr},
            {"https://other.example/", "fd01::1", nullptr},
            {"https://other.example/", "fc00::1", "Private"},
            {"https://other.example/", "8.8.8.8", nullptr},
            {"https://other.example/", "127.0.0.1", "Loopback"},
            {"https://other.example/", "169.254.0.1", "LinkLocal"},
            {"https://sub.intranet.example/", "192.168.0.1", "Private"}});

  // An IPv4-mapped address is matched by the IPv4 address it embeds, and only against IPv4 networks.
  const struct {
    // No IPv6 network admits a mapped address, neither ::/0, ::ffff:0:0/96 nor the exact /128. An
    // IPv4 network admits one only when it holds the embedded address. ::/0 still admits the plain
    // IPv6 addresses ::1 and fd00::1.
    std::set<std::string> cidrs;
    const char* address;
    const char* blocked;
  } mapped[] = {
      {{"::/0"}, "::ffff:127.0.0.1", "NonRoutable"},
      {{"::ffff:0:0/96"}, "::ffff:127.0.0.1", "NonRoutable"},
      {{"::ffff:127.0.0.1/128"}, "::ffff:127.0.0.1", "NonRoutable"},
      {{"::/0"}, "::1", nullptr},
      {{"::/0"}, "fd00::1", nullptr},
      {{"127.0.0.0/8"}, "::ffff:127.0.0.1", nullptr},
      {{"127.0.0.0/8"}, "::ffff:10.0.0.1", "NonRoutable"},
      {{"0.0.0.0/0", "::/0"}, "::ffff:8.8.8.8", nullptr},
  };
  // Each row builds its own guard whose only rule is that row's CIDR set.
  for (const auto& c : mapped) {
    NetworkRules only;
    only.allowed_cidrs = c.cidrs;
    check(guard(NetworkPolicy::custom(only), "https://example.com/"),
          {{"https://other.example/", c.address, c.blocked}});
  }

  // The flags admit the loopback and link-local literals. Private and NonRoutable literals are
  // still refused without a CIDR. An allowed host is written in its bracketed form.
  NetworkRules flags;
  flags.allow_loopback = true;
  flags.allow_link_local = true;
  flags.allowed_hosts = {"[::1]"};
  check(guard(NetworkPolicy::custom(flags), "https://example.com/"), {{"http://127.0.0.1/", nullptr, nullptr},
                                                                      {"http://169.254.0.1/", nullptr, nullptr},
                                                                      {"http://10.0.0.1/", nullptr, "Private"},
                                                                      {"http://192.0.2.1/", nullptr, "NonRoutable"},
                                                                      {"http://[::1]/", nullptr, nullptr}});
}

// create fails on a missing prefix, on a prefix above 32 for IPv4 and on surrounding space. Every
// case carries the same "invalid IP address syntax" suffix and no details.
TEST(NetworkGuard, BadCidrStopsTheBuild) {
  struct Case {
    std::set<std::string> cidrs;
    const char* named;
  };
  const std::vector<Case> cases = {
      {{"10.0.0.1"}, "10.0.0.1"},
      {{"10.0.0.0/33"}, "10.0.0.0/33"},
      {{" 10.0.0.0/8"}, " 10.0.0.0/8"},
      {{"10.0.0.0/8", "zz", "yy/1"}, "yy/1"},  // the first bad entry in byte order
  };
  for (const auto& c : cases) {
    NetworkRules rules;
    rules.allowed_cidrs = c.cidrs;
    auto g = NetworkGuard::create(NetworkPolicy::custom(rules), url("https://example.com/"));
    ASSERT_FALSE(g) << c.named;
    EXPECT_EQ(g.error().code, "kestrane.input.network_cidr");
    EXPECT_EQ(g.error().message, std::string("invalid network CIDR `") + c.named + "`: invalid IP address syntax");
    EXPECT_TRUE(g.error().details.empty());
  }
}

// initial_host keeps the brackets of an IPv6 literal. initial_loopback is true for "localhost" in
// any case and for a loopback literal. It is false for "localhost." and for a private literal. A
// host-less URL leaves both unset.
TEST(NetworkGuard, InitialHost) {
  EXPECT_EQ(guard(NetworkPolicy::standard(), "http://[::1]:8080/").initial_host(), "[::1]");
  EXPECT_TRUE(guard(NetworkPolicy::standard(), "http://[::1]:8080/").initial_loopback());
  EXPECT_TRUE(guard(NetworkPolicy::standard(), "http://LocalHost/").initial_loopback());
  EXPECT_FALSE(guard(NetworkPolicy::standard(), "http://localhost./").initial_loopback());
  EXPECT_FALSE(guard(NetworkPolicy::standard(), "http://10.0.0.1/").initial_loopback());
  auto no_host = guard(NetworkPolicy::standard(), "data:text/plain,x");
  EXPECT_FALSE(no_host.initial_host());
  EXPECT_FALSE(no_host.initial_loopback());
}

}  // namespace
}  // namespace kestrane::browser
