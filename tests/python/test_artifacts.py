"""Inspection, verification and export of artifacts on disk, and the order in which their faults win."""

import hashlib
import json

import pytest

from kestrane import NativeKestrane
from conftest import engine_options, error_record, run

ZIP_REQUEST = {"schemaVersion": 2, "outputDirectory": "", "baseName": "Local Page", "formats": [{"format": "zip"}],
               "conflict": "fail"}


@pytest.fixture
def captured(engine, site, tmp_path):
    out = tmp_path / "page.html"
    call(lambda: engine.capture_json(site.url("/page.html"), json.dumps({"output": str(out), "verification": "static"})))
    return out


def call(make):
    """Awaits the awaitable that `make` creates inside a running event loop."""

    async def main():
        return await make()

    return run(main())


def raised(make) -> dict:
    async def main():
        with pytest.raises(RuntimeError) as excinfo:
            await make()
        return error_record(excinfo)

    return run(main())


def test_inspect_verify_export_and_verify_format_of_a_capture(engine, captured, tmp_path):
    async def main():
        manifest = await engine.inspect_json(str(captured))
        offline = await engine.verify_json(str(captured))
        static = await engine.verify_json(path=str(captured), options_json=' ["static"] ')
        request = dict(ZIP_REQUEST, outputDirectory=str(tmp_path / "out"))
        exported = await engine.export_json(str(captured), json.dumps(request))
        result = json.loads(exported)
        zipped = await engine.verify_format_json(result["artifacts"][0]["path"], "zip")
        return manifest, offline, static, exported, result, zipped

    manifest, offline, static, exported, result, zipped = run(main())
    assert manifest.startswith('{"schemaVersion":') and manifest.endswith("}") and "\n" not in manifest
    assert list(json.loads(manifest))[-1] == "verificationMode"
    digest = hashlib.sha256(captured.read_bytes()).hexdigest()
    assert json.loads(offline) == {"schemaVersion": 2, "mode": "offline", "artifactSha256": digest,
                                   "bytes": captured.stat().st_size, "networkRequests": 0}
    assert json.loads(static)["mode"] == "static"
    assert " " not in exported and list(result) == ["schemaVersion", "sourceArtifactSha256", "capturePolicySha256",
                                                     "resources", "artifacts", "warnings"]
    assert result["warnings"] == []
    artifact = result["artifacts"][0]
    assert artifact["path"] == str(tmp_path / "out" / "local-page.zip")
    data = (tmp_path / "out" / "local-page.zip").read_bytes()
    assert json.loads(zipped) == {"format": "zip", "bytes": len(data), "sha256": hashlib.sha256(data).hexdigest()}
    assert zipped == json.dumps(artifact["verification"], separators=(",", ":"))


def test_faults_of_the_inputs_and_of_the_files(engine, captured, tmp_path):
    def code(make):
        return raised(make)["code"]

    record = raised(lambda: engine.verify_format_json(str(captured), "PDF"))
    assert record["code"] == "kestrane.input.value"
    assert record["message"] == ("invalid artifact format: unknown variant `PDF`, expected one of `html`, `pdf`, "
                                 "`markdown`, `zip`, `self-extracting-html`, `mhtml`")
    assert code(lambda: engine.verify_format_json(str(captured), " pdf")) == "kestrane.input.value"
    assert code(lambda: engine.verify_format_json(str(captured), "html")) == "kestrane.export.verify"
    for options in ["", "null", '"static"', '{"mode":"static"}', '{"verification":"Static"}', '{} x']:
        assert code(lambda: engine.verify_json(str(captured), options)) == "kestrane.input.value", options
    for options in [None, "{}", "[]", ' {"verification": null} ']:
        assert json.loads(call(lambda: engine.verify_json(str(captured), options)))["mode"] == "offline", options
    extra = dict(ZIP_REQUEST, outputDir="x")
    record = raised(lambda: engine.export_json(str(captured), json.dumps(extra)))
    assert record["code"] == "kestrane.input.value"
    assert record["message"].startswith("invalid artifact export request: unknown field `outputDir`, expected one of "
                                        "`schemaVersion`, `outputDirectory`, `baseName`, `formats`, `conflict`")
    assert code(lambda: engine.export_json(str(captured), "")) == "kestrane.input.value"
    assert code(lambda: engine.export_json(str(captured), '"x"')) == "kestrane.input.value"
    without_conflict = {k: v for k, v in ZIP_REQUEST.items() if k != "conflict"}
    assert code(lambda: engine.export_json(str(captured), json.dumps(without_conflict))) == "kestrane.input.value"
    html_format = dict(ZIP_REQUEST, formats=[{"format": "html"}])
    assert code(lambda: engine.export_json(str(captured), json.dumps(html_format))) == "kestrane.input.value"
    assert code(lambda: engine.export_json(str(captured), json.dumps(dict(ZIP_REQUEST, schemaVersion=1)))) == "kestrane.input.schema_version"
    assert code(lambda: engine.export_json(str(captured), json.dumps(dict(ZIP_REQUEST, formats=[])))) == "kestrane.export.format"
    # The array form in key order is the same record.
    array = json.dumps([2, str(tmp_path / "arr"), "a", [{"format": "zip"}], "fail"])
    assert json.loads(call(lambda: engine.export_json(str(captured), array)))["artifacts"][0]["format"] == "zip"

    link = tmp_path / "link.html"
    link.symlink_to(captured)
    assert code(lambda: engine.inspect_json(str(link))) == "kestrane.artifact.read"
    assert code(lambda: engine.verify_json(str(tmp_path))) == "kestrane.artifact.read"
    big = tmp_path / "big.html"
    with open(big, "wb") as f:
        f.truncate(64 * 1024 * 1024 + 1)
    assert code(lambda: engine.inspect_json(str(big))) == "kestrane.artifact.size"
    assert code(lambda: engine.verify_json(str(big), '{"verification":"static"}')) == "kestrane.artifact.size"
    plain = tmp_path / "plain.html"
    plain.write_text("<!doctype html><p>no manifest</p>")
    assert code(lambda: engine.inspect_json(str(plain))) == "kestrane.verification.manifest"


def test_a_closed_engine_is_refused_after_the_texts_are_read(tmp_path):
    engine = NativeKestrane(engine_options(tmp_path))
    engine.close_blocking()
    missing = str(tmp_path / "missing.html")

    def code(make):
        return raised(make)["code"]

    assert code(lambda: engine.inspect_json(missing)) == "kestrane.runtime.closed"
    assert code(lambda: engine.verify_json(missing, "{")) == "kestrane.input.value"
    assert code(lambda: engine.verify_json(missing)) == "kestrane.runtime.closed"
    assert code(lambda: engine.verify_format_json(missing, "Zip")) == "kestrane.input.value"
    assert code(lambda: engine.verify_format_json(missing, "zip")) == "kestrane.runtime.closed"
    assert code(lambda: engine.export_json(missing, "{}")) == "kestrane.input.value"
    assert code(lambda: engine.export_json(missing, json.dumps(ZIP_REQUEST))) == "kestrane.runtime.closed"


def test_arguments_of_the_wrong_type_fail_at_the_call(tmp_path):
    engine = NativeKestrane(engine_options(tmp_path))
    try:
        for call in [lambda: engine.inspect_json(tmp_path), lambda: engine.verify_json("x", b"{}"),
                     lambda: engine.export_json("x"), lambda: engine.verify_format_json("x", 1)]:
            with pytest.raises(TypeError):
                call()
    finally:
        engine.close_blocking()
