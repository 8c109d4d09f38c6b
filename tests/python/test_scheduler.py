"""Batches and crawls on the system Chromium against the local server, their input faults and cancellation."""

import asyncio
import json
import re

import pytest

from kestrane import NativeKestrane
from conftest import engine_options, error_record, held, run

RESULT_KEYS = ["schemaVersion", "planSha256", "outcomes", "succeeded", "failed", "resumed"]
CRAWL_KEYS = "`schemaVersion`, `seed`, `outputDirectory`, `maximumPages`, `maximumDepth`, `concurrency`, `sameOrigin`, `resume`"


def capture_request(engine, url: str, path=None, conflict="fail") -> dict:
    """The engine's complete request for `url`, saving to `path` when given."""
    request = json.loads(engine.request_json(url))
    if path is not None:
        request["output"] = {"kind": "file", "path": str(path), "conflict": conflict}
    return request


def awaited(make):
    async def main():
        return await make()

    return run(main())


def refusal(make) -> dict:
    async def main():
        with pytest.raises(RuntimeError) as excinfo:
            await make()
        return error_record(excinfo)

    return run(main())


def check_result_shape(text: str) -> dict:
    assert isinstance(text, str) and "\n" not in text and ", " not in text and '": ' not in text
    result = json.loads(text)
    assert list(result) == RESULT_KEYS
    assert result["schemaVersion"] == 2 and re.fullmatch("[0-9a-f]{64}", result["planSha256"])
    return result


def artifact_path(outcome: dict) -> str:
    artifact = outcome["result"]["artifact"]
    assert artifact["kind"] == "file"
    return artifact["path"]


def test_batch_of_two_local_pages_and_one_that_fails(engine, site, tmp_path):
    request = {
        "schemaVersion": 2,
        "jobs": [
            {"id": "home", "request": capture_request(engine, site.url("/page.html"), tmp_path / "home.html")},
            {"id": "b", "request": capture_request(engine, site.url("/site/b.html"), tmp_path / "b.html")},
            # The browser refuses port 9: a failed capture is an outcome, not an error of the call.
            {"id": "gone", "request": capture_request(engine, "http://127.0.0.1:9/", tmp_path / "gone.html")},
        ],
    }

    result = check_result_shape(awaited(lambda: engine.batch_json(request_json=json.dumps(request))))
    outcomes = result["outcomes"]
    assert [(o["id"], o["status"]) for o in outcomes] == [("home", "succeeded"), ("b", "succeeded"), ("gone", "failed")]
    assert (result["succeeded"], result["failed"], result["resumed"]) == (2, 1, 0)
    assert artifact_path(outcomes[0]) == str(tmp_path / "home.html")
    assert b"Hello from Kestrane" in (tmp_path / "home.html").read_bytes()
    assert b"The last page." in (tmp_path / "b.html").read_bytes()
    assert outcomes[2]["error"]["code"].startswith("kestrane.") and not (tmp_path / "gone.html").exists()
    assert all(re.fullmatch("[0-9a-f]{64}", o["requestSha256"]) for o in outcomes)


