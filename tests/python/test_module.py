"""The module surface, argument checks and the readers' faults (no browser needed)."""

import inspect
import json
import subprocess
import sys
import weakref

import pytest

import kestrane
from kestrane import NativeCaptureEvents, NativeCaptureJob, NativeKestrane, _native
from conftest import MARKER, engine_options, error_record, run


def test_import_starts_no_thread_and_the_first_awaitable_starts_the_runtime():
    script = (
        "import os, asyncio\n"
        "from kestrane import NativeKestrane\n"
        "threads = lambda: len(os.listdir('/proc/self/task'))\n"
        "before = threads()\n"
        "engine = NativeKestrane('{\"cacheDir\": \"/nonexistent/kestrane-test\"}')\n"
        "engine.request_json('http://127.0.0.1/')\n"
        "assert threads() == before == 1, (before, threads())\n"
        "async def main():\n"
        "    await engine.close()\n"
        "asyncio.run(main())\n"
        "names = [open(f'/proc/self/task/{t}/comm').read().strip() for t in os.listdir('/proc/self/task')]\n"
        "assert any(n.startswith('kestrane-rt-') for n in names), names\n"
    )
    done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr


def test_interpreter_exits_cleanly_while_completions_arrive():
    # Completions of abandoned awaitables race the interpreter's exit; none may crash it.
    script = (
        "import asyncio\n"
        "from kestrane import NativeKestrane\n"
        "engine = NativeKestrane('{\"cacheDir\": \"/nonexistent/kestrane-test\"}')\n"
        "async def main():\n"
        "    pending = [engine.close_idle_browser() for _ in range(200)]\n"
        "    await asyncio.gather(*pending[:10])\n"
        "asyncio.run(main())\n"
    )
    for _ in range(8):
        done = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=120)
        assert done.returncode == 0, (done.returncode, done.stderr)


def test_module_registers_one_function_and_three_final_classes():
    assert _native.__doc__ == ""
    assert sorted(n for n in dir(_native) if not n.startswith("__")) == [
        "NativeCaptureEvents",
        "NativeCaptureJob",
        "NativeKestrane",
        "run_cli",
    ]
    for cls in (NativeKestrane, NativeCaptureJob, NativeCaptureEvents):
        assert cls.__module__ == "kestrane._native"
        assert cls.__bases__ == (object,)
        with pytest.raises(TypeError):
            type("Sub", (cls,), {})
    assert NativeKestrane.__text_signature__ == "(options_json=None)"
    assert NativeCaptureJob.__doc__ is None and NativeCaptureEvents.__doc__ is None
    for cls in (NativeCaptureJob, NativeCaptureEvents):
        with pytest.raises(TypeError):
            cls()
    assert kestrane.run_cli is _native.run_cli


@pytest.mark.parametrize(
    "member, signature",
    [
        (_native.run_cli, "(arguments)"),
        (NativeKestrane.capture_json, "($self, url, options_json=None)"),
        (NativeKestrane.request_json, "($self, url, options_json=None)"),
        (NativeKestrane.start, "($self, request_json)"),
        (NativeKestrane.batch_json, "($self, request_json)"),
        (NativeKestrane.crawl_json, "($self, request_json)"),
        (NativeKestrane.inspect_json, "($self, path)"),
        (NativeKestrane.verify_json, "($self, path, options_json=None)"),
        (NativeKestrane.export_json, "($self, path, request_json)"),
        (NativeKestrane.verify_format_json, "($self, path, format)"),
        (NativeKestrane.ensure_browser_json, "($self)"),
        (NativeKestrane.list_browsers_json, "($self)"),
        (NativeKestrane.install_browser_json, "($self, revision)"),
        (NativeKestrane.remove_browser_json, "($self, revision, force)"),
        (NativeKestrane.doctor_json, "($self)"),
        (NativeKestrane.close_idle_browser, "($self)"),
        (NativeKestrane.close, "($self)"),
        (NativeKestrane.close_blocking, "($self)"),
        (NativeCaptureJob.events, "($self)"),
        (NativeCaptureJob.cancel, "($self)"),
        (NativeCaptureJob.result_json, "($self)"),
        (NativeCaptureEvents.next_json, "($self)"),
    ],
)
def test_text_signatures(member, signature):
    assert member.__text_signature__ == signature
    assert not member.__doc__
    inspect.signature(member)  # the interpreter can read it


def test_instances_take_no_attributes_and_no_weak_references(tmp_path):
    engine = NativeKestrane(engine_options(tmp_path))
    with pytest.raises(AttributeError):
        engine.extra = 1
    with pytest.raises(TypeError):
        weakref.ref(engine)


def test_engine_defaults_and_equivalent_empty_options(tmp_path):
    texts = {NativeKestrane(o).request_json("https://example.test/") for o in (None, "{}", "[]", " {} ")}
    assert len(texts) == 1
    NativeKestrane()
    NativeKestrane(options_json=None)


