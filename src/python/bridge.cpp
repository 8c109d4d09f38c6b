#include "python/bridge.hpp"

#include <array>
#include <atomic>
#include <condition_variable>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>

#include "async/task.hpp"
#include "python/errors.hpp"

namespace kestrane::python {

namespace asio = boost::asio;

namespace {

// 3.11 has no public spelling of this test yet.
bool interpreter_finalizing() { return _Py_IsFinalizing() != 0; }

// Runtime threads take the interpreter lock only through this gate. At exit (an atexit callback, which
// runs before the interpreter finalises) the gate closes and waits for the threads inside it: a thread
// that asked for the lock once finalisation had begun would be ended by the interpreter in the middle of
// a blocking-pool job.
class InterpreterGate {
 public:
  bool enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++inside_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mutex_);
    if (--inside_ == 0) left_.notify_all();
  }
  // The caller holds the interpreter lock; it is released while the threads inside finish.
  void close() {
    Py_BEGIN_ALLOW_THREADS {
      std::unique_lock lock(mutex_);
      closed_ = true;
      left_.wait(lock, [this] { return inside_ == 0; });
    }
    Py_END_ALLOW_THREADS
  }

 private:
  std::mutex mutex_;
  std::condition_variable left_;
  bool closed_ = false;
  int inside_ = 0;
};

InterpreterGate& gate() {
  static InterpreterGate* instance = new InterpreterGate();  // outlives every thread that may use it
  return *instance;
}

// Holds the interpreter lock on a runtime thread; `held()` is false when the interpreter is exiting.
class GateLock {
 public:
  GateLock() {
    if (!gate().enter()) return;
    if (interpreter_finalizing()) {
      gate().leave();
      return;
    }
    entered_ = true;
    if (parked_ == nullptr) {
      (void)PyGILState_Ensure();  // the thread keeps this state for its life (see parked_)
    } else {
      PyEval_RestoreThread(parked_);
    }
  }
  ~GateLock() {
    if (!entered_) return;
    parked_ = PyEval_SaveThread();
    gate().leave();
  }
  GateLock(const GateLock&) = delete;
  GateLock& operator=(const GateLock&) = delete;
  bool held() const { return entered_; }

 private:
  bool entered_ = false;
  // The thread's interpreter state, kept between locks. Releasing it each time made every hand-back
  // build a new thread state, whose first Python frame maps a fresh frame stack that is unmapped again
  // at release: the unmapping stalls every thread of the process and cost a hand-back about 300 µs.
  // Pool threads live as long as the process; finalisation clears the states, and the gate keeps every
  // thread out by then.
  static thread_local PyThreadState* parked_;
};

thread_local PyThreadState* GateLock::parked_ = nullptr;

PyObject* close_gate(PyObject*, PyObject*) {
  gate().close();
  Py_RETURN_NONE;
}

PyMethodDef kCloseGateDef = {"_kestrane_close_gate", close_gate, METH_NOARGS, nullptr};

// Registers the gate's close with atexit (once; the interpreter lock is held).
bool register_exit_hook() {
  static bool registered = false;
  if (registered) return true;
  PyObject* atexit = PyImport_ImportModule("atexit");
  if (atexit == nullptr) return false;
  PyObject* hook = PyCFunction_New(&kCloseGateDef, nullptr);
  PyObject* done = hook != nullptr ? PyObject_CallMethod(atexit, "register", "O", hook) : nullptr;
  Py_XDECREF(hook);
  Py_DECREF(atexit);
  if (done == nullptr) return false;
  Py_DECREF(done);
  registered = true;
  return true;
}

// Strong references to the loop, the future and the context of one awaitable. Released under the
// interpreter lock: at once when the releasing thread holds it, else by a blocking-pool thread that
// takes it; never while the interpreter is finalising (they are left to the process's end then).
class PythonRefs {
 public:
  PythonRefs(PyObject* loop, PyObject* future, PyObject* context) : refs_{loop, future, context} {}
  PythonRefs(const PythonRefs&) = delete;
  PythonRefs& operator=(const PythonRefs&) = delete;
  ~PythonRefs() { release(); }

  PyObject* loop() const { return refs_[0]; }
  PyObject* future() const { return refs_[1]; }
  PyObject* context() const { return refs_[2]; }

  void release() {
    std::array<PyObject*, 3> refs = refs_;
    refs_ = {};
    if (refs[0] == nullptr && refs[1] == nullptr && refs[2] == nullptr) return;
    if (PyGILState_Check()) {
      for (PyObject* ref : refs) Py_XDECREF(ref);
      return;
    }
    if (interpreter_finalizing()) return;
    (void)shared_runtime().blocking_pool().run([refs] {
      GateLock lock;
      if (!lock.held()) return;
      for (PyObject* ref : refs) Py_XDECREF(ref);
    });
  }

