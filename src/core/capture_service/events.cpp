/*
 * Encodes capture events as JSON and diagnostic records, and carries them from producer to
 * readers. EventJournal numbers each event under emit_mutex_, keeps it by retention class and
 * broadcasts it; CaptureEvents subscribes and snapshots the retained events under the same locks,
 * so each event reaches a reader either in its replay or on its channel. A reader drains replay
 * first, then reads live envelopes, refilling gaps or lag from the journal by sequence, and ends
 * after a terminal event or when the channel closes.
 */
#include "core/capture_service/events.hpp"

#include <algorithm>

#include "base/bytes/sink.hpp"
#include "base/json/reader.hpp"
#include "base/json/writer.hpp"
#include "core/diagnostics/diagnostics.hpp"

namespace kestrane::core {

namespace json = base::json;

namespace {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

// Indexed by the kind variant's alternative index, so this order must match the alternatives'
// order in CaptureEvent::Kind, one name each.
constexpr std::string_view kTypes[] = {
    "capture.started",   "browser.ready",     "navigation.started",   "navigation.redirected",
    "readiness.changed", "frame.collected",   "resource.discovered",  "resource.progress",
    "transform.started", "artifact.encoding", "verification.started", "warning",
    "capture.succeeded", "capture.failed",    "capture.cancelled",
};

// Writes only the kind's own keys, after type and captureId; kinds without fields write nothing.
void write_fields(json::Writer& w, const CaptureEvent::Kind& kind) {
  std::visit(Overloaded{
                 [](const event::Started&) {},
                 [&](const event::BrowserReady& e) {
                   w.key("browser");
                   model::write_json(w, e.browser);
                 },
                 [&](const event::NavigationStarted& e) { w.key("url").string_value(e.url); },
                 [&](const event::NavigationRedirected& e) {
                   w.key("from").string_value(e.from);
                   w.key("to").string_value(e.to);
                   w.key("status").uint_value(e.status);
                 },
                 [&](const event::ReadinessChanged& e) {
                   w.key("milestone").string_value(e.milestone);
                   w.key("elapsed").uint_value(e.elapsed);
                 },
                 [&](const event::FrameCollected& e) {
                   w.key("frameId").uint_value(e.frame_id);
                   w.key("nodes").uint_value(e.nodes);
                 },
                 [&](const event::ResourceDiscovered& e) { w.key("resourceId").uint_value(e.resource_id); },
                 [&](const event::ResourceProgress& e) {
                   w.key("completed").uint_value(e.completed);
                   w.key("discovered").uint_value(e.discovered);
                   w.key("bytes").uint_value(e.bytes);
                 },
                 [](const event::TransformStarted&) {},
                 [&](const event::ArtifactEncoding& e) { w.key("bytes").uint_value(e.bytes); },
                 [](const event::VerificationStarted&) {},
                 [&](const event::Warning& e) {
                   w.key("warning");
                   model::write_json(w, e.warning);
                 },
                 [&](const event::Succeeded& e) {
                   w.key("verification");
                   model::write_json(w, e.verification);
                 },
                 [&](const event::Failed& e) {
                   w.key("error");
                   model::write_json(w, e.error);
                 },
                 [](const event::Cancelled&) {},
             },
             kind);
}

// Stands in when an event's JSON cannot be read back; it carries no captureId.
json::Value encode_failed_record() { return json::Object{{"type", "diagnostic.event-encode-failed"}}; }

}  // namespace

std::string_view CaptureEvent::type() const { return kTypes[kind.index()]; }

bool CaptureEvent::is_terminal() const {
  return std::holds_alternative<event::Succeeded>(kind) || std::holds_alternative<event::Failed>(kind) ||
         std::holds_alternative<event::Cancelled>(kind);
}

// Progress keeps only the latest event, Bounded keeps a capped window, and Milestone keeps every
// event.
EventRetention CaptureEvent::retention() const {
  if (std::holds_alternative<event::ResourceProgress>(kind)) return EventRetention::Progress;
  if (std::holds_alternative<event::NavigationRedirected>(kind) ||
      std::holds_alternative<event::FrameCollected>(kind) || std::holds_alternative<event::ResourceDiscovered>(kind) ||
      std::holds_alternative<event::Warning>(kind)) {
    return EventRetention::Bounded;
  }
  return EventRetention::Milestone;
}

std::string CaptureEvent::to_json() const {
  base::BufferSink sink;
  json::Writer w(sink);
  w.begin_object();
  w.key("type").string_value(type());
  w.key("captureId").string_value(capture_id.str());
  write_fields(w, kind);
  w.end_object();
  return std::move(sink).take();
}

// A warning is reduced to its code and ids (null where absent), a failure's error is sanitized,
// and every other kind copies its fields from its own JSON; all strings are clamped last.
json::Value CaptureEvent::diagnostic_record() const {
  json::Object record;
  record.insert_or_assign("type", json::Value(type()));
  record.insert_or_assign("captureId", json::Value(capture_id.str()));
  if (const auto* w = std::get_if<event::Warning>(&kind)) {
    json::Object warning;
    warning.insert_or_assign("code", json::Value(w->warning.code));
    warning.insert_or_assign("frameId", w->warning.frame_id ? json::Value(w->warning.frame_id->value) : json::Value());
    warning.insert_or_assign("resourceId",
                             w->warning.resource_id ? json::Value(w->warning.resource_id->value) : json::Value());
    record.insert_or_assign("warning", json::Value(std::move(warning)));
  } else if (const auto* f = std::get_if<event::Failed>(&kind)) {
    record.insert_or_assign("error", sanitized_error(f->error));
  } else {
    // The other kinds' fields are plain JSON; read them back from the event's own form.
    auto parsed = json::parse(to_json());
    if (!parsed || !parsed->is_object()) return encode_failed_record();
    // type and captureId are already set above, so they are skipped.
    for (auto& [key, value] : *parsed->as_object()) {
      if (key != "type" && key != "captureId") record.insert_or_assign(key, std::move(value));
    }
  }
  json::Value out(std::move(record));
  clamp_json_strings(out);
  return out;
}

EventJournal::EventJournal() : sender_(kEventBroadcastCapacity) {}

// emit_mutex_ spans numbering, retention and sending, so sequences are broadcast in order and a
// new subscriber's snapshot and channel never both miss an event.
void EventJournal::emit_with(CaptureEvent event, DiagnosticsRecorder* recorder) {
  std::lock_guard emit(emit_mutex_);
  if (recorder) recorder->append(event.diagnostic_record());
  const EventRetention retention = event.retention();
  // Pre-increment gives each envelope the number after the last one emitted.
  auto envelope = std::make_shared<const EventEnvelope>(EventEnvelope{++last_sequence_, std::move(event)});
  {
    std::lock_guard keep(retention_mutex_);
    switch (retention) {
      case EventRetention::Milestone: milestones_.push_back(envelope); break;
      case EventRetention::Bounded:
        // A full window drops its oldest event before the new one is added.
        if (bounded_.size() >= kBoundedEventRetention) bounded_.pop_front();
        bounded_.push_back(envelope);
        break;
      case EventRetention::Progress: progress_ = envelope; break;
    }
  }
  (void)sender_.send(std::move(envelope));  // no receiver: the retention above still has it
}

// Returns retained envelopes with sequence above after and, when bounded, below before, sorted
// because the three stores interleave: after 4, before 9 yields whatever of 5 to 8 is still kept.
std::vector<SharedEnvelope> EventJournal::retained_after_locked(std::uint64_t after, bool bounded,
                                                                std::uint64_t before) const {
  std::vector<SharedEnvelope> out;
  auto take = [&](const SharedEnvelope& e) {
    if (e->sequence > after && (!bounded || e->sequence < before)) out.push_back(e);
  };
  for (const auto& e : milestones_) take(e);
  for (const auto& e : bounded_) take(e);
  if (progress_) take(progress_);
  std::sort(out.begin(), out.end(),
            [](const SharedEnvelope& a, const SharedEnvelope& b) { return a->sequence < b->sequence; });
  return out;
}

std::vector<SharedEnvelope> EventJournal::retained_after(std::uint64_t after, bool bounded,
                                                         std::uint64_t before) const {
  // Locks are taken emit first, then retention, the same order as in emit_with and the
  // constructor.
  std::lock_guard emit(emit_mutex_);
  std::lock_guard keep(retention_mutex_);
  return retained_after_locked(after, bounded, before);
}

// Subscribing and snapshotting under emit_mutex_ means anything emitted earlier is in the replay
// and anything later arrives live.
CaptureEvents::CaptureEvents(std::shared_ptr<EventJournal> journal) : journal_(std::move(journal)) {
  std::lock_guard emit(journal_->emit_mutex_);
  live_.emplace(journal_->sender_.subscribe());
  std::lock_guard keep(journal_->retention_mutex_);
  auto kept = journal_->retained_after_locked(0, false, 0);
  replay_.assign(kept.begin(), kept.end());
}

// The caller must ensure replay_ is not empty; a terminal event ends the stream once the replay is
// drained.
std::optional<CaptureEvent> CaptureEvents::take_front() {
  SharedEnvelope e = std::move(replay_.front());
  replay_.pop_front();
  last_delivered_ = std::max(last_delivered_, e->sequence);
  if (e->event.is_terminal()) finished_ = true;
  return e->event;
}

// Returns false only when the channel has closed.
bool CaptureEvents::absorb(base::Result<SharedEnvelope, async::BroadcastRecvError> received) {
  if (received) {
    SharedEnvelope e = std::move(*received);
    // A live envelope that was already handed out is dropped, so no event is delivered twice.
    if (e->sequence <= last_delivered_) return true;  // replayed already
    // absorb is called only with replay_ empty, so last_delivered_ is the last sequence handed
    // out: with 4 delivered and 9 received, the retained 5 to 8 are queued ahead of 9.
    for (auto& missed : journal_->retained_after(last_delivered_, true, e->sequence))
      replay_.push_back(std::move(missed));
    replay_.push_back(std::move(e));
    return true;
  }
  switch (received.error().kind) {
    case async::BroadcastRecvError::Kind::lagged:
      // After a lag, whatever is still retained past the last delivery is replayed; evicted
      // bounded events and superseded progress are lost.
      for (auto& missed : journal_->retained_after(last_delivered_, false, 0)) replay_.push_back(std::move(missed));
      return true;
    case async::BroadcastRecvError::Kind::closed: closed_ = true; return false;
    case async::BroadcastRecvError::Kind::empty: return true;
  }
  return true;
}

// Never waits: returns Pending when nothing is queued and the channel is empty.
CaptureEvents::Poll CaptureEvents::poll(std::optional<CaptureEvent>& out) {
  for (;;) {
    if (!replay_.empty()) {
      out = take_front();
      return Poll::Ready;
    }
    if (finished_ || closed_) return Poll::Ended;
    auto received = live_->try_receive();
    if (!received && received.error().kind == async::BroadcastRecvError::Kind::empty) return Poll::Pending;
    if (!absorb(std::move(received))) return Poll::Ended;
  }
}

// Same as poll but suspends on the channel; nullopt marks the end.
boost::asio::awaitable<std::optional<CaptureEvent>> CaptureEvents::next() {
  for (;;) {
    if (!replay_.empty()) co_return take_front();
    if (finished_ || closed_) co_return std::nullopt;
    auto received = co_await live_->receive();
    if (!absorb(std::move(received))) co_return std::nullopt;
  }
}

}  // namespace kestrane::core