KEYS8 = "`browserPath`, `cdpUrl`, `cacheDir`, `browserSource`, `browserInstallation`, `maximumContexts`, `browserRecycleAfterJobs`, `headed`"


@pytest.mark.parametrize(
    "text, code, message",
    [
        ("", "kestrane.input.value", "invalid Kestrane options: EOF while parsing a value"),
        ("   ", "kestrane.input.value", "invalid Kestrane options: EOF while parsing a value"),
        ("null", "kestrane.input.value", "invalid Kestrane options: invalid type: null, expected struct KestraneOptions"),
        ("5", "kestrane.input.value", "expected struct KestraneOptions"),
        ("[1]", "kestrane.input.value", "invalid type: integer `1`, expected a string"),
        ('{"Headed":true}', "kestrane.input.value", "unknown field `Headed`, expected one of " + KEYS8),
        ('{"headed":true,"headed":false}', "kestrane.input.value", "duplicate field `headed`"),
        ('{"headed":true} x', "kestrane.input.value", "trailing characters"),
        ('{"maximumContexts":65536}', "kestrane.input.value", "expected u16"),
        ('{"maximumContexts":-1}', "kestrane.input.value", "expected u16"),
        ('{"browserSource":"remote"}', "kestrane.input.value", "unknown variant `remote`, expected one of `auto`, `managed`, `system`"),
        ('[null,null,null,null,null,null,null,null,null]', "kestrane.input.value", "trailing characters"),
        ('{"maximumContexts":0}', "kestrane.input.concurrency", "browser context concurrency must be greater than zero"),
        ('{"browserRecycleAfterJobs":0}', "kestrane.input.browser_recycle", "browser recycling threshold must be greater than zero"),
        ('{"cdpUrl":"not a url"}', "kestrane.input.cdp_url", "invalid remote browser endpoint: "),
        ('{"browserPath":"/usr/bin/chromium","cdpUrl":"http://127.0.0.1:9222"}', "kestrane.input.browser_selection",
         "browser path and remote endpoint are mutually exclusive"),
        # A text fault hides a bad endpoint.
        ('{"cdpUrl":"not a url","headed":1}', "kestrane.input.value", "invalid type: integer `1`, expected a boolean"),
    ],
)
def test_engine_option_faults(text, code, message):
    with pytest.raises(RuntimeError) as excinfo:
        NativeKestrane(text)
    record = error_record(excinfo)
    assert record["code"] == code
    assert message in record["message"]
    assert "details" not in record
    assert "\n" not in excinfo.value.args[0]


def test_engine_accepts_any_parsable_endpoint_and_null_options(tmp_path):
    NativeKestrane('{"cdpUrl":"ftp://127.0.0.1:1/","maximumContexts":null,"headed":null}')
    NativeKestrane(json.dumps(["/usr/bin/chromium", None, str(tmp_path)]))


@pytest.mark.parametrize("bad", [b"{}", 1, __import__("pathlib").Path("{}")])
def test_engine_options_must_be_str(bad):
    with pytest.raises(TypeError, match="options_json"):
        NativeKestrane(bad)


def request_of(engine, url="https://example.test/", options=None):
    return json.loads(engine.request_json(url, options))


def test_request_json_defaults(tmp_path):
    engine = NativeKestrane(engine_options(tmp_path))
    texts = {engine.request_json("https://example.test/", o) for o in (None, "{}", "[]")}
    texts.add(engine.request_json("https://example.test/", options_json=None))
    assert len(texts) == 1
    request = json.loads(texts.pop())
    assert request["output"] == {"kind": "memory", "maxBytes": 67108864}
    assert "headed" not in request or request["headed"] is None


def test_request_json_applies_options_in_order(tmp_path):
    engine = NativeKestrane(engine_options(tmp_path))
    both = request_of(engine, options='{"scope":"selection","selector":"main"}')
    assert both["content"]["scope"] == "page" and both["content"]["selector"] == "main"
    alone = request_of(engine, options='{"scope":"selection"}')
    assert alone["content"]["scope"] == "selection" and alone["content"].get("selector") is None
    assert request_of(engine, options='["out.html"]') == request_of(engine, options='{"output":"out.html"}')
    file_output = request_of(engine, options='{"output":"out.html"}')["output"]
    assert file_output["path"] == "out.html" and file_output["conflict"] == "fail"
    replace_memory = request_of(engine, options='{"conflict":"replace"}')["output"]
    assert replace_memory["kind"] == "memory" and "conflict" not in replace_memory
    strict_profile = request_of(engine, options='{"profile":"strict","strict":false}')
    assert strict_profile["content"]["missingResources"] == "fail"
    zero = request_of(engine, options='{"timeoutMs":0,"viewport":{"width":0,"height":1,"scale":1}}')
    assert zero["limits"]["duration"] == 0 and zero["environment"]["viewport"]["width"] == 0
    assert request_of(engine, options='{"headed":null}') == request_of(engine)
    assert request_of(engine, options='{"headed":true}')["headed"] is True


