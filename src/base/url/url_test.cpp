#include "base/url/url.hpp"

#include <gtest/gtest.h>

#include "base/url/url_test_cases.hpp"

namespace kestrane::base {
namespace {

using url_cases::FailureCase;
using url_cases::kFailureCases;
using url_cases::kParseCases;
using url_cases::ParseCase;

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

// The components, put back together, give the serialisation; path segments give the pathname.
void expect_components_reassemble(const Url& url) {
  std::string out(url.scheme());
  out += ':';
  if (url.has_host()) {
    out += "//";
    if (url.has_credentials()) {
      out += url.username();
      if (!url.password().empty()) {
        out += ':';
        out += url.password();
      }
      out += '@';
    }
    out += url.host();
  }
  const std::string path = url.pathname();
  if (!url.has_host() && !url.has_opaque_path() && path.starts_with("//")) out += "/.";
  out += path;
  if (url.query()) {
    out += '?';
    out += *url.query();
  }
  if (url.fragment()) {
    out += '#';
    out += *url.fragment();
  }
  EXPECT_EQ(out, url.href());
  if (!url.has_opaque_path()) {
    std::string joined;
    for (const auto& segment : url.path_segments()) joined += "/" + segment;
    EXPECT_EQ(joined, path) << url.href();
  }
  EXPECT_EQ(url.host(), url.hostname() + (url.port() ? ":" + std::to_string(*url.port()) : "")) << url.href();
  EXPECT_EQ(url.hostname(), url.host_record() ? url.host_record()->text : "") << url.href();
}

TEST(UrlGetters, ComponentsReassembleIntoTheHrefAfterEverySetter) {
  for (const ParseCase& c : kParseCases) {
    Result<Url, UrlError> parsed = c.base ? Url::parse(c.input, c.base) : Url::parse(c.input);
    ASSERT_TRUE(parsed.has_value()) << c.input;
    Url url = *parsed;
    SCOPED_TRACE(c.input);
    expect_components_reassemble(url);
    url.set_username("u\xc3\xa9");
    url.set_password(":p");
    expect_components_reassemble(url);
    url.set_fragment("f g");
    url.set_query("q");
    expect_components_reassemble(url);
    EXPECT_EQ(url.query(), "q");
    EXPECT_EQ(url.fragment(), "f%20g");
    // A relative reference resolves against the changed URL as against its serialisation.
    for (const char* relative : {"x", "?y", "#z", "../w", "//h2/v"}) {
      auto against_url = Url::parse(relative, &url);
      auto against_href = Url::parse(relative, url.href());
      ASSERT_EQ(against_url.has_value(), against_href.has_value()) << relative;
      if (against_url) {
        EXPECT_EQ(against_url->href(), against_href->href()) << relative;
      }
    }
    url.set_query(std::nullopt);
    url.set_fragment(std::nullopt);
    expect_components_reassemble(url);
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

  // A space before "?" or "#" is kept while either remains, dropped once the text would end in it.
  auto spaced = Url::parse("foo:a  ?q#f");
  ASSERT_TRUE(spaced.has_value());
  spaced->set_query(std::nullopt);
  EXPECT_EQ(spaced->href(), "foo:a  #f");
  spaced->set_fragment(std::nullopt);
  EXPECT_EQ(spaced->href(), "foo:a");
  EXPECT_EQ(Url::parse(spaced->href())->href(), spaced->href());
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
