/*
 * Unit tests of toml::parse that render each result as one string, either a compact dump of the
 * tree or the error text with its position, and compare it with the expected text. The cases cover
 * accepted syntax and the values it yields, the positions kept for keys and values, and the exact
 * message and position of each refusal, including the nesting limit.
 */
#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/toml/toml.hpp"

namespace kestrane::base::toml {
namespace {

// A compact dump: tables {k=v,...} in key order, arrays [..], strings "..", dates d'..', floats f(..).
std::string dump(const Value& v) {
  // Strings are not escaped, so expected texts hold raw tabs, newlines and UTF-8 bytes; tables
  // follow table() order, so keys appear sorted by byte.
  switch (v.kind()) {
    case Kind::string: return "\"" + v.string() + "\"";
    case Kind::integer: return v.integer().to_string();
    // The shortest form fmt prints, so 1e3 shows as f(1000) and 0.0 as f(0).
    case Kind::floating: return fmt::format("f({})", v.floating());
    case Kind::boolean: return v.boolean() ? "true" : "false";
    case Kind::datetime: return "d'" + v.string() + "'";
    case Kind::array: {
      std::string out = "[";
      // Anything after the opening bracket means an element was written, so a comma goes before
      // each element but the first.
      for (const auto& e : v.array()) out += (out.size() > 1 ? "," : "") + dump(e);
      return out + "]";
    }
    case Kind::table: {
      std::string out = "{";
      for (const auto& e : v.table()) out += (out.size() > 1 ? "," : "") + e.key + "=" + dump(e.value);
      return out + "}";
    }
  }
  // Reached only for a Kind outside the enumerators.
  return "?";
}

// Success and failure share one string so each case is a single comparison.
std::string parsed(std::string_view text) {
  auto doc = parse(text);
  return doc ? dump(*doc) : doc.error().text();
}

struct Case {
  std::string_view text;
  std::string_view expected;
};

TEST(Toml, ParsesDocuments) {
  // Keys print sorted whatever their order in the document: "b = 1\na = ..." dumps a first, and
  // "lit" sorts before "quoted key".
  const Case cases[] = {
      {"", "{}"},
      {"# only a comment\n\n", "{}"},
      {"b = 1\na = 'x' # comment\r\n", "{a=\"x\",b=1}"},
      {"\"quoted key\" = true\n'lit' = false", "{lit=false,quoted key=true}"},
      {"a.b.c = 1\na.d = 2", "{a={b={c=1},d=2}}"},
      {"[t]\nx = 1\n[t.u]\ny = 2\n[other]", "{other={},t={u={y=2},x=1}}"},
      {"[a.b]\n[a]\nc = 1", "{a={b={},c=1}}"},
      {"[[p]]\nn = 1\n[[p]]\nn = 2\n[p.q]\nr = 3", "{p=[{n=1},{n=2,q={r=3}}]}"},
      {"[fruit]\napple.color = 'red'\n[fruit.apple.texture]\nsmooth = true",
       "{fruit={apple={color=\"red\",texture={smooth=true}}}}"},
      {"i = [1, -2, +3, 0, -0, 1_000, 0xDEAD_beef, 0o17, 0b101]", "{i=[1,-2,3,0,0,1000,3735928559,15,5]}"},
      {"u = 18446744073709551615\nbig = 170141183460469231731687303715884105728\nneg = "
       "-170141183460469231731687303715884105728",
       "{big=170141183460469231731687303715884105728,neg=-170141183460469231731687303715884105728,"
       "u=18446744073709551615}"},
      {"f = [1.5, -0.25, 1e3, 2E-2, 1_0.5, 0.0]", "{f=[f(1.5),f(-0.25),f(1000),f(0.02),f(10.5),f(0)]}"},
      {"s = \"tab\\there \\\"q\\\" \\u00e9 \\U0001F600 \\e \\x41\"",
       "{s=\"tab\there \"q\" \xc3\xa9 \xf0\x9f\x98\x80 \x1b A\"}"},
      {"s = \"\"\"\nline1\nline2 \\\n    joined\"\"\"", "{s=\"line1\nline2 joined\"}"},
      {"s = \"\"\"quote\"\"\"\"\"", "{s=\"quote\"\"\"}"},
      {"s = '''\nraw \\n\n'''", "{s=\"raw \\n\n\"}"},
      {"d = [1979-05-27T07:32:00Z, 1979-05-27 07:32:00.999-07:00, 1979-05-27, 07:32, 2024-02-29t00:00:00]",
       "{d=[d'1979-05-27T07:32:00Z',d'1979-05-27 07:32:00.999-07:00',d'1979-05-27',d'07:32',d'2024-02-29t00:00:00']}"},
      {"t = { a = 1, b.c = 2 }", "{t={a=1,b={c=2}}}"},
      {"t = {\n  a = 1, # note\n  b = [\n    1,\n    2,\n  ],\n}", "{t={a=1,b=[1,2]}}"},
      {"e = []\nn = [[], [1], {}]", "{e=[],n=[[],[1],{}]}"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;

  // Infinities and NaN are checked by their class, since NaN never compares equal and their dump
  // text depends on fmt.
  auto special = parse("a = inf\nb = -inf\nc = nan");
  ASSERT_TRUE(special);
  EXPECT_TRUE(std::isinf(special->find("a")->floating()));
  EXPECT_LT(special->find("b")->floating(), 0);
  EXPECT_TRUE(std::isnan(special->find("c")->floating()));
}

TEST(Toml, PositionsOfValuesAndKeys) {
  auto doc = parse("# c\n[t]\n  key = { x = 1 }\n");
  ASSERT_TRUE(doc);
  const Value* t = doc->find("t");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->table().front().key_position, (Position{3, 3}));
  EXPECT_EQ(t->table().front().value.position(), (Position{3, 9}));
  EXPECT_EQ(t->table().front().value.table().front().value.position(), (Position{3, 15}));
}

TEST(Toml, RefusesMalformedDocuments) {
  // A duplicate is reported at the key that repeats it: in "[t]\n[t]" that is column 2, inside the
  // brackets, and in "a.b = 1\n[a.b]" column 4, the b after the dot.
  const Case cases[] = {
      {"a = 1\na = 2", "duplicate key `a` at line 2 column 1"},
      {"[t]\n[t]", "duplicate key `t` at line 2 column 2"},
      {"a.b = 1\n[a.b]", "duplicate key `b` at line 2 column 4"},
      {"[a.b]\nc = 1\n[a]\nb.d = 1", "duplicate key `b` at line 4 column 1"},
      {"t = { a = 1 }\n[t]", "duplicate key `t` at line 2 column 2"},
      {"t = { a = 1 }\nt.b = 2", "duplicate key `t` at line 2 column 1"},
      {"a = [1]\n[[a]]", "duplicate key `a` at line 2 column 3"},
      {"a = 1 b = 2", "expected a line break after the value at line 1 column 7"},
      {"a =", "expected a value at line 1 column 4"},
      {"= 1", "expected a key at line 1 column 1"},
      {"a = 01", "invalid number at line 1 column 5"},
      {"a = 1__0", "invalid number at line 1 column 5"},
      {"a = _1", "invalid value at line 1 column 5"},
      {"a = 1.", "invalid number at line 1 column 5"},
      {"a = .5", "invalid value at line 1 column 5"},
      {"a = +0x1", "invalid number at line 1 column 5"},
      {"a = 340282366920938463463374607431768211456", "integer number overflowed at line 1 column 5"},
      {"a = -170141183460469231731687303715884105729", "integer number overflowed at line 1 column 5"},
      {"a = 1e400", "floating-point number overflowed at line 1 column 5"},
      {"a = \"open", "unterminated string at line 1 column 10"},
      {"a = \"bad \\q\"", "invalid escape sequence at line 1 column 11"},
      {"a = \"\\uD800\"", "escape is not a Unicode scalar value at line 1 column 12"},
      {"a = \"ctl\x01\"", "control character in a string at line 1 column 9"},
      {"a = 1 # \x7f", "control character in a comment at line 1 column 9"},
      {"a = 2023-02-29", "invalid date at line 1 column 5"},
      {"a = 24:00", "invalid time at line 1 column 10"},
      {"a = [1 2]", "expected `,` or `]` in an array at line 1 column 8"},
      {"a = { b = 1 c = 2 }", "expected `,` or `}` in an inline table at line 1 column 13"},
      {"[a", "expected `]` at line 1 column 3"},
      {"a = tru", "invalid value at line 1 column 5"},
      {"a = \"\xff\"", "invalid UTF-8 at line 1 column 6"},
      {"a = 1\r", "expected a line break after the value at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(parsed(c.text), c.expected) << c.text;

  // The first bracket is at column 5, so column 133 is the 129th bracket; the refusal comes well
  // before the 200 brackets or the end of input.
  std::string deep = "a = ";
  for (int i = 0; i < 200; ++i) deep += "[";
  EXPECT_EQ(parsed(deep), "values nest too deeply at line 1 column 133");
}

}  // namespace
}  // namespace kestrane::base::toml
