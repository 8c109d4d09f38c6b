// The extension module kestrane._native: run_cli and the classes NativeKestrane, NativeCaptureJob and
// NativeCaptureEvents. The module uses multi-phase initialisation with one execution step; importing it
// creates the type objects and nothing else (no thread, no runtime, no engine).
//
// The classes are built directly on the interpreter's type API (PyType_FromSpec): final, based on
// `object` alone, without instance dictionary or weak references, every member with a text signature.
// Argument types are checked here, so a bytes object for a text or 1 for a flag is a TypeError.
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <pthread.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "async/mutex.hpp"
#include "cli/process/process.hpp"
#include "core/engine/kestrane.hpp"
#include "model/event/capture_status.hpp"
#include "model/exports/export_format.hpp"
#include "model/receipt/receipt.hpp"
#include "model/record_json.hpp"
#include "model/report/browser_operation.hpp"
#include "model/schedule/runs.hpp"
#include "python/bridge.hpp"
#include "python/errors.hpp"
#include "python/options.hpp"

namespace kestrane::python {

namespace asio = boost::asio;

namespace {

// ---- argument extraction ----

// Writes the text of `value` (a str) into `out`; TypeError naming `name` for another type.
bool text_argument(PyObject* value, const char* name, std::string& out) {
  // PyUnicode_Check also accepts subclasses of str. Anything else, bytes included, fails here. The
  // TypeError names the argument, and the offending type name is cut to 200 characters.
  if (!PyUnicode_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected str, not %.200s", name, Py_TYPE(value)->tp_name);
    return false;
  }
  Py_ssize_t size = 0;
  // The pointer refers to the UTF-8 form the interpreter keeps with the str object, so nothing is
  // freed here. It is null with an exception already set when the text cannot be encoded, for
  // example a lone surrogate.
  const char* data = PyUnicode_AsUTF8AndSize(value, &size);
  if (data == nullptr) return false;
  // The explicit size keeps embedded NUL characters: "a\0b" becomes a 3-byte string rather than
  // stopping at "a".
  out.assign(data, static_cast<std::size_t>(size));
  return true;
}

// As text_argument; absent (nullptr) and None give no text.
bool optional_text_argument(PyObject* value, const char* name, std::optional<std::string>& out) {
  // nullptr means the optional argument was not passed, because the parser leaves the pointer
  // untouched. In that case, and for None, `out` is left as the caller set it, normally an empty
  // optional.
  if (value == nullptr || value == Py_None) return true;
  std::string text;
  if (!text_argument(value, name, text)) return false;
  // `out` is written only after a successful conversion, so a failed call leaves the caller's
  // value unchanged.
  out = std::move(text);
  return true;
}

// PyBool_Check matches only True and False, since bool cannot be subclassed. So 1, 0 and other
// truthy objects are rejected instead of being converted.
bool bool_argument(PyObject* value, const char* name, bool& out) {
  if (!PyBool_Check(value)) {
    PyErr_Format(PyExc_TypeError, "argument '%s': expected bool, not %.200s", name, Py_TYPE(value)->tp_name);
    return false;
  }
  // True and False are singletons, so comparing pointers is enough to read the flag.
  out = value == Py_True;
  return true;
}

// With "strict" decoding, invalid UTF-8 raises UnicodeDecodeError and returns nullptr. Callers
// pass that nullptr straight back to the interpreter as the error result.
PyObject* new_text(const std::string& text) {
  return PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "strict");
}

// ---- instances ----

struct EngineObject {
  // The instance owns this heap object. engine_new creates it with new, and the dealloc template
  // deletes it. A pointer is stored because tp_alloc only zero-fills memory and runs no C++
  // constructor.
  PyObject_HEAD core::Kestrane* engine;
};

struct JobObject {
  // Owned the same way as the engine, created by wrap_capture_job and deleted when the instance is
  // freed.
  PyObject_HEAD core::CaptureJob* job;
};

// One stream shared by every pending next_json call of one object, one call at a time.
struct EventStream {
  // The events are moved in, so this wrapper is the only holder of that stream object.
  explicit EventStream(core::CaptureEvents events) : stream(std::move(events)) {}
  // Held across each awaited next(), which makes concurrent next_json calls on one object take
  // turns.
  async::Mutex lock;
  core::CaptureEvents stream;
};

struct EventsObject {
  // A heap-allocated shared_ptr, because the zero-filled instance memory cannot hold a constructed
  // C++ object. Each next_json call copies the shared_ptr into its coroutine, so the stream
  // outlives a pending call even if the Python object is freed first.
  PyObject_HEAD std::shared_ptr<EventStream>* events;
};

// These are set once by add_type during module execution. wrap_events and wrap_capture_job
// allocate from them, so they must not be called before the module has run.
PyTypeObject* engine_type = nullptr;
PyTypeObject* job_type = nullptr;
PyTypeObject* events_type = nullptr;

// The pointer-to-member selects which owned field to delete, so one body serves all three types.
// Deleting a null pointer is a no-op.
template <class Object, class Member>
void dealloc(PyObject* self, Member Object::*member) {
  // The type is read before tp_free, because self must not be touched afterwards. Instances of
  // heap types hold a reference to their type, which is released last.
  PyTypeObject* type = Py_TYPE(self);
  delete (reinterpret_cast<Object*>(self)->*member);
  type->tp_free(self);
  Py_DECREF(type);
}

void engine_dealloc(PyObject* self) { dealloc(self, &EngineObject::engine); }
void job_dealloc(PyObject* self) { dealloc(self, &JobObject::job); }
void events_dealloc(PyObject* self) { dealloc(self, &EventsObject::events); }

// These return const references into the instance. The bodies take their handle by value, so each
// awaitable gets its own copy rather than a reference into the Python object.
const core::Kestrane& engine_of(PyObject* self) { return *reinterpret_cast<EngineObject*>(self)->engine; }
const core::CaptureJob& job_of(PyObject* self) { return *reinterpret_cast<JobObject*>(self)->job; }

// If allocation fails, nullptr is returned with MemoryError set, and the moved-in events are
// destroyed with the parameter.
PyObject* wrap_events(core::CaptureEvents events) {
  auto* object = reinterpret_cast<EventsObject*>(events_type->tp_alloc(events_type, 0));
  if (object == nullptr) return nullptr;
  object->events = new std::shared_ptr<EventStream>(std::make_shared<EventStream>(std::move(events)));
  return reinterpret_cast<PyObject*>(object);
}

// ---- bodies (run on the shared runtime, without the interpreter lock) ----

BodyOutcome text_outcome(std::string json) {
  // The JSON text goes through result_text, and any error from it becomes the outcome's error.
  auto text = result_text(std::move(json));
  if (!text) return base::err(std::move(text).error());
  return BodyValue(std::move(*text));
}

// A successful void result becomes an empty monostate value, unlike text_outcome, which produces
// text.
BodyOutcome none_outcome(model::Result<void> result) {
  if (!result) return base::err(std::move(result).error());
  return BodyValue(std::monostate());
}

// The options are read before anything else, so malformed options_json is reported even when the
// engine could not run the capture.
asio::awaitable<BodyOutcome> capture_body(core::Kestrane engine, std::string url,
                                          std::optional<std::string> options_json) {
  KESTRANE_CO_TRY_ASSIGN(CaptureOptions options, read_capture_options(options_json));
  // The output path is copied out here because `options` is moved into configure_capture on the
  // next line. Configuration errors are therefore reported before a missing output path.
  std::optional<std::string> output = options.output;
  KESTRANE_CO_TRY_ASSIGN(core::Capture capture, configure_capture(engine, url, std::move(options)));
  if (!output) {
    co_return base::err(model::KestraneError("kestrane.input.output", "capture requires an output path"));
  }
  // Saving is the only step that awaits. Its error is passed through unchanged.
  core::CaptureResult receipt = co_await capture.save(std::move(*output));
  if (!receipt) co_return base::err(std::move(receipt).error());
  co_return text_outcome(model::compact_json(*receipt));
}

// The request is parsed before the engine is used, so invalid JSON is reported as invalid input
// regardless of the engine's state.
asio::awaitable<BodyOutcome> start_body(core::Kestrane engine, std::string request_json) {
  auto request = model::request::capture_request_from_json(request_json);
  if (!request) co_return base::err(invalid_input("capture request", request.error()));
  core::CaptureService service = engine.capture_service();
  auto job = co_await service.start(std::move(*request));
  if (!job) co_return base::err(std::move(job).error());
  // The job itself is returned rather than text, unlike the other bodies.
  co_return BodyValue(std::move(*job));
}

asio::awaitable<BodyOutcome> ensure_browser_body(core::Kestrane engine) {
  // nullopt is passed for the single argument, so this body supplies no value of its own to
  // ensure_browser.
  auto browser = co_await engine.runtime()->ensure_browser(std::nullopt);
  if (!browser) co_return base::err(std::move(browser).error());
  co_return text_outcome(model::compact_json(*browser));
}

// This fills the fields shared by list, install and remove: the action and the runtime's cache
// directory as text.
model::BrowserOperationResult operation_result(const core::Kestrane& engine, model::BrowserAction action) {
  model::BrowserOperationResult result;
  result.action = action;
  result.cache_dir = engine.runtime()->cache_dir().str();
  return result;
}

asio::awaitable<BodyOutcome> list_browsers_body(core::Kestrane engine) {
  core::BrowserService service = engine.browser_service();
  auto candidates = co_await service.list_candidates();
  if (!candidates) co_return base::err(std::move(candidates).error());
  model::BrowserOperationResult result = operation_result(engine, model::BrowserAction::List);
  result.candidates = std::move(*candidates);
  // The first candidate in Selected state is copied out. If none is selected, browser and revision
  // stay unset in the result.
  for (const auto& candidate : result.candidates) {
    if (candidate.state == model::BrowserCandidateState::Selected) {
      result.browser = candidate.browser;
      result.revision = candidate.browser.revision;
      break;
    }
  }
  co_return text_outcome(model::compact_json(result));
}

asio::awaitable<BodyOutcome> install_browser_body(core::Kestrane engine, std::string revision) {
  core::BrowserService service = engine.browser_service();
  auto browser = co_await service.install_browser(std::move(revision));
  if (!browser) co_return base::err(std::move(browser).error());
  model::BrowserOperationResult result = operation_result(engine, model::BrowserAction::Install);
  // The revision is read before `*browser` is moved on the next line, which would otherwise leave
  // it in a moved-from state.
  result.revision = browser->revision;
  result.browser = std::move(*browser);
  co_return text_outcome(model::compact_json(result));
}

asio::awaitable<BodyOutcome> remove_browser_body(core::Kestrane engine, std::string revision, bool force) {
  core::BrowserService service = engine.browser_service();
  // The revision is passed without moving, because it is still needed below. It is moved into the
  // result only after a successful removal.
  auto removed = co_await service.remove(revision, force);
  if (!removed) co_return base::err(std::move(removed).error());
  model::BrowserOperationResult result = operation_result(engine, model::BrowserAction::Remove);
  result.revision = std::move(revision);
  co_return text_outcome(model::compact_json(result));
}

asio::awaitable<BodyOutcome> doctor_body(core::Kestrane engine) {
  core::BrowserService service = engine.browser_service();
  auto report = co_await service.doctor();
  if (!report) co_return base::err(std::move(report).error());
  co_return text_outcome(model::compact_json(*report));
}

asio::awaitable<BodyOutcome> close_idle_body(core::Kestrane engine) {
  // Closing only the idle browser leaves the engine usable. close_body, by contrast, closes the
  // whole engine.
  co_return none_outcome(co_await engine.runtime()->close_idle_browser());
}

asio::awaitable<BodyOutcome> close_body(core::Kestrane engine) { co_return none_outcome(co_await engine.close()); }

asio::awaitable<BodyOutcome> result_body(core::CaptureJob job) {
  // This awaits the job's final receipt. A failed job becomes the outcome's error.
  core::CaptureResult receipt = co_await job.result();
  if (!receipt) co_return base::err(std::move(receipt).error());
  co_return text_outcome(model::compact_json(*receipt));
}

asio::awaitable<BodyOutcome> next_event_body(std::shared_ptr<EventStream> events) {
  std::optional<core::CaptureEvent> event;
  {
    // The guard lives only inside this block. It is released before the event is turned into text,
    // so the next waiting caller can start reading sooner.
    async::MutexGuard guard = co_await events->lock.lock();
    event = co_await events->stream.next();
  }
  // An empty optional ends the stream. The caller gets an empty value rather than text, and can
  // use that to stop polling.
  if (!event) co_return BodyValue(std::monostate());
  co_return text_outcome(event->to_json());
}

// ---- NativeKestrane ----

PyObject* engine_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  // Only the keyword "options_json" is accepted, and it is optional.
  static const char* keywords[] = {"options_json", nullptr};
  PyObject* options_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "|O:NativeKestrane", const_cast<char**>(keywords), &options_arg)) {
    return nullptr;
  }
  std::optional<std::string> options_json;
  if (!optional_text_argument(options_arg, "options_json", options_json)) return nullptr;
  // Pre-set to the panic error, so any path that leaves it unassigned still reports an error
  // rather than an empty result.
  model::Result<core::Kestrane> engine = base::err(panic_error());
  // Exceptions are caught here because a C++ exception must not unwind into the interpreter. Any
  // throw becomes the panic error.
  try {
    auto options = read_engine_options(options_json);
    engine = options ? build_engine(*options) : model::Result<core::Kestrane>(base::err(std::move(options).error()));
  } catch (...) {
    engine = base::err(panic_error());
  }
  if (!engine) return raise_error(engine.error());
  // The instance is allocated only after the engine is built. A live NativeKestrane therefore
  // never has a null engine pointer.
  auto* object = reinterpret_cast<EngineObject*>(type->tp_alloc(type, 0));
  if (object == nullptr) return nullptr;
  object->engine = new core::Kestrane(std::move(*engine));
  return reinterpret_cast<PyObject*>(object);
}