def test_crawl_of_a_small_local_site(engine, site, tmp_path):
    out = tmp_path / "site"
    seed = capture_request(engine, site.url("/site/index.html"))
    # The positional form with the three required values: every other field takes its default.
    text = awaited(lambda: engine.crawl_json(json.dumps([2, seed, str(out)])))
    result = check_result_shape(text)
    pages = result["outcomes"]
    failed = [p["capture"]["error"] for p in pages if p["capture"]["status"] != "succeeded"]
    assert not failed, failed
    assert [p["ordinal"] for p in pages] == [0, 1, 2]
    assert all(list(p) == ["url", "depth", "ordinal", "capture"] for p in pages)
    found = {p["url"]: p["depth"] for p in pages}
    assert found == {site.url("/site/index.html"): 0, site.url("/site/a.html"): 1, site.url("/site/b.html"): 1}
    assert pages[0]["url"] == site.url("/site/index.html")
    assert [p["capture"]["status"] for p in pages] == ["succeeded"] * 3
    assert (result["succeeded"], result["failed"], result["resumed"]) == (3, 0, 0)
    written = sorted(str(p) for p in out.rglob("*") if p.is_file())
    assert written == sorted(artifact_path(p["capture"]) for p in pages)
    # The other origin's link was not followed; a depth limit of 0 keeps to the seed.
    assert "localhost:9" not in text
    shallow = {"schemaVersion": 2, "seed": seed, "outputDirectory": str(tmp_path / "shallow"), "maximumDepth": 0,
               "resume": None}
    result = check_result_shape(awaited(lambda: engine.crawl_json(json.dumps(shallow))))
    assert [p["url"] for p in result["outcomes"]] == [site.url("/site/index.html")]


def test_request_faults_are_raised_when_awaited_in_the_readers_then_the_schedulers_order(tmp_path):
    engine = NativeKestrane(engine_options(tmp_path))
    try:
        seed = capture_request(engine, "http://127.0.0.1:9/")
        job = {"id": "a", "request": capture_request(engine, "http://127.0.0.1:9/", tmp_path / "a.html")}
        batch = {"schemaVersion": 2, "jobs": [job]}
        crawl = {"schemaVersion": 2, "seed": seed, "outputDirectory": str(tmp_path / "out")}

        def with_(record, **changes):
            return json.dumps(dict(record, **changes))

        unreadable = [
            (engine.batch_json, "", "invalid batch request: "),
            (engine.batch_json, "  \n ", "invalid batch request: "),
            (engine.batch_json, "null", "struct BatchRequest"),
            (engine.batch_json, '"jobs"', "struct BatchRequest"),
            (engine.batch_json, "{}", "`schemaVersion`"),
            (engine.batch_json, json.dumps(batch) + " x", "invalid batch request: "),
            (engine.batch_json, with_(batch, SchemaVersion=2), "`SchemaVersion`"),
            (engine.batch_json, with_(batch, concurrency=70000), "invalid batch request: "),
            (engine.batch_json, with_(batch, concurrency=-1), "invalid batch request: "),
            (engine.batch_json, with_(batch, schemaVersion="2"), "invalid batch request: "),
            (engine.batch_json, with_(batch, jobs=[{"id": "a"}]), "`request`"),
            (engine.batch_json, with_(batch, jobs=[dict(job, extra=1)]), "`extra`"),
            (engine.batch_json, json.dumps([2]), "struct BatchRequest with 4 elements"),
            (engine.batch_json, json.dumps([2, [job], 1, None, 5]), "invalid batch request: "),
            (engine.crawl_json, "", "invalid crawl request: "),
            (engine.crawl_json, "{}", "`schemaVersion`"),
            (engine.crawl_json, with_(crawl, maxPages=3), "unknown field `maxPages`, expected one of " + CRAWL_KEYS),
            (engine.crawl_json, with_(crawl, maximumPages=None), "invalid crawl request: "),
            (engine.crawl_json, with_(crawl, sameOrigin=1), "invalid crawl request: "),
            (engine.crawl_json, with_(crawl, maximumDepth=65536), "invalid crawl request: "),
            (engine.crawl_json, with_(crawl, resume={"manifest": str(tmp_path / "m.json"), "retry": True}), "`retry`"),
            (engine.crawl_json, json.dumps([2]), "struct CrawlRequest with 8 elements"),
            (engine.crawl_json, json.dumps([2, seed, "o", 1, 1, 1, True, None, 0]), "invalid crawl request: "),
        ]
        for method, text, expected in unreadable:
            record = refusal(lambda: method(text))
            assert record["code"] == "kestrane.input.value", (text, record)
            assert record["message"].startswith("invalid batch request: " if method == engine.batch_json
                                                 else "invalid crawl request: ")
            assert expected in record["message"], (text, record["message"])

        # Read without complaint, then refused by the scheduler before any capture starts.
        refused = [
            (engine.batch_json, with_(batch, schemaVersion=1), "kestrane.input.schema_version"),
            (engine.batch_json, with_(batch, concurrency=0), "kestrane.scheduler.concurrency"),
            (engine.batch_json, with_(batch, concurrency=257), "kestrane.scheduler.concurrency"),
            (engine.batch_json, with_(batch, jobs=[]), "kestrane.scheduler.job_count"),
            (engine.crawl_json, with_(crawl, schemaVersion=1), "kestrane.input.schema_version"),
            (engine.crawl_json, with_(crawl, maximumPages=0), "kestrane.scheduler.job_count"),
        ]
        for method, text, code in refused:
            assert refusal(lambda: method(text))["code"] == code, text
        assert not (tmp_path / "a.html").exists() and not (tmp_path / "out").exists()

        for call in (lambda: engine.batch_json(b"{}"), lambda: engine.crawl_json(None), lambda: engine.crawl_json(),
                     lambda: engine.batch_json(json.loads)):
            with pytest.raises(TypeError, match="request_json"):
                call()

        engine.close_blocking()
        assert refusal(lambda: engine.batch_json("{}"))["code"] == "kestrane.input.value"
        assert refusal(lambda: engine.batch_json(json.dumps(batch)))["code"] == "kestrane.runtime.closed"
        assert refusal(lambda: engine.crawl_json("[2]"))["code"] == "kestrane.input.value"
        closed = refusal(lambda: engine.crawl_json(json.dumps(crawl)))
        assert (closed["code"], closed["message"]) == ("kestrane.runtime.closed", "Kestrane has been closed")
    finally:
        engine.close_blocking()


