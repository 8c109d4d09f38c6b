/*
 * Tests the JSON reader: parse() into a Value, fault texts with line and column, the nesting
 * limit, the duplicate-key and lone-surrogate options, and the pull interface over text (Reader,
 * read_text) and over a parsed Value (ValueReader, read_from_value). Table-driven tests push every
 * case through fault(), so a success and an error are both checked with one string comparison. Two
 * randomized tests use fixed seeds, so a failure repeats. One writes random Values and parses them
 * back. The other parses random and damaged text both as a whole and step by step, and requires
 * the two results to agree.
 */
#include "base/json/reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <random>
#include <string>

#include "base/json/writer.hpp"

namespace kestrane::base::json {
namespace {

// Folds both outcomes into one string: "parsed: " plus the compact rewrite on success, otherwise
// the error's full text with its position, so a case table can expect either.
std::string fault(std::string_view text, ParseOptions options = {}) {
  auto v = parse(text, options);
  if (v) return "parsed: " + to_compact_string(*v);
  return v.error().text();
}

// The first case shows that members keep document order ("b" before "a") rather than being sorted.
// Integers inside the u64 or i64 range stay integers. A fraction, an exponent or "-0" makes a
// double, which the writer prints with a fraction, so "1e2" comes back as 100.0.
TEST(JsonReader, ParsesValuesKeepingDocumentOrderAndNumberKinds) {
  struct Case {
    std::string text;
    std::string compact;
  };
  const Case cases[] = {
      {" {\"b\":1, \"a\":[true,false,null]}\n\r\t ", R"({"b":1,"a":[true,false,null]})"},
      {"[0,-0,-1,1.0,1e2,2E-1,-9223372036854775808,18446744073709551615]",
       "[0,-0.0,-1,1.0,100.0,0.2,-9223372036854775808,18446744073709551615]"},
      // Beyond the integer ranges numbers become doubles.
      {"[18446744073709551616,-9223372036854775809]", "[1.8446744073709552e19,-9.223372036854776e18]"},
      {"1e-400", "0.0"},
      {R"("\"\\\/\b\f\n\r\t\u0041\u00e9\ud83d\ude00\u0000")",
       "\"\\\"\\\\/\\b\\f\\n\\r\\tA\xc3\xa9\xf0\x9f\x98\x80\\u0000\""},
      {"\"\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf\"", "\"\xc3\xa9\xe2\x82\xac\xf4\x8f\xbf\xbf\""},
      {"{}", "{}"},
      {"[[]]", "[[]]"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), "parsed: " + c.compact) << c.text;