// ---- artifact bodies: texts are read first, then the service refuses a closed engine ----

asio::awaitable<BodyOutcome> export_body(core::Kestrane engine, std::string path, std::string request_json) {
  // The request JSON is parsed first, so an invalid request is reported even if the artifact
  // service would refuse the engine.
  auto request = model::exports::export_request_from_json(request_json);
  if (!request) co_return base::err(invalid_input("artifact export request", request.error()));
  const core::ArtifactService service = engine.artifact_service();
  // The text path is wrapped as a portable path and used as a path-based artifact input.
  core::ArtifactInput input = core::ArtifactInput::path(model::PortablePath(std::move(path)));
  auto result = co_await service.export_artifact(std::move(input), std::move(*request));
  if (!result) co_return base::err(std::move(result).error());
  co_return text_outcome(model::compact_json(*result));
}

asio::awaitable<BodyOutcome> inspect_body(core::Kestrane engine, std::string path) {
  const core::ArtifactService service = engine.artifact_service();
  core::ArtifactInput input = core::ArtifactInput::path(model::PortablePath(std::move(path)));
  auto manifest = co_await service.inspect(std::move(input));
  if (!manifest) co_return base::err(std::move(manifest).error());
  co_return text_outcome(model::compact_json(*manifest));
}

asio::awaitable<BodyOutcome> verify_format_body(core::Kestrane engine, std::string path, std::string format_word) {
  // An unknown format word fails here, before the artifact service is consulted.
  KESTRANE_CO_TRY_ASSIGN(model::exports::ArtifactFormat format, read_format_word(format_word));
  const core::ArtifactService service = engine.artifact_service();
  auto verified = co_await service.verify_format(model::PortablePath(std::move(path)), format);
  if (!verified) co_return base::err(std::move(verified).error());
  co_return text_outcome(model::compact_json(*verified));
}

