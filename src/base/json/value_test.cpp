#include "base/json/value.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"

namespace kestrane::base::json {
namespace {

Value parsed(std::string_view text, ParseOptions options = {}) {
  auto v = parse(text, options);
  EXPECT_TRUE(v) << text;
  return v ? std::move(v).value() : Value();
}

// Parsed values live in their parse's arena: parts moved out stay whole after the document is gone, and
// parts copied out are independent of it.
TEST(JsonValue, PartsOfAParsedDocumentOutliveIt) {
  const std::string long_text(40, 'x');
  Value moved_array;
  Value moved_string;
  Value copied_object;
  Member moved_member;
  {
    Value doc = parsed(R"({"list":[1,"a string longer than fourteen bytes",{"k":"v"}],"text":")" + long_text +
                       R"(","object":{"key longer than fourteen":[true,null]},"last":{"x":1}})");
    Object& o = *doc.as_object();
    moved_array = std::move(*o.find("list"));
    moved_string = std::move(*o.find("text"));
    copied_object = *o.find("object");
    moved_member = std::move(*(o.begin() + 3));
    EXPECT_TRUE(o.find("list")->is_null());  // moved-from values are null
  }
  EXPECT_EQ(to_compact_string(moved_array), R"([1,"a string longer than fourteen bytes",{"k":"v"}])");
  EXPECT_EQ(*moved_string.as_string(), long_text);
  EXPECT_EQ(to_compact_string(copied_object), R"({"key longer than fourteen":[true,null]})");
  EXPECT_EQ(moved_member.key, "last");
  EXPECT_EQ(to_compact_string(moved_member.value), R"({"x":1})");
}

// Parsed containers are exact-size arena blocks: every change moves them to the heap or edits them in
// place, and the document stays consistent whatever is stored into it (heap values, parsed values from
// another document, parts of itself).
TEST(JsonValue, ParsedContainersTakeEveryEdit) {
  Value other = parsed(R"({"from another parse":["with a long string inside it"]})");
  Value doc = parsed(R"({"a":[1,2,3],"b":"a long string value, 30 bytes","c":{"d":null},"e":[]})");
  Object& o = *doc.as_object();
  o.find("a")->as_array()->push_back("a long appended string value");
  o.find("a")->as_array()->erase(o.find("a")->as_array()->begin());
  o.find("a")->as_array()->insert(o.find("a")->as_array()->begin(), Value(Object{{"inserted", 1}}));
  *o.find("c")->as_object()->find("d") = std::move(other);  // a whole other parse, into a parsed slot
  o.insert_or_assign("b", *o.find("a"));                    // a copy of a sibling
  o.push_back("a new member with a long name", Array{1.5, "x"});
  o.find("e")->as_array()->reserve(10);
  EXPECT_TRUE(o.erase("e"));
  EXPECT_FALSE(o.erase("e"));
  *o.find("a") = std::move((*o.find("a")->as_array())[1]);  // a part of a value replaces that value
  EXPECT_EQ(to_compact_string(doc), R"({"a":2,"b":[{"inserted":1},2,3,"a long appended string value"],)"
                                    R"("c":{"d":{"from another parse":["with a long string inside it"]}},)"
                                    R"("a new member with a long name":[1.5,"x"]})");
  EXPECT_TRUE(other.is_null());
}

TEST(JsonValue, StringsAndKeysAtTheInlineBoundary) {
  for (std::size_t n : {0u, 1u, 13u, 14u, 15u, 16u, 100u}) {
    const std::string text(n, 'k');
    const std::string json = "{\"" + text + "\":\"" + text + "\"}";
    Value v = parsed(json);
    ASSERT_EQ(v.as_object()->size(), 1u);
    EXPECT_EQ(v.as_object()->begin()->key, text);
    EXPECT_EQ(*v[text].as_string(), text);
    EXPECT_EQ(to_compact_string(v), json);
    Value built = Object{{text, text}};
    EXPECT_EQ(built, v);
    String s(text);
    String copy = s;
    s = std::string_view("reassigned to something longer than fourteen");
    EXPECT_EQ(copy, text);
    s = s.view().substr(3);  // assigning a string's own bytes
    EXPECT_EQ(s, "ssigned to something longer than fourteen");
  }
}

// A duplicate key keeps the first position with the last value; the replaced value's blocks go back to
// the arena while the parse goes on. A fault after blocks were taken leaves nothing behind (checked by
// the sanitizer builds).
TEST(JsonValue, ReplacedAndAbandonedParsedValuesAreReleased) {
  ParseOptions last_wins;
  last_wins.duplicate_keys = DuplicateKeys::last_wins;
  Value v = parsed(R"({"k":["a long string in the first value",{"x":"another long string here"}],"z":1,)"
                   R"("k":"the last value, long enough for a block"})",
                   last_wins);
  EXPECT_EQ(to_compact_string(v), R"({"k":"the last value, long enough for a block","z":1})");
  for (std::string_view broken : {R"({"k":["a long string in the first value",{"x":"another long string here"}],"z":)",
                                  R"([["a long string in the first value"],{"a long key for a block":[1,2,3]},tru])",
                                  R"({"k":"a long string in the first value","k":"a duplicate refused"})"}) {
    EXPECT_FALSE(parse(broken)) << broken;
  }

  // A fault in a later value of one text leaves the values read before it whole, after the reader is gone.
  const std::string text =
      R"([{"a long key for a block":"and a long value for another"},["a long string, then a fault",x]])";
  Value kept;
  {
    Reader in(text);
    ASSERT_TRUE(in.begin_array());
    ASSERT_TRUE(*in.next_element());
    auto first = in.read_value();
    ASSERT_TRUE(first);
    kept = std::move(*first);
    ASSERT_TRUE(*in.next_element());
    auto second = in.read_value();
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "expected value at line 1 column 91");
  }
  EXPECT_EQ(to_compact_string(kept), R"({"a long key for a block":"and a long value for another"})");
}

// Parts of one parse moved to several threads and dropped there while the document is dropped here.
TEST(JsonValue, PartsOfOneParseDieOnManyThreads) {
  std::string text = "[";
  for (int i = 0; i < 64; ++i) {
    if (i != 0) text += ',';
    text += R"({"id":)" + std::to_string(i) + R"(,"url":"https://example.org/a/long/enough/path/)" + std::to_string(i) +
            R"("})";
  }
  text += "]";
  for (int round = 0; round < 50; ++round) {
    Value doc = parsed(text);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
      std::vector<Value> parts;
      for (int i = t; i < 64; i += 4) parts.push_back(std::move((*doc.as_array())[static_cast<std::size_t>(i)]));
      threads.emplace_back([parts = std::move(parts)]() mutable {
        for (Value& p : parts) {
          ASSERT_GT(p["url"].as_string()->size(), 14u);
          p = Value();
        }
      });
    }
    doc = Value();
    for (auto& t : threads) t.join();
  }
}

}  // namespace
}  // namespace kestrane::base::json
