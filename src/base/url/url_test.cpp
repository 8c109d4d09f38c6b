#include "base/url/url.hpp"

#include <gtest/gtest.h>

namespace kestrane::base {
namespace {

struct ParseCase {
  const char* input;
  const char* base;  // nullptr: no base
  const char* href;
};

// Tricky inputs with their serialisation under the URL Standard.
const ParseCase kParseCases[] = {
    // Normalisation of scheme, host, dots and whitespace.
    {"HTTP://EXAMPLE.COM", nullptr, "http://example.com/"},
    {"http://example.com/a/b/../c", nullptr, "http://example.com/a/c"},
    {"http://host/a/./b/../c/.", nullptr, "http://host/a/c/"},
    {"http://host/%2e", nullptr, "http://host/"},
    {"http://host/.%2E/x", nullptr, "http://host/x"},
    {"http://host/a/%2e%2E/b", nullptr, "http://host/b"},
    {"http://host/a/.../", nullptr, "http://host/a/.../"},
    {"  http://a.b/ \n", nullptr, "http://a.b/"},
    {"\x01 http://h/x \x1f", nullptr, "http://h/x"},
    {"http://ex\tample.com/pa\nth\r", nullptr, "http://example.com/path"},
    {"http://h/\x7f", nullptr, "http://h/%7F"},
    {"http:\\\\example.com\\a\\b", nullptr, "http://example.com/a/b"},
    {"http:example.com/x", nullptr, "http://example.com/x"},
    {"http:/example.com/", nullptr, "http://example.com/"},
    {"https:////example.com///", nullptr, "https://example.com///"},
    // User information.
    {"http://user:pa ss@host/", nullptr, "http://user:pa%20ss@host/"},
    {"http://a@b@c/", nullptr, "http://a%40b@c/"},
    {"http://a:b@c:d@e/", nullptr, "http://a:b%40c%3Ad@e/"},
    {"http://:@host/", nullptr, "http://host/"},
    {"http://user:@host/", nullptr, "http://user@host/"},
    {"http://:pass@host/", nullptr, "http://:pass@host/"},
    {"http://u;[]^|=@host/", nullptr, "http://u%3B%5B%5D%5E%7C%3D@host/"},
    // IPv4 number forms.
    {"http://0x7f.1/", nullptr, "http://127.0.0.1/"},
    {"http://0x7F.0.0.1", nullptr, "http://127.0.0.1/"},
    {"http://2130706433/", nullptr, "http://127.0.0.1/"},
    {"http://017700000001/", nullptr, "http://127.0.0.1/"},
    {"http://0177.0.0.01/", nullptr, "http://127.0.0.1/"},
    {"http://127.1/", nullptr, "http://127.0.0.1/"},
    {"http://1.2.3.4./", nullptr, "http://1.2.3.4/"},
    {"http://4294967295/", nullptr, "http://255.255.255.255/"},
    {"http://0x/", nullptr, "http://0.0.0.0/"},
    {"http://0xffffffff/", nullptr, "http://255.255.255.255/"},
    {"http://0x0000000000000000000000000001/", nullptr, "http://0.0.0.1/"},
    {"http://1.0x00ffffff/", nullptr, "http://1.255.255.255/"},
    {"http://09.example/", nullptr, "http://09.example/"},
    {"http://example.1a/", nullptr, "http://example.1a/"},
    {"http://１２７.０.０.１/", nullptr, "http://127.0.0.1/"},
    // IPv6 and its serialisation.
    {"http://[::1]/", nullptr, "http://[::1]/"},
    {"http://[0:0:0:0:0:0:0:1]", nullptr, "http://[::1]/"},
    {"http://[::]/", nullptr, "http://[::]/"},
    {"http://[1:0:0:2:0:0:0:3]/", nullptr, "http://[1:0:0:2::3]/"},
    {"http://[1:0:0:0:2:0:0:3]/", nullptr, "http://[1::2:0:0:3]/"},
    {"http://[1:2:3:4:5:6:7::]/", nullptr, "http://[1:2:3:4:5:6:7:0]/"},
    {"http://[1:0:3:4:5:6:7:8]/", nullptr, "http://[1:0:3:4:5:6:7:8]/"},
    {"http://[0:0::0:0:8]/", nullptr, "http://[::8]/"},
    {"http://[ABCD:EF01::]/", nullptr, "http://[abcd:ef01::]/"},
    {"http://[::ffff:192.168.0.1]/", nullptr, "http://[::ffff:c0a8:1]/"},
    {"http://[::127.0.0.1]/", nullptr, "http://[::7f00:1]/"},
    {"http://[1:2:3:4:5:6:1.2.3.4]:8080/", nullptr, "http://[1:2:3:4:5:6:102:304]:8080/"},
    // Ports.
    {"http://example.com:80/", nullptr, "http://example.com/"},
    {"https://example.com:443/", nullptr, "https://example.com/"},
    {"https://example.com:80/", nullptr, "https://example.com:80/"},
    {"ws://x:80/", nullptr, "ws://x/"},
    {"wss://x:443", nullptr, "wss://x/"},
    {"ftp://x:21/", nullptr, "ftp://x/"},
    {"http://example.com:/", nullptr, "http://example.com/"},
    {"http://example.com:0080/", nullptr, "http://example.com/"},
    {"http://example.com:08080/", nullptr, "http://example.com:8080/"},
    {"http://example.com:65535", nullptr, "http://example.com:65535/"},
    {"foo://x:80/", nullptr, "foo://x:80/"},
    // International domain names.
    {"http://münchen.de/", nullptr, "http://xn--mnchen-3ya.de/"},
    {"http://MÜNCHEN.DE/", nullptr, "http://xn--mnchen-3ya.de/"},
    {"http://faß.de/", nullptr, "http://xn--fa-hia.de/"},
    {"http://XN--MNCHEN-3YA.de/", nullptr, "http://xn--mnchen-3ya.de/"},
    {"http://☃.net/", nullptr, "http://xn--n3h.net/"},
    {"http://ａｂｃ.com/", nullptr, "http://abc.com/"},
    {"http://m%C3%BCnchen.de/", nullptr, "http://xn--mnchen-3ya.de/"},
    {"http://ex%41mple.com/", nullptr, "http://example.com/"},
    {"http://exa_mple.com/", nullptr, "http://exa_mple.com/"},
    {"http://example.com./", nullptr, "http://example.com./"},
    {"http://a..b/", nullptr, "http://a..b/"},
    {"http://-x-.com/", nullptr, "http://-x-.com/"},
    // Percent-encoding of path, query and fragment.
    {"http://a/b c", nullptr, "http://a/b%20c"},
    {"http://a/ä", nullptr, "http://a/%C3%A4"},
    {"http://a/%zz%41", nullptr, "http://a/%zz%41"},
    {"http://a/{}`|", nullptr, "http://a/%7B%7D%60|"},
    {"http://a/?q=a b'c\"<>", nullptr, "http://a/?q=a%20b%27c%22%3C%3E"},
    {"foo://a/?q=a'b", nullptr, "foo://a/?q=a'b"},
    {"http://a/?ä#ä", nullptr, "http://a/?%C3%A4#%C3%A4"},
    {"http://a/#a b\"<>`#", nullptr, "http://a/#a%20b%22%3C%3E%60#"},
    {"http://a/?#", nullptr, "http://a/?#"},
    {"http://a/\xff", nullptr, "http://a/%EF%BF%BD"},
    // Non-special schemes: opaque hosts and opaque paths.
    {"foo://Example.COM/", nullptr, "foo://Example.COM/"},
    {"foo://[::1]/", nullptr, "foo://[::1]/"},
    {"foo://0x7f.1/", nullptr, "foo://0x7f.1/"},
    {"foo://ümlaut/", nullptr, "foo://%C3%BCmlaut/"},
    {"foo://%41/", nullptr, "foo://%41/"},
    {"foo://", nullptr, "foo://"},
    {"foo:///a", nullptr, "foo:///a"},
    {"foo:/a/../b", nullptr, "foo:/b"},
    {"foo:bar\x01 baz", nullptr, "foo:bar%01 baz"},
    {"foo:a\\b", nullptr, "foo:a\\b"},
    {"mailto:User@Example.COM", nullptr, "mailto:User@Example.COM"},
    {"data:text/html,<b>x</b>", nullptr, "data:text/html,<b>x</b>"},
    {"web+demo:/.//not-a-host/", nullptr, "web+demo:/.//not-a-host/"},
    {"web+demo:/..//x", nullptr, "web+demo:/.//x"},
    {"a:\t foo.com", nullptr, "a: foo.com"},
    // Relative resolution.
    {"../x", "http://a/b/c/d", "http://a/b/x"},
    {"/x", "http://a/b?q#f", "http://a/x"},
    {"?y", "http://a/b?q#f", "http://a/b?y"},
    {"#g", "http://a/b?q#f", "http://a/b?q#g"},
    {"", "http://a/b?q#f", "http://a/b?q"},
    {"//other/x", "http://a/b", "http://other/x"},
    {"\\\\other\\x", "http://a/b", "http://other/x"},
    {"http:x", "http://a/b/c", "http://a/b/x"},
    {"http:/x", "http://a/b/c", "http://a/x"},
    {"https:x", "http://a/b", "https://x/"},
    {"g;x=1/../y", "http://a/b/c/d;p?q", "http://a/b/c/y"},
    {"../../../g", "http://a/b/c/d;p?q", "http://a/g"},
    {"g.", "http://a/b/c/d;p?q", "http://a/b/c/g."},
    {"./g/.", "http://a/b/c/d;p?q", "http://a/b/c/g/"},
    {"..", "http://a/b/c/d", "http://a/b/"},
    {"%2e%2E/x", "http://a/b/c", "http://a/x"},
    {"x", "foo://h/a/b", "foo://h/a/x"},
    {"#frag", "mailto:a@b", "mailto:a@b#frag"},
    {"//u:p@h:81/", "https://x/", "https://u:p@h:81/"},
    {"x", "http://u:p@h:81/a?q", "http://u:p@h:81/x"},
    // File URLs.
    {"file:///C:/x", nullptr, "file:///C:/x"},
    {"file:///C|/x", nullptr, "file:///C:/x"},
    {"file://C:/x", nullptr, "file:///C:/x"},
    {"file:c:\\x", nullptr, "file:///c:/x"},
    {"file://localhost/x", nullptr, "file:///x"},
    {"FILE://LOCALHOST", nullptr, "file:///"},
    {"file://host/x", nullptr, "file://host/x"},
    {"file://ex%41mple/", nullptr, "file://example/"},
    {"file://münchen/", nullptr, "file://xn--mnchen-3ya/"},
    {"file://0x7f.1/", nullptr, "file://127.0.0.1/"},
    {"file://[1::8]/x", nullptr, "file://[1::8]/x"},
    {"file:/x", nullptr, "file:///x"},
    {"file:x", nullptr, "file:///x"},
    {"file:///x?q#f", nullptr, "file:///x?q#f"},
    {"file:///C:/../..", nullptr, "file:///C:/"},
    {"file:///a/../..", nullptr, "file:///"},
    {"file:////x", nullptr, "file:////x"},
    {"..", "file:///C:/a/b", "file:///C:/"},
    {"/x", "file:///C:/a", "file:///C:/x"},
    {"//host/x", "file:///C:/a", "file://host/x"},
    {"C|/x", "file:///D:/a", "file:///C:/x"},
    {"?q", "file:///a/b", "file:///a/b?q"},
    {"x", "file://h/a/b", "file://h/a/x"},
};

TEST(UrlParse, SerialisesTrickyInputs) {
  for (const ParseCase& c : kParseCases) {
    Result<Url, UrlError> url = c.base ? Url::parse(c.input, c.base) : Url::parse(c.input);
    if (!url.has_value()) {
      ADD_FAILURE() << c.input << " failed: " << url_error_name(url.error());
      continue;
    }
    EXPECT_EQ(url->href(), c.href) << c.input;
    // A serialisation parses back to itself.
    auto again = Url::parse(url->href());
    ASSERT_TRUE(again.has_value()) << url->href();
    EXPECT_EQ(again->href(), url->href());
  }
}

struct FailureCase {
  const char* input;
  const char* base;
  UrlError error;
};

const FailureCase kFailureCases[] = {
    {"", nullptr, UrlError::MissingSchemeNonRelativeUrl},
    {"example.com/x", nullptr, UrlError::MissingSchemeNonRelativeUrl},
    {"x", "mailto:a@b", UrlError::MissingSchemeNonRelativeUrl},
    {"http://", nullptr, UrlError::HostMissing},
    {"http://user@/", nullptr, UrlError::HostMissing},
    {"http://user:secret@", nullptr, UrlError::HostMissing},
    {"http://:80/", nullptr, UrlError::HostMissing},
    {"http:///?x", nullptr, UrlError::HostMissing},
    {"http://example.com:65536/", nullptr, UrlError::PortOutOfRange},
    {"http://example.com:99999999999999999999/", nullptr, UrlError::PortOutOfRange},
    {"http://example.com:8a/", nullptr, UrlError::PortInvalid},
    {"http://example.com:-1/", nullptr, UrlError::PortInvalid},
    {"http://[::1]:x/", nullptr, UrlError::PortInvalid},
    {"http://[::1]x/", nullptr, UrlError::Ipv6Unclosed},
    {"http://a b/", nullptr, UrlError::DomainInvalidCodePoint},
    {"http://a<b/", nullptr, UrlError::DomainInvalidCodePoint},
    {"http://a%b/", nullptr, UrlError::DomainInvalidCodePoint},
    {"http://a%25b/", nullptr, UrlError::DomainInvalidCodePoint},
    {"http://ex%00mple/", nullptr, UrlError::DomainInvalidCodePoint},
    {"http://a^b/", nullptr, UrlError::DomainInvalidCodePoint},
    {"http://a|b/", nullptr, UrlError::DomainInvalidCodePoint},
    {"http://％２５/", nullptr, UrlError::DomainInvalidCodePoint},
    {"http://xn--a/", nullptr, UrlError::DomainToAscii},
    {"http://%ff/", nullptr, UrlError::DomainToAscii},
    {"http://a\xe2\x80\x8d"
     "b/",
     nullptr, UrlError::DomainToAscii},                    // ZWJ outside a joining context
    {"http://%C2%AD/", nullptr, UrlError::DomainToAscii},  // maps to nothing
    {"foo://ex ample/", nullptr, UrlError::HostInvalidCodePoint},
    {"foo://a<b/", nullptr, UrlError::HostInvalidCodePoint},
    {"file://user@host/", nullptr, UrlError::DomainInvalidCodePoint},
    {"file://host:80/", nullptr, UrlError::DomainInvalidCodePoint},
    {"http://1.2.3.4.5/", nullptr, UrlError::Ipv4TooManyParts},
    {"http://foo.09/", nullptr, UrlError::Ipv4NonNumericPart},
    {"http://1.2.3.09/", nullptr, UrlError::Ipv4NonNumericPart},
    {"http://foo.0x/", nullptr, UrlError::Ipv4NonNumericPart},
    {"http://1..2/", nullptr, UrlError::Ipv4NonNumericPart},
    {"http://256.0.0.1/", nullptr, UrlError::Ipv4OutOfRangePart},
    {"http://0.0.0.0x100/", nullptr, UrlError::Ipv4OutOfRangePart},
    {"http://4294967296/", nullptr, UrlError::Ipv4OutOfRangePart},
    {"http://1.16777216/", nullptr, UrlError::Ipv4OutOfRangePart},
    {"http://0xfffffffff1/", nullptr, UrlError::Ipv4OutOfRangePart},
    {"http://99999999999999999999999/", nullptr, UrlError::Ipv4OutOfRangePart},
    {"http://[::1/", nullptr, UrlError::Ipv6Unclosed},
    {"http://[/", nullptr, UrlError::Ipv6Unclosed},
    {"http://[:1]/", nullptr, UrlError::Ipv6InvalidCompression},
    {"http://[1:2:3:4:5:6:7:8:9]/", nullptr, UrlError::Ipv6TooManyPieces},
    {"http://[1::2::3]/", nullptr, UrlError::Ipv6MultipleCompression},
    {"http://[1:2:3:4:5:6:7:]/", nullptr, UrlError::Ipv6InvalidCodePoint},
    {"http://[12345::]/", nullptr, UrlError::Ipv6InvalidCodePoint},
    {"http://[::g]/", nullptr, UrlError::Ipv6InvalidCodePoint},
    {"http://[1:2:3]/", nullptr, UrlError::Ipv6TooFewPieces},
    {"http://[]/", nullptr, UrlError::Ipv6TooFewPieces},
    {"http://[1:2:3:4:5:6:7:1.2.3.4]/", nullptr, UrlError::Ipv4InIpv6TooManyPieces},
    {"http://[::.1.2.3]/", nullptr, UrlError::Ipv4InIpv6InvalidCodePoint},
    {"http://[::1.2.3.04]/", nullptr, UrlError::Ipv4InIpv6InvalidCodePoint},
    {"http://[::1.2.3.4.5]/", nullptr, UrlError::Ipv4InIpv6InvalidCodePoint},
    {"http://[::256.0.0.1]/", nullptr, UrlError::Ipv4InIpv6OutOfRangePart},
    {"http://[::1.2.3]/", nullptr, UrlError::Ipv4InIpv6TooFewParts},
    {"http://[::1.2.3.]/", nullptr, UrlError::Ipv4InIpv6InvalidCodePoint},
};

TEST(UrlParse, RefusesWithTheRightError) {
  for (const FailureCase& c : kFailureCases) {
    Result<Url, UrlError> url = c.base ? Url::parse(c.input, c.base) : Url::parse(c.input);
    if (url.has_value()) {
      ADD_FAILURE() << c.input << " gave " << url->href();
      continue;
    }
    EXPECT_EQ(url_error_name(url.error()), url_error_name(c.error)) << c.input;
  }
}

TEST(UrlError, MessageNamesTheFaultButNotTheInput) {
  auto url = Url::parse("http://user:hunter2@exa mple.com/");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url_error_message(url.error()), "invalid URL: the domain name contains a forbidden character");
  EXPECT_EQ(url_error_name(UrlError::Ipv4InIpv6TooFewParts), "IPv4-in-IPv6-too-few-parts");
  EXPECT_EQ(url_error_name(UrlError::MissingSchemeNonRelativeUrl), "missing-scheme-non-relative-URL");
}

TEST(UrlParse, BaseThatDoesNotParseFails) {
  auto url = Url::parse("/x", "not a url");
  ASSERT_FALSE(url.has_value());
  EXPECT_EQ(url.error(), UrlError::MissingSchemeNonRelativeUrl);
}

TEST(UrlGetters, ReturnEachComponent) {
  auto url = Url::parse("HTTPS://us%20er:pw@Example.COM:8443/p/a th?x=1&y#frag");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->href(), "https://us%20er:pw@example.com:8443/p/a%20th?x=1&y#frag");
  EXPECT_EQ(url->protocol(), "https:");
  EXPECT_EQ(url->scheme(), "https");
  EXPECT_EQ(url->username(), "us%20er");
  EXPECT_EQ(url->password(), "pw");
  EXPECT_TRUE(url->has_credentials());
  EXPECT_EQ(url->host(), "example.com:8443");
  EXPECT_EQ(url->hostname(), "example.com");
  EXPECT_EQ(url->port(), std::optional<std::uint16_t>(8443));
  EXPECT_EQ(url->pathname(), "/p/a%20th");
  EXPECT_EQ(url->path_segments(), (std::vector<std::string>{"p", "a%20th"}));
  EXPECT_EQ(url->search(), "?x=1&y");
  EXPECT_EQ(url->hash(), "#frag");
  EXPECT_EQ(url->origin(), "https://example.com:8443");
  EXPECT_EQ(url->href_without_fragment(), "https://us%20er:pw@example.com:8443/p/a%20th?x=1&y");
  EXPECT_TRUE(url->is_special());
  EXPECT_FALSE(url->has_opaque_path());
}