asio::awaitable<BodyOutcome> verify_body(core::Kestrane engine, std::string path,
                                         std::optional<std::string> options_json) {
  KESTRANE_CO_TRY_ASSIGN(VerifyOptions options, read_verify_options(options_json));
  // When the options name no verification mode, Offline is used. An absent options_json gives the
  // same default.
  const model::policy::VerificationMode mode = options.verification.value_or(model::policy::VerificationMode::Offline);
  const core::ArtifactService service = engine.artifact_service();
  core::ArtifactInput input = core::ArtifactInput::path(model::PortablePath(std::move(path)));
  auto report = co_await service.verify(std::move(input), mode);
  if (!report) co_return base::err(std::move(report).error());
  co_return text_outcome(model::compact_json(*report));
}

// ---- scheduler bodies: the request is read first, then the scheduler refuses a closed engine ----

asio::awaitable<BodyOutcome> batch_body(core::Kestrane engine, std::string request_json) {
  // A parse failure is tagged as invalid "batch request" input before the capture service is
  // involved.
  auto request = model::schedule::batch_request_from_json(request_json);
  if (!request) co_return base::err(invalid_input("batch request", request.error()));
  const core::CaptureService service = engine.capture_service();
  auto result = co_await service.batch(std::move(*request));
  if (!result) co_return base::err(std::move(result).error());
  co_return text_outcome(model::compact_json(*result));
}

