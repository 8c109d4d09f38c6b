// Script evaluation in the page's sessions and the calls into the in-page collector.
#include "base/json/writer.hpp"
#include "base/utf8.hpp"
#include "chromium/page/chromium_page.hpp"

namespace kestrane::chromium::page {

namespace asio = boost::asio;
namespace json = base::json;
using model::KestraneError;
using model::Result;

namespace {

// This deadline applies to plain evaluate and to every collector method except "prepare".
constexpr Duration kEvaluateDeadline = std::chrono::seconds(30);
constexpr std::size_t kExceptionLineBytes = 256;

// The browser's text of a thrown exception is often "Uncaught" alone; the first line of the exception's
// description ("TypeError: message") says what failed. Bounded, cut at a character boundary.
std::string exception_message(const json::Value& details) {
  const auto* text = details.as_object() ? details["text"].as_string() : nullptr;
  std::string message = text ? text->str() : std::string("page evaluation failed");
  const json::Value* description = details.pointer("/exception/description");
  const auto* described = description ? description->as_string() : nullptr;
  if (!described) return message;
  std::string_view line = described->view();
  // When there is no newline, find returns npos and substr keeps the whole description.
  line = line.substr(0, line.find('\n'));
  // end is the byte offset just past the last whole character that fits within 256 bytes. Because
  // pos advances one decoded character at a time, a multi-byte character that straddles the limit
  // is dropped whole. For example, a 1000-byte "Error: xxx…" line is cut to its first 256 bytes.
  std::size_t end = 0;
  for (std::size_t pos = 0; pos < line.size();) {
    base::utf8_decode_one(line, pos);
    if (pos > kExceptionLineBytes) break;
    end = pos;
  }
  line = line.substr(0, end);
  // The description is added only when it is non-empty and not already contained in the text, so a
  // text that already holds the first line is not repeated.
  if (line.empty() || message.find(line) != std::string::npos) return message;
  return message + " " + std::string(line);
}

}  // namespace

// Builds `__kestraneCollector.call(<method as a JSON string>, <arguments as compact JSON>)`.
// Writing the method through the JSON string writer escapes quotes and backslashes, so a name like
// no"such stays a single string literal in the script.
Result<std::string> collector_call_expression(std::string_view method, const json::Value& arguments) {
  if (!arguments.as_array())
    return base::err(
        KestraneError("kestrane.collector.protocol_shape", "collector call arguments must be a JSON array"));
  // An ill-formed name would reach the page as replacement characters and call another method.
  if (std::optional<base::Utf8Error> bad = base::utf8_validate(method))
    return base::err(
        KestraneError("kestrane.collector.protocol_shape", "collector method could not be encoded: " + bad->message()));
  std::string expression = "__kestraneCollector.call(";
  json::append_string(expression, method);
  expression += ", ";
  expression += json::to_compact_string(arguments);
  expression += ')';
  return expression;
}

Duration collector_call_deadline(std::string_view method) {
  // The match is exact and case-sensitive: only "prepare" gets 90 seconds, and everything else
  // gets 30.
  return method == "prepare" ? Duration(std::chrono::seconds(90)) : kEvaluateDeadline;
}

asio::awaitable<Result<json::Value>> ChromiumPage::evaluate_in_session_with_timeout(std::string session,
                                                                                    std::string expression,
                                                                                    Duration deadline) const {
  // This label is attached only to command failures such as timeouts. It tells whether the page's
  // own session failed or another attached session did.
  const char* target = session == session_id_ ? "main-frame" : "attached-frame";
  json::Value params = json::Object{
      {"expression", std::move(expression)}, {"returnByValue", true}, {"awaitPromise", true}, {"userGesture", false}};
  auto answered =
      co_await client_.command_with_timeout("Runtime.evaluate", std::move(params), std::move(session), deadline);
  if (!answered) co_return base::err(std::move(answered).error().with_detail("target", target));
  json::Value answer = std::move(answered).value();
  // A throw or a rejected promise still completes the command, with exceptionDetails in the
  // answer. It is turned into an error here, and that error carries no target detail.
  if (const json::Value* thrown = answer.get("exceptionDetails"))
    co_return base::err(KestraneError("kestrane.collector.evaluate", exception_message(*thrown)));
  // A result such as undefined has no result.value in the answer, and it fails here.
  const json::Value* value = answer.pointer("/result/value");
  if (!value)
    co_return base::err(KestraneError("kestrane.collector.value", "page evaluation returned no serializable value"));
  co_return *value;
}

asio::awaitable<Result<json::Value>> ChromiumPage::evaluate(std::string expression) const {
  co_return co_await evaluate_in_session_with_timeout(session_id_, std::move(expression), kEvaluateDeadline);
}

asio::awaitable<Result<json::Value>> ChromiumPage::collector_call_in_session(std::string session, std::string method,
                                                                             json::Value arguments) const {
  KESTRANE_CO_TRY_ASSIGN(std::string expression, collector_call_expression(method, arguments));
  const Duration deadline = collector_call_deadline(method);
  Result<json::Value> outcome =
      co_await evaluate_in_session_with_timeout(std::move(session), std::move(expression), deadline);
  outcome = co_await prefer_frame_target_error(std::move(outcome));
  // Every evaluation or command failure gets the collector method as a detail. A refused
  // expression returns earlier, through KESTRANE_CO_TRY_ASSIGN, and carries no such detail.
  if (!outcome) co_return base::err(std::move(outcome).error().with_detail("collectorMethod", method));
  co_return outcome;
}

}  // namespace kestrane::chromium::page