  // Accessors only succeed when the stored number fits. -1 has no u64 view, 2^64-1 has no i64
  // view, and a double such as 1.5 has no integer view.
  auto v = parse("[1,-1,1.5,18446744073709551615]");
  ASSERT_TRUE(v);
  const Array& a = *v->as_array();
  EXPECT_EQ(a[0].as_u64(), 1u);
  EXPECT_EQ(a[0].as_i64(), 1);
  EXPECT_EQ(a[1].as_u64(), std::nullopt);
  EXPECT_EQ(a[1].as_i64(), -1);
  EXPECT_TRUE(a[2].is_double());
  EXPECT_EQ(a[2].as_u64(), std::nullopt);
  EXPECT_EQ(a[3].as_i64(), std::nullopt);
}

TEST(JsonReader, SyntaxFaultsWithPosition) {
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   \n  ", "EOF while parsing a value at line 2 column 2"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\":", "EOF while parsing a value at line 1 column 5"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{}\n}", "trailing characters at line 2 column 1"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"{\n  \"a\": tru\n}", "expected ident at line 3 column 0"},
      {"x", "expected value at line 1 column 1"},
      {"[1,x]", "expected value at line 1 column 4"},
      {"NaN", "expected value at line 1 column 1"},
      {"01", "invalid number at line 1 column 2"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e3", "invalid number at line 1 column 3"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12g4\"", "invalid escape at line 1 column 6"},
      {"\"\\u12", "EOF while parsing a string at line 1 column 5"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      // Lone surrogates are refused, leading or trailing.
      {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\udc00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      // Invalid UTF-8: stray continuation, overlong, encoded surrogate, beyond U+10FFFF, truncated.
      {"\"\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"\xf4\x90\x80\x80\"", "invalid unicode code point at line 1 column 2"},
      {"\"a\xe2\x82\"", "invalid unicode code point at line 1 column 3"},
      {"[1,2]]", "trailing characters at line 1 column 6"},
  };
  for (const auto& c : cases) EXPECT_EQ(fault(c.text), c.expected) << c.text;
}

// Each level is tried with both arrays and objects. 127 levels parse and 128 fail at the first
// character of the 128th opener. With "[" that is column 127*1+1 = 128; with the 5-character
// "{\"k\":" it is 127*5+1 = 636.
TEST(JsonReader, NestingStopsAtTheHundredTwentyEighthLevel) {
  for (std::string_view open : {"[", "{\"k\":"}) {
    std::string close = open == "[" ? "]" : "}";
    auto nest = [&](int levels) {
      std::string s;
      for (int i = 0; i < levels; ++i) s += open;
      s += "0";
      for (int i = 0; i < levels; ++i) s += close;
      return s;
    };
    EXPECT_TRUE(parse(nest(127))) << open;
    auto deep = parse(nest(128));
    ASSERT_FALSE(deep) << open;
    EXPECT_EQ(deep.error().message(), "recursion limit exceeded");
    EXPECT_EQ(deep.error().position()->column, 127 * open.size() + 1);

    // Skipped values count too.
    const std::string too_deep = nest(128), deepest = nest(127);
    // skip_value walks the same depth counter as parse, so skipping is no way round the limit.
    // finish() then confirms that nothing follows the skipped value.
    Reader skipping(too_deep);
    auto skipped = skipping.skip_value();
    ASSERT_FALSE(skipped);
    EXPECT_EQ(skipped.error().message(), "recursion limit exceeded");
    Reader fine(deepest);
    EXPECT_TRUE(fine.skip_value());
    EXPECT_TRUE(fine.finish());
  }
}

// By default a repeated key fails at the closing quote of the repeat. In {"a":1,"b":2,"a":3} that
// quote is the 16th character. The check applies at every nesting level.
TEST(JsonReader, DuplicateKeysRefusedOrLastWins) {
  EXPECT_EQ(fault(R"({"a":1,"b":2,"a":3})"), "duplicate field `a` at line 1 column 16");
  EXPECT_EQ(fault(R"({"x":{"a":1,"a":1}})"), "duplicate field `a` at line 1 column 15");
  // With last_wins the later value replaces the earlier one, but the key keeps its first position,
  // so "a" still prints before "b".
  const ParseOptions last{DuplicateKeys::last_wins};
  EXPECT_EQ(fault(R"({"a":1,"b":2,"a":{"c":3}})", last), R"(parsed: {"a":{"c":3},"b":2})");

  // Large objects switch to an index; duplicates are still caught, early and late keys alike.
  std::string big = "{";
  // Builds 200 members k0..k199, each followed by a comma, so every check appends one final member
  // and the closing brace.
  for (int i = 0; i < 200; ++i) big += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  EXPECT_TRUE(parse(big + "\"k200\":0}"));
  EXPECT_EQ(fault(big + "\"k3\":0}").substr(0, 21), "duplicate field `k3` ");
  EXPECT_EQ(fault(big + "\"k199\":0}").substr(0, 23), "duplicate field `k199` ");
  // Under last_wins the repeated k3 replaces the value in place: the object keeps 200 members, and
  // index 3 now holds "new".
  auto v = parse(big + "\"k3\":\"new\"}", last);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->as_object()->size(), 200u);
  EXPECT_EQ(*(v->as_object()->begin() + 3)->value.as_string(), "new");
}