def test_cancelling_a_batch_cancels_its_captures_and_keeps_the_persisted_outcomes(engine, site, tmp_path):
    manifest = tmp_path / "resume.json"
    request = json.dumps({
        "schemaVersion": 2,
        "jobs": [
            # A resumable batch overwrites what an earlier run left.
            {"id": "first", "request": capture_request(engine, site.url("/page.html"), tmp_path / "first.html", "replace")},
            {"id": "slow", "request": capture_request(engine, site.url("/slow.html"), tmp_path / "slow.html", "replace")},
        ],
        "concurrency": 1,
        "resume": {"manifest": str(manifest)},
    })

    async def cancelled():
        task = asyncio.ensure_future(engine.batch_json(request))
        await held(site, task)
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        # The slow capture was cancelled: its browser context comes back.
        for _ in range(200):
            try:
                await engine.close_idle_browser()
                return
            except RuntimeError as e:
                assert error_record_of(e)["code"] == "kestrane.browser.active"
            await asyncio.sleep(0.05)
        pytest.fail("the cancelled capture kept its browser context")

    run(cancelled())
    assert (tmp_path / "first.html").exists() and not (tmp_path / "slow.html").exists()
    assert [p.name for p in tmp_path.iterdir() if "slow" in p.name] == []
    jobs = json.loads(manifest.read_text())["jobs"]
    assert list(jobs) == ["first"] and jobs["first"]["status"] == "succeeded"

    # Run again with the page let through: the first job is taken from the manifest.
    site.reset()
    site.release_held.set()
    result = check_result_shape(awaited(lambda: engine.batch_json(request)))
    assert [(o["id"], o["status"]) for o in result["outcomes"]] == [("first", "resumed"), ("slow", "succeeded")]
    assert (result["succeeded"], result["failed"], result["resumed"]) == (2, 0, 1)
    assert (tmp_path / "slow.html").exists()


def error_record_of(error: RuntimeError) -> dict:
    (message,) = error.args
    return json.loads(message[len("__KESTRANE_ERROR__") :])
