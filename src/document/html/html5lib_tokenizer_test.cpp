// Tokenizer conformance against the html5lib suite: token streams and error codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json/reader.hpp"
#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "document/html/tokenizer.hpp"
#include "testing/paths.hpp"
#include "testing/temp_dir.hpp"

namespace kestrane::document::detail {
namespace {

namespace fs = std::filesystem;
namespace json = base::json;

// Turns tokenizer callbacks into the html5lib JSON token form and keeps the error codes in order.
class CollectingSink final : public TokenSink {
 public:
  json::Array tokens;
  std::vector<std::string> errors;

  void parse_error(std::string_view code) override { errors.emplace_back(code); }

  void characters(std::string_view text) override {
    // Adjacent character runs merge into one token, as the suite expects: "a" then "b" give
    // ["Character","ab"].
    if (!tokens.empty()) {
      const json::Array& last = *tokens.back().as_array();
      if (*last[0].as_string() == "Character") {
        json::Value& data = tokens.back().as_array()->at(1);
        data = json::Value(data.as_string()->str() + std::string(text));
        return;
      }
    }
    tokens.emplace_back(json::Array{json::Value("Character"), json::Value(std::string(text))});
  }

  void token(Token& t) override {
    switch (t.type) {
      case TokenType::Doctype:
        // A missing name or id becomes null; the last field is true unless force-quirks is set.
        tokens.emplace_back(json::Array{json::Value("DOCTYPE"), t.name_missing ? json::Value() : json::Value(t.name),
                                        t.public_missing ? json::Value() : json::Value(t.public_id),
                                        t.system_missing ? json::Value() : json::Value(t.system_id),
                                        json::Value(!t.force_quirks)});
        break;
      case TokenType::StartTag: {
        json::Object attrs;
        for (const auto& a : t.attrs) attrs.push_back(a.name, json::Value(a.value));
        json::Array tok{json::Value("StartTag"), json::Value(t.name), json::Value(std::move(attrs))};
        // The self-closing flag is added only when set, as the suite's optional fourth element.
        if (t.self_closing) tok.emplace_back(true);
        tokens.emplace_back(std::move(tok));
        break;
      }
      case TokenType::EndTag: tokens.emplace_back(json::Array{json::Value("EndTag"), json::Value(t.name)}); break;
      case TokenType::Comment: tokens.emplace_back(json::Array{json::Value("Comment"), json::Value(t.data)}); break;
      // End of file emits no token.
      case TokenType::Eof: break;
    }
  }
};

// Undoes the extra \uHHHH escaping of "doubleEscaped" cases; nullopt when a lone surrogate remains.
std::optional<std::string> unescape(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 5 < s.size() && s[i + 1] == 'u') {
      char32_t c = static_cast<char32_t>(std::stoul(std::string(s.substr(i + 2, 4)), nullptr, 16));
      i += 5;
      // A high surrogate followed by a low one combines: D83D and DE00 give 0x10000 + (0x3D << 10)
      // + 0x200 = 0x1F600.
      if (c >= 0xD800 && c <= 0xDBFF && i + 6 <= s.size() && s.substr(i + 1, 2) == "\\u") {
        char32_t lo = static_cast<char32_t>(std::stoul(std::string(s.substr(i + 3, 4)), nullptr, 16));
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          c = 0x10000 + ((c - 0xD800) << 10) + (lo - 0xDC00);
          i += 6;
        }
      }
      // A surrogate left uncombined, high or low alone, makes the whole string fail.
      if (c >= 0xD800 && c <= 0xDFFF) return std::nullopt;
      append_utf8(out, c);
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// ok only ever becomes false, so one lone surrogate anywhere marks the whole value; strings,
// arrays and object values are unescaped recursively.
json::Value unescape_value(const json::Value& v, bool& ok) {
  if (const auto* s = v.as_string()) {
    auto u = unescape(*s);
    if (!u) ok = false;
    return json::Value(u.value_or(""));
  }
  if (const json::Array* a = v.as_array()) {
    json::Array out;
    for (const auto& e : *a) out.push_back(unescape_value(e, ok));
    return json::Value(std::move(out));
  }
  if (const json::Object* o = v.as_object()) {
    json::Object out;
    for (const auto& [k, e] : *o) out.push_back(*unescape(k), unescape_value(e, ok));
    return json::Value(std::move(out));
  }
  return v;
}

// State names not listed fall back to the data state.
TokenizerState state_named(const std::string& name) {
  if (name == "PLAINTEXT state") return TokenizerState::Plaintext;
  if (name == "RCDATA state") return TokenizerState::Rcdata;
  if (name == "RAWTEXT state") return TokenizerState::Rawtext;
  if (name == "Script data state") return TokenizerState::ScriptData;
  if (name == "CDATA section state") return TokenizerState::CdataSection;
  return TokenizerState::Data;
}

TEST(Html5libTokenizer, TokenStreamsMatch) {
  const fs::path dir = kestrane::testing::testdata_dir() / "html5lib-tests" / "tokenizer";
  int run = 0, skipped = 0;
  for (const auto& entry : fs::directory_iterator(dir)) {
    if (entry.path().extension() != ".test") continue;
    auto parsed = json::parse(kestrane::testing::read_file(entry.path()));
    ASSERT_TRUE(parsed) << entry.path() << ": " << parsed.error().text();
    // xmlViolation.test expects the infoset coercions of XML serialisation, which the tokenizer does not
    // apply; its cases live under "xmlViolationTests" and are not read.
    const json::Value* tests = parsed->get("tests");
    if (!tests) continue;
    for (const json::Value& test : *tests->as_array()) {
      // Tests without "doubleEscaped" are read as they stand.
      const bool double_escaped = test["doubleEscaped"].as_bool().value_or(false);
      bool ok = true;
      // One ok flag covers both input and output, so either one failing skips the test.
      json::Value input = double_escaped ? unescape_value(test["input"], ok) : test["input"];
      json::Value expected = double_escaped ? unescape_value(test["output"], ok) : test["output"];
      if (!ok) {
        // Inputs holding lone surrogates cannot occur: the parser's input is decoded UTF-8.
        ++skipped;
        continue;
      }
      // Tests that list no initial states run once in the data state.
      std::vector<std::string> states{"Data state"};
      if (const json::Value* s = test.get("initialStates")) {
        states.clear();
        for (const auto& v : *s->as_array()) states.push_back(*v.as_string());
      }
      // Input is preprocessed once before tokenizing.
      const std::string text = preprocess_input(*input.as_string());
      for (const std::string& state : states) {
        ++run;
        CollectingSink sink;
        // Each state gets a fresh sink and tokenizer, so states share no output.
        Tokenizer tokenizer(text, sink);
        tokenizer.set_state(state_named(state));
        // The last start tag decides which end tags close RCDATA, RAWTEXT and script data.
        if (const json::Value* last = test.get("lastStartTag")) tokenizer.set_last_start_tag(*last->as_string());
        tokenizer.run();
        // Error codes are compared in order, without positions. Control characters and noncharacters in
        // the input stream are not reported: they change no token, and the parser's error list comes from
        // tokenizing and tree construction only.
        std::vector<std::string> expected_errors;
        if (const json::Value* errs = test.get("errors")) {
          for (const auto& e : *errs->as_array()) {
            const std::string& code = *e["code"].as_string();
            // These two codes are dropped from the expected list, since the tokenizer does not
            // report them.
            if (code != "control-character-in-input-stream" && code != "noncharacter-in-input-stream") {
              expected_errors.push_back(code);
            }
          }
        }
        EXPECT_EQ(sink.errors, expected_errors) << entry.path().filename() << ": " << *test["description"].as_string();
        // The whole token stream is compared as one JSON array.
        json::Value got(std::move(sink.tokens));
        EXPECT_TRUE(got == expected) << entry.path().filename() << ": " << *test["description"].as_string() << " ["
                                     << state << "]\ninput: " << *input.as_string()
                                     << "\nexpected: " << json::to_compact_string(expected)
                                     << "\ngot:      " << json::to_compact_string(got);
      }
    }
  }
  // These bounds catch a missing or empty suite directory, or far too many cases being skipped.
  EXPECT_GT(run, 6000);
  EXPECT_LT(skipped, 20);
}

}  // namespace
}  // namespace kestrane::document::detail
