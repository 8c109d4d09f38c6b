/*
 * Checks the stream-sharing rules, the file and size checks on protected inputs, and which header
 * and cookie document shapes are accepted or refused. Files are written into a temporary directory
 * with chosen modes. In-memory readers are passed where standard input would be read, so limit and
 * error paths run without a terminal.
 */
#include "cli/credentials/credentials.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "testing/temp_dir.hpp"

namespace kestrane::cli::credentials {
namespace {

namespace fs = std::filesystem;

// A reader over a fixed text, as the standard input.
ByteReader text_reader(std::string text) {
  // The position lives in a shared pair, so copies of the returned function read from one offset;
  // once it reaches the end, every read returns 0.
  auto state = std::make_shared<std::pair<std::string, std::size_t>>(std::move(text), 0);
  return [state](char* buffer, std::size_t count) -> model::Result<std::size_t> {
    const std::size_t n = std::min(count, state->first.size() - state->second);
    std::memcpy(buffer, state->first.data() + state->second, n);
    state->second += n;
    return n;
  };
}

std::string write(const kestrane::testing::TempDir& dir, const std::string& name, const std::string& text,
                  mode_t mode = 0600) {
  const fs::path path = dir / name;
  // The mode is set with chmod after writing, so the file mode is exact whatever the process umask
  // is.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path.string();
}

// On an unexpected success this records a failure and returns "", so the caller's comparison fails
// with a readable message.
std::string refusal(const model::Result<model::credentials::CaptureCredentials>& r) {
  EXPECT_FALSE(r);
  if (r) return "";
  EXPECT_EQ(r.error().code, "kestrane.input.credentials");
  return r.error().message;
}

// Output on "-" only clashes when an input also uses "-", and two inputs only clash when both use
// "-".
TEST(CredentialStreamsTest, StandardStreamsAreNotShared) {
  const std::optional<std::string> none, dash{"-"}, file{"h.json"};
  EXPECT_EQ(validate_credential_streams(dash, dash, none).error().message,
            "credential input and artifact output cannot share stdin and stdout mode");
  EXPECT_TRUE(validate_credential_streams(dash, file, file));
  EXPECT_EQ(validate_credential_streams(file, dash, dash).error().message,
            "header and cookie input cannot both consume stdin");
  EXPECT_TRUE(validate_credential_streams(file, dash, file));
  EXPECT_TRUE(validate_credential_streams(none, none, none));
}

TEST(ProtectedInputTest, FilesMustBePrivateRegularAndSmall) {
  kestrane::testing::TempDir dir;
  const std::string ok = write(dir, "ok.json", "{}");
  // 0644 grants group and other read and 0604 grants other read; each must be refused on the
  // permission check.
  const std::string open = write(dir, "open.json", "{}", 0644);
  const std::string other = write(dir, "other.json", "{}", 0604);
  const fs::path link = dir / "link.json";
  fs::create_symlink(ok, link);
  // The FIFO is refused on its `lstat` type before any open, so the test never blocks waiting for
  // a writer.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  // Exactly the limit is accepted, and one byte more is refused with the limit message.
  const std::string exact = write(dir, "exact.json", std::string(kProtectedInputLimit, ' '));
  const std::string over = write(dir, "over.json", std::string(kProtectedInputLimit + 1, ' '));
  const auto none = text_reader("");
  struct Case {
    std::string path, label, message;
  };
  const std::vector<Case> cases = {
      {open, "header", "protected header file must not grant group or other permissions"},
      {other, "cookie", "protected cookie file must not grant group or other permissions"},
      {link.string(), "cookie", "protected cookie input must be a regular file"},
      {dir.path().string(), "header", "protected header input must be a regular file"},
      {(dir / "fifo").string(), "header", "protected header input must be a regular file"},
      {over, "cookie", "protected cookie input exceeds the byte limit"},
      {std::string("a\0b", 3), "header",
       "failed to inspect protected header file: file name contained an unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = read_protected_input(c.path, none, c.label);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message, c.message);
    // No refusal may contain the directory path, even for the link and directory cases.
    EXPECT_EQ(r.error().message.find(dir.path().string()), std::string::npos);
  }
  auto missing = read_protected_input((dir / "missing").string(), none, "header");
  // A missing file fails at `lstat`, and the system's ENOENT text follows the fixed prefix.
  EXPECT_TRUE(missing.error().message.starts_with("failed to inspect protected header file: No such file"));
  EXPECT_EQ(read_protected_input(exact, none, "header").value().size(), kProtectedInputLimit);
  EXPECT_EQ(read_protected_input(ok, none, "header").value().view(), "{}");
  // A read-only owner mode, 0400, grants nothing to others and is accepted.
  EXPECT_EQ(read_protected_input(write(dir, "ro.json", "x", 0400), none, "header").value().view(), "x");

  // Standard input is held to the same limit as files, counted the same way.
  EXPECT_EQ(read_protected_input("-", text_reader(std::string(kProtectedInputLimit, 'a')), "cookie").value().size(),
            kProtectedInputLimit);
  EXPECT_EQ(
      read_protected_input("-", text_reader(std::string(kProtectedInputLimit + 1, 'a')), "cookie").error().message,
      "protected cookie input exceeds the byte limit");
  // A reader error's message is placed after the stdin prefix unchanged.
  const ByteReader broken = [](char*, std::size_t) -> model::Result<std::size_t> {
    return base::err(model::KestraneError("kestrane.input.credentials", "boom"));
  };
  EXPECT_EQ(read_protected_input("-", broken, "header").error().message,
            "failed to read header input from stdin: boom");
}

TEST(ReadCredentialsTest, HeaderAndCookieDocuments) {
  kestrane::testing::TempDir dir;
  const auto none = text_reader("");
  // The repeated X-B keeps its later value "3", and the names come back sorted, X-A before X-B.
  auto object = read_credentials(write(dir, "h1", R"({"X-B":"2","X-A":"1","X-B":"3"})"), std::nullopt, none);
  ASSERT_TRUE(object) << object.error().message;
  ASSERT_EQ(object->headers.size(), 2u);
  EXPECT_EQ(object->headers[0].name, "X-A");
  EXPECT_EQ(object->headers[1].name, "X-B");
  EXPECT_EQ(object->headers[1].value.expose(), "3");

  // The list form keeps document order and accepts both the object and the pair element.
  auto list = read_credentials(write(dir, "h2", R"( [{"name":"X-B","value":"2"},["X-A","1"]] )"), std::nullopt, none);
  ASSERT_TRUE(list) << list.error().message;
  ASSERT_EQ(list->headers.size(), 2u);
  EXPECT_EQ(list->headers[0].name, "X-B");
  EXPECT_EQ(list->headers[1].value.expose(), "1");

  auto stdin_headers = read_credentials("-", std::nullopt, text_reader("[]"));
  ASSERT_TRUE(stdin_headers);
  EXPECT_TRUE(stdin_headers->empty());

  auto cookies = read_credentials(
      std::nullopt,
      write(dir, "c1", R"({"cookies":[{"name":"sid","value":"S3CRET","url":"https://a.test/"}],"comment":1})"), none);
  ASSERT_TRUE(cookies) << cookies.error().message;
  ASSERT_EQ(cookies->cookies.size(), 1u);
  EXPECT_EQ(cookies->cookies[0].value.expose(), "S3CRET");
  EXPECT_TRUE(read_credentials(std::nullopt, write(dir, "c2", R"({"cookies":[]})"), none));
  EXPECT_TRUE(read_credentials(std::nullopt, write(dir, "c3", "[]"), none));

  const std::string header_mismatch =
      "header file is not valid JSON: data did not match any variant of untagged enum HeaderInput";
  const std::string cookie_mismatch =
      "cookie file is not valid JSON: data did not match any variant of untagged enum CookieInput";
  // A non-string header value and an object element with an extra "x" field both give the header
  // mismatch text.
  EXPECT_EQ(refusal(read_credentials(write(dir, "h3", R"({"X-A":1})"), std::nullopt, none)), header_mismatch);
  EXPECT_EQ(refusal(read_credentials(write(dir, "h4", R"([{"name":"a","value":"S3CRET","x":1}])"), std::nullopt, none)),
            header_mismatch);
  EXPECT_EQ(refusal(read_credentials(std::nullopt, write(dir, "c4", "{}"), none)), cookie_mismatch);
  EXPECT_EQ(
      refusal(read_credentials(std::nullopt, write(dir, "c5", R"([{"name":"a","value":"b","httponly":true}])"), none)),
      cookie_mismatch);
  // A repeated "cookies" key fails in the parser and is reported with the cookie mismatch text,
  // not a syntax message.
  EXPECT_EQ(refusal(read_credentials(std::nullopt, write(dir, "c6", R"({"cookies":[],"cookies":[]})"), none)),
            cookie_mismatch);
  // An empty file is a real syntax fault, so the parser's own EOF description follows the prefix.
  const std::string empty = refusal(read_credentials(write(dir, "h5", ""), std::nullopt, none));
  EXPECT_TRUE(empty.starts_with("header file is not valid JSON: EOF while parsing a value")) << empty;
  const std::string trailing = refusal(read_credentials(write(dir, "h6", R"({"X-A":"S3CRET"} x)"), std::nullopt, none));
  EXPECT_TRUE(trailing.starts_with("header file is not valid JSON: ")) << trailing;
  // Trailing text after a secret-bearing object is refused without the secret appearing in the
  // message.
  EXPECT_EQ(trailing.find("S3CRET"), std::string::npos);
  // A cookie refusal after headers were read returns the refusal alone.
  EXPECT_EQ(refusal(read_credentials(write(dir, "h7", "{}"), write(dir, "c7", "{}", 0640), none)),
            "protected cookie file must not grant group or other permissions");
}

}  // namespace
}  // namespace kestrane::cli::credentials
