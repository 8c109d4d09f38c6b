// A scripted DevTools WebSocket peer on 127.0.0.1 for transport tests.
//
//   auto peer = FakeDevToolsPeer::start().value();
//   peer->on_message([](FakeDevToolsPeer& p, const PeerFrame& f) {
//     if (auto id = FakeDevToolsPeer::id_of(f.payload)) p.send_text(R"({"id":)" + std::to_string(*id) + "}");
//   });
//   ... connect to peer->url() ...
//   peer->wait_for_frames(1);  EXPECT_EQ(peer->received()[0].payload, ...);
//
// It answers every command with an empty result unless scripted otherwise; it can refuse the upgrade,
// never answer it, stop reading after some messages, send close, binary and arbitrary text frames, and it
// records every frame it receives and every upgrade request.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"

namespace kestrane::testing {

struct PeerFrame {
  bool text = true;
  std::string payload;
};

struct FakePeerOptions {
  int refuse_status = 0;                          // answer the upgrade with this HTTP status instead of 101
  bool never_answer = false;                      // accept the TCP connection and never answer
  std::optional<std::size_t> stop_reading_after;  // stop reading after this many messages
  std::string tls_cert_file;                      // PEM chain and key: serve wss
  std::string tls_key_file;
};

class FakeDevToolsPeer {
 public:
  using Handler = std::function<void(FakeDevToolsPeer&, const PeerFrame&)>;

  static base::Result<std::unique_ptr<FakeDevToolsPeer>, std::string> start(FakePeerOptions options = {});
  ~FakeDevToolsPeer();
  FakeDevToolsPeer(const FakeDevToolsPeer&) = delete;
  FakeDevToolsPeer& operator=(const FakeDevToolsPeer&) = delete;

  std::uint16_t port() const;
  // "ws://127.0.0.1:<port>/devtools/browser/fake" (wss with TLS).
  std::string url(const std::string& host = "127.0.0.1") const;

  // Replaces the responder; it runs on the peer's thread for every message received.
  void on_message(Handler handler);
  // Stay silent: record messages, answer nothing.
  void silent();

  // Actions on the current connection (queued in order on the peer's thread).
  void send_text(std::string text);
  void send_binary(std::string bytes);
  void send_close();
  void drop_connection();  // closes the TCP connection without a close frame

  std::vector<PeerFrame> received() const;
  std::vector<std::string> upgrade_requests() const;
  bool close_frame_received() const;
  // Waits (generously) for conditions the test then asserts on.
  bool wait_for_frames(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  bool wait_for_disconnect(std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  static std::optional<std::uint64_t> id_of(const std::string& message);
  static std::string method_of(const std::string& message);
  static std::string empty_reply(std::uint64_t id);

  struct Impl;

 private:
  explicit FakeDevToolsPeer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A throwaway certificate authority and a server certificate for "localhost", 127.0.0.1 and
// `extra_dns_names` signed by it, written as PEM files into `dir`.
struct TestPki {
  std::string ca_file;
  std::string cert_file;
  std::string key_file;
};
base::Result<TestPki, std::string> make_test_pki(const std::string& dir,
                                                 const std::vector<std::string>& extra_dns_names = {});

}  // namespace kestrane::testing