TEST(UrlGetters, EmptyAndAbsentPartsDiffer) {
  auto url = Url::parse("http://h:80/?#");
  ASSERT_TRUE(url.has_value());
  EXPECT_EQ(url->port(), std::nullopt);
  EXPECT_EQ(url->port_or_default(), std::optional<std::uint16_t>(80));
  EXPECT_EQ(url->host(), "h");
  EXPECT_EQ(url->search(), "");
  EXPECT_EQ(url->hash(), "");
  EXPECT_EQ(url->query(), std::optional<std::string>(""));
  EXPECT_EQ(url->fragment(), std::optional<std::string>(""));

  auto opaque = Url::parse("mailto:a@b");
  ASSERT_TRUE(opaque.has_value());
  EXPECT_TRUE(opaque->has_opaque_path());
  EXPECT_FALSE(opaque->has_host());
  EXPECT_EQ(opaque->pathname(), "a@b");
  EXPECT_EQ(opaque->port_or_default(), std::nullopt);
  EXPECT_EQ(opaque->query(), std::nullopt);
}

TEST(UrlGetters, HostRecordCarriesAddresses) {
  auto v4 = Url::parse("http://0x7f.1/");
  ASSERT_TRUE(v4.has_value());
  ASSERT_TRUE(v4->host_record().has_value());
  EXPECT_EQ(v4->host_record()->kind, HostKind::Ipv4);
  EXPECT_EQ(v4->host_record()->ipv4, 0x7f000001u);

  auto v6 = Url::parse("http://[::ffff:1.2.3.4]:81/");
  ASSERT_TRUE(v6.has_value());
  EXPECT_EQ(v6->host_record()->kind, HostKind::Ipv6);
  EXPECT_EQ(v6->host_record()->ipv6, (std::array<std::uint16_t, 8>{0, 0, 0, 0, 0, 0xffff, 0x0102, 0x0304}));
  EXPECT_EQ(v6->hostname(), "[::ffff:102:304]");
  EXPECT_EQ(v6->host(), "[::ffff:102:304]:81");

  auto file = Url::parse("file:///x");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->host_record()->kind, HostKind::Empty);
  EXPECT_EQ(Url::parse("foo://h/")->host_record()->kind, HostKind::Opaque);
  EXPECT_EQ(Url::parse("http://h/")->host_record()->kind, HostKind::Domain);
}

