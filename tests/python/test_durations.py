"""Durations past the clock's range (2^63 ns, about 9.2e12 ms) saturate to no deadline: they never wrap. Numbers
too large for the setting to hold (2^64 and up) are refused, naming the setting, before any browser starts."""

import json
from pathlib import Path

import pytest

from kestrane import run_cli
from conftest import error_record, run

U64_MAX = 2**64 - 1
TOO_LARGE = 2**64


def whole_request(engine, url: str, duration: int) -> dict:
    request = json.loads(engine.request_json(url))
    request["limits"]["duration"] = duration
    return request


def awaited(make):
    async def main():
        return json.loads(await make())

    return run(main())


def command_line(site, capfd, monkeypatch, tmp_path, *extra: str, config: str = "") -> Path:
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "home"))  # no user configuration takes part
    out = tmp_path / "cli.html"
    arguments = ["kestrane", "capture", site.url("/page.html"), "-o", str(out), "--browser-path", "/usr/bin/chromium",
                 "--quiet", *extra]
    if config:
        path = tmp_path / "config.toml"
        path.write_text("[profile.long.limits]\n" + config + "\n", encoding="utf-8")
        arguments += ["--config", str(path), "--profile", "long"]
    status = run_cli(arguments)
    assert status == 0, capfd.readouterr().err
    return out


def by_flag(site, engine, capfd, monkeypatch, tmp_path):
    return command_line(site, capfd, monkeypatch, tmp_path, "--timeout", "10000000000")


def by_environment(site, engine, capfd, monkeypatch, tmp_path):
    monkeypatch.setenv("KESTRANE_TIMEOUT", "10000000000")
    return command_line(site, capfd, monkeypatch, tmp_path)


def by_config_number(site, engine, capfd, monkeypatch, tmp_path):
    return command_line(site, capfd, monkeypatch, tmp_path, config=f"duration = {U64_MAX}")


def by_config_text(site, engine, capfd, monkeypatch, tmp_path):
    return command_line(site, capfd, monkeypatch, tmp_path, config='duration = "10000000000s"')


def by_batch_request(site, engine, capfd, monkeypatch, tmp_path):
    out = tmp_path / "batch.html"
    request = whole_request(engine, site.url("/page.html"), 9999999999999)
    request["output"] = {"kind": "file", "path": str(out), "conflict": "fail"}
    batch = {"schemaVersion": 2, "jobs": [{"id": "long", "request": request}]}
    (outcome,) = awaited(lambda: engine.batch_json(json.dumps(batch)))["outcomes"]
    assert outcome["status"] == "succeeded", outcome
    return out


def by_crawl_seed(site, engine, capfd, monkeypatch, tmp_path):
    crawl = {"schemaVersion": 2, "seed": whole_request(engine, site.url("/page.html"), 2**63),
             "outputDirectory": str(tmp_path / "crawl"), "maximumDepth": 0, "resume": None}
    (page,) = awaited(lambda: engine.crawl_json(json.dumps(crawl)))["outcomes"]
    assert page["capture"]["status"] == "succeeded", page
    return Path(page["capture"]["result"]["artifact"]["path"])


def by_python_option(site, engine, capfd, monkeypatch, tmp_path):
    out = tmp_path / "python.html"
    options = {"output": str(out), "timeoutMs": 9999999999999}
    awaited(lambda: engine.capture_json(site.url("/page.html"), json.dumps(options)))
    return out


# One row per way a capture's deadline is given; each once ended "no response within -8446744073709 ms".
@pytest.mark.parametrize("capture", [by_flag, by_environment, by_config_number, by_config_text, by_batch_request,
                                     by_crawl_seed, by_python_option])
def test_a_timeout_too_long_to_count_captures_the_page(capture, site, engine, capfd, monkeypatch, tmp_path):
    artifact = capture(site, engine, capfd, monkeypatch, tmp_path)
    assert b"Hello from Kestrane" in artifact.read_bytes()


def test_a_delay_too_long_to_count_waits_out_the_deadline(engine, site, tmp_path):
    # The delay once wrapped to none and the capture succeeded at once.
    out = tmp_path / "delayed.html"
    options = {"output": str(out), "timeoutMs": 2000, "delayMs": U64_MAX}

    async def main():
        with pytest.raises(RuntimeError) as excinfo:
            await engine.capture_json(site.url("/page.html"), json.dumps(options))
        return error_record(excinfo)

    record = run(main())
    assert record["code"] == "kestrane.runtime.timeout", record
    assert not out.exists()


