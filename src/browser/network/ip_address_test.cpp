/*
 * Table tests of IpAddress parsing and formatting, of texts that parse must refuse, and of
 * IpNetwork parsing and containment. Each case passes its text as the assertion message, so a
 * failure names its input.
 */
#include "browser/network/ip_address.hpp"

#include <gtest/gtest.h>

namespace kestrane::browser {
namespace {

TEST(IpAddress, ParsesAndFormats) {
  struct Case {
    const char* text;
    const char* formatted;
  };
  // Each case maps an input to its canonical text. Case is folded and leading zeros drop. A quad
  // after a prefix other than ::ffff: comes back as hex groups, and a lone leading or trailing
  // zero group is written out rather than compressed.
  const Case cases[] = {
      {"0.0.0.0", "0.0.0.0"},
      {"255.255.255.255", "255.255.255.255"},
      {"::", "::"},
      {"::1", "::1"},
      {"::7f00:1", "::7f00:1"},
      {"::127.0.0.1", "::7f00:1"},
      {"::ffff:127.0.0.1", "::ffff:127.0.0.1"},
      {"::FFFF:7F00:1", "::ffff:127.0.0.1"},
      {"64:ff9b::7f00:1", "64:ff9b::7f00:1"},
      {"2001:0DB8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},     // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},  // a single zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},                 // the longer run wins
      {"1:2:3:4:5:6:7::", "1:2:3:4:5:6:7:0"},
      {"::2:3:4:5:6:7:8", "0:2:3:4:5:6:7:8"},
      {"fe80::1:2.3.4.5", "fe80::1:203:405"},
  };
  for (const auto& c : cases) {
    auto a = IpAddress::parse(c.text);
    ASSERT_TRUE(a) << c.text;
    EXPECT_EQ(a->to_string(), c.formatted) << c.text;
  }
}

TEST(IpAddress, RefusesOtherForms) {
  for (const char* text : {"",
                           "1.2.3",
                           "1.2.3.4.5",
                           "256.0.0.1",
                           "01.2.3.4",
                           "1.2.3.-4",
                           " 1.2.3.4",
                           "1.2.3.4 ",
                           "0x7f.0.0.1",
                           "127.1",
                           ":",
                           ":::",
                           "1::2::3",
                           "1:2:3:4:5:6:7:8:9",
                           "1:2:3:4:5:6:7",
                           "12345::",
                           "::g",
                           "fe80::1%eth0",
                           "[::1]",
                           "1.2.3.4::",
                           "::1.2.3",
                           ":1::",
                           "1:2:3:4:5:6:7:8::",
                           "1:2:3:4:5:6:1.2.3.4:1"}) {
    EXPECT_FALSE(IpAddress::parse(text)) << text;
  }
  // A quad may stand in for the last two groups when six groups come before it, eight in all.
  EXPECT_TRUE(IpAddress::parse("1:2:3:4:5:6:1.2.3.4"));
}

TEST(IpNetwork, ParsesAndContains) {
  auto n = IpNetwork::parse("10.1.2.3/8");
  ASSERT_TRUE(n);
  EXPECT_TRUE(n->contains(*IpAddress::parse("10.200.0.1")));
  EXPECT_FALSE(n->contains(*IpAddress::parse("11.0.0.0")));
  // A mapped IPv6 address is a different family, so the IPv4 network does not contain it.
  EXPECT_FALSE(n->contains(*IpAddress::parse("::ffff:10.9.9.9")));
  // Prefix /33 splits the third group: 0x7fff has its top bit clear and 0x8000 has it set.
  auto v6 = IpNetwork::parse("2001:db8::/33");
  ASSERT_TRUE(v6);
  EXPECT_TRUE(v6->contains(*IpAddress::parse("2001:db8:7fff::1")));
  EXPECT_FALSE(v6->contains(*IpAddress::parse("2001:db8:8000::1")));
  EXPECT_TRUE(IpNetwork::parse("0.0.0.0/0")->contains(*IpAddress::parse("8.8.8.8")));
  EXPECT_TRUE(IpNetwork::parse("::/0")->contains(*IpAddress::parse("::1")));
  EXPECT_TRUE(IpNetwork::parse("::1/128"));
  // These are refused: a missing slash, a prefix that is out of range, signed or zero-padded,
  // surrounding spaces, and a second slash.
  for (const char* text : {"10.0.0.0", "10.0.0.0/33", "10.0.0.0/", "/8", " 10.0.0.0/8", "10.0.0.0/8 ", "10.0.0.0/08",
                           "10.0.0.0/+8", "::/129", "::1/-1", "10.0.0.0/8/8"}) {
    EXPECT_FALSE(IpNetwork::parse(text)) << text;
  }
}

}  // namespace
}  // namespace kestrane::browser