// In replace mode each surrogate escape that lacks a partner decodes to U+FFFD. A valid pair that
// follows a lone leading surrogate still combines into one character.
TEST(JsonReader, LoneSurrogatesReadAsReplacementCharactersWhenAsked) {
  ParseOptions replace;
  replace.lone_surrogates = LoneSurrogates::replace;
  const std::string fffd = "\xEF\xBF\xBD";
  const struct {
    std::string text;
    std::string expected;
  } cases[] = {
      {R"("\ud800")", fffd},
      {R"("a\udc00b")", "a" + fffd + "b"},
      {R"("\ud800\u0041")", fffd + "A"},
      {R"("\ud800\n")", fffd + "\n"},
      {R"("\udc00\ud800")", fffd + fffd},
      {R"("\ud800\ud83d\ude00")", fffd + "\xF0\x9F\x98\x80"},
      {R"("\ud83d\ude00")", "\xF0\x9F\x98\x80"},
      {R"("\ud800\udc00")", "\xF0\x90\x80\x80"},
  };
  for (const auto& c : cases) {
    auto value = parse(c.text, replace);
    ASSERT_TRUE(value) << c.text << ": " << value.error().text();
    EXPECT_EQ(*value->as_string(), c.expected) << c.text;
    // Refused by default, as before.
    EXPECT_EQ(parse(c.text).has_value(), c.text == R"("\ud83d\ude00")" || c.text == R"("\ud800\udc00")") << c.text;
  }
  // Keys too.
  auto object = parse(R"({"\udfff":1})", replace);
  ASSERT_TRUE(object);
  EXPECT_NE(object->get(fffd), nullptr);
}

// One walk runs over any Source. It opens the object, loops on next_key until it returns no key,
// skips "skip", steps through "list" element by element, and reads every other value whole. The
// same trace over the text and over the parsed Value shows that both sources behave alike.
TEST(JsonReader, PullInterfaceOverTextAndValueAgree) {
  const std::string text = R"({"id":7,"skip":{"deep":[1,{"x":"\u00e9"}]},"list":[1,-2,"s"],"last":null})";
  auto walk = [](Source& in) -> Read<std::string> {
    std::string trace;
    KESTRANE_TRY(in.begin_object());
    while (true) {
      KESTRANE_TRY_ASSIGN(auto key, in.next_key());
      if (!key) break;
      // The key is copied before the source is used again, because the view only lasts until the
      // next call on the source.
      std::string k(*key);
      trace += k + "=";
      if (k == "skip") {
        KESTRANE_TRY(in.skip_value());
      } else if (k == "list") {
        KESTRANE_TRY(in.begin_array());
        while (true) {
          KESTRANE_TRY_ASSIGN(bool more, in.next_element());
          if (!more) break;
          KESTRANE_TRY_ASSIGN(Value v, in.read_value());
          trace += to_compact_string(v) + ";";
        }
      } else {
        KESTRANE_TRY_ASSIGN(Value v, in.read_value());
        trace += to_compact_string(v);
      }
      trace += " ";
    }
    return trace;
  };
  auto from_text = read_text(text, walk);
  ASSERT_TRUE(from_text) << from_text.error().text();
  EXPECT_EQ(*from_text, "id=7 skip= list=1;-2;\"s\"; last=null ");
  auto value = parse(text);
  ASSERT_TRUE(value);
  auto from_value = read_from_value(*value, walk);
  ASSERT_TRUE(from_value);
  EXPECT_EQ(*from_value, *from_text);

  // read_text checks what follows the value; a Value reader has no positions.
  auto trailing = read_text(text + " x", walk);
  ASSERT_FALSE(trailing);
  EXPECT_EQ(trailing.error().text(), "trailing characters at line 1 column " + std::to_string(text.size() + 2));
  // A ValueReader over the integer 5 refuses read_string with a type error. Its text has no "at
  // line" part because a Value carries no positions.
  const Value five(5);
  ValueReader vr(five);
  auto wrong = vr.read_string();
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().text(), "invalid type: integer `5`, expected a string");
}

