/*
 * Tests for the JSON writer, checking the streaming Writer, format_double and the whole-value
 * writers against hand-written text and against each other. Each test builds its input, writes it
 * through one or more of these paths, and compares the bytes. FailingSink takes bytes up to a
 * fixed capacity and then refuses every write. It shows that writing stops at the first failure,
 * and it counts writes to show that large output reaches the sink in several pieces. One test also
 * parses pretty output back and compares it to the original value.
 */
#include "base/json/writer.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "base/json/reader.hpp"

namespace kestrane::base::json {
namespace {

// Streaming-writer output for one string, used as the reference by the tree-writer checks. The
// temporary Writer is destroyed at the end of its statement, before str() is read.
std::string compact_string(std::string_view s) {
  BufferSink out;
  Writer(out).string_value(s);
  return out.str();
}

TEST(JsonWriter, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // Besides the escape set, these cover DEL, slash and UTF-8 written raw, and inputs of 13 to 15
  // bytes with an escape at the start or end, around the 14-byte limit named in the next test.
  const Case cases[] = {
      {"plain", R"("plain")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x0e\x1f", R"("\u0001\u000b\u000e\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"a/b</script>", R"("a/b</script>")"},
      {"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80", "\"\xc3\xa9\xe2\x80\xa8\xf0\x9f\x98\x80\""},
      {"", R"("")"},
      {"fourteen bytes", R"("fourteen bytes")"},
      {"thirteen byte\"", R"("thirteen byte\"")"},
      {"fifteen bytes!\n", R"("fifteen bytes!\n")"},
      {"\x1f"
       "234567890123",
       R"("\u001f234567890123")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compact_string(c.input), c.expected) << c.input;
    // Strings held inside their value and keys take their own path through the tree writer.
    EXPECT_EQ(to_compact_string(Value(c.input)), c.expected) << c.input;
    // The same text in key position: compact puts ":" after it, pretty puts ": " after it with a
    // two-space indent.
    EXPECT_EQ(to_compact_string(Value(Object{{c.input, 1}})), "{" + c.expected + ":1}") << c.input;
    EXPECT_EQ(to_pretty_string(Value(Object{{c.input, 1}})), "{\n  " + c.expected + ": 1\n}") << c.input;
  }
}

TEST(JsonWriter, StringsOfEveryLengthTakeTheSameEscapes) {
  // Around the 14-byte inline limit and the 16-byte blocks the tree writer copies, with an escape at the
  // start, the middle, inside the last block (which overlaps the one before it) and at the end.
  for (std::size_t n : {13, 14, 15, 16, 17, 24, 31, 32, 33, 64, 100, 127, 128, 129, 200}) {
    // at == n leaves the string unescaped, since the check below skips it. n - 9 cannot underflow
    // because every n is at least 13.
    for (std::size_t at : {n, std::size_t{0}, n / 2, n - 9, n - 1}) {
      std::string s(n, 'a');
      // Cycling letters make a misplaced or repeated block show up as wrong text.
      for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + i % 26);
      // Odd positions get a quote and even ones a control byte. For n = 16, at = 8 gives \x01 and
      // at = 15 gives '"'.
      if (at < n) s[at] = at % 2 ? '"' : '\x01';
      const std::string expected = compact_string(s);
      EXPECT_EQ(to_compact_string(Value(s)), expected) << n << " " << at;
      EXPECT_EQ(to_compact_string(Value(Object{{s, Array{s}}})), "{" + expected + ":[" + expected + "]}")
          << n << " " << at;
    }
  }
}

TEST(JsonWriter, ShortestRoundTripDoubles) {
  struct Case {
    double value;
    const char* expected;
  };
  // The cases bracket the switch to exponent form: 1e15 and 16-digit integers stay plain while
  // 1e16 does not; 0.00001 stays plain while 1e-6 does not. They also include the smallest
  // subnormal and the largest finite double.
  const Case cases[] = {
      {1.0, "1.0"},
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {0.1, "0.1"},
      {-2.5, "-2.5"},
      {123.456, "123.456"},
      {1e15, "1000000000000000.0"},
      {1234567890123456.0, "1234567890123456.0"},
      {1e16, "1e16"},
      {1.5e17, "1.5e17"},
      {1e20, "1e20"},
      {0.0001, "0.0001"},
      {0.00001, "0.00001"},
      {0.000001, "1e-6"},
      {1.5e-7, "1.5e-7"},
      {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_double(c.value), c.expected);
    BufferSink out;
    Writer(out).double_value(c.value);
    EXPECT_EQ(out.str(), c.expected);
  }
}

TEST(JsonWriter, IntegersInPlainDecimal) {
  BufferSink out;
  Writer w(out);
  // Extremes of both 64-bit ranges, which must print without sign or wrap errors.
  w.begin_array()
      .integer(0)
      .integer(std::numeric_limits<std::uint64_t>::max())
      .integer(std::numeric_limits<std::int64_t>::min());
  // integer() routes by signedness, so int8 -5 widens to int64 and uint16 goes through uint_value.
  w.integer(std::int8_t{-5}).integer(std::uint16_t{65535}).end_array();
  EXPECT_EQ(out.str(), "[0,18446744073709551615,-9223372036854775808,-5,65535]");
}

// Keys are out of bytewise order at both levels. "Beta" sorts first because uppercase bytes
// precede lowercase ones. Empty containers check the "{}" and "[]" forms.
Value sample() {
  return Object{
      {"zeta", 1}, {"alpha", Array{true, nullptr, Object{}, Array{}, Object{{"b", "x"}, {"a", -1}}}}, {"Beta", 2.5}};
}

TEST(JsonWriter, CompactAndPrettyLayouts) {
  EXPECT_EQ(to_compact_string(sample()), R"({"zeta":1,"alpha":[true,null,{},[],{"b":"x","a":-1}],"Beta":2.5})");
  // Bytewise order applies inside arrays too, reordering the nested {"b","a"} object.
  EXPECT_EQ(to_compact_string(sample(), KeyOrder::bytewise),
            R"({"Beta":2.5,"alpha":[true,null,{},[],{"a":-1,"b":"x"}],"zeta":1})");
  EXPECT_EQ(to_pretty_string(sample()),
            "{\n"
            "  \"zeta\": 1,\n"
            "  \"alpha\": [\n"
            "    true,\n"
            "    null,\n"
            "    {},\n"
            "    [],\n"
            "    {\n"
            "      \"b\": \"x\",\n"
            "      \"a\": -1\n"
            "    }\n"
            "  ],\n"
            "  \"Beta\": 2.5\n"
            "}");
  // Empty containers and scalars at top level get no line breaks in pretty layout.
  EXPECT_EQ(to_pretty_string(Object{}), "{}");
  EXPECT_EQ(to_pretty_string(Array{}), "[]");
  EXPECT_EQ(to_pretty_string(Value("a")), "\"a\"");
}

TEST(JsonWriter, StreamedRecordMatchesKeyOrderOfCaller) {
  BufferSink out;
  Writer w(out, Layout::pretty);
  w.begin_object();
  // Outer keys stay in call order while value() sorts only "details". Its members indent to four
  // spaces because it is written one level down.
  w.key("schemaVersion").integer(1u);
  w.key("resourceRecords").begin_array().end_array();
  w.key("details").value(Object{{"z", 1}, {"a", 2}}, KeyOrder::bytewise);
  w.end_object();
  ASSERT_TRUE(w.ok());
  EXPECT_EQ(
      out.str(),
      "{\n  \"schemaVersion\": 1,\n  \"resourceRecords\": [],\n  \"details\": {\n    \"a\": 2,\n    \"z\": 1\n  }\n}");
}

// Accepts a fixed number of bytes, then fails; remembers what it got.
class FailingSink final : public ByteSink {
 public:
  // capacity is the total number of bytes accepted before the sink starts failing.
  explicit FailingSink(std::size_t capacity) : capacity_(capacity) {}
  using ByteSink::write;
  bool write(std::span<const std::uint8_t> bytes) override {
    ++writes;
    // A write that would pass capacity is refused whole, with nothing partial appended. failed_
    // then makes every later write fail, however small.
    if (failed_ || got.size() + bytes.size() > capacity_) {
      failed_ = true;
      return false;
    }
    got.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    return true;
  }
  std::string got;
  int writes = 0;

