/*
 * Checks three things. from_path_buf keeps valid UTF-8 byte for byte and refuses other bytes with
 * a non-retryable validation error that shows a lossy decoding. Equality and map order follow
 * components rather than text. Padding, debug escaping and JSON list reading act on the raw text.
 */
#include "model/path/portable_path.hpp"

#include <gtest/gtest.h>

#include <iomanip>
#include <map>
#include <sstream>

#include "base/json/reader.hpp"
#include "model/error/error.hpp"

namespace kestrane::model {
namespace {

TEST(PortablePath, FromPathBufKeepsUtf8AndRefusesOtherBytes) {
  // Accepted text is kept byte for byte, including backslashes and the empty path.
  for (const std::string_view text : {"/tmp/with space/caf\xC3\xA9/", "relative/./x", "", "C:\\odd"}) {
    auto p = PortablePath::from_path_buf(std::filesystem::path(std::string(text)));
    ASSERT_TRUE(p) << text;
    EXPECT_EQ(p->str(), text);
  }
  struct Case {
    std::string raw;
    std::string shown;
  };
  // Each shown form holds one U+FFFD (EF BF BD) per invalid stretch: the cut-off E2 82 before "y"
  // gives one, while the encoded surrogate gives three.
  const Case bad[] = {
      {"/tmp/a\xFF"
       "b",
       "/tmp/a\xEF\xBF\xBD"
       "b"},
      {"/x\xC3", "/x\xEF\xBF\xBD"},  // truncated sequence
      {"/x\xE2\x82"
       "y",
       "/x\xEF\xBF\xBD"
       "y"},                                                         // one replacement for a maximal prefix
      {"/x\xED\xA0\x80", "/x\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogates are not UTF-8
  };
  for (const auto& c : bad) {
    auto p = PortablePath::from_path_buf(std::filesystem::path(c.raw));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().code, "kestrane.input.path_encoding");
    EXPECT_EQ(p.error().stage, ErrorStage::Validation);
    EXPECT_FALSE(p.error().retryable);
    EXPECT_TRUE(p.error().details.empty());
    EXPECT_EQ(p.error().message, "path is not valid UTF-8: " + c.shown);
  }
}

TEST(PortablePath, ComparesComponentWise) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool equal;
  };
  // The unequal pairs show what is not normalised: ".." is not resolved, and a leading "." or '/'
  // is its own component. "" has no components while "." has one.
  const Case cases[] = {
      {"/a/b", "/a/b/", true}, {"/a/b", "/a//b", true}, {"/a/./b", "/a/b", true},
      {"./a", "a", false},     {"/a", "a", false},      {"a/../b", "b", false},
      {"/a/b", "/a/c", false}, {"", ".", false},        {"a/.", "a", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PortablePath(std::string(c.a)) == PortablePath(std::string(c.b)), c.equal) << c.a << " vs " << c.b;
  }
  std::map<PortablePath, int> m;
  m[PortablePath("/x/y")] = 1;
  // Same key as "/x/y", so this overwrites 1 with 2; "/x/y" sorts before "/x/z", hence begin()
  // holds 2.
  m[PortablePath("/x//y/")] = 2;
  m[PortablePath("/x/z")] = 3;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->second, 2);
  EXPECT_LT(PortablePath("/a/b"), PortablePath("/a/b/c"));
  EXPECT_LT(PortablePath("/a"), PortablePath("a"));
}

TEST(PortablePath, TextForms) {
  const PortablePath p("/tmp/a \"b\"\n");
  std::ostringstream padded;
  padded << std::setw(5) << PortablePath("ab") << '|' << std::left << std::setw(4) << PortablePath("c") << '|';
  EXPECT_EQ(padded.str(), "   ab|c   |");
  EXPECT_EQ(debug_string(p), R"(PortablePath("/tmp/a \"b\"\n"))");
  auto read = base::json::read_text(R"(["", "/a b", "caf\u00e9"])", read_portable_path_list);
  ASSERT_TRUE(read);
  ASSERT_EQ(read->size(), 3u);
  EXPECT_EQ((*read)[2].str(), "caf\xC3\xA9");
  // null is not a string, so the read fails.
  EXPECT_FALSE(base::json::read_text("null", read_portable_path));
}

}  // namespace
}  // namespace kestrane::model