// Random values (every control character, multi-byte text, integers at the edges, doubles from raw
// bits) written compact or pretty read back equal.
Value random_value(std::mt19937_64& rng, int depth) {
  // Past depth 4 only picks 0..5 (scalars) remain, which ends the recursion. Shallower levels may
  // also build arrays and objects.
  const int pick = static_cast<int>(rng() % (depth > 4 ? 6 : 8));
  switch (pick) {
    case 0: return Value();
    case 1: return Value(rng() % 2 == 0);
    // Shifting right by a random 0..63 bits spreads the values over every magnitude, from single
    // digits up to the full u64 range.
    case 2: return Value(static_cast<std::uint64_t>(rng() >> (rng() % 64)));
    // Setting the top bit makes every value negative as an i64, down to INT64_MIN, so this case
    // only covers the signed range outside u64.
    case 3: return Value(static_cast<std::int64_t>(rng() | (std::uint64_t{1} << 63)));
    case 4: {
      // Random bit patterns reach subnormals, -0.0 and extreme exponents. NaN and infinity have no
      // JSON form, so they are replaced by 0.5.
      double d = std::bit_cast<double>(rng());
      return std::isfinite(d) ? Value(d) : Value(0.5);
    }
    case 5: {
      static const char* const pieces[] = {"a", "\"", "\\", "/", "\x7f", "\xc3\xa9", "\xe2\x80\xa8", "\xf0\x9f\x98\x80",
                                           " "};
      std::string s;
      for (int i = static_cast<int>(rng() % 12); i > 0; --i) {
        // About a third of the pieces are raw control characters 0x00..0x1F, which the writers
        // must escape for the text to parse back.
        if (rng() % 3 == 0)
          s += static_cast<char>(rng() % 0x20);
        else
          s += pieces[rng() % std::size(pieces)];
      }
      return Value(std::move(s));
    }
    case 6: {
      Array a;
      for (int i = static_cast<int>(rng() % 5); i > 0; --i) a.push_back(random_value(rng, depth + 1));
      return Value(std::move(a));
    }
    default: {
      Object o;
      for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
        // Keys come from only eight names, so insert_or_assign sometimes replaces a member, and
        // the object then holds fewer than the loop count.
        o.insert_or_assign("k" + std::to_string(rng() % 8), random_value(rng, depth + 1));
      }
      return Value(std::move(o));
    }
  }
}

// Each value is written compact, pretty, and compact with bytewise key order. All three must parse
// back equal. Value equality ignores member order, so the reordered text still compares equal.
TEST(JsonReader, ReadsBackWhatTheWritersProduce) {
  std::mt19937_64 rng(20261213);
  for (int i = 0; i < 2000; ++i) {
    const Value v = random_value(rng, 0);
    for (const std::string& text :
         {to_compact_string(v), to_pretty_string(v), to_compact_string(v, KeyOrder::bytewise)}) {
      auto back = parse(text);
      ASSERT_TRUE(back) << text << "\n" << back.error().text();
      ASSERT_EQ(*back, v) << text;
      // Every proper prefix of a document is incomplete (top-level numbers aside, which end anywhere).
      if (v.is_number() || text.size() < 2) continue;
      for (std::size_t cut : {text.size() / 2, text.size() - 1}) {
        EXPECT_FALSE(parse(std::string_view(text).substr(0, cut))) << text.substr(0, cut);
      }
    }
  }
}

// The value a document gives when read one step at a time through the pull interface.
Read<Value> stepwise(Reader& in, const ParseOptions& options) {
  // Rebuilds a Value from peek() and the typed reads, for comparison with parse(). Repeated keys
  // are checked here with the caller's policy, and inserted with insert_or_assign, so that
  // last_wins matches parse. Only success or failure is compared, so the error text is arbitrary.
  KESTRANE_TRY_ASSIGN(Kind k, in.peek());
  switch (k) {
    case Kind::null: KESTRANE_TRY(in.read_null()); return Value();
    case Kind::boolean: {
      KESTRANE_TRY_ASSIGN(bool b, in.read_bool());
      return Value(b);
    }
    case Kind::number: {
      KESTRANE_TRY_ASSIGN(Number n, in.read_number());
      return n.to_value();
    }
    case Kind::string: {
      KESTRANE_TRY_ASSIGN(std::string_view text, in.read_string());
      return Value(text);
    }
    case Kind::array: {
      KESTRANE_TRY(in.begin_array());
      Array a;
      while (true) {
        KESTRANE_TRY_ASSIGN(bool more, in.next_element());
        if (!more) return Value(std::move(a));
        KESTRANE_TRY_ASSIGN(Value v, stepwise(in, options));
        a.push_back(std::move(v));
      }
    }
    default: {
      KESTRANE_TRY(in.begin_object());
      Object o;
      while (true) {
        KESTRANE_TRY_ASSIGN(auto key, in.next_key());
        if (!key) return Value(std::move(o));
        const std::string name(*key);
        if (o.contains(name) && options.duplicate_keys == DuplicateKeys::refuse) return err(Error("duplicate"));
        KESTRANE_TRY_ASSIGN(Value v, stepwise(in, options));
        o.insert_or_assign(name, std::move(v));
      }
    }
  }
}