 private:
  std::size_t capacity_;
  bool failed_ = false;
};

TEST(JsonWriter, StopsAtFirstSinkFailure) {
  // got staying empty means even the first write handed to the sink carried more than 1000 bytes.
  FailingSink sink(1000);
  Writer w(sink);
  const std::string big(300 * 1024, 'x');
  w.begin_array().string_value(big).string_value("after").end_array();
  EXPECT_FALSE(w.ok());
  // After the failure, further calls must not reach the sink at all.
  const int writes = sink.writes;
  w.string_value("more");
  EXPECT_EQ(sink.writes, writes);
  EXPECT_TRUE(sink.got.empty());
  // The sink stays failed, so a whole-value write reports false as well.
  EXPECT_FALSE(write_compact(sample(), sink));
}

TEST(JsonWriter, HugeStringStreamsInPieces) {
  // Unbounded capacity: the sink never fails and serves only to record and count writes.
  FailingSink sink(std::numeric_limits<std::size_t>::max());
  std::string big(1 << 20, 'a');
  // A newline and a quote far apart, each becoming two bytes in the output.
  big[1000] = '\n';
  big[500000] = '"';
  Writer w(sink);
  w.string_value(big);
  ASSERT_TRUE(w.ok());
  EXPECT_GT(sink.writes, 4);  // not one copy of the whole string
  std::string expected =
      "\"" + big.substr(0, 1000) + "\\n" + big.substr(1001, 500000 - 1001) + "\\\"" + big.substr(500001) + "\"";
  EXPECT_EQ(sink.got, expected);
}

TEST(JsonWriter, LargeValueSameIntoEverySink) {
  // Past the streaming buffer's flush size many times over, with escapes and a string longer than it.
  Array items;
  std::string expected = "[";
  // 20000 records run far past the streaming buffer. The expected text is built alongside them by
  // hand.
  for (int i = 0; i < 20000; ++i) {
    items.push_back(Object{{"id", i}, {"s", "q\"\n" + std::to_string(i)}, {"d", -0.5}});
    if (i > 0) expected += ',';
    expected += R"({"id":)" + std::to_string(i) + R"(,"s":"q\"\n)" + std::to_string(i) + R"(","d":-0.5})";
  }
  std::string long_text(200000, 'b');
  long_text[150000] = '\x01';
  items.push_back(long_text);
  expected += ",\"" + long_text.substr(0, 150000) + "\\u0001" + long_text.substr(150001) + "\"]";
  const Value v(std::move(items));

