/*
 * Runs one background task that reads the page's target events, decodes each attach or detach
 * announcement, and either closes the target or records it in the shared tables, configures its
 * session and resumes it. The task and every FrameTargetManager copy share one Shared block.
 * state_mutex guards the frame and session tables and the first recorded error. policy_lock orders
 * attach-time configuration against apply_policy, which sends a change to every managed session
 * before storing it. start_with_limits creates the task; close cancels the token and joins it.
 */
#include "chromium/targets/frame_target_manager.hpp"

#include <mutex>

#include "async/cancellation.hpp"
#include "async/race.hpp"
#include "async/rwlock.hpp"
#include "async/task.hpp"
#include "browser/interfaces.hpp"
#include "chromium/targets/session_parameters.hpp"

namespace kestrane::chromium {

// Embedded from block_direct_transports.js: a function expression over the names of the constructors to block.
std::string_view block_direct_transports_script() noexcept;

namespace json = base::json;
using boost::asio::awaitable;
using browser::AttachedFrame;

namespace {

// Reached through a shared_ptr held by both the task's arguments and Inner, so it stays alive
// until whichever of them is released last.
struct Shared {
  std::mutex state_mutex;  // short map updates only, never across a command
  TargetState state;
  // Attaching targets hold it for reading while they read and send the policy; apply_policy holds
  // it for writing across its sends and the store.
  async::RwLock policy_lock;
  std::mutex policy_mutex;  // guards the values; the RwLock orders changes against configuration
  TargetPolicy policy;

