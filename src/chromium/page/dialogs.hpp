// DialogDismisser: answers every JavaScript dialog of one page (alert, confirm, prompt, beforeunload) by
// dismissing it, as a person closing it would, and counts them. An unanswered dialog holds the page's
// scripts and every evaluation in it until the capture's deadline.
//
//   DialogDismisser dialogs = DialogDismisser::start(executor, client, page.channels());
//   ... dialogs.dismissed() ...
//   co_await dialogs.close();
//
// A dismissed confirm returns false and a dismissed prompt null to the page.
//
// Thread safety: `dismissed` may be called from any thread; `close` and destruction belong to the owner.
// The task runs on the executor given to `start`.
#pragma once

#include <cstdint>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "chromium/transport/client.hpp"

namespace kestrane::chromium::page {

class DialogDismisser {
 public:
  struct Shared;

  static DialogDismisser start(const boost::asio::any_io_executor& executor, CdpClient client,
                               const EventChannels& channels);

  DialogDismisser(DialogDismisser&&) noexcept = default;
  DialogDismisser& operator=(DialogDismisser&&) noexcept = default;
  // Without close: cancels the task and aborts it without waiting.
  ~DialogDismisser();

  // Dialogs opened so far (each dismissed, or gone with its page).
  std::uint32_t dismissed() const;
  // Stops the task and waits for it; later calls return at once.
  boost::asio::awaitable<void> close() const;

 private:
  DialogDismisser() = default;
  std::shared_ptr<Shared> shared_;
};

}  // namespace kestrane::chromium::page
