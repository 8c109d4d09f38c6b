"""run_cli: argument conversion, exit statuses and the released interpreter lock."""

import threading
import time

import pytest

from kestrane import run_cli


def test_version_from_a_list_or_a_tuple(capfd):
    assert run_cli(["kestrane", "--version"]) == 0
    assert run_cli(arguments=("kestrane", "--version")) == 0
    out = capfd.readouterr().out
    assert out.count("kestrane") >= 2 or out.count("0.1.0") >= 2


@pytest.mark.parametrize(
    "arguments, message",
    [
        ("kestrane doctor", "Can't extract `str` to `Vec`"),
        (["kestrane", 5], "arguments"),
        ([b"kestrane"], "arguments"),
        (5, "arguments"),
        ({"kestrane": 1}, "arguments"),
    ],
)
def test_unusable_arguments_run_nothing(arguments, message, capfd):
    with pytest.raises(TypeError, match=message):
        run_cli(arguments)
    assert capfd.readouterr() == ("", "")


def test_an_element_the_file_system_encoding_refuses():
    with pytest.raises(UnicodeEncodeError):
        run_cli(["kestrane", "\ud800"])


def test_statuses_without_exceptions(capfd):
    assert run_cli([]) == 2
    # "capture" is the program name here: the help of the whole command line.
    assert run_cli(["capture", "--help"]) == 0
    # A surrogate escape reaches the grammar as the byte it stands for (not UTF-8): an argument error.
    assert run_cli(["kestrane", "capture", "\udcff"]) == 2
    assert run_cli(["kestrane", "\udcff"]) == 2
    capfd.readouterr()


def test_other_threads_run_during_a_long_command(site, tmp_path, capfd):
    ticks = []
    stop = threading.Event()

    def ticker():
        while not stop.is_set():
            ticks.append(time.monotonic())
            time.sleep(0.01)

    t = threading.Thread(target=ticker)
    t.start()
    started = time.monotonic()
    status = run_cli(
        ["kestrane", "capture", site.url("/page.html"), "-o", str(tmp_path / "cli.html"), "--browser-path", "/usr/bin/chromium"]
    )
    finished = time.monotonic()
    stop.set()
    t.join()
    capfd.readouterr()
    assert status == 0
    assert (tmp_path / "cli.html").exists()
    during = [x for x in ticks if started < x < finished]
    assert finished - started > 0.2
    assert len(during) > (finished - started) / 0.01 / 4
