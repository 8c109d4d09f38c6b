// The bridge from Python awaitables to the engine's asynchronous runtime.
//
// An awaitable method hands its body (a coroutine owning everything it needs: a clone of the engine
// facade and its argument texts) to spawn_awaitable on the caller's thread, under the interpreter lock.
// The future comes from the calling thread's running asyncio loop; the body runs as a task on the one
// process-wide runtime (built by the first awaitable call, never shut down) without the interpreter
// lock; its outcome goes back through the runtime's blocking pool, whose thread takes the lock and
// schedules the completion on the loop with call_soon_threadsafe ("Event loop is closed" ignored).
// Cancelling the future aborts the task: the body is dropped at its current suspension point and the
// future is never touched again. Python references are dropped only under the interpreter lock, and
// not at all once the interpreter is finalising.
//
//   PyObject* future = spawn_awaitable(close_body(engine));   // nullptr + Python error: no running loop
//
// Thread safety: spawn_awaitable needs the interpreter lock; the rest runs wherever the runtime puts it.
#pragma once

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "async/runtime.hpp"
#include "core/capture_service/job.hpp"
#include "model/result.hpp"

namespace kestrane::python {

// What a body resolves to: None, a str, or a NativeCaptureJob (made under the interpreter lock).
using BodyValue = std::variant<std::monostate, std::string, core::CaptureJob>;
using BodyOutcome = model::Result<BodyValue>;

// The process-wide runtime, built on first use (throws when it cannot be built).
async::Runtime& shared_runtime();

// A new reference to the future, or nullptr with the Python error set.
PyObject* spawn_awaitable(boost::asio::awaitable<BodyOutcome> body);

// Raises RuntimeError("__KESTRANE_ERROR__" + the error's JSON); returns nullptr.
PyObject* raise_error(const model::KestraneError& error);

// Made by the module (the job type lives there); the interpreter lock is held.
PyObject* wrap_capture_job(core::CaptureJob job);

}  // namespace kestrane::python
