// Browser tests and benchmarks of the collector: a page session with the collector installed at
// document start, collector calls over Runtime.evaluate and chunked transfer through the host's
// chunk assembler.
//
// Thread safety: one PageWithCollector is used from the thread that runs its io_context.
#pragma once

#include <boost/asio/io_context.hpp>

#include <string>
#include <variant>
#include <vector>

#include "base/json/value.hpp"
#include "base/json/writer.hpp"
#include "chromium/collector/collector_script.hpp"
#include "chromium/transport/client.hpp"
#include "chromium/transport/test_support.hpp"
#include "chromium/transport/typed_commands.hpp"
#include "collector_protocol/chunk_transfer.hpp"
#include "collector_protocol/messages.hpp"
#include "collector_protocol/observation.hpp"
#include "model/id/capture_id.hpp"
#include "model/url_value/redaction.hpp"
#include "model/url_value/sensitive_names.hpp"
#include "testing/run_awaitable.hpp"

namespace kestrane::chromium::collector_test {

namespace json = base::json;

// What a collector call gave: its value, or the text of the exception it threw.
struct CallOutcome {
  // Stays null when the call threw or the reply carried no result value.
  json::Value value;
  std::string exception;  // empty when the call returned
};

// Builds the JSON of a prepare command for the top frame (depth 0) with fixed limits. The
// sensitive query names come from a default-constructed RedactionPolicy, and the name endings come
// from model::sensitive_name_endings().
inline json::Value prepare_options(const model::CaptureId& capture, std::uint64_t frame, std::uint64_t chunk_bytes) {
  const model::RedactionPolicy redaction;
  const std::vector<std::string>& names = redaction.names();
  const auto endings = model::sensitive_name_endings();
  return json::Object{{"type", "prepare"},
                      {"captureId", capture.str()},
                      {"frameId", frame},
                      {"frameDepth", 0},
                      {"maximumChunkBytes", chunk_bytes},
                      {"maximumFrameDepth", 4},
                      {"maximumFrames", 16},
                      {"maximumNodes", 1000000},
                      {"maximumPayloadBytes", 90000000},
                      {"preservePasswordValues", false},
                      {"captureScope", "page"},
                      {"removeUnusedCss", false},
                      {"removeUnusedFonts", false},
                      {"removeHiddenElements", false},
                      {"sensitiveQueryNames", json::Array(names.begin(), names.end())},
                      {"sensitiveQueryNameEndings", json::Array(endings.begin(), endings.end())}};
}

// Each public method blocks by running a coroutine to completion on io_ through run_awaitable. The
// constructor connects to the browser, opens a blank target, enables the Page and Runtime domains
// and registers the collector script. Only after that does it subscribe to page events.
class PageWithCollector {
 public:
  PageWithCollector(boost::asio::io_context& io, const std::string& websocket_url) : io_(io) {
    // client_ must be set before open() runs, because open uses it; page_ needs session_, so it is
    // set last.
    client_.emplace(kestrane::testing::run_awaitable(io_, CdpClient::connect(websocket_url)).value());
    session_ = kestrane::testing::run_awaitable(io_, open()).value();
    page_ = client_->page_events(session_);
  }

  const CdpClient& client() const { return *client_; }
  const std::string& session() const { return session_; }

  model::Result<void> navigate(const std::string& url) {
    return kestrane::testing::run_awaitable(io_, navigate_async(url));
  }

  // Evaluates `expression` in the page; promises are awaited.
  CallOutcome evaluate(const std::string& expression) {
    return kestrane::testing::run_awaitable(io_, evaluate_async(expression));
  }

  CallOutcome call(const collector_protocol::CollectorCommand& command) {
    // Method and arguments become compact JSON literals inside a JavaScript call: method
    // "describe" with arguments {"a":1} gives __kestraneCollector.call("describe", {"a":1}).
    return evaluate("__kestraneCollector.call(" + json::to_compact_string(json::Value(command.method)) + ", " +
                    json::to_compact_string(json::Value(command.arguments)) + ")");
  }

  CallOutcome prepare(const json::Value& options) {
    // options must hold a JSON object, because the result of as_object is dereferenced unchecked.
    return call(collector_protocol::CollectorCommand::prepare(*options.as_object()));
  }

