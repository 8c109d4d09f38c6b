/*
 * Runs the background task behind DialogDismisser. start subscribes to the dialogs channel and
 * spawns dismiss_all. That task answers each Page.javascriptDialogOpening with accept false, in
 * the session the event came from, and counts it. The counter, the cancellation token and the task
 * handle live in Shared, which the handle and the task both hold, so moving the handle does not
 * disturb the task. close cancels the task and joins it under task_mutex; the destructor cancels
 * it and aborts it only when that mutex is free.
 */
#include "chromium/page/dialogs.hpp"

#include <atomic>
#include <optional>

#include "async/cancellation.hpp"
#include "async/mutex.hpp"
#include "async/race.hpp"
#include "async/task.hpp"

namespace kestrane::chromium::page {

namespace asio = boost::asio;
namespace json = base::json;

struct DialogDismisser::Shared {
  std::atomic<std::uint32_t> dismissed{0};
  async::CancellationToken cancellation;
  async::Mutex task_mutex;
  std::optional<async::JoinHandle<void>> task;  // guarded by `task_mutex`
};

namespace {

asio::awaitable<void> dismiss_all(std::shared_ptr<DialogDismisser::Shared> shared, CdpClient client,
                                  CdpEventReceiver receiver) {
  for (;;) {
    auto received = co_await async::race_cancel(shared->cancellation, receiver.recv());
    // The loop ends on cancellation (outer nullopt) or when the channel reports a receive failure
    // (inner error).
    if (!received || !*received) co_return;
    const CdpEvent& event = received->value();
    if (event.method_name() != "Page.javascriptDialogOpening") continue;
    std::uint32_t seen = shared->dismissed.load();
    // The count saturates at UINT32_MAX instead of wrapping to zero. Only this task writes the
    // counter, so the separate load and store lose no counts.
    if (seen != UINT32_MAX) shared->dismissed.store(seen + 1);
    std::optional<std::string> session;
    if (event.session_id) session = *event.session_id;
    // A dialog closed meanwhile (its frame navigated or went away) rejects the answer: nothing is left to do.
    json::Value params = json::Object{{"accept", false}};
    (void)co_await async::race_cancel(shared->cancellation,
                                      client.command("Page.handleJavaScriptDialog", std::move(params), session));
  }
}

}  // namespace

DialogDismisser DialogDismisser::start(const asio::any_io_executor& executor, CdpClient client,
                                       const EventChannels& channels) {
  DialogDismisser out;
  out.shared_ = std::make_shared<Shared>();
  CdpEventReceiver receiver = channels.dialogs.subscribe();
  out.shared_->task.emplace(async::spawn(executor, dismiss_all(out.shared_, std::move(client), std::move(receiver))));
  return out;
}

DialogDismisser::~DialogDismisser() {
  if (!shared_) return;
  shared_->cancellation.cancel();
  // If close holds the mutex, it is already moving the task out to join it, so the destructor
  // leaves the task to close.
  if (auto guard = shared_->task_mutex.try_lock()) {
    if (shared_->task) shared_->task->abort();
    shared_->task.reset();
  }
}

std::uint32_t DialogDismisser::dismissed() const { return shared_->dismissed.load(); }

asio::awaitable<void> DialogDismisser::close() const {
  shared_->cancellation.cancel();
  auto guard = co_await shared_->task_mutex.lock();
  std::optional<async::JoinHandle<void>> handle = std::move(shared_->task);
  shared_->task.reset();
  if (handle) (void)co_await handle->join();
}

}  // namespace kestrane::chromium::page
