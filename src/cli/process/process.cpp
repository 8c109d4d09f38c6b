#include "cli/process/process.hpp"

#include <unistd.h>

#include <algorithm>
#include <exception>
#include <mutex>

#include "async/runtime.hpp"
#include "cli/command/grammar.hpp"
#include "cli/credentials/credentials.hpp"
#include "cli/output/stream.hpp"
#include "cli/runner/dispatch.hpp"

namespace kestrane::cli::process {

namespace {

std::mutex& stream_lock(int fd) {
  static std::mutex locks[3];
  return locks[fd];
}

// Writes a whole text to `fd` under its lock; failures are ignored.
void write_locked(int fd, std::string_view text) {
  std::lock_guard lock(stream_lock(fd));
  output::FdStream stream(fd);
  (void)stream.write(text);
}

std::string without_escapes(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\x1b' && i + 1 < text.size() && text[i + 1] == '[') {
      std::size_t j = i + 2;
      while (j < text.size() && !(text[j] >= 0x40 && text[j] <= 0x7e)) ++j;
      i = j;
      continue;
    }
    out.push_back(text[i]);
  }
  return out;
}

void write_error(const model::KestraneError& error, bool json) {
  if (json) {
    write_locked(2, error.to_json() + "\n");
  } else {
    write_locked(2, error.code.str() + ": " + error.message + "\n");
  }
}

}  // namespace

std::uint8_t run_process(std::vector<std::string> arguments, bool stdout_closed_at_start) {
  const bool early_json = std::find(arguments.begin(), arguments.end(), "--json") != arguments.end();

  std::optional<command::Command> parsed;
  {
    auto cli = command::parse_cli(arguments);
    if (!cli) {
      const command::ParseError& refusal = cli.error();
      if (!early_json || refusal.is_display_request()) {
        write_locked(refusal.is_display_request() ? 1 : 2, refusal.text);
      } else {
        std::string message = without_escapes(refusal.text);
        while (!message.empty() && message.back() == '\n') message.pop_back();
        write_error(model::KestraneError("kestrane.input.arguments", std::move(message)), true);
      }
      return static_cast<std::uint8_t>(refusal.exit_code());
    }
    parsed = std::move(cli.value().command);
  }

  std::unique_ptr<async::Runtime> runtime;
  try {
    runtime = std::make_unique<async::Runtime>();
  } catch (const std::exception& e) {
    write_error(
        model::KestraneError("kestrane.runtime.start", std::string("failed to start Kestrane runtime: ") + e.what()),
        early_json);
    return 1;
  }

  const bool stderr_is_terminal = ::isatty(2) == 1;
  std::uint8_t status = 1;
  {
    std::scoped_lock locks(stream_lock(0), stream_lock(1), stream_lock(2));
    output::FdStream out(1);
    output::FdStream err(2);
    runner::Terminal terminal{
        credentials::standard_input_reader(), out, err, stderr_is_terminal, nullptr, nullptr, stdout_closed_at_start};
    terminal.input_fd = STDIN_FILENO;
    auto ran = runtime->block_on(runner::run_with_terminal_diagnostics(std::move(*parsed), terminal));
    if (ran) {
      status = *ran;
    } else {
      // The frame never fails; a task that escaped it is reported as the panic it is.
      model::KestraneError panic("kestrane.internal.panic", ran.error().to_string());
      runner::report_failure(panic, false, false, err);
    }
  }
  runtime.reset();
  return status;
}

}  // namespace kestrane::cli::process
