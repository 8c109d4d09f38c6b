// Test support: a fake DevTools peer answering each command by method with a scripted result, and a
// client connected to it on the test's io_context.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "chromium/transport/client.hpp"
#include "chromium/transport/test_support.hpp"
#include "testing/fake_devtools_peer.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::resources::test {

// The result JSON text for one command ("{}" by default); nullopt: never answer.
using Script = std::function<std::optional<std::string>(const std::string& method, const base::json::Value& params)>;

class ScriptedPeer {
 public:
  explicit ScriptedPeer(Script script) : script_(std::move(script)) {
    peer_ = kestrane::testing::FakeDevToolsPeer::start().value();
    peer_->on_message([this](kestrane::testing::FakeDevToolsPeer& p, const kestrane::testing::PeerFrame& f) {
      auto message = base::json::parse(f.payload);
      if (!message) return;
      auto id = message.value()["id"].as_u64();
      const auto* method = message.value()["method"].as_string();
      if (!id || !method) return;
      std::optional<std::string> result;
      {
        std::lock_guard lock(mutex_);
        calls_.push_back(*method);
        result = script_(*method, message.value()["params"]);
      }
      if (result) p.send_text(R"({"id":)" + std::to_string(*id) + R"(,"result":)" + *result + "}");
    });
  }

  CdpClient connect(boost::asio::io_context& io, TransportSettings settings = {}) {
    auto client = kestrane::testing::run_awaitable(io, CdpClient::connect_with(peer_->url(), settings));
    EXPECT_TRUE(client);
    return std::move(client).value();
  }

  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::size_t count(const std::string& method) const {
    auto all = calls();
    return static_cast<std::size_t>(std::count(all.begin(), all.end(), method));
  }

 private:
  Script script_;
  std::unique_ptr<kestrane::testing::FakeDevToolsPeer> peer_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

// Runs `io` until `done` holds (bounded); false when it never did.
template <class F>
bool run_until(boost::asio::io_context& io, F done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    io.restart();
    io.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace kestrane::chromium::resources::test
