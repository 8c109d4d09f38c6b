"""Captures, jobs, events and close on the system Chromium against a local server."""

import asyncio
import json
import threading
import time

import pytest

from kestrane import NativeCaptureEvents, NativeCaptureJob, NativeKestrane
from conftest import MARKER, held, child_browsers, engine_options, error_record, native_thread_names, run, wait_until


def code_of(error: RuntimeError) -> str:
    return json.loads(error.args[0][len(MARKER) :])["code"]


def test_capture_json_writes_the_artifact_and_returns_the_receipt(engine, site, tmp_path):
    out = tmp_path / "page.html"

    async def main():
        return await engine.capture_json(site.url("/page.html"), json.dumps({"output": str(out)}))

    text = run(main())
    assert isinstance(text, str) and "\n" not in text
    receipt = json.loads(text)
    assert receipt["captureId"].startswith("cap_")
    assert out.exists() and b"Hello from Kestrane" in out.read_bytes()
    assert json.dumps(receipt).count(str(out.name)) >= 1


def test_capture_json_requires_an_output_after_the_url_checks(engine, site):
    async def main(url, options):
        with pytest.raises(RuntimeError) as excinfo:
            await engine.capture_json(url, options)
        return error_record(excinfo)

    assert run(main(site.url("/page.html"), None))["code"] == "kestrane.input.output"
    assert run(main(site.url("/page.html"), '{"timeoutMs":0}'))["code"] == "kestrane.input.output"
    assert run(main("not a url", None))["code"] == "kestrane.input.url"
    record = run(main(site.url("/page.html"), '{"timeoutMs":0,"output":"never.html"}'))
    assert record["code"].startswith("kestrane.input.") and record["code"] != "kestrane.input.output"


def test_cancelling_the_awaiting_task_cancels_the_job_and_commits_nothing(engine, site, tmp_path):
    out = tmp_path / "slow.html"

    async def main():
        task = asyncio.create_task(awaited(engine.capture_json(site.url("/slow.html"), json.dumps({"output": str(out)}))))
        await held(site, task)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task

        # The job ends cancelled and gives its browser context back.
        async def idle():
            try:
                await engine.close_idle_browser()
                return True
            except RuntimeError as e:
                assert code_of(e) == "kestrane.browser.active"
                return False

        for _ in range(200):
            if await idle():
                break
            await asyncio.sleep(0.05)
        else:
            pytest.fail("the cancelled job kept its browser context")

    run(main())
    assert not out.exists()
    assert [p.name for p in tmp_path.iterdir() if p.name.startswith("slow")] == []


async def awaited(awaitable):
    return await awaitable


def collect(events: NativeCaptureEvents):
    async def drain():
        out = []
        while (text := await events.next_json()) is not None:
            out.append(json.loads(text))
        return out

    return drain()


def test_start_events_and_result(engine, site):
    request = engine.request_json(site.url("/page.html"))

    async def main():
        job = await engine.start(request)
        assert isinstance(job, NativeCaptureJob)
        live = job.events()
        receipt = json.loads(await job.result_json())
        assert receipt == json.loads(await job.result_json())
        events = await collect(live)
        history = await collect(job.events())
        assert await live.next_json() is None  # stays ended
        return job, receipt, events, history

    job, receipt, events, history = run(main())
    assert job.id.startswith("cap_") and len(job.id) == 30
    assert job.status == "succeeded"
    assert receipt["captureId"] == job.id
    types = [e["type"] for e in events]
    assert types[0] == "capture.started" and types[-1] == "capture.succeeded"
    assert all(e["captureId"] == job.id for e in events)
    assert [e["type"] for e in history if e["type"] != "resource.progress"] == [
        t for t in types if t != "resource.progress"
    ]
    job.cancel()
    job.cancel()
    assert job.status == "succeeded"
    with pytest.raises(AttributeError):
        job.status = "failed"


def test_cancel_a_started_job(engine, site):
    request = engine.request_json(site.url("/slow.html"))

    async def main():
        job = await engine.start(request)
        events = job.events()
        await held(site, asyncio.ensure_future(job.result_json()))
        assert job.cancel() is None
        with pytest.raises(RuntimeError) as excinfo:
            await job.result_json()
        seen = await collect(events)
        return job, error_record(excinfo), seen

    job, record, seen = run(main())
    assert record["code"] == "kestrane.runtime.cancelled"
    assert seen[-1]["type"] == "capture.cancelled"
    assert job.status == "cancelled"


def test_two_event_loops_in_two_threads_share_one_engine(engine, site):
    request = engine.request_json(site.url("/page.html"))
    results = {}

    def worker(name):
        async def main():
            job = await engine.start(request)
            text = await job.result_json()
            return threading.get_ident(), asyncio.get_running_loop(), json.loads(text)["captureId"]

        results[name] = run(main())

    threads = [threading.Thread(target=worker, args=(n,)) for n in ("a", "b")]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert set(results) == {"a", "b"}
    assert results["a"][2] != results["b"][2]


