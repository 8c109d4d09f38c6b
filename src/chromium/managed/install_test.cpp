/*
 * Drives ManagedBrowserManager installs end to end against a local HTTPS origin that is reached
 * under the real archive host name. The fixture serves a synthetic archive whose chrome entry is a
 * shell script that prints a version. It also builds a one-entry catalog from the builtin entry
 * for revision 1654411, with the digest and size rewritten to match the bytes served. Tests check
 * the returned BrowserInfo and the requests the proxy saw. They also check that refused installs
 * leave neither hidden working entries nor the target directory in the cache.
 */
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "base/bytes/hex.hpp"
#include "base/bytes/sha256.hpp"
#include "chromium/managed/manager.hpp"
#include "testing/chromium/zip_test_support.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/http_server.hpp"
#include "testing/run_awaitable.hpp"
#include "testing/temp_dir.hpp"
#include "testing/tls_proxy.hpp"

namespace kestrane::chromium::managed {
namespace {

namespace fs = std::filesystem;
using kestrane::testing::HttpReply;
using kestrane::testing::run_awaitable;

constexpr const char* kArchivePath = "/chrome-for-testing-public/151.0.7922.47/linux64/chrome-linux64.zip";

// Running the chrome entry prints the given version. Passing a version other than the catalog's
// makes install fail at the probe, as the version mismatch case shows.
std::string browser_archive(const std::string& version) {
  return testing::zip_bytes({
      testing::ZipMember::dir("chrome-linux64/"),
      testing::ZipMember::file("chrome-linux64/chrome", "#!/bin/sh\necho 'Google Chrome for Testing " + version + "'\n",
                               0100755),
      testing::ZipMember::file("chrome-linux64/resources.pak", std::string(5000, 'r')),
  });
}

// Gives the digest the fixture writes into the catalog: base::Sha256 over the served bytes,
// hex-encoded.
std::string sha256_hex(const std::string& bytes) {
  base::Sha256 hasher;
  hasher.update(bytes);
  return base::hex_encode(hasher.finish());
}

// The real archive host served from 127.0.0.1: a TLS front with a test-CA certificate for that name
// in front of a plain server holding the synthetic archive.
class ManagedInstall : public ::testing::Test {
 protected:
  // The origin starts first because the proxy needs its port. The certificate is issued for
  // kArchiveHost so the connector can verify TLS against the test CA.
  void SetUp() override {
    ASSERT_TRUE(origin_.start());
    auto pki = kestrane::testing::make_test_pki(pki_dir_.path().string(), {std::string(kArchiveHost)});
    ASSERT_TRUE(pki) << pki.error();
    proxy_ = std::make_unique<kestrane::testing::TlsProxy>(
        pki.value().cert_file, pki.value().key_file, origin_.port(),
        [](const kestrane::testing::ProxyRequest& request) {
          // Every request is forwarded to the origin with its target unchanged.
          return kestrane::testing::ProxyDecision::forward(request.target);
        });
    ASSERT_TRUE(proxy_->start());
    auto connector = std::make_shared<http::HttpConnector>();
    connector->routes.push_back({std::string(kArchiveHost), 443, "127.0.0.1", proxy_->port()});
    connector->extra_ca_file = pki.value().ca_file;
    connector_ = connector;
    // The cache directory itself is not created here, which is why hidden_names allows for it
    // being absent.
    cache_ = (cache_dir_ / "cache").string();
    serve_archive(browser_archive("151.0.7922.47"));
  }

  // Rebuilds catalog_ from the builtin entry on every call, which also undoes edits an earlier
  // case made, such as the changed URL. catalog_digest overrides the computed digest, so a case
  // can pass 64 zeros to force a mismatch or an empty string for an unknown digest.
  void serve_archive(const std::string& archive, std::optional<std::string> catalog_digest = std::nullopt) {
    archive_ = archive;
    origin_.serve(kArchivePath, HttpReply::text(archive, "application/zip"));
    catalog_ =
        Catalog{std::string(kCatalogVersion), "linux64", {*Catalog::builtin().entry_for_revision("1654411").value()}};
    catalog_.entries[0].archive_sha256 = catalog_digest.value_or(sha256_hex(archive));
    catalog_.entries[0].archive_bytes = archive.size();
  }

  model::Result<model::BrowserInfo> install(std::optional<std::string> revision = std::nullopt) {
    // A new manager per call, built over the same cache, catalog and connector, so repeated
    // installs meet whatever the earlier ones left on disk.
    ManagedBrowserManager manager(cache_, &catalog_, connector_);
    return run_awaitable(manager.install(std::move(revision)));
  }

  // Names an install may leave behind only while it runs.
  std::vector<std::string> hidden_names() const {
    std::vector<std::string> out;
    if (!fs::exists(cache_)) return out;
    for (const auto& entry : fs::directory_iterator(cache_)) {
      std::string name = entry.path().filename().string();
      if (name.starts_with(".kestrane-browser-download-") || name.starts_with(".kestrane-browser-stage-"))
        out.push_back(name);
    }
    return out;
  }