TEST(UrlOrigin, TupleOrOpaque) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://a.com:80/x", "http://a.com"},
      {"https://[::1]:8443/", "https://[::1]:8443"},
      {"ws://a:81/", "ws://a:81"},
      {"ftp://a/", "ftp://a"},
      {"blob:https://a.com:8443/uuid", "https://a.com:8443"},
      {"blob:foo://x/y", "null"},
      {"blob:not a url", "null"},
      {"file:///x", "null"},
      {"data:,x", "null"},
      {"foo://h/", "null"},
  };
  for (const auto& [input, origin] : cases) {
    auto url = Url::parse(input);
    ASSERT_TRUE(url.has_value()) << input;
    EXPECT_EQ(url->origin(), origin) << input;
  }
}

TEST(UrlSetters, CredentialsAreEscapedAndOnlySetWhereAllowed) {
  auto url = Url::parse("https://user:pw@h/p?q#f");
  ASSERT_TRUE(url.has_value());
  url->set_username("<redacted>");
  url->set_password("<redacted>");
  EXPECT_EQ(url->href(), "https://%3Credacted%3E:%3Credacted%3E@h/p?q#f");
  url->set_password("");
  EXPECT_EQ(url->href(), "https://%3Credacted%3E@h/p?q#f");

  for (const char* input : {"file:///x", "mailto:a@b", "foo:///x"}) {
    auto other = Url::parse(input);
    ASSERT_TRUE(other.has_value());
    other->set_username("u");
    other->set_password("p");
    EXPECT_EQ(other->href(), input);
  }
}

