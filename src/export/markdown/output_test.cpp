/*
 * Exercises the output layer: budget latching and release, blank lines, Unicode trimming,
 * escaping, destination encoding and code fences. Most checks run through tables of input and
 * expected text, with each case on its own budget.
 */
#include "export/markdown/output.hpp"

#include <gtest/gtest.h>

namespace kestrane::exports::markdown {
namespace {

TEST(MarkdownOutput, AppendsLatchTheBudgetAndFinishReportsItAfterReleasing) {
  Budget budget(10);
  {
    Output out(budget);
    out.push_str("12345");
    out.push_str("12345");
    // Two 5-byte pushes reach the limit of 10 exactly; charge refuses only a sum above the limit.
    EXPECT_EQ(budget.used(), 10u);
    EXPECT_FALSE(budget.exhausted());
    out.push('x');
    EXPECT_TRUE(budget.exhausted());
    EXPECT_EQ(out.text(), "1234512345") << "the byte that did not fit is not appended";
    auto finished = std::move(out).finish();
    ASSERT_FALSE(finished);
    EXPECT_EQ(finished.error().code, "kestrane.export.size");
    EXPECT_EQ(finished.error().message, "Markdown bundle exceeds the aggregate byte limit");
    // finish released all 10 bytes even though it failed.
    EXPECT_EQ(budget.used(), 0u);
  }
  // The mark never resets: even a byte that would fit now is refused.
  Output later(budget);
  later.push('y');
  EXPECT_TRUE(later.empty());

  Budget shared(8);
  {
    Output outer(shared);
    outer.push_str("abc");
    {
      Output nested(shared);
      nested.push_str("defg");
      // Both outputs charge one budget: 3 + 4 = 7 of 8.
      EXPECT_EQ(shared.used(), 7u);
    }
    EXPECT_EQ(shared.used(), 3u) << "a discarded output gives its bytes back";
    auto text = std::move(outer).finish();
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, "abc");
  }
  // finish released outer's 3 bytes, and its destructor then releases nothing.
  EXPECT_EQ(shared.used(), 0u);
}

TEST(MarkdownOutput, EnsureBlankLineTrimsSpacesOnly) {
  struct Case {
    const char* before;
    const char* after;
  };
  // "   " empties and stays empty, and "x\t " keeps its tab because only U+0020 is trimmed.
  const Case cases[] = {
      {"x  ", "x\n\n"}, {"   ", ""}, {"", ""}, {"x\n", "x\n\n"}, {"x\n\n\n", "x\n\n\n"}, {"x\t ", "x\t\n\n"},
  };
  for (const Case& c : cases) {
    Budget budget(100);
    Output out(budget);
    out.push_str(c.before);
    ensure_blank_line(out);
    EXPECT_EQ(out.text(), c.after) << '"' << c.before << '"';
    EXPECT_EQ(budget.used(), out.text().size()) << "removed spaces are released";
  }
}

TEST(MarkdownOutput, TrimsUnicodeWhiteSpaceOnCharacterBoundaries) {
  Budget budget(100);
  Output out(budget);
  // U+00A0, a space and U+3000 lead; U+2003, LF and a space trail. Trimming the end stops at é,
  // whose two bytes are read as one character, and trimming the start stops at x.
  out.push_str("\u00a0 \u3000x\u00e9\u2003\n ");
  out.trim_end_white_space();
  out.trim_start_white_space();
  EXPECT_EQ(out.text(), "x\u00e9");
  EXPECT_EQ(budget.used(), out.text().size());
  EXPECT_FALSE(out.ends_with_white_space());
  // U+2028 is three bytes; the check steps back to its first byte and decodes it.
  out.push_str("\u2028");
  EXPECT_TRUE(out.ends_with_white_space());
}

TEST(MarkdownOutput, TextIsEscapedAndDestinationsAreMadeHarmless) {
  EXPECT_EQ(markdown_text("1. *x* [y]"), "1\\. \\*x\\* \\[y\\]");
  EXPECT_EQ(markdown_text("!/:@[`{~ a\u00e9\n"), "\\!\\/\\:\\@\\[\\`\\{\\~ a\u00e9\n");
  // Escaping <, >, & and ; keeps HTML tags and entities from being read.
  EXPECT_EQ(markdown_text("<b>&amp;"), "\\<b\\>\\&amp\\;");

  struct Case {
    const char* url;
    const char* destination;
  };
  // Cases: a scheme that is not allowed loses its colon, an upper-case scheme keeps it, spaces,
  // parentheses, non-ASCII and CommonMark-sensitive bytes are encoded, and existing percent
  // escapes stay.
  const Case cases[] = {
      {"javascript:x", "javascript%3Ax"},
      {"TEL:12 34", "TEL:12%2034"},
      {"a b(1).png", "a%20b%281%29.png"},
      {"", ""},
      {"https://a.test/x?q=1&r=%41#f", "https://a.test/x?q=1&r=%41#f"},
      {"a/b:c", "a/b:c"},
      {"data:text/html,<x>", "data%3Atext/html,%3Cx%3E"},
      {"\"\\^`{|}\u00e9", "%22%5C%5E%60%7B%7C%7D%C3%A9"},
  };
  for (const Case& c : cases) EXPECT_EQ(markdown_destination(c.url), c.destination) << c.url;
}

TEST(MarkdownOutput, CodeFencesOutgrowTheLongestBackquoteRun) {
  struct Case {
    bool fenced;
    const char* code;
    const char* written;
  };
  // The last case folds LF, CR LF and CR into spaces; the resulting trailing space makes the span
  // padded.
  const Case cases[] = {
      {true, "a\n```\nb", "````\na\n```\nb\n````"},
      {true, "x\n", "```\nx\n```"},
      {true, "", "```\n```"},
      {false, "a`b", "``a`b``"},
      {false, " x", "`  x `"},
      {false, "", "``"},
      {false, "`", "`` ` ``"},
      {false, "plain", "`plain`"},
      {false, "a\n<div>\r\n\r\nb\r", "` a <div>  b  `"},
  };
  for (const Case& c : cases) {
    Budget budget(100);
    Output out(budget);
    if (c.fenced)
      push_fenced_code(out, c.code);
    else
      push_inline_code(out, c.code);
    EXPECT_EQ(out.text(), c.written) << c.code;
  }
}

}  // namespace
}  // namespace kestrane::exports::markdown