  // origin_ serves the archive over plain HTTP behind proxy_, which SetUp builds once the PKI
  // files exist.
  kestrane::testing::HttpServer origin_;
  kestrane::testing::TempDir pki_dir_;
  kestrane::testing::TempDir cache_dir_;
  std::unique_ptr<kestrane::testing::TlsProxy> proxy_;
  std::shared_ptr<const http::HttpConnector> connector_;
  std::string cache_;
  std::string archive_;
  Catalog catalog_;
};

TEST_F(ManagedInstall, InstallsOnceAndListsTheBuild) {
  auto installed = install();
  ASSERT_TRUE(installed) << installed.error().to_string();
  // The browser unpacks under cache_/chromium-<revision>, with kestrane-browser.json written at
  // the top of that directory.
  const std::string target = cache_ + "/chromium-1654411";
  EXPECT_EQ(installed.value().source, model::BrowserSource::Managed);
  EXPECT_EQ(installed.value().version, "151.0.7922.47");
  EXPECT_EQ(installed.value().revision, "1654411");
  EXPECT_EQ(installed.value().executable_path->str(), target + "/chrome-linux64/chrome");
  EXPECT_TRUE(fs::exists(target + "/kestrane-browser.json"));
  EXPECT_TRUE(hidden_names().empty());
  ASSERT_EQ(proxy_->requests().size(), 1u);
  EXPECT_EQ(proxy_->requests()[0].header("User-Agent"), "kestrane/0.0.6");
  EXPECT_EQ(proxy_->requests()[0].header("Host"), std::string(kArchiveHost));

  // A second install finds the existing target and returns equal info without sending another
  // request.
  auto again = install();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.value(), installed.value());
  EXPECT_EQ(proxy_->requests().size(), 1u);  // nothing downloaded the second time

  ManagedBrowserManager manager(cache_, &catalog_, connector_);
  auto listed = run_awaitable(manager.installed());
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed.value().size(), 1u);
  EXPECT_EQ(listed.value()[0].revision, "1654411");

  // Once the metadata file is gone, installed() reports an error for that directory instead of
  // skipping it.
  fs::remove(target + "/kestrane-browser.json");
  auto broken = run_awaitable(manager.installed());
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().message.starts_with("failed to read managed browser metadata `"))
      << broken.error().message;
}

TEST_F(ManagedInstall, RefusalsLeaveTheCacheAsItWas) {
  struct Case {
    std::string what;
    std::function<void()> arrange;
    std::string message;
    bool retryable = false;
  };
  // Only the 503 case is retryable, and the 302 is refused rather than followed.
  const Case cases[] = {
      {"redirect", [&] { origin_.redirect(kArchivePath, "https://example.invalid/", 302); },
       "managed browser distribution returned HTTP 302"},
      {"unavailable", [&] { origin_.serve(kArchivePath, HttpReply::text("busy", "text/plain", 503)); },
       "managed browser distribution returned HTTP 503", true},
      {"no length",
       [&] {
         // A chunked reply carries no Content-Length, so the length check reports None.
         HttpReply chunked;
         chunked.chunks = {archive_};
         origin_.serve(kArchivePath, chunked);
       },
       "managed browser archive length is None, expected "},
      {"wrong length", [&] { origin_.serve(kArchivePath, HttpReply::text("12345", "application/zip")); },
       "managed browser archive length is Some(5), expected "},
      {"wrong digest", [&] { serve_archive(browser_archive("151.0.7922.47"), std::string(64, '0')); },
       "managed browser archive digest does not match the trusted catalog"},
      {"version mismatch", [&] { serve_archive(browser_archive("151.0.7922.46")); },
       "managed browser probe returned version 151.0.7922.46, expected 151.0.7922.47"},
      {"unknown digest", [&] { serve_archive(browser_archive("151.0.7922.47"), std::string()); },
       "managed browser revision `1654411` for linux64 has no known archive digest"},
      {"wrong host", [&] { catalog_.entries[0].archive_url = "https://example.com/chrome-linux64.zip"; },
       "trusted managed browser URL violates the distribution policy"},
  };
  for (const auto& c : cases) {
    // Restores a good archive and catalog before each arrange step, so no case's changes leak into
    // the next.
    serve_archive(browser_archive("151.0.7922.47"));
    c.arrange();
    auto got = install();
    ASSERT_FALSE(got) << c.what;
    EXPECT_EQ(got.error().code.str(), "kestrane.browser.install") << c.what;
    EXPECT_TRUE(got.error().message.starts_with(c.message)) << c.what << ": " << got.error().message;
    EXPECT_EQ(got.error().retryable, c.retryable) << c.what;
    // A refusal leaves behind neither download or stage entries nor the target directory.
    EXPECT_TRUE(hidden_names().empty()) << c.what;
    EXPECT_FALSE(fs::exists(cache_ + "/chromium-1654411")) << c.what;
  }
  // The digest error records both digests: the catalog's expected value and the digest of the
  // bytes actually served.
  serve_archive(browser_archive("151.0.7922.47"), std::string(64, '0'));
  auto digest = install();
  ASSERT_FALSE(digest);
  EXPECT_EQ(*digest.error().detail("expectedSha256")->as_string(), std::string(64, '0'));
  EXPECT_EQ(*digest.error().detail("actualSha256")->as_string(), sha256_hex(archive_));

  // A revision missing from the catalog is refused and named in the message.
  auto unknown = install("1654410");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(unknown.error().message.starts_with("managed browser revision `1654410` is absent from trusted catalog"));
}

TEST_F(ManagedInstall, AnInvalidDirectoryAtTheTargetIsNeverReplaced) {
  // An empty target directory without metadata makes install fail on the unreadable metadata
  // instead of replacing the directory, and no request reaches the proxy.
  fs::create_directories(cache_ + "/chromium-1654411");
  auto got = install();
  ASSERT_FALSE(got);
  EXPECT_TRUE(got.error().message.starts_with("failed to read managed browser metadata `")) << got.error().message;
  EXPECT_TRUE(proxy_->requests().empty());
}

}  // namespace
}  // namespace kestrane::chromium::managed
