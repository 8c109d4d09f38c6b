// Capture events and the per-job event journal.
//
// The pipeline and the job task emit events through JobState::emit; the journal numbers them, keeps
// a bounded history by retention class (milestones for the job's life, the newest 16,384 of the
// bounded kinds, only the latest progress), records their diagnostic form when diagnostics are on
// and broadcasts them. A stream (`CaptureEvents`) replays the kept history, then follows live events,
// repairing gaps and lag from the history, never yielding an event twice or out of order, and ends
// after the terminal event.
//
//   CaptureEvents events = job.events();
//   while (auto event = co_await events.next()) render(event->to_json());
//
// Thread safety: emit and opening streams may run on any thread at once (the emit lock orders
// them); a stream is owned by one consumer.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "async/broadcast.hpp"
#include "base/json/value.hpp"
#include "model/browser/browser_info.hpp"
#include "model/error/error.hpp"
#include "model/id/capture_id.hpp"
#include "model/receipt/receipt.hpp"
#include "model/resource/resource_record.hpp"

namespace kestrane::core {

class DiagnosticsRecorder;

namespace event {
struct Started {};
struct BrowserReady {
  model::BrowserInfo browser;
};
struct NavigationStarted {
  std::string url;
};
struct NavigationRedirected {
  std::string from;
  std::string to;
  std::uint16_t status = 0;
};
struct ReadinessChanged {
  std::string milestone;
  std::uint64_t elapsed = 0;
};
struct FrameCollected {
  std::uint64_t frame_id = 0;
  std::uint64_t nodes = 0;
};
struct ResourceDiscovered {
  std::uint32_t resource_id = 0;
};
struct ResourceProgress {
  std::uint32_t completed = 0;
  std::uint32_t discovered = 0;
  std::uint64_t bytes = 0;
};
struct TransformStarted {};
struct ArtifactEncoding {
  std::uint64_t bytes = 0;
};
struct VerificationStarted {};
struct Warning {
  model::CaptureWarning warning;
};
struct Succeeded {
  model::VerificationReport verification;
};
struct Failed {
  model::KestraneError error;
};
struct Cancelled {};
}  // namespace event

enum class EventRetention : std::uint8_t { Milestone, Bounded, Progress };

struct CaptureEvent {
  using Kind =
      std::variant<event::Started, event::BrowserReady, event::NavigationStarted, event::NavigationRedirected,
                   event::ReadinessChanged, event::FrameCollected, event::ResourceDiscovered, event::ResourceProgress,
                   event::TransformStarted, event::ArtifactEncoding, event::VerificationStarted, event::Warning,
                   event::Succeeded, event::Failed, event::Cancelled>;

  model::CaptureId capture_id;
  Kind kind;

  // "capture.started", "browser.ready", ...
  std::string_view type() const;
  bool is_terminal() const;
  EventRetention retention() const;
  // {"type", "captureId", then the kind's fields}.
  std::string to_json() const;
  // Keys in byte order (when written bytewise), warning without its message, the sanitised error,
  // strings clamped; {"type": "diagnostic.event-encode-failed"} when the event cannot be encoded.
  base::json::Value diagnostic_record() const;
};

struct EventEnvelope {
  std::uint64_t sequence = 0;
  CaptureEvent event;
};
using SharedEnvelope = std::shared_ptr<const EventEnvelope>;

inline constexpr std::size_t kEventBroadcastCapacity = 16384;
inline constexpr std::size_t kBoundedEventRetention = 16384;

class EventJournal {
 public:
  EventJournal();

  // Numbers, keeps, records and broadcasts one event; never fails, never waits for consumers.
  void emit_with(CaptureEvent event, DiagnosticsRecorder* recorder);
  // Kept envelopes with sequence > after (and < before when bounded), ascending.
  std::vector<SharedEnvelope> retained_after(std::uint64_t after, bool bounded, std::uint64_t before) const;
  std::uint64_t last_sequence() const { return last_sequence_.load(); }

 private:
  friend class CaptureEvents;
  std::vector<SharedEnvelope> retained_after_locked(std::uint64_t after, bool bounded, std::uint64_t before) const;

  mutable std::mutex emit_mutex_;
  std::atomic<std::uint64_t> last_sequence_{0};
  async::BroadcastSender<SharedEnvelope> sender_;
  mutable std::mutex retention_mutex_;
  std::vector<SharedEnvelope> milestones_;
  std::deque<SharedEnvelope> bounded_;
  SharedEnvelope progress_;
};

// One consumer's stream of a job's events.
class CaptureEvents {
 public:
  explicit CaptureEvents(std::shared_ptr<EventJournal> journal);
  CaptureEvents(CaptureEvents&&) noexcept = default;

  enum class Poll : std::uint8_t { Ready, Pending, Ended };
  // Without waiting: an event (Ready), none yet (Pending) or the end.
  Poll poll(std::optional<CaptureEvent>& out);
  // The next event, waiting for it; nothing once the stream has ended.
  boost::asio::awaitable<std::optional<CaptureEvent>> next();

 private:
  // Handles one receive outcome; false when the stream ended (broadcast closed).
  bool absorb(base::Result<SharedEnvelope, async::BroadcastRecvError> received);
  std::optional<CaptureEvent> take_front();

  std::deque<SharedEnvelope> replay_;
  std::shared_ptr<EventJournal> journal_;
  std::optional<async::BroadcastReceiver<SharedEnvelope>> live_;
  std::uint64_t last_delivered_ = 0;
  bool finished_ = false;
  bool closed_ = false;
};

}  // namespace kestrane::core