  // Keeps only the first error and drops later ones, so callers see the failure that broke the
  // manager first.
  void set_error(KestraneError e) {
    std::lock_guard lock(state_mutex);
    if (!state.error) state.error = std::move(e);
  }
  // Returns a copy, so the caller can use it after the lock is released.
  TargetPolicy current_policy() {
    std::lock_guard lock(policy_mutex);
    return policy;
  }
};

// Replaces the named constructors (those the realm has) with ones that throw, fixed for the realm's lifetime.
std::string make_blocking_script(bool extended) {
  std::string names = R"(["RTCPeerConnection", "webkitRTCPeerConnection")";
  // With extended false the result is the script applied to ["RTCPeerConnection",
  // "webkitRTCPeerConnection"]; with true the array also names WebSocket and EventSource.
  names += extended ? R"(, "WebSocket", "EventSource"])" : "]";
  return "(" + std::string(block_direct_transports_script()) + ")(" + names + ");\n";
}

// The fields of an attach announcement that the task uses later; decode_attached checks other
// fields but does not keep them.
struct AttachedEvent {
  std::string session_id;
  std::string target_id;
  std::string type;
  std::string url;
};

// Reports a missing key and a key of the wrong type with different messages; a JSON null counts as
// the wrong type.
json::Read<std::string> required_string(const json::Value& o, const char* key) {
  const json::Value* v = o.get(key);
  if (!v) return base::err(json::Error(std::string("missing field `") + key + "`"));
  if (!v->is_string()) return base::err(json::Error(std::string("invalid type for `") + key + "`, expected a string"));
  return *v->as_string();
}

// Only checks presence and type; the boolean's value is not returned.
json::Read<void> required_bool(const json::Value& o, const char* key) {
  const json::Value* v = o.get(key);
  if (!v) return base::err(json::Error(std::string("missing field `") + key + "`"));
  if (!v->is_bool()) return base::err(json::Error(std::string("invalid type for `") + key + "`, expected a boolean"));
  return {};
}

json::Read<void> object_or_fail(const json::Value& v, const char* name) {
  if (!v.is_object()) return base::err(json::Error(std::string("invalid type, expected struct ") + name));
  return {};
}

// Checks the whole announcement shape, including fields it does not keep, so a malformed event
// fails before any command is sent for its session.
json::Read<AttachedEvent> decode_attached(const json::Value& params) {
  KESTRANE_TRY(object_or_fail(params, "AttachedToTargetEvent"));
  AttachedEvent e;
  KESTRANE_TRY_ASSIGN(e.session_id, required_string(params, "sessionId"));
  const json::Value* info = params.get("targetInfo");
  if (!info) return base::err(json::Error("missing field `targetInfo`"));
  KESTRANE_TRY(object_or_fail(*info, "TargetInfo"));
  KESTRANE_TRY_ASSIGN(e.target_id, required_string(*info, "targetId"));
  KESTRANE_TRY_ASSIGN(e.type, required_string(*info, "type"));
  KESTRANE_TRY(required_string(*info, "title"));
  KESTRANE_TRY_ASSIGN(e.url, required_string(*info, "url"));
  KESTRANE_TRY(required_bool(*info, "attached"));
  KESTRANE_TRY(required_bool(*info, "canAccessOpener"));
  // These keys may be absent or null, but any other non-string type fails the decode.
  for (const char* optional : {"openerId", "openerFrameId", "parentFrameId", "browserContextId", "subtype"}) {
    const json::Value* v = info->get(optional);
    if (v && !v->is_null() && !v->is_string()) {
      return base::err(json::Error(std::string("invalid type for `") + optional + "`, expected a string"));
    }
  }
  KESTRANE_TRY(required_bool(params, "waitingForDebugger"));
  return e;
}

// Only sessionId is read and checked; other fields of the detach event are not examined.
json::Read<std::string> decode_detached(const json::Value& params) {
  KESTRANE_TRY(object_or_fail(params, "DetachedFromTargetEvent"));
  return required_string(params, "sessionId");
}

// Everything the task needs, moved into run_targets, so it lives in the coroutine frame for as
// long as the task runs.
struct TaskArgs {
  async::CancellationToken token;
  CdpEventReceiver inbox;
  std::uint64_t maximum_frames;
  std::uint64_t maximum_targets;
  CdpClient client;
  PageEvents page;
  std::shared_ptr<Shared> shared;
  bool block_direct_sockets;
  bool install_collector;
  std::string collector_script;
};

// Sends one command on the given session and keeps only success or the error, dropping the reply.
awaitable<model::Result<void>> send(const CdpClient& client, const char* method, json::Value params,
                                    const std::string& session) {
  std::optional<std::string> sid(session);
  KESTRANE_CO_TRY(co_await client.command(method, std::move(params), std::move(sid)));
  co_return model::Result<void>();
}

// Sends one kind's enabling commands in a fixed order and stops at the first failure. Popup and
// Other send nothing here because handle_attached closes them first.
awaitable<model::Result<void>> configure(const TaskArgs& a, TargetKind kind, std::string session, TargetPolicy policy) {
  const CdpClient& c = a.client;
  const std::string& blocking = direct_transport_blocking_script(a.block_direct_sockets);
  if (kind == TargetKind::Document) {
    for (const char* m : {"Page.enable", "Runtime.enable", "DOM.enable", "Log.enable"}) {
      KESTRANE_CO_TRY(co_await send(c, m, json::Object{}, session));
    }
    KESTRANE_CO_TRY(co_await send(c, "Network.enable", network_enable_parameters(), session));
    json::Value lifecycle = json::Object{{"enabled", true}};
    KESTRANE_CO_TRY(co_await send(c, "Page.setLifecycleEventsEnabled", std::move(lifecycle), session));
    json::Value block = json::Object{{"source", blocking}, {"runImmediately", true}};
    // Registered before the collector; runImmediately also runs it in the execution contexts the
    // target already has.
    KESTRANE_CO_TRY(co_await send(c, "Page.addScriptToEvaluateOnNewDocument", std::move(block), session));
    if (a.install_collector) {
      json::Value collector = json::Object{{"source", a.collector_script}, {"runImmediately", true}};
      KESTRANE_CO_TRY(co_await send(c, "Page.addScriptToEvaluateOnNewDocument", std::move(collector), session));
    }
    // Auto-attach on the child session makes that session's own children announce themselves on
    // this stream, with this session as their parent.
    KESTRANE_CO_TRY(co_await send(c, "Target.setAutoAttach", auto_attach_parameters(), session));
    // Carries the policy already stored when the target attached; apply_policy covers the sessions
    // that were managed before a change.
    if (policy.fetch_enabled) KESTRANE_CO_TRY(co_await enable_fetch(c, session, policy.intercept_subresource_requests));
    if (policy.network_blocked) KESTRANE_CO_TRY(co_await block_network(c, session));
  } else if (kind == TargetKind::Worker) {
    KESTRANE_CO_TRY(co_await send(c, "Runtime.enable", json::Object{}, session));
    KESTRANE_CO_TRY(co_await send(c, "Network.enable", network_enable_parameters(), session));
    // An exception inside the worker is not detected.
    json::Value eval = json::Object{{"expression", blocking}, {"awaitPromise", false}, {"returnByValue", true}};
    KESTRANE_CO_TRY(co_await send(c, "Runtime.evaluate", std::move(eval), session));
    KESTRANE_CO_TRY(co_await send(c, "Target.setAutoAttach", auto_attach_parameters(), session));
    if (policy.network_blocked) KESTRANE_CO_TRY(co_await block_network(c, session));
  } else if (kind == TargetKind::ServiceWorker) {
    if (policy.fetch_enabled) KESTRANE_CO_TRY(co_await enable_fetch(c, session, policy.intercept_subresource_requests));
  }
  co_return model::Result<void>();
}

// Resumes only after configuration succeeds, so a target that fails stays paused until
// handle_attached closes it; the resume command is sent without waiting for its reply.
awaitable<model::Result<void>> configure_and_resume(const TaskArgs& a, TargetKind kind, std::string session,
                                                    TargetPolicy policy) {
  KESTRANE_CO_TRY(co_await configure(a, kind, session, policy));
  std::optional<std::string> sid(session);
  KESTRANE_CO_TRY(co_await a.client.command_no_wait("Runtime.runIfWaitingForDebugger", json::Object{}, std::move(sid)));
  co_return model::Result<void>();
}

// False when the task must end (cancelled).
awaitable<bool> handle_attached(TaskArgs& a, const AttachedEvent& e, const std::string& parent_session) {
  Shared& shared = *a.shared;
  // Popups and unknown types are closed without being configured, resumed or recorded in the
  // tables.
  TargetKind kind = target_kind(e.type);
  if (kind == TargetKind::Popup || kind == TargetKind::Other) {
    auto closed = co_await async::race_cancel(a.token, close_target(a.client, e.target_id));
    // An empty result means the token was cancelled before the close finished.
    if (!closed) co_return false;
    if (!*closed) {
      // A popup that fails to close gets its own error code with the close error's code as cause;
      // other kinds record the close error itself.
      if (kind == TargetKind::Popup) {
        shared.set_error(KestraneError("kestrane.navigation.popup", "failed to reject a popup target before it resumed")
                             .with_detail("cause", closed->error().code.str()));
      } else {
        shared.set_error(closed->error());
      }
    }
    co_return true;
  }
  std::optional<KestraneError> limit;
  {
    std::lock_guard lock(shared.state_mutex);
    TargetState& st = shared.state;
    // A re-announced session or target counts like a new one: at the limit it is refused too.
    if (st.managed.size() >= a.maximum_targets) {
      limit = KestraneError("kestrane.frame.limit", "browser target count exceeds the configured limit")
                  .with_detail("limit", a.maximum_targets);
    } else if (kind == TargetKind::Document && st.frames.size() >= a.maximum_frames) {
      // frame_limit_error takes a 32-bit limit, so a larger configured limit is clamped to
      // 4294967295.
      limit = browser::frame_limit_error(
          static_cast<std::uint32_t>(std::min<std::uint64_t>(a.maximum_frames, 4294967295u)));
    } else {
      // Below the limits a re-announced session overwrites its entries.
      st.managed[e.session_id] = ManagedTarget{kind};
      if (kind == TargetKind::Document) {
        st.frames[e.target_id] = AttachedFrame{e.session_id, e.target_id, parent_session, e.url};
      }
    }
  }
  // A refused target is closed without being configured or resumed; the close result is ignored
  // and the limit error is recorded.
  if (limit) {
    auto closed = co_await async::race_cancel(a.token, close_target(a.client, e.target_id));
    if (!closed) co_return false;
    shared.set_error(std::move(*limit));
    co_return true;
  }
  // Registered before configuration, so the session's events reach the page's channels while it is
  // being set up.
  a.page.register_session(e.session_id);
  // The read guard lives until the coroutine returns, across configuration, so apply_policy cannot
  // store a change between the read below and the sends.
  auto guard = co_await async::race_cancel(a.token, shared.policy_lock.read());
  if (!guard || a.token.is_cancelled()) co_return false;
  TargetPolicy policy = shared.current_policy();
  auto configured = co_await async::race_cancel(a.token, configure_and_resume(a, kind, e.session_id, policy));
  if (!configured) co_return false;
  // On failure the attach is undone in reverse order: unregister, close, remove from both tables,
  // then record the error. This close is not raced against the token.
  if (!*configured) {
    a.page.unregister_session(e.session_id);
    (void)co_await close_target(a.client, e.target_id);
    {
      std::lock_guard lock(shared.state_mutex);
      shared.state.managed.erase(e.session_id);
      // Frames are keyed by target id, so they are found by their stored session id.
      std::erase_if(shared.state.frames, [&](const auto& kv) { return kv.second.session_id == e.session_id; });
    }
    shared.set_error(configured->error());
  }
  co_return true;
}

// A detach for an unknown session only unregisters it and records nothing. A worker detach removes
// its entry silently. A document detach also removes its frame and records
// kestrane.frame.detached, unless an error is already recorded.
void handle_detached(TaskArgs& a, const std::string& session) {
  a.page.unregister_session(session);
  Shared& shared = *a.shared;
  std::lock_guard lock(shared.state_mutex);
  auto it = shared.state.managed.find(session);
  if (it == shared.state.managed.end()) return;
  bool document = it->second.kind == TargetKind::Document;
  shared.state.managed.erase(it);
  if (!document) return;
  // Erasing invalidates f, so the loop stops right after the first matching frame.
  for (auto f = shared.state.frames.begin(); f != shared.state.frames.end(); ++f) {
    if (f->second.session_id != session) continue;
    shared.state.frames.erase(f);
    if (!shared.state.error) {
      shared.state.error =
          KestraneError("kestrane.frame.detached", "an out-of-process frame detached before collection completed");
    }
    break;
  }
}

// Ends when the token is cancelled, when the event stream fails (recorded as
// kestrane.browser.cdp_event_lag), or when handle_attached reports cancellation. An undecodable
// event is recorded and skipped, leaving its target paused. Methods other than attach and detach
// are ignored.
awaitable<void> run_targets(TaskArgs a) {
  while (true) {
    auto next = co_await async::race_cancel(a.token, a.inbox.recv());
    if (!next) co_return;
    if (!*next) {
      a.shared->set_error(
          KestraneError("kestrane.browser.cdp_event_lag", "target event stream failed: " + next->error().text()));
      co_return;
    }
    CdpEvent event = std::move(next->value());
    const std::string& method = event.method_name();
    if (method == "Target.attachedToTarget") {
      auto decoded = decode_attached(event.params_value());
      if (!decoded) {
        a.shared->set_error(KestraneError("kestrane.browser.cdp_shape",
                                          "failed to decode CDP event `" + method + "`: " + decoded.error().text())
                                .with_detail("cdpMethod", method));
        continue;
      }
      // An event without a session id came at browser level, and its parent is recorded as an
      // empty string.
      std::string parent = event.session_id ? *event.session_id : std::string();
      if (!co_await handle_attached(a, decoded.value(), parent)) co_return;
    } else if (method == "Target.detachedFromTarget") {
      auto decoded = decode_detached(event.params_value());
      if (!decoded) {
        a.shared->set_error(KestraneError("kestrane.browser.cdp_shape",
                                          "failed to decode CDP event `" + method + "`: " + decoded.error().text())
                                .with_detail("cdpMethod", method));
        continue;
      }
      handle_detached(a, decoded.value());
    }
  }
}

}  // namespace

// Shared by every manager copy. When the last copy goes, the destructor cancels the token and
// aborts the task if it can take task_mutex at once.
struct FrameTargetManager::Inner {
  CdpClient client;
  std::shared_ptr<Shared> shared;
  bool block_direct_sockets = false;
  async::CancellationToken token;
  std::mutex task_mutex;
  std::optional<async::JoinHandle<void>> task;