// Random document text in forms the writers never produce: exponents, long and short mantissas, escapes
// (a key may equal another only once unescaped), multi-byte text, whitespace between tokens.
std::string random_text(std::mt19937_64& rng, int depth) {
  // Past depth 4 only cases 0..4 (literals, numbers and strings) are drawn, which stops the
  // nesting.
  auto pick = [&](auto& list) { return std::string(list[rng() % std::size(list)]); };
  auto space = [&] {
    static const char* const spaces[] = {"", "", "", " ", "\n  ", "\t"};
    return pick(spaces);
  };
  auto digits = [&](std::size_t n, bool lead) {
    std::string d;
    // The first digit is 1..9 when lead is set, so integer parts never get a leading zero.
    // Fractions and exponents may start with 0.
    for (std::size_t i = 0; i < n; ++i) d += static_cast<char>('0' + (i == 0 && lead ? 1 + rng() % 9 : rng() % 10));
    return d;
  };
  auto string = [&] {
    static const char* const pieces[] = {"a",
                                         "xyz",
                                         "\\\"",
                                         "\\\\",
                                         "\\/",
                                         "\\n",
                                         "\\u00e9",
                                         "\\ud83d\\ude00",
                                         "\xc3\xa9",
                                         "\xe2\x82\xac",
                                         "\xf0\x9f\x98\x80",
                                         " ",
                                         "0123456789"};
    std::string s = "\"";
    for (int i = static_cast<int>(rng() % 8); i > 0; --i) s += pick(pieces);
    return s + "\"";
  };
  std::string out = space();
  switch (rng() % (depth > 4 ? 5 : 7)) {
    case 0: {
      static const char* const literals[] = {"true", "false", "null"};
      out += pick(literals);
      break;
    }
    case 1:
    case 2: {
      if (rng() % 2 == 0) out += '-';
      // Integer parts of up to 22 digits go past the u64 range and must become doubles. A bare "0"
      // covers the one integer part allowed to start with zero.
      out += rng() % 4 == 0 ? std::string("0") : digits(1 + rng() % 22, true);
      if (rng() % 2 == 0) out += "." + digits(1 + rng() % 20, false);
      if (rng() % 3 == 0) {
        static const char* const marks[] = {"e", "E", "e+", "e-", "E-"};
        out += pick(marks) + digits(1 + rng() % 3, false);
      }
      break;
    }
    case 3:
    case 4: out += string(); break;
    case 5: {
      out += "[";
      // A comma is added only while i > 1, so the last element has none and the undamaged text
      // never has a trailing comma.
      for (int i = static_cast<int>(rng() % 5); i > 0; --i) out += random_text(rng, depth + 1) + (i > 1 ? "," : "");
      out += space() + "]";
      break;
    }
    default: {
      // The two long keys differ only in the case of their last letter, so a comparison must cover
      // the whole key.
      static const char* const keys[] = {"\"k0\"",
                                         "\"k1\"",
                                         "\"k\\u0030\"",
                                         "\"a key longer than fourteen\"",
                                         "\"a key longer than fourteeN\"",
                                         "\"\xc3\xa9t\xc3\xa9\""};
      out += "{";
      for (int i = static_cast<int>(rng() % 5); i > 0; --i) {
        out += space() + pick(keys) + space() + ":" + random_text(rng, depth + 1) + (i > 1 ? "," : "");
      }
      out += space() + "}";
      break;
    }
  }
  return out + space();
}