TEST(UrlSetters, QueryAndFragment) {
  auto url = Url::parse("http://h/p?old#frag");
  ASSERT_TRUE(url.has_value());
  url->set_query("a=b c'\n");
  EXPECT_EQ(url->href(), "http://h/p?a=b%20c%27#frag");
  url->set_query("");
  EXPECT_EQ(url->href(), "http://h/p?#frag");
  url->set_query(std::nullopt);
  url->set_fragment("x y");
  EXPECT_EQ(url->href(), "http://h/p#x%20y");
  url->set_fragment(std::nullopt);
  EXPECT_EQ(url->href(), "http://h/p");

  auto opaque = Url::parse("foo:x");
  opaque->set_query("a'b");
  EXPECT_EQ(opaque->href(), "foo:x?a'b");
}

TEST(HostParse, DomainAddressesAndOpaqueHosts) {
  auto domain = parse_host("EXAMPLE.com", false);
  ASSERT_TRUE(domain.has_value());
  EXPECT_EQ(domain->kind, HostKind::Domain);
  EXPECT_EQ(domain->text, "example.com");

  auto v4 = parse_host("0300.0250.1", false);
  ASSERT_TRUE(v4.has_value());
  EXPECT_EQ(v4->text, "192.168.0.1");

  auto opaque = parse_host("EX%41 mple", true);
  EXPECT_FALSE(opaque.has_value());
  opaque = parse_host("EX%41\x7f", true);
  ASSERT_TRUE(opaque.has_value());
  EXPECT_EQ(opaque->kind, HostKind::Opaque);
  EXPECT_EQ(opaque->text, "EX%41%7F");
}