asio::awaitable<BodyOutcome> crawl_body(core::Kestrane engine, std::string request_json) {
  // Same ordering as batch_body: an invalid crawl request is reported before the service runs.
  auto request = model::schedule::crawl_request_from_json(request_json);
  if (!request) co_return base::err(invalid_input("crawl request", request.error()));
  const core::CaptureService service = engine.capture_service();
  auto result = co_await service.crawl(std::move(*request));
  if (!result) co_return base::err(std::move(result).error());
  co_return text_outcome(model::compact_json(*result));
}

// Only the argument types are checked here, under the interpreter lock. Parsing and capture errors
// come from the returned awaitable.
PyObject* capture_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"url", "options_json", nullptr};
  PyObject* url_arg = nullptr;
  PyObject* options_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:capture_json", const_cast<char**>(keywords), &url_arg,
                                   &options_arg)) {
    return nullptr;
  }
  std::string url;
  std::optional<std::string> options_json;
  if (!text_argument(url_arg, "url", url) || !optional_text_argument(options_arg, "options_json", options_json)) {
    return nullptr;
  }
  return spawn_awaitable(capture_body(engine_of(self), std::move(url), std::move(options_json)));
}

PyObject* request_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"url", "options_json", nullptr};
  PyObject* url_arg = nullptr;
  PyObject* options_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:request_json", const_cast<char**>(keywords), &url_arg,
                                   &options_arg)) {
    return nullptr;
  }
  std::string url;
  std::optional<std::string> options_json;
  if (!text_argument(url_arg, "url", url) || !optional_text_argument(options_arg, "options_json", options_json)) {
    return nullptr;
  }
  // Unlike the other engine methods, this one runs synchronously, holding the interpreter lock,
  // and returns the text directly.
  model::Result<std::string> text = base::err(panic_error());
  try {
    auto options = read_capture_options(options_json);
    if (!options) {
      text = base::err(std::move(options).error());
    } else if (auto capture = configure_capture(engine_of(self), url, std::move(*options)); !capture) {
      text = base::err(std::move(capture).error());
    } else {
      // The request is moved out of the configured capture, which is discarded afterwards.
      model::request::CaptureRequest request = std::move(capture->request());
      text = result_text(request.to_json());
    }
  } catch (...) {
    text = base::err(panic_error());
  }
  if (!text) return raise_error(text.error());
  return new_text(*text);
}