  Inner(CdpClient c) : client(std::move(c)), shared(std::make_shared<Shared>()) {}
  ~Inner() {
    token.cancel();
    // try_to_lock keeps the destructor from blocking; if a close holds task_mutex, the handle is
    // left to that close.
    std::unique_lock lock(task_mutex, std::try_to_lock);
    if (lock.owns_lock() && task) {
      task->abort();
      task.reset();
    }
  }
};

// Only iframe targets are documents; a page-type target is treated as a popup, and any type not
// listed becomes Other and is closed.
TargetKind target_kind(std::string_view type) {
  if (type == "iframe") return TargetKind::Document;
  if (type == "worker" || type == "shared_worker") return TargetKind::Worker;
  if (type == "service_worker") return TargetKind::ServiceWorker;
  if (type == "page") return TargetKind::Popup;
  return TargetKind::Other;
}

// Each variant is built once, on the first call, and kept for the life of the program, so the
// returned reference stays valid.
const std::string& direct_transport_blocking_script(bool block_direct_sockets) {
  static const std::string basic = make_blocking_script(false);
  static const std::string extended = make_blocking_script(true);
  return block_direct_sockets ? extended : basic;
}

FrameTargetManager FrameTargetManager::start_with_limits(const boost::asio::any_io_executor& executor,
                                                         const CdpClient& client, const PageEvents& page,
                                                         FrameTargetOptions options) {
  auto inner = std::make_shared<Inner>(client);
  inner->block_direct_sockets = options.block_direct_sockets;
  TaskArgs args{inner->token,
                page.channels().targets.subscribe(),
                options.maximum_frames,
                options.maximum_targets,
                client,
                page,
                inner->shared,
                options.block_direct_sockets,
                options.install_collector,
                std::move(options.collector_script)};
  // The task gets its own copies of the client, page and token; Inner keeps only the join handle.
  inner->task.emplace(async::spawn(executor, run_targets(std::move(args))));
  return FrameTargetManager(std::move(inner));
}

// Returns the recorded error if there is one. It returns at once when this kind's flag is already
// set, so a repeat is a no-op even with a different subresource setting. Otherwise it sends the
// change to the chosen sessions (every kind for BlockNetwork; documents and service workers for
// EnableFetch), and only then stores the flag.
awaitable<model::Result<void>> FrameTargetManager::apply_policy(PolicyChange change) const {
  // A local copy keeps Inner alive across the suspensions below.
  auto inner = inner_;
  Shared& shared = *inner->shared;
  async::RwLockGuard write = co_await shared.policy_lock.write();
  std::vector<std::string> sessions;
  {
    std::lock_guard lock(shared.state_mutex);
    // Lock order here is state_mutex, then policy_mutex inside current_policy.
    if (shared.state.error) co_return base::err(*shared.state.error);
    TargetPolicy now = shared.current_policy();
    if (change.kind == PolicyChange::Kind::BlockNetwork ? now.network_blocked : now.fetch_enabled) {
      co_return model::Result<void>();
    }
    for (const auto& [session, target] : shared.state.managed) {
      if (change.kind == PolicyChange::Kind::BlockNetwork || target.kind == TargetKind::Document ||
          target.kind == TargetKind::ServiceWorker) {
        sessions.push_back(session);
      }
    }
  }
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    model::Result<void> sent =
        change.kind == PolicyChange::Kind::BlockNetwork
            ? co_await block_network(inner->client, sessions[i])
            : co_await enable_fetch(inner->client, sessions[i], change.intercept_subresource_requests);
    if (sent) continue;
    // If the first send fails, no session has the change yet, so the error is returned and the
    // manager stays usable.
    if (i == 0) co_return sent;
    // Earlier sessions already have the change: the manager is broken from here on.
    inner->token.cancel();
    // The guard is released before close awaits the task, so no policy guard is held while the
    // task is joined.
    write.unlock();
    shared.set_error(sent.error());
    co_await close();
    co_return sent;
  }
  {
    std::lock_guard lock(shared.policy_mutex);
    if (change.kind == PolicyChange::Kind::BlockNetwork) {
      shared.policy.network_blocked = true;
    } else {
      shared.policy.fetch_enabled = true;
      shared.policy.intercept_subresource_requests = change.intercept_subresource_requests;
    }
  }
  co_return model::Result<void>();
}