TEST(HostParse, SerialisesIpv6WithTheFirstLongestZeroRun) {
  const std::pair<std::array<std::uint16_t, 8>, const char*> cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0}, "::"},
      {{1, 0, 0, 0, 0, 0, 0, 0}, "1::"},
      {{0, 0, 0, 0, 0, 0, 0, 1}, "::1"},
      {{1, 0, 2, 0, 0, 3, 0, 0}, "1:0:2::3:0:0"},
      {{1, 0, 0, 2, 0, 0, 0, 3}, "1:0:0:2::3"},
      {{0xfe80, 0, 0, 0, 0xabcd, 0, 1, 0}, "fe80::abcd:0:1:0"},
      {{1, 2, 3, 4, 5, 6, 7, 8}, "1:2:3:4:5:6:7:8"},
  };
  for (const auto& [address, text] : cases) EXPECT_EQ(serialize_ipv6(address), text);
}

TEST(DomainToAscii, AppliesUts46NonTransitionally) {
  const std::pair<const char*, const char*> ok[] = {
      {"Bücher.example", "xn--bcher-kva.example"},
      {"faß.de", "xn--fa-hia.de"},
      {"a\xc2\xad"
       "b",
       "ab"},  // soft hyphen is mapped away
      {"💩.la", "xn--ls8h.la"},
      {"x.-y-", "x.-y-"},  // hyphen rules are off
      {"ab--cd", "ab--cd"},
      {"a_b", "a_b"},  // no STD3 rules
  };
  for (const auto& [in, out] : ok) {
    auto r = domain_to_ascii(in);
    ASSERT_TRUE(r.has_value()) << in;
    EXPECT_EQ(*r, out) << in;
  }
  // Bidi rule: an RTL label may not mix with a leading digit-then-LTR pattern.
  EXPECT_FALSE(domain_to_ascii("a\xd7\x90").has_value());
  EXPECT_FALSE(domain_to_ascii("xn--zz").has_value());
  EXPECT_FALSE(domain_to_ascii("").has_value());
}

}  // namespace
}  // namespace kestrane::base