// Only the JSON type is checked here. Parsing and starting the job happen in start_body.
PyObject* start(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"request_json", nullptr};
  PyObject* request_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:start", const_cast<char**>(keywords), &request_arg)) return nullptr;
  std::string request;
  if (!text_argument(request_arg, "request_json", request)) return nullptr;
  return spawn_awaitable(start_body(engine_of(self), std::move(request)));
}

// batch_json and crawl_json: one required text, read when the awaitable runs.
template <asio::awaitable<BodyOutcome> (*Body)(core::Kestrane, std::string)>
PyObject* scheduler_method(PyObject* self, PyObject* args, PyObject* kwargs, const char* format) {
  static const char* keywords[] = {"request_json", nullptr};
  PyObject* request_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &request_arg)) return nullptr;
  std::string request;
  if (!text_argument(request_arg, "request_json", request)) return nullptr;
  return spawn_awaitable(Body(engine_of(self), std::move(request)));
}

PyObject* batch_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  return scheduler_method<batch_body>(self, args, kwargs, "O:batch_json");
}

PyObject* crawl_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  return scheduler_method<crawl_body>(self, args, kwargs, "O:crawl_json");
}

PyObject* export_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "request_json", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* request_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:export_json", const_cast<char**>(keywords), &path_arg,
                                   &request_arg)) {
    return nullptr;
  }
  std::string path;
  std::string request;
  if (!text_argument(path_arg, "path", path) || !text_argument(request_arg, "request_json", request)) return nullptr;
  return spawn_awaitable(export_body(engine_of(self), std::move(path), std::move(request)));
}

PyObject* inspect_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", nullptr};
  PyObject* path_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:inspect_json", const_cast<char**>(keywords), &path_arg)) {
    return nullptr;
  }
  std::string path;
  if (!text_argument(path_arg, "path", path)) return nullptr;
  return spawn_awaitable(inspect_body(engine_of(self), std::move(path)));
}

PyObject* verify_format_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "format", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* format_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:verify_format_json", const_cast<char**>(keywords), &path_arg,
                                   &format_arg)) {
    return nullptr;
  }
  std::string path;
  std::string format;
  if (!text_argument(path_arg, "path", path) || !text_argument(format_arg, "format", format)) return nullptr;
  return spawn_awaitable(verify_format_body(engine_of(self), std::move(path), std::move(format)));
}

PyObject* verify_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "options_json", nullptr};
  PyObject* path_arg = nullptr;
  PyObject* options_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|O:verify_json", const_cast<char**>(keywords), &path_arg,
                                   &options_arg)) {
    return nullptr;
  }
  std::string path;
  std::optional<std::string> options_json;
  if (!text_argument(path_arg, "path", path) || !optional_text_argument(options_arg, "options_json", options_json)) {
    return nullptr;
  }
  return spawn_awaitable(verify_body(engine_of(self), std::move(path), std::move(options_json)));
}

PyObject* ensure_browser_json(PyObject* self, PyObject*) {
  return spawn_awaitable(ensure_browser_body(engine_of(self)));
}
PyObject* list_browsers_json(PyObject* self, PyObject*) { return spawn_awaitable(list_browsers_body(engine_of(self))); }

// The revision is required and must be a str.
PyObject* install_browser_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"revision", nullptr};
  PyObject* revision_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:install_browser_json", const_cast<char**>(keywords),
                                   &revision_arg)) {
    return nullptr;
  }
  std::string revision;
  if (!text_argument(revision_arg, "revision", revision)) return nullptr;
  return spawn_awaitable(install_browser_body(engine_of(self), std::move(revision)));
}

// Both arguments are required. `force` must be an actual bool, so remove_browser_json("x", 1)
// raises TypeError.
PyObject* remove_browser_json(PyObject* self, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"revision", "force", nullptr};
  PyObject* revision_arg = nullptr;
  PyObject* force_arg = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO:remove_browser_json", const_cast<char**>(keywords), &revision_arg,
                                   &force_arg)) {
    return nullptr;
  }
  std::string revision;
  bool force = false;
  if (!text_argument(revision_arg, "revision", revision) || !bool_argument(force_arg, "force", force)) return nullptr;
  return spawn_awaitable(remove_browser_body(engine_of(self), std::move(revision), force));
}

PyObject* doctor_json(PyObject* self, PyObject*) { return spawn_awaitable(doctor_body(engine_of(self))); }
PyObject* close_idle_browser(PyObject* self, PyObject*) { return spawn_awaitable(close_idle_body(engine_of(self))); }
// This returns an awaitable running on the shared runtime. close_blocking instead waits
// synchronously on a separate thread.
PyObject* engine_close(PyObject* self, PyObject*) { return spawn_awaitable(close_body(engine_of(self))); }

// The wait limit for close_blocking. The timeout message states the same 15 seconds, so change
// both together.
constexpr std::chrono::seconds kCloseBlockingLimit{15};