// Example: with one frame listed, a bound of 0 fails with a frame limit error whose limit detail
// is 0.
awaitable<model::Result<std::vector<AttachedFrame>>> FrameTargetManager::frames_bounded(std::uint32_t bound) const {
  Shared& shared = *inner_->shared;
  std::lock_guard lock(shared.state_mutex);
  if (shared.state.error) co_return base::err(*shared.state.error);
  if (shared.state.frames.size() > bound) co_return base::err(browser::frame_limit_error(bound));
  std::vector<AttachedFrame> out;
  for (const auto& [id, frame] : shared.state.frames) out.push_back(frame);
  co_return out;
}

awaitable<model::Result<std::vector<AttachedFrame>>> FrameTargetManager::frames() const {
  // The largest 32-bit bound, so in practice only the recorded error can make this fail.
  co_return co_await frames_bounded(4294967295u);
}

awaitable<std::optional<KestraneError>> FrameTargetManager::error() const {
  std::lock_guard lock(inner_->shared->state_mutex);
  co_return inner_->shared->state.error;
}

// The handle is swapped out under task_mutex, so a second call finds none and returns after
// cancelling.
awaitable<void> FrameTargetManager::close() const {
  auto inner = inner_;
  inner->token.cancel();
  std::optional<async::JoinHandle<void>> handle;
  {
    std::lock_guard lock(inner->task_mutex);
    handle.swap(inner->task);
  }
  if (handle) (void)co_await handle->join();
}

// Copies both tables and the recorded error under one lock hold, so they agree with each other.
TargetState FrameTargetManager::state_snapshot() const {
  std::lock_guard lock(inner_->shared->state_mutex);
  return inner_->shared->state;
}

TargetPolicy FrameTargetManager::policy_snapshot() const { return inner_->shared->current_policy(); }

}  // namespace kestrane::chromium
