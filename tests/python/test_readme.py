"""The README's configuration and batch examples stay true to what the engine reads."""

import json
import re
from pathlib import Path

from kestrane import NativeKestrane, run_cli

README = (Path(__file__).resolve().parents[2] / "README.md").read_text(encoding="utf-8")


def block(language: str) -> str:
    (text,) = re.findall(r"^```" + language + r"\n(.*?)^```", README, re.S | re.M)
    return text


def test_batch_example_is_a_whole_default_request():
    batch = json.loads(block("json"))
    (job,) = batch["jobs"]
    request = job["request"]
    default = json.loads(NativeKestrane().request_json(request["url"]))
    assert request["output"]["kind"] == "file"
    assert {k: v for k, v in request.items() if k != "output"} == {k: v for k, v in default.items() if k != "output"}
    assert list(request) == list(default)


def test_configuration_example_captures_a_file_page(tmp_path):
    docs = tmp_path / "docs"
    docs.mkdir()
    (docs / "notes.html").write_text("<!doctype html><title>Notes</title><p>local notes</p>", encoding="utf-8")
    config = tmp_path / "config.toml"
    config.write_text(block("toml").replace("/home/me/docs", str(docs)), encoding="utf-8")
    out = tmp_path / "notes.html"
    status = run_cli(["kestrane", "capture", (docs / "notes.html").as_uri(), "-o", str(out), "--config", str(config),
                      "--quiet"])
    assert status == 0
    assert "local notes" in out.read_text(encoding="utf-8")