  // A sink already holding text: the writer's output must follow it, not replace it.
  BufferSink prefixed;
  prefixed.write(std::string_view("before "));
  ASSERT_TRUE(write_compact(v, prefixed));
  EXPECT_EQ(prefixed.str(), "before " + expected);

  // A sink with no string of its own, so output goes through the writer's buffer and its flushes.
  FailingSink streamed(std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(write_compact(v, streamed));
  EXPECT_EQ(streamed.got, expected);
  EXPECT_GT(streamed.writes, 4);

  FailingSink pretty(std::numeric_limits<std::size_t>::max());
  ASSERT_TRUE(write_pretty(v, pretty));
  // Pretty streaming must match the string form and parse back to an equal value.
  EXPECT_EQ(pretty.got, to_pretty_string(v));
  auto back = parse(pretty.got);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, v);
}

TEST(JsonWriter, LargeTextIsSizedForItsWholeValue) {
  // Megabytes of every kind of token: integers of every width, escapes in keys, short and long strings,
  // empty and nested containers, and one double (sized at its longest).
  Array items;
  for (int i = 0; i < 6000; ++i) {
    std::string text(40 + i % 90, 'x');
    // Each element gets one of five characters that need escaping, at a position that moves with
    // i.
    text[i % text.size()] = "\"\\\n\x01\x1f"[i % 5];
    // The multiplications vary the number of digits, and the uint64 values sit near the maximum
    // width.
    items.push_back(Object{{"i", i * 7919 % 100003},
                           {"neg", -static_cast<std::int64_t>(i) * 1000003},
                           {"k\te\"y", Array{text, "s\n", true, nullptr, Object{}, Array{}}},
                           {"big", std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(i)},
                           {"nested", Object{{"a", Array{Array{false, i}}}}}});
  }
  items.push_back(0.1);
  const Value v(std::move(items));
  // The string's capacity may exceed its size by at most 64 bytes, so a buffer that grew well
  // beyond the final text fails this check.
  constexpr std::size_t kSlack = 40 + 24;  // room asked for beyond the text, and the double
  for (const bool pretty : {false, true}) {
    FailingSink streamed(std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(pretty ? write_pretty(v, streamed) : write_compact(v, streamed));
    ASSERT_GT(streamed.got.size(), 1u << 20);
    const std::string text = pretty ? to_pretty_string(v) : to_compact_string(v);
    EXPECT_EQ(text, streamed.got) << pretty;
    EXPECT_LE(text.capacity(), text.size() + kSlack) << pretty;

    // Inside a streaming writer, after text of its own, one level down.
    BufferSink nested;
    Writer w(nested, pretty ? Layout::pretty : Layout::compact);
    w.begin_array().value(v).value(Value("after")).end_array();
    ASSERT_TRUE(w.ok());
    FailingSink nested_streamed(std::numeric_limits<std::size_t>::max());
    Writer ws(nested_streamed, pretty ? Layout::pretty : Layout::compact);
    ws.begin_array().value(v).value(Value("after")).end_array();
    ASSERT_TRUE(ws.ok());
    EXPECT_EQ(nested.str(), nested_streamed.got) << pretty;
  }
}

}  // namespace
}  // namespace kestrane::base::json