 private:
  std::array<PyObject*, 3> refs_;
};

// Set when Python cancels the future; aborts the body's task.
class CancelSignal {
 public:
  bool fired() const { return fired_.load(); }
  void fire() {
    fired_.store(true);
    std::lock_guard lock(mutex_);
    if (task_) task_->abort();
  }
  void attach(async::AbortHandle task) {
    std::lock_guard lock(mutex_);
    task_ = std::move(task);
    if (fired_.load()) task_->abort();
  }

 private:
  std::atomic<bool> fired_{false};
  std::mutex mutex_;
  std::optional<async::AbortHandle> task_;
};

// future.<name>(argument), as a new reference.
PyObject* call_method(PyObject* object, const char* name, PyObject* argument) {
  PyObject* method = PyObject_GetAttrString(object, name);
  if (method == nullptr) return nullptr;
  PyObject* result = PyObject_CallOneArg(method, argument);
  Py_DECREF(method);
  return result;
}

// complete(future, failed, value): run by the loop; a future that is already done (cancelled) is left alone.
PyObject* complete(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  if (nargs != 3) {
    PyErr_SetString(PyExc_TypeError, "complete() takes 3 arguments");
    return nullptr;
  }
  PyObject* done = PyObject_CallMethod(args[0], "done", nullptr);
  if (done == nullptr) return nullptr;
  int is_done = PyObject_IsTrue(done);
  Py_DECREF(done);
  if (is_done < 0) return nullptr;
  if (is_done) Py_RETURN_NONE;
  return call_method(args[0], PyObject_IsTrue(args[1]) ? "set_exception" : "set_result", args[2]);
}

PyMethodDef kCompleteDef = {"_kestrane_complete", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(complete)),
                            METH_FASTCALL, nullptr};

// on_done(future): the future's done callback; fires the signal held by `self` (a capsule) on cancellation.
PyObject* on_done(PyObject* self, PyObject* future) {
  auto* signal = static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(self, "kestrane.cancel"));
  if (signal == nullptr) return nullptr;
  PyObject* cancelled = PyObject_CallMethod(future, "cancelled", nullptr);
  if (cancelled == nullptr) return nullptr;
  int is_cancelled = PyObject_IsTrue(cancelled);
  Py_DECREF(cancelled);
  if (is_cancelled < 0) return nullptr;
  if (is_cancelled) (*signal)->fire();
  Py_RETURN_NONE;
}

PyMethodDef kOnDoneDef = {"_kestrane_on_done", on_done, METH_O, nullptr};

void drop_signal(PyObject* capsule) {
  delete static_cast<std::shared_ptr<CancelSignal>*>(PyCapsule_GetPointer(capsule, "kestrane.cancel"));
}

PyObject* completion_function() {
  static PyObject* function = nullptr;  // lives as long as the process
  if (function == nullptr) function = PyCFunction_New(&kCompleteDef, nullptr);
  return function;
}

PyObject* error_exception(const model::KestraneError& error) {
  std::string message = error_message(error);
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return nullptr;
  PyObject* exception = PyObject_CallOneArg(PyExc_RuntimeError, text);
  Py_DECREF(text);
  return exception;
}

// A new reference, or nullptr with the Python error set.
PyObject* to_python(BodyValue value) {
  if (auto* text = std::get_if<std::string>(&value)) {
    return PyUnicode_DecodeUTF8(text->data(), static_cast<Py_ssize_t>(text->size()), "strict");
  }
  if (auto* job = std::get_if<core::CaptureJob>(&value)) return wrap_capture_job(std::move(*job));
  Py_RETURN_NONE;
}

// The exception now set, as a value (clears the error indicator).
PyObject* take_exception() {
  PyObject *type = nullptr, *value = nullptr, *traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  PyErr_NormalizeException(&type, &value, &traceback);
  if (traceback != nullptr && value != nullptr) PyException_SetTraceback(value, traceback);
  Py_XDECREF(type);
  Py_XDECREF(traceback);
  return value;
}