def refused_command_line(capfd, monkeypatch, tmp_path, *extra: str, config: str = "") -> tuple:
    """The code and message of a capture the command line refuses; the URL is never fetched."""
    monkeypatch.setenv("XDG_CONFIG_HOME", str(tmp_path / "home"))
    arguments = ["kestrane", "capture", "https://example.test/", "-o", str(tmp_path / "never.html"), "--quiet", *extra]
    if config:
        path = tmp_path / "config.toml"
        path.write_text("[profile.long.limits]\n" + config + "\n", encoding="utf-8")
        arguments += ["--config", str(path), "--profile", "long"]
    assert run_cli(arguments) != 0
    (line,) = capfd.readouterr().err.splitlines()
    assert line.startswith("error: "), line
    code, message = line[len("error: "):].split(": ", 1)
    return code, message


def refused_variable(name: str, value: str):
    def refuse(engine, capfd, monkeypatch, tmp_path):
        monkeypatch.setenv(name, value)
        return refused_command_line(capfd, monkeypatch, tmp_path)

    return refuse


def refused_flag(flag: str, value: str):
    return lambda engine, capfd, monkeypatch, tmp_path: refused_command_line(capfd, monkeypatch, tmp_path, flag, value)


def refused_config(line: str):
    return lambda engine, capfd, monkeypatch, tmp_path: refused_command_line(capfd, monkeypatch, tmp_path, config=line)


def refused_batch_duration(engine, capfd, monkeypatch, tmp_path):
    request = whole_request(engine, "https://example.test/", TOO_LARGE)
    batch = {"schemaVersion": 2, "jobs": [{"id": "huge", "request": request}]}
    with pytest.raises(RuntimeError) as excinfo:
        awaited(lambda: engine.batch_json(json.dumps(batch)))
    record = error_record(excinfo)
    return record["code"], record["message"]


def refused_python_option(key: str):
    def refuse(engine, capfd, monkeypatch, tmp_path):
        options = {"output": str(tmp_path / "never.html"), key: TOO_LARGE}
        with pytest.raises(RuntimeError) as excinfo:
            awaited(lambda: engine.capture_json("https://example.test/", json.dumps(options)))
        record = error_record(excinfo)
        return record["code"], record["message"]

    return refuse


TOML_KEY = "`limits.duration` takes a whole number of milliseconds"


# One row per way a number too large to hold (or, in a configuration file, no whole number at all) reaches a
# duration: the refusal names the setting and says why, where it once blamed the unit or an "untagged enum".
@pytest.mark.parametrize("refuse, code, expected", [
    (refused_flag("--timeout", str(TOO_LARGE)), "kestrane.input.duration",
     ["`--timeout`", "is too large"]),
    (refused_flag("--delay", "9999999999999999999999s"), "kestrane.input.duration", ["`--delay`", "is too large"]),
    (refused_variable("KESTRANE_TIMEOUT", str(TOO_LARGE)), "kestrane.config.value",
     ["is invalid: `KESTRANE_TIMEOUT` is too large"]),
    (refused_variable("KESTRANE_DELAY", "9999999999999999999999s"), "kestrane.config.value",
     ["is invalid: `KESTRANE_DELAY` is too large"]),
    (refused_config(f"duration = {TOO_LARGE}"), "kestrane.config.parse",
     [TOML_KEY, f"{TOO_LARGE} is too large at line 2 column 12"]),
    (refused_config("duration = -1"), "kestrane.config.parse", [TOML_KEY, "-1 is negative at line 2 column 12"]),
    (refused_config("duration = 1.5"), "kestrane.config.parse",
     [TOML_KEY, "1.5 is not a whole number at line 2 column 12"]),
    (refused_config("duration = inf"), "kestrane.config.parse", [TOML_KEY, "inf is infinite at line 2 column 12"]),
    (refused_config("duration = nan"), "kestrane.config.parse",
     [TOML_KEY, "nan is not a number at line 2 column 12"]),
    (refused_config('duration = "9999999999999999999999s"'), "kestrane.config.value",
     ["is invalid: `limits.duration` is too large"]),
    (refused_batch_duration, "kestrane.input.value", ["`duration` 18446744073709551616 is too large"]),
    (refused_python_option("timeoutMs"), "kestrane.input.value", ["`timeoutMs` 18446744073709551616 is too large"]),
    (refused_python_option("delayMs"), "kestrane.input.value", ["`delayMs` 18446744073709551616 is too large"]),
])
def test_a_number_too_large_to_hold_is_refused_naming_its_setting(refuse, code, expected, engine, capfd,
                                                                   monkeypatch, tmp_path):
    found_code, message = refuse(engine, capfd, monkeypatch, tmp_path)
    assert found_code == code, message
    for fragment in expected:
        assert fragment in message, message
