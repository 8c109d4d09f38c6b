"""Browser management, doctor and removal methods on the system Chromium."""

import asyncio
import json

import pytest

from conftest import MARKER, held, error_record, run


def code_and_message(e: RuntimeError):
    record = json.loads(e.args[0][len(MARKER) :])
    return record["code"], record["message"], record.get("details")


def test_list_ensure_and_close_idle(engine, tmp_path):
    async def main():
        listed = await engine.list_browsers_json()
        first = await engine.ensure_browser_json()
        second = await engine.ensure_browser_json()
        closed = await engine.close_idle_browser()
        again = await engine.close_idle_browser()
        return listed, first, second, closed, again

    listed, first, second, closed, again = run(main())
    result = json.loads(listed)
    assert list(result)[:2] == ["schemaVersion", "action"]
    assert result["schemaVersion"] == 2 and result["action"] == "list"
    assert result["cacheDir"] == str(tmp_path / "browsers")
    selected = [c for c in result["candidates"] if c["state"] == "selected"]
    assert selected and result["browser"] == selected[0]["browser"]
    assert first == second
    assert json.loads(first)["source"] == "system"
    assert closed is None and again is None


def test_close_idle_refuses_while_a_capture_holds_a_context(engine, site):
    request = engine.request_json(site.url("/slow.html"))

    async def main():
        job = await engine.start(request)
        await held(site, asyncio.ensure_future(job.result_json()))
        with pytest.raises(RuntimeError) as excinfo:
            await engine.close_idle_browser()
        job.cancel()
        return code_and_message(excinfo.value)

    assert run(main()) == ("kestrane.browser.active", "browser contexts are active", None)


def test_install_and_remove_refusals(engine, tmp_path):
    async def failure(awaitable):
        with pytest.raises(RuntimeError) as excinfo:
            await awaitable
        return code_and_message(excinfo.value)

    async def main():
        return (
            await failure(engine.install_browser_json("abc")),
            await failure(engine.remove_browser_json("abc", False)),
            await failure(engine.remove_browser_json("123", True)),
        )

    install, remove_abc, remove_123 = run(main())
    assert install[0] == "kestrane.browser.install"
    assert remove_abc == ("kestrane.browser.install", "managed browser revision `abc` is not installed", None)
    assert remove_123[1] == "managed browser revision `123` is not installed"


def test_doctor_reports_readiness(engine):
    async def main():
        return await engine.doctor_json()

    text = run(main())
    assert "\n" not in text
    report = json.loads(text)
    assert next(iter(report)) == "schemaVersion"
    if not report["ready"]:
        # Only a machine too loaded for the collector probe's deadline may make the doctor say no here.
        assert [a.get("code") for a in report["recovery"]] == ["kestrane.browser.cdp_timeout"], report


def test_doctor_without_a_usable_browser_resolves_not_ready(tmp_path):
    from kestrane import NativeKestrane

    engine = NativeKestrane(json.dumps({"browserPath": str(tmp_path / "missing-chromium"), "cacheDir": str(tmp_path)}))

    async def main():
        return json.loads(await engine.doctor_json())

    try:
        assert run(main())["ready"] is False
    finally:
        engine.close_blocking()