@pytest.mark.parametrize(
    "url, options, code, message",
    [
        ("https://example.test/", "", "kestrane.input.value", "invalid capture options: EOF while parsing a value"),
        ("https://example.test/", "null", "kestrane.input.value", "expected struct CaptureOptions"),
        ("https://example.test/", "{} {", "kestrane.input.value", "trailing characters"),
        ("https://example.test/", '{"TimeoutMs":1}', "kestrane.input.value", "unknown field `TimeoutMs`, expected one of `output`, `profile`"),
        ("https://example.test/", '{"strict":null}', "kestrane.input.value", "invalid type: null, expected a boolean"),
        ("https://example.test/", "[" + ",".join(["null"] * 6 + ["false"] + ["null"] * 6 + ["false"] * 3) + ",1]", "kestrane.input.value", "trailing characters"),
        ("https://example.test/", '{"waitUntil":"idle"}', "kestrane.input.value", "unknown variant `idle`"),
        ("https://example.test/", '{"timeoutMs":-1}', "kestrane.input.value", "expected u64"),
        ("not a url", None, "kestrane.input.url", "invalid capture URL: "),
        ("ftp://example.test/", None, "kestrane.input.url_scheme", "URL scheme `ftp` cannot be captured"),
        ("file:///etc/hostname", None, "kestrane.input.file_root", "file capture requires at least one allowed root"),
        ("https://example.test/", '{"profile":"custom"}', "kestrane.config.profile", "capture profile `custom` is undefined"),
    ],
)
def test_request_json_faults(tmp_path, url, options, code, message):
    engine = NativeKestrane(engine_options(tmp_path))
    with pytest.raises(RuntimeError) as excinfo:
        engine.request_json(url, options)
    record = error_record(excinfo)
    assert (record["code"], message in record["message"]) == (code, True), record


def test_argument_types_are_checked_at_the_call(tmp_path):
    engine = NativeKestrane(engine_options(tmp_path))
    cases = [
        (lambda: engine.request_json(5), "url"),
        (lambda: engine.request_json("https://example.test/", b"{}"), "options_json"),
        (lambda: engine.capture_json(5), "url"),
        (lambda: engine.capture_json("https://example.test/", b"{}"), "options_json"),
        (lambda: engine.start(b"{}"), "request_json"),
        (lambda: engine.install_browser_json(123), "revision"),
        (lambda: engine.remove_browser_json("1", 1), "force"),
        (lambda: engine.remove_browser_json("1", None), "force"),
        (lambda: engine.remove_browser_json(__import__("pathlib").Path("1"), True), "revision"),
    ]
    for call, name in cases:
        with pytest.raises(TypeError, match=name):
            call()
    for call in (
        lambda: engine.doctor_json(1),
        lambda: engine.capture_json(),
        lambda: engine.capture_json("u", None, 1),
        lambda: engine.capture_json("u", bogus=1),
        lambda: engine.capture_json("u", url="v"),
    ):
        with pytest.raises(TypeError):
            call()


def test_awaitable_without_running_loop_fails_at_once(tmp_path):
    engine = NativeKestrane(engine_options(tmp_path))
    with pytest.raises(RuntimeError, match="no running event loop"):
        engine.capture_json("https://example.test/", '{"output":"x.html"}')
    assert not (tmp_path / "x.html").exists()


def test_closed_engine_refuses_work_after_reading_its_texts(tmp_path):
    engine = NativeKestrane(engine_options(tmp_path))
    engine.close_blocking()
    engine.close_blocking()  # the same stored outcome

    with pytest.raises(RuntimeError) as excinfo:
        engine.request_json("not a url")
    assert error_record(excinfo)["code"] == "kestrane.runtime.closed"
    assert error_record(excinfo)["message"] == "Kestrane has been closed"
    with pytest.raises(RuntimeError) as excinfo:
        engine.request_json("https://example.test/", "")
    assert error_record(excinfo)["code"] == "kestrane.input.value"

    async def closed_codes():
        calls = {
            "capture": engine.capture_json("https://example.test/", '{"output":"x.html"}'),
            "capture-bad-options": engine.capture_json("https://example.test/", "{"),
            "start": engine.start(engine_request()),
            "start-bad-text": engine.start("null"),
            "ensure": engine.ensure_browser_json(),
            "list": engine.list_browsers_json(),
            "install": engine.install_browser_json("abc"),
            "remove": engine.remove_browser_json("1", False),
            "idle": engine.close_idle_browser(),
            "close": engine.close(),
        }
        out = {}
        for name, awaitable in calls.items():
            try:
                out[name] = await awaitable
            except RuntimeError as e:
                out[name] = json.loads(e.args[0][len(MARKER) :])["code"]
        return out

    codes = run(closed_codes())
    assert codes.pop("capture-bad-options") == "kestrane.input.value"
    assert codes.pop("start-bad-text") == "kestrane.input.value"
    assert codes.pop("close") is None
    assert set(codes.values()) == {"kestrane.runtime.closed"}, codes


def engine_request():
    return NativeKestrane('{"cacheDir":"/nonexistent/kestrane-test"}').request_json("https://example.test/")