// The detached shutdown thread: its own single-threaded runtime runs the engine's close.
void run_shutdown(core::Kestrane engine, std::promise<model::Result<void>> outcome_slot) {
  pthread_setname_np(pthread_self(), "kestrane-python");  // "kestrane-python-shutdown" cut to 15 bytes
  // Pre-set to the panic error, so a throw anywhere below still delivers an outcome.
  model::Result<void> outcome = base::err(panic_error());
  try {
    // The runtime is held in an optional so that a constructor failure can be caught and reported
    // as a runtime error, kept apart from the close itself.
    std::optional<async::Runtime> runtime;
    try {
      runtime.emplace(
          async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 2, .thread_name = "kestrane-python"});
    } catch (const std::exception& e) {
      runtime.reset();
      outcome = base::err(model::KestraneError(
          "kestrane.binding.runtime", std::string("failed to start the binding shutdown runtime: ") + e.what()));
    }
    if (runtime) {
      // A failed block_on is reported as the panic error. Otherwise the close's own result is
      // kept.
      auto joined = runtime->block_on(engine.close());
      outcome = joined ? std::move(*joined) : model::Result<void>(base::err(panic_error()));
      // The runtime is destroyed before the outcome is published. close_blocking therefore returns
      // only after this runtime has shut down.
      runtime.reset();
    }
  } catch (...) {
    outcome = base::err(panic_error());
  }
  try {
    outcome_slot.set_value(std::move(outcome));
  } catch (...) {
    // The caller stopped waiting.
  }
}

PyObject* close_blocking(PyObject* self, PyObject*) {
  // The thread gets its own copy of the engine handle, so the detached thread never refers to the
  // Python object.
  core::Kestrane engine = engine_of(self);
  std::promise<model::Result<void>> slot;
  std::future<model::Result<void>> outcome = slot.get_future();
  try {
    // The thread is detached so that the wait below can time out. On timeout the thread keeps
    // running and still holds the engine copy.
    std::thread(run_shutdown, std::move(engine), std::move(slot)).detach();
  } catch (const std::system_error& e) {
    return raise_error(model::KestraneError("kestrane.binding.runtime",
                                            std::string("failed to start the binding shutdown thread: ") + e.what()));
  }
  // The interpreter lock stays held: neither the thread nor the close uses the interpreter.
  if (outcome.wait_for(kCloseBlockingLimit) != std::future_status::ready) {
    return raise_error(
        model::KestraneError("kestrane.binding.shutdown_timeout", "binding shutdown exceeded 15 seconds"));
  }
  model::Result<void> result = base::err(panic_error());
  try {
    // get throws future_error if the promise was destroyed without ever receiving a value.
    result = outcome.get();
  } catch (const std::future_error&) {
    return raise_error(
        model::KestraneError("kestrane.binding.shutdown", "binding shutdown ended before reporting its result"));
  }
  if (!result) return raise_error(result.error());
  Py_RETURN_NONE;
}

// Functions taking keywords have three parameters. They are cast through a plain function pointer
// to PyCFunction, and METH_KEYWORDS tells the interpreter to call them with all three.
template <auto Function>
constexpr PyCFunction keywords_method() {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(Function));
}

