// Tokenizer conformance against the CSS tokenizer corpus: every case, token for token.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/utf8.hpp"
#include "document/css/tokenizer.hpp"
#include "testing/paths.hpp"

namespace kestrane::document::css {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Binary mode keeps the bytes untranslated, so token byte offsets line up with the file.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The corpus counts UTF-16 code units; the tokenizer counts bytes.
std::size_t utf16_index(std::string_view text, std::size_t byte_offset) {
  // Code points above 0xFFFF take two UTF-16 units: after "a" and a four-byte code point, byte
  // offset 5 is unit 3.
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < byte_offset) {
    char32_t c = base::utf8_decode_one(text, pos);
    units += c > 0xFFFF ? 2 : 1;
  }
  return units;
}

// The corpus's "structured" member for one token.
json::Value structured(const CssToken& t) {
  // signCharacter is present only when the number was written with a sign; percentages leave out
  // the integer/number type.
  auto number = [&](bool with_kind) {
    json::Object o;
    if (t.sign != 0) o.insert_or_assign("signCharacter", json::Value(std::string(1, t.sign)));
    if (with_kind)
      o.insert_or_assign("type", json::Value(t.numeric_kind == NumericKind::Integer ? "integer" : "number"));
    o.insert_or_assign("value", json::Value(t.number));
    return o;
  };
  switch (t.type) {
    case CssTokenType::Ident:
    case CssTokenType::Function:
    case CssTokenType::AtKeyword:
    case CssTokenType::String:
    case CssTokenType::Url:
    case CssTokenType::Delim: {
      json::Object o;
      o.insert_or_assign("value", json::Value(t.value));
      return o;
    }
    case CssTokenType::Hash: {
      json::Object o;
      o.insert_or_assign("value", json::Value(t.value));
      o.insert_or_assign("type", json::Value(t.hash_is_id ? "id" : "unrestricted"));
      return o;
    }
    case CssTokenType::Number: return number(true);
    case CssTokenType::Percentage: return number(false);
    case CssTokenType::Dimension: {
      json::Object o = number(true);
      o.insert_or_assign("unit", json::Value(t.unit));
      return o;
    }
    // Tokens that carry no structured data compare against a JSON null.
    default: return json::Value();
  }
}

// Numbers compare as doubles (the corpus writes integers without a fraction).
bool same_structured(const json::Value& expected, const json::Value& actual) {
  // Objects must have equal member counts and equal members under the same key, checked
  // recursively, so an extra key fails. Numbers compare as doubles, so 1 and 1.0 are equal.
  if (expected.is_object() && actual.is_object()) {
    const json::Object& e = *expected.as_object();
    const json::Object& a = *actual.as_object();
    if (e.size() != a.size()) return false;
    for (const auto& member : e) {
      const json::Value* other = actual.get(member.key);
      if (other == nullptr || !same_structured(member.value, *other)) return false;
    }
    return true;
  }
  if (expected.is_number() && actual.is_number()) return *expected.as_double() == *actual.as_double();
  return expected == actual;
}

TEST(CssTokenizerCorpus, EveryCaseMatches) {
  const fs::path dir = kestrane::testing::testdata_dir() / "css-tokenizer-tests" / "tests";
  ASSERT_TRUE(fs::is_directory(dir)) << dir;
  std::size_t cases = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.path().filename() != "source.css") continue;
    ++cases;
    const fs::path case_dir = entry.path().parent_path();
    const std::string name = fs::relative(case_dir, dir).string();
    const std::string source = read_file(entry.path());
    auto expected = json::parse(read_file(case_dir / "tokens.json"));
    ASSERT_TRUE(expected) << name;
    const json::Array& want = *expected->as_array();

    CssTokenizer tokenizer(source);
    std::vector<CssToken> got;
    // The Eof token is not collected, so the comparison counts only real tokens.
    for (CssToken t = tokenizer.next(); t.type != CssTokenType::Eof; t = tokenizer.next()) got.push_back(t);
    EXPECT_EQ(got.size(), want.size()) << name;
    // After a count mismatch the per-token checks are skipped, so want is never indexed past its
    // end.
    if (got.size() != want.size()) continue;
    for (std::size_t i = 0; i < got.size(); ++i) {
      const CssToken& t = got[i];
      const json::Value& w = want[i];
      SCOPED_TRACE(name + " token " + std::to_string(i));
      EXPECT_EQ(css_token_type_name(t.type), *w["type"].as_string());
      // Compares exact source bytes, so token ranges must cover every byte, comments and white
      // space included.
      EXPECT_EQ(source.substr(t.start, t.end - t.start), *w["raw"].as_string());
      EXPECT_EQ(utf16_index(source, t.start), *w["startIndex"].as_u64());
      EXPECT_EQ(utf16_index(source, t.end), *w["endIndex"].as_u64());
      json::Value s = structured(t);
      EXPECT_TRUE(same_structured(w["structured"], s)) << "structured value differs";
    }
  }
  // Makes sure the corpus was really found and walked, so the test cannot pass on an empty
  // directory.
  EXPECT_GT(cases, 150u);
}

}  // namespace
}  // namespace kestrane::document::css