// Parsing and stepwise reading must agree on success. When both succeed they must agree on the
// Value and on its compact text. Every document is tried with the default options and with
// last_wins.
TEST(JsonReader, WholeValuesAgreeWithTheStepwiseReader) {
  std::mt19937_64 rng(20261214);
  static const char kBytes[] = "{}[],:\"\\0-.eE+x \x01\x80\xc3";
  for (int i = 0; i < 4000; ++i) {
    std::string text = random_text(rng, 0);
    // Damaged copies too: a byte replaced, a byte dropped, the text cut short.
    std::string replaced = text, dropped = text, cut = text.substr(0, rng() % (text.size() + 1));
    // sizeof minus 1 leaves out the array's terminating NUL, so only the listed bytes are written
    // in.
    replaced[rng() % text.size()] = kBytes[rng() % (sizeof kBytes - 1)];
    dropped.erase(rng() % text.size(), 1);
    for (const std::string& doc : {text, replaced, dropped, cut}) {
      for (const ParseOptions options : {ParseOptions{}, ParseOptions{DuplicateKeys::last_wins}}) {
        auto whole = parse(doc, options);
        Reader in(doc, options);
        Read<Value> steps = stepwise(in, options);
        // stepwise stops after one value, so finish() is what catches trailing characters, as
        // parse does.
        if (steps && !in.finish()) steps = err(Error("trailing"));
        // On a mismatch the message prints the error from whichever side failed.
        ASSERT_EQ(bool(whole), bool(steps)) << doc << "\n" << (whole ? steps.error().text() : whole.error().text());
        if (!whole) continue;
        ASSERT_EQ(*whole, *steps) << doc;
        // Equality takes -0.0 for 0.0 and an object's members in any order; the text does not.
        ASSERT_EQ(to_compact_string(*whole), to_compact_string(*steps)) << doc;
      }
    }
  }
}

TEST(JsonValue, LookupAndPointer) {
  auto v = parse(R"({"request":{"url":"https://a/","headers":{"a/b":1,"m~n":2}},"list":[10,20]})");
  ASSERT_TRUE(v);
  // Inside a pointer segment ~1 stands for "/" and ~0 for "~". The empty pointer yields the root
  // itself.
  EXPECT_EQ(*v->pointer("/request/url")->as_string(), "https://a/");
  EXPECT_EQ(v->pointer("/request/headers/a~1b")->as_u64(), 1u);
  EXPECT_EQ(v->pointer("/request/headers/m~0n")->as_u64(), 2u);
  EXPECT_EQ(v->pointer("/list/1")->as_u64(), 20u);
  EXPECT_EQ(v->pointer(""), &*v);
  // These paths all give null: an index past the end, an index with a leading zero, a non-numeric
  // index, an absent key, a step into a string, a path without a leading slash, and an unknown ~
  // escape.
  for (const char* missing : {"/list/2", "/list/01", "/list/x", "/nope", "/request/url/x", "request", "/a~2"}) {
    EXPECT_EQ(v->pointer(missing), nullptr) << missing;
  }
  // operator[] returns a null value instead of failing, even when a key is used on an array, so
  // lookups can be chained.
  EXPECT_TRUE((*v)["nope"].is_null());
  EXPECT_TRUE((*v)["list"]["x"].is_null());

  Object o{{"b", 1}, {"a", 2}};
  // insert_or_assign replaces "b" where it stands and appends "c" at the end. erase reports
  // whether a member was removed.
  o.insert_or_assign("b", 3);
  o.insert_or_assign("c", 4);
  EXPECT_EQ(to_compact_string(o), R"({"b":3,"a":2,"c":4})");
  EXPECT_TRUE(o.erase("a"));
  EXPECT_FALSE(o.erase("a"));
  // Object equality ignores member order. The integer 1 and the double 1.0 are unequal, and so are
  // objects with different member sets.
  EXPECT_EQ(Value(Object{{"x", 1}, {"y", 2}}), Value(Object{{"y", 2}, {"x", 1}}));
  EXPECT_NE(Value(1), Value(1.0));
  EXPECT_NE(Value(Object{{"x", 1}}), Value(Object{{"x", 1}, {"y", 2}}));
}

}  // namespace
}  // namespace kestrane::base::json