// Each docstring starts with "name($self, ...)\n--\n\n", which the interpreter turns into the
// method's text signature.
PyMethodDef kEngineMethods[] = {
    {"capture_json", keywords_method<capture_json>(), METH_VARARGS | METH_KEYWORDS,
     "capture_json($self, url, options_json=None)\n--\n\n"},
    {"request_json", keywords_method<request_json>(), METH_VARARGS | METH_KEYWORDS,
     "request_json($self, url, options_json=None)\n--\n\n"},
    {"start", keywords_method<start>(), METH_VARARGS | METH_KEYWORDS, "start($self, request_json)\n--\n\n"},
    {"batch_json", keywords_method<batch_json>(), METH_VARARGS | METH_KEYWORDS,
     "batch_json($self, request_json)\n--\n\n"},
    {"crawl_json", keywords_method<crawl_json>(), METH_VARARGS | METH_KEYWORDS,
     "crawl_json($self, request_json)\n--\n\n"},
    {"inspect_json", keywords_method<inspect_json>(), METH_VARARGS | METH_KEYWORDS,
     "inspect_json($self, path)\n--\n\n"},
    {"verify_json", keywords_method<verify_json>(), METH_VARARGS | METH_KEYWORDS,
     "verify_json($self, path, options_json=None)\n--\n\n"},
    {"export_json", keywords_method<export_json>(), METH_VARARGS | METH_KEYWORDS,
     "export_json($self, path, request_json)\n--\n\n"},
    {"verify_format_json", keywords_method<verify_format_json>(), METH_VARARGS | METH_KEYWORDS,
     "verify_format_json($self, path, format)\n--\n\n"},
    {"ensure_browser_json", ensure_browser_json, METH_NOARGS, "ensure_browser_json($self)\n--\n\n"},
    {"list_browsers_json", list_browsers_json, METH_NOARGS, "list_browsers_json($self)\n--\n\n"},
    {"install_browser_json", keywords_method<install_browser_json>(), METH_VARARGS | METH_KEYWORDS,
     "install_browser_json($self, revision)\n--\n\n"},
    {"remove_browser_json", keywords_method<remove_browser_json>(), METH_VARARGS | METH_KEYWORDS,
     "remove_browser_json($self, revision, force)\n--\n\n"},
    {"doctor_json", doctor_json, METH_NOARGS, "doctor_json($self)\n--\n\n"},
    {"close_idle_browser", close_idle_browser, METH_NOARGS, "close_idle_browser($self)\n--\n\n"},
    {"close", engine_close, METH_NOARGS, "close($self)\n--\n\n"},
    {"close_blocking", close_blocking, METH_NOARGS, "close_blocking($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// Only NativeKestrane has a tp_new slot. The other two types are created from C++ alone.
PyType_Slot kEngineSlots[] = {
    {Py_tp_new, reinterpret_cast<void*>(engine_new)},
    {Py_tp_dealloc, reinterpret_cast<void*>(engine_dealloc)},
    {Py_tp_methods, kEngineMethods},
    {Py_tp_doc, const_cast<char*>("NativeKestrane(options_json=None)\n--\n\n")},
    {0, nullptr},
};

// Py_TPFLAGS_BASETYPE is not set, so the class cannot be subclassed. IMMUTABLETYPE prevents
// setting attributes on the class.
PyType_Spec kEngineSpec = {"kestrane._native.NativeKestrane", sizeof(EngineObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE, kEngineSlots};

// ---- NativeCaptureJob ----

PyObject* job_id(PyObject* self, void*) { return new_text(job_of(self).id().str()); }

PyObject* job_status(PyObject* self, void*) {
  // The status word comes from to_string and is read again on every access, so it reflects the
  // job's current state.
  std::string_view word = model::to_string(job_of(self).status());
  return PyUnicode_FromStringAndSize(word.data(), static_cast<Py_ssize_t>(word.size()));
}

// Each call wraps what events() returns in a new NativeCaptureEvents with its own lock. Calls are
// serialised only within one events object.
PyObject* job_events(PyObject* self, PyObject*) { return wrap_events(job_of(self).events()); }

// The cancel request is made synchronously, and None is returned without waiting for the job to
// stop.
PyObject* job_cancel(PyObject* self, PyObject*) {
  job_of(self).request_cancel();
  Py_RETURN_NONE;
}

// This returns an awaitable. The receipt arrives when the job finishes, and a failed job raises
// when it is awaited.
PyObject* job_result_json(PyObject* self, PyObject*) { return spawn_awaitable(result_body(job_of(self))); }

PyMethodDef kJobMethods[] = {
    {"events", job_events, METH_NOARGS, "events($self)\n--\n\n"},
    {"cancel", job_cancel, METH_NOARGS, "cancel($self)\n--\n\n"},
    {"result_json", job_result_json, METH_NOARGS, "result_json($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef kJobProperties[] = {
    {"id", job_id, nullptr, nullptr, nullptr},
    {"status", job_status, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyType_Slot kJobSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(job_dealloc)},
    {Py_tp_methods, kJobMethods},
    {Py_tp_getset, kJobProperties},
    {0, nullptr},
};

// DISALLOW_INSTANTIATION makes calling NativeCaptureJob() from Python raise. Instances come only
// from wrap_capture_job.
PyType_Spec kJobSpec = {"kestrane._native.NativeCaptureJob", sizeof(JobObject), 0,
                        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, kJobSlots};

// ---- NativeCaptureEvents ----

PyObject* events_next_json(PyObject* self, PyObject*) {
  // The shared_ptr is copied into the coroutine, keeping the stream and its lock alive until this
  // call completes.
  return spawn_awaitable(next_event_body(*reinterpret_cast<EventsObject*>(self)->events));
}

PyMethodDef kEventsMethods[] = {
    {"next_json", events_next_json, METH_NOARGS, "next_json($self)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

PyType_Slot kEventsSlots[] = {
    {Py_tp_dealloc, reinterpret_cast<void*>(events_dealloc)},
    {Py_tp_methods, kEventsMethods},
    {0, nullptr},
};

// Also cannot be instantiated from Python. wrap_events is the only source of instances.
PyType_Spec kEventsSpec = {"kestrane._native.NativeCaptureEvents", sizeof(EventsObject), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
                           kEventsSlots};

// ---- run_cli ----

PyObject* run_cli(PyObject*, PyObject* args, PyObject* kwargs) {
  // The arguments are required and may be given by keyword.
  static const char* keywords[] = {"arguments", nullptr};
  PyObject* arguments = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:run_cli", const_cast<char**>(keywords), &arguments)) return nullptr;
  // A str is itself a sequence of one-character strings, so it is rejected explicitly before the
  // sequence check would accept it.
  if (PyUnicode_Check(arguments)) {
    PyErr_SetString(PyExc_TypeError, "argument 'arguments': Can't extract `str` to `Vec`");
    return nullptr;
  }
  if (!PySequence_Check(arguments)) {
    PyErr_Format(PyExc_TypeError, "argument 'arguments': '%.200s' object is not a Sequence",
                 Py_TYPE(arguments)->tp_name);
    return nullptr;
  }
  std::vector<std::string> list;
  // The size is only a hint for reserving capacity. A failing len() is cleared, and iteration
  // decides the actual contents.
  Py_ssize_t hint = PySequence_Size(arguments);
  if (hint < 0) {
    PyErr_Clear();
  } else {
    list.reserve(static_cast<std::size_t>(hint));
  }
  PyObject* iterator = PyObject_GetIter(arguments);
  if (iterator == nullptr) return nullptr;
  // PyIter_Next returns null both at the end and on error. The check after the loop tells the two
  // apart.
  while (PyObject* item = PyIter_Next(iterator)) {
    if (!PyUnicode_Check(item)) {
      PyErr_Format(PyExc_TypeError, "argument 'arguments': '%.200s' object is not a str", Py_TYPE(item)->tp_name);
      Py_DECREF(item);
      Py_DECREF(iterator);
      return nullptr;
    }
    // As os.fsencode: UTF-8, surrogate escapes back to the bytes they stand for.
    PyObject* encoded = PyUnicode_EncodeFSDefault(item);
    // The item is released as soon as it is encoded. The encoded bytes are kept only until they
    // are copied into the list.
    Py_DECREF(item);
    if (encoded == nullptr) {
      Py_DECREF(iterator);
      return nullptr;
    }
    // Copying with an explicit length keeps every byte of the encoded argument, including embedded
    // NULs.
    list.emplace_back(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
    Py_DECREF(encoded);
  }
  Py_DECREF(iterator);
  // This catches an error raised inside the iterator, which ended the loop looking like a normal
  // end.
  if (PyErr_Occurred()) return nullptr;

  int status = 0;
  bool panicked = false;
  // The interpreter lock is released while the CLI runs. The exception is only recorded inside
  // this block, because raising a Python error needs the lock back.
  Py_BEGIN_ALLOW_THREADS try { status = cli::process::run_process(std::move(list)); } catch (...) {
    panicked = true;
  }
  // The process status becomes a Python int. The panic error is raised only after the lock has
  // been reacquired.
  Py_END_ALLOW_THREADS if (panicked) return raise_error(panic_error());
  return PyLong_FromLong(status);
}

// The module's only function, registered with the same three-argument cast as the keyword methods.
PyMethodDef kFunctions[] = {
    {"run_cli", keywords_method<run_cli>(), METH_VARARGS | METH_KEYWORDS, "run_cli(arguments)\n--\n\n"},
    {nullptr, nullptr, 0, nullptr},
};

// ---- module ----

// Creates the type on first use; it then lasts for the life of the process.
bool add_type(PyObject* module, const char* name, PyType_Spec& spec, PyTypeObject*& type) {
  // The type object is created only while the global is still null. A later execution of the
  // module adds the same type object again.
  if (type == nullptr) {
    type = reinterpret_cast<PyTypeObject*>(PyType_FromSpec(&spec));
    if (type == nullptr) return false;
  }
  // PyModule_AddObjectRef takes its own reference, so the global keeps the original one for the
  // life of the process.
  return PyModule_AddObjectRef(module, name, reinterpret_cast<PyObject*>(type)) == 0;
}

int exec_module(PyObject* module) {
  // Execution slots can be handed a non-module object by a custom module creator, so the type is
  // checked first.
  if (!PyModule_Check(module)) {
    PyErr_SetString(PyExc_TypeError, "kestrane._native must be executed on a module object");
    return -1;
  }
  // Each step returns -1 with the exception set, which makes the import fail. Types added before
  // the failure stay cached in the globals.
  if (PyModule_AddFunctions(module, kFunctions) != 0) return -1;
  if (!add_type(module, "NativeKestrane", kEngineSpec, engine_type)) return -1;
  if (!add_type(module, "NativeCaptureJob", kJobSpec, job_type)) return -1;
  if (!add_type(module, "NativeCaptureEvents", kEventsSpec, events_type)) return -1;
  return 0;
}

PyModuleDef_Slot kSlots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size 0 means there is no per-module state. The slots table makes this multi-phase
// initialisation, so exec_module runs at import.
PyModuleDef kModule = {PyModuleDef_HEAD_INIT, "_native", "", 0, nullptr, kSlots, nullptr, nullptr, nullptr};

}  // namespace

// job_type must have been set by exec_module before this is called. The job is moved into a new
// heap object that the instance owns.
PyObject* wrap_capture_job(core::CaptureJob job) {
  auto* object = reinterpret_cast<JobObject*>(job_type->tp_alloc(job_type, 0));
  if (object == nullptr) return nullptr;
  object->job = new core::CaptureJob(std::move(job));
  return reinterpret_cast<PyObject*>(object);
}

}  // namespace kestrane::python

// PyModuleDef_Init returns the definition itself rather than a module. The interpreter then
// creates the module and runs the exec slot.
PyMODINIT_FUNC PyInit__native() { return PyModuleDef_Init(&kestrane::python::kModule); }