  // Reads a prepared observation chunk by chunk through the host's assembler; the payload, or the
  // first failure as text.
  std::variant<std::vector<std::uint8_t>, std::string> transfer(const model::CaptureId& capture, std::uint64_t frame,
                                                                std::uint64_t chunk_bytes) {
    model::FrameId frame_id{frame};
    // The describe reply gives the observation descriptor from which the transfer plan is built.
    CallOutcome described = call(collector_protocol::CollectorCommand::describe(capture, frame_id));
    if (!described.exception.empty()) return described.exception;
    auto descriptor = collector_protocol::observation_descriptor_from_reply(described.value);
    if (!descriptor) return descriptor.error().to_string();
    auto plan =
        collector_protocol::TransferPlan::create(descriptor.value(), capture, frame_id, chunk_bytes, 1ull << 40);
    if (!plan) return plan.error().to_string();
    collector_protocol::ChunkAssembler assembler(std::move(plan).value());
    // The loop has no bound of its own; it ends only on a thrown read, a bad envelope, a failed
    // push, or a push that yields the assembled payload.
    for (std::uint32_t sequence = 0;; ++sequence) {
      CallOutcome read = call(collector_protocol::CollectorCommand::read(capture, frame_id, sequence));
      if (!read.exception.empty()) return read.exception;
      auto envelope = collector_protocol::chunk_envelope_from_value(read.value);
      if (!envelope) return envelope.error().message();
      auto pushed = assembler.push(std::move(envelope).value());
      if (!pushed) return pushed.error().to_string();
      // push yields an empty value while chunks are still expected, so reading continues with the
      // next sequence number.
      if (pushed.value()) return std::move(*pushed.value());
    }
  }

 private:
  // flatten true gives a session id that later commands are sent with. A script registered through
  // Page.addScriptToEvaluateOnNewDocument runs on each document loaded after registration, so the
  // current about:blank does not have the collector.
  boost::asio::awaitable<model::Result<std::string>> open() {
    CreateTargetCommand create;
    create.url = "about:blank";
    KESTRANE_CO_TRY_ASSIGN(CreateTargetResult target, co_await client_->execute(create, std::nullopt));
    json::Value attach = json::Object{{"targetId", target.target_id}, {"flatten", true}};
    KESTRANE_CO_TRY_ASSIGN(json::Value attached,
                           co_await client_->command("Target.attachToTarget", attach, std::nullopt));
    // The reply must carry sessionId as a string, since the pointer is dereferenced without a
    // check.
    std::string session = *attached["sessionId"].as_string();
    for (const char* method : {"Page.enable", "Runtime.enable"}) {
      json::Value empty = json::Object{};
      KESTRANE_CO_TRY(co_await client_->command(method, empty, session));
    }
    json::Value install = json::Object{{"source", std::string(collector_script())}};
    KESTRANE_CO_TRY(co_await client_->command("Page.addScriptToEvaluateOnNewDocument", install, session));
    co_return session;
  }

  boost::asio::awaitable<model::Result<void>> navigate_async(std::string url) {
    // The subscription is taken before Page.navigate is sent, so a load event that fires right
    // after the command is still received.
    CdpEventReceiver navigation = page_.channels().navigation.subscribe();
    json::Value params = json::Object{{"url", url}};
    KESTRANE_CO_TRY(co_await client_->command("Page.navigate", params, session_));
    while (true) {
      auto event = co_await navigation.recv();
      // A failed receive, such as falling behind the channel, ends the wait with a cdp_event_lag
      // error.
      if (!event) co_return base::err(KestraneError("kestrane.browser.cdp_event_lag", event.error().text()));
      // Other navigation events are skipped; the first Page.loadEventFired ends the wait.
      if (event.value().method_name() == "Page.loadEventFired") co_return model::Result<void>();
    }
  }

  boost::asio::awaitable<CallOutcome> evaluate_async(std::string expression) {
    // returnByValue makes the reply carry the JSON value itself instead of a remote object
    // reference.
    json::Value params = json::Object{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}};
    auto result =
        co_await client_->command_with_timeout("Runtime.evaluate", params, session_, std::chrono::seconds(120));
    CallOutcome outcome;
    if (!result) {
      // A transport failure is reported as exception text, so callers handle it the same way as a
      // script exception.
      outcome.exception = "command failed: " + result.error().to_string();
      co_return outcome;
    }
    const json::Value& details = result.value()["exceptionDetails"];
    if (!details.is_null()) {
      const json::Value& description = details["exception"]["description"];
      // Falls back to the whole exceptionDetails as compact JSON when there is no string
      // description.
      outcome.exception = description.as_string() ? description.as_string()->str() : json::to_compact_string(details);
      co_return outcome;
    }
    // Moved out: a chunk's value is an array of a million numbers.
    json::Object* reply = result.value().as_object();
    json::Value* remote = reply ? reply->find("result") : nullptr;
    json::Value* value = remote && remote->as_object() ? remote->as_object()->find("value") : nullptr;
    // When the result has no value, such as an undefined return, outcome.value stays null.
    if (value) outcome.value = std::move(*value);
    co_return outcome;
  }

  boost::asio::io_context& io_;
  std::optional<CdpClient> client_;
  std::string session_;
  PageEvents page_;
};

}  // namespace kestrane::chromium::collector_test