// On a blocking-pool thread: schedules the completion on the loop.
void deliver(const std::shared_ptr<PythonRefs>& refs, BodyOutcome outcome) {
  GateLock lock;
  if (!lock.held()) return;
  bool failed = !outcome;
  PyObject* value = outcome ? to_python(std::move(*outcome)) : error_exception(outcome.error());
  if (value == nullptr) {
    failed = true;
    value = take_exception();
  }
  PyObject* schedule = PyObject_GetAttrString(refs->loop(), "call_soon_threadsafe");
  PyObject* args = schedule != nullptr && value != nullptr
                       ? PyTuple_Pack(4, completion_function(), refs->future(), failed ? Py_True : Py_False, value)
                       : nullptr;
  PyObject* kwargs = args != nullptr ? PyDict_New() : nullptr;
  PyObject* scheduled = nullptr;
  if (kwargs != nullptr && PyDict_SetItemString(kwargs, "context", refs->context()) == 0) {
    scheduled = PyObject_Call(schedule, args, kwargs);
  }
  if (scheduled == nullptr && PyErr_Occurred()) {
    // A loop closed before the outcome arrived raises RuntimeError("Event loop is closed"): nobody waits.
    if (PyErr_ExceptionMatches(PyExc_RuntimeError)) {
      PyErr_Clear();
    } else {
      PyErr_WriteUnraisable(refs->future());
    }
  }
  Py_XDECREF(scheduled);
  Py_XDECREF(kwargs);
  Py_XDECREF(args);
  Py_XDECREF(schedule);
  Py_XDECREF(value);
  refs->release();
}

asio::awaitable<void> run_body(asio::awaitable<BodyOutcome> body, std::shared_ptr<PythonRefs> refs,
                               std::shared_ptr<CancelSignal> cancel) {
  std::optional<BodyOutcome> outcome;
  try {
    outcome.emplace(co_await std::move(body));
  } catch (...) {
    // An abort unwinds the body through its pending wait; anything else escaping it is a panic.
    if (!cancel->fired()) outcome.emplace(base::err(panic_error()));
  }
  if (!outcome || cancel->fired()) co_return;
  (void)shared_runtime().blocking_pool().run(
      [refs = std::move(refs), outcome = std::move(*outcome)]() mutable { deliver(refs, std::move(outcome)); });
}

}  // namespace

async::Runtime& shared_runtime() {
  // Never destroyed: bodies and job tasks may still run while the interpreter exits.
  static async::Runtime* runtime = new async::Runtime(async::RuntimeOptions{});
  return *runtime;
}

PyObject* raise_error(const model::KestraneError& error) {
  std::string message = error_message(error);
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), static_cast<Py_ssize_t>(message.size()));
  if (text == nullptr) return nullptr;
  PyErr_SetObject(PyExc_RuntimeError, text);
  Py_DECREF(text);
  return nullptr;
}

PyObject* spawn_awaitable(asio::awaitable<BodyOutcome> body) {
  PyObject* asyncio = PyImport_ImportModule("asyncio");
  if (asyncio == nullptr) return nullptr;
  PyObject* loop = PyObject_CallMethod(asyncio, "get_running_loop", nullptr);
  Py_DECREF(asyncio);
  if (loop == nullptr) return nullptr;
  PyObject* future = PyObject_CallMethod(loop, "create_future", nullptr);
  if (future == nullptr) {
    Py_DECREF(loop);
    return nullptr;
  }
  PyObject* context = PyContext_CopyCurrent();
  if (context == nullptr) {
    Py_DECREF(future);
    Py_DECREF(loop);
    return nullptr;
  }
  Py_INCREF(future);  // one for the caller, one for the hand-back
  auto refs = std::make_shared<PythonRefs>(loop, future, context);

  async::Runtime* runtime = nullptr;
  if (!register_exit_hook()) {
    Py_DECREF(future);
    return nullptr;
  }
  try {
    runtime = &shared_runtime();
  } catch (const std::exception& e) {
    Py_DECREF(future);
    PyErr_Format(PyExc_RuntimeError, "failed to start the Kestrane runtime: %s", e.what());
    return nullptr;
  }

  auto cancel = std::make_shared<CancelSignal>();
  auto* held = new std::shared_ptr<CancelSignal>(cancel);
  PyObject* capsule = PyCapsule_New(held, "kestrane.cancel", drop_signal);
  if (capsule == nullptr) {
    delete held;
    Py_DECREF(future);
    return nullptr;
  }
  PyObject* callback = PyCFunction_New(&kOnDoneDef, capsule);
  Py_DECREF(capsule);
  PyObject* added = callback != nullptr ? call_method(future, "add_done_callback", callback) : nullptr;
  Py_XDECREF(callback);
  if (added == nullptr) {
    Py_DECREF(future);
    return nullptr;
  }
  Py_DECREF(added);

  auto task = async::spawn(runtime->executor(), run_body(std::move(body), std::move(refs), cancel));
  cancel->attach(task.abort_handle());
  return future;
}

}  // namespace kestrane::python