def test_a_loop_closed_before_completion_causes_no_error(engine, monkeypatch):
    import sys

    reported = []
    monkeypatch.setattr(sys, "unraisablehook", reported.append)
    loop = asyncio.new_event_loop()

    async def call_and_leave():
        return engine.close_idle_browser()

    try:
        loop.run_until_complete(call_and_leave())
    finally:
        loop.close()
    time.sleep(0.5)  # the body completes and finds the loop closed
    assert reported == []


def test_close_during_a_running_job(tmp_path, site):
    engine = NativeKestrane(engine_options(tmp_path))
    request = engine.request_json(site.url("/slow.html"))

    async def main():
        job = await engine.start(request)
        events = job.events()
        await held(site, asyncio.ensure_future(job.result_json()))
        await engine.close()
        await engine.close()
        with pytest.raises(RuntimeError) as excinfo:
            await job.result_json()
        return error_record(excinfo), await collect(events), job

    record, seen, job = run(main())
    assert record["code"] == "kestrane.runtime.cancelled"
    assert seen[-1]["type"] == "capture.cancelled"
    engine.close_blocking()
    engine.close_blocking()
    assert job.status == "cancelled"
    assert wait_until(lambda: child_browsers() == [])
    # Only the process-wide runtime's threads remain of Kestrane's own.
    assert wait_until(lambda: all(n.startswith(("kestrane-rt-", "kestrane-blk-")) for n in native_thread_names())), (
        native_thread_names()
    )


def test_close_blocking_while_a_job_runs(tmp_path, site):
    engine = NativeKestrane(engine_options(tmp_path))
    request = engine.request_json(site.url("/slow.html"))

    async def start():
        job = await engine.start(request)
        await held(site, asyncio.ensure_future(job.result_json()))
        return job

    job = run(start())
    engine.close_blocking()

    async def result():
        with pytest.raises(RuntimeError) as excinfo:
            await job.result_json()
        return error_record(excinfo), await collect(job.events())

    record, seen = run(result())
    assert record["code"] == "kestrane.runtime.cancelled"
    assert seen[-1]["type"] == "capture.cancelled"


def test_concurrent_next_json_calls_share_one_stream(engine, site):
    request = engine.request_json(site.url("/page.html"))

    async def main():
        job = await engine.start(request)
        await job.result_json()
        events = job.events()
        first = await collect(job.events())
        results = await asyncio.gather(*(events.next_json() for _ in range(len(first) + 2)))
        return first, results

    first, results = run(main())
    delivered = [json.loads(r) for r in results if r is not None]
    assert results.count(None) == 2
    assert sorted(json.dumps(e, sort_keys=True) for e in delivered) == sorted(
        json.dumps(e, sort_keys=True) for e in first
    )


def test_cancelled_next_json_takes_no_event(engine, site):
    request = engine.request_json(site.url("/slow.html"))

    async def main():
        job = await engine.start(request)
        events = job.events()
        started = json.loads(await events.next_json())
        # Wait until the stream has nothing left to hand out, then cancel a pending call.
        await held(site, asyncio.ensure_future(job.result_json()))
        seen = [started]
        while True:
            pending = asyncio.ensure_future(events.next_json())
            done, _ = await asyncio.wait({pending}, timeout=0.3)
            if not done:
                break
            seen.append(json.loads(pending.result()))
        pending.cancel()
        with pytest.raises(asyncio.CancelledError):
            await pending
        job.cancel()
        rest = await collect(events)
        return seen, rest, await collect(job.events())

    seen, rest, history = run(main())
    assert rest and rest[-1]["type"] == "capture.cancelled"
    kinds = [e["type"] for e in seen + rest if e["type"] != "resource.progress"]
    assert kinds == [e["type"] for e in history if e["type"] != "resource.progress"]


def test_a_time_zone_or_locale_the_browser_would_refuse_fails_validation(tmp_path):
    # Capture options carry no time zone: a request text is where Python sets one.
    engine = NativeKestrane(engine_options(tmp_path))
    try:
        request = json.loads(engine.request_json("http://127.0.0.1:9/"))

        def refused(method, changes):
            wrong = json.loads(json.dumps(request))
            wrong["environment"].update(changes)
            text = json.dumps(wrong)
            if method == "batch_json":
                text = json.dumps({"schemaVersion": 2, "jobs": [{"id": "a", "request": wrong}]})

            async def main():
                awaitable = getattr(engine, method)(text)  # accepted at the call
                with pytest.raises(RuntimeError) as excinfo:
                    await awaitable
                return error_record(excinfo)

            return run(main())

        record = refused("start", {"timezone": "Mars/Olympus"})
        assert record == {"code": "kestrane.config.value", "stage": "validation", "retryable": False,
                          "message": "time zone `Mars/Olympus` is invalid: expected an IANA identifier such as "
                                     "Europe/Paris"}
        assert refused("batch_json", {"timezone": "Mars/Olympus"})["code"] == "kestrane.config.value"
        record = refused("start", {"locale": "en-"})
        assert record["message"] == "locale `en-` is invalid: expected a language tag such as en-US"
        assert refused("start", {"locale": "de_DE.UTF-8", "timezone": "utc"})["code"] == "kestrane.config.value"
    finally:
        engine.close_blocking()
