#!/usr/bin/env python3
"""Times the Python binding (run by hand, after building):

  PYTHONPATH=build/python:python /usr/bin/python3 bench/python_bridge.py [--captures N]

1. 1,000 awaited close_idle_browser calls on an idle engine, and 1,000 awaited inspect_json calls on one
   captured page: median and p90 per call, beside the median of the same calls in C++ from
   build/bench/kestrane_python_bridge_bench (run from here when it is built), and the difference.
2. capture_json of one local page against `build/bin/kestrane capture` of the same page (a fresh
   engine and browser each time, as the command has): median wall time of N runs each.
"""

import argparse
import asyncio
import json
import os
import statistics
import subprocess
import sys
import tempfile
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from kestrane import NativeKestrane

ROOT = Path(__file__).resolve().parents[1]
PAGE = b"<!doctype html><html><head><title>Bench</title></head><body><h1>Bench page</h1></body></html>"


class Handler(BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass

    def do_GET(self):
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(PAGE)))
        self.end_headers()
        self.wfile.write(PAGE)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(len(ordered) * p))]


async def bridge_calls(call, count):
    times = []
    for _ in range(count):
        start = time.perf_counter_ns()
        await call()
        times.append((time.perf_counter_ns() - start) / 1000)
    return times


def cpp_medians(artifact):
    """The C++ benchmark's median per call (us) by benchmark name, or {} when it is not built."""
    binary = ROOT / "build" / "bench" / "kestrane_python_bridge_bench"
    if not binary.exists():
        return {}
    env = dict(os.environ, KESTRANE_BENCH_ARTIFACT=str(artifact))
    done = subprocess.run([str(binary), "--benchmark_format=json"], env=env, check=True, capture_output=True, text=True)
    return {b["name"].split("/")[0]: b["median_us"] for b in json.loads(done.stdout)["benchmarks"] if "median_us" in b}


def report(name, times, cpp):
    line = f"{name} via the binding: {len(times)} calls, median {statistics.median(times):.1f} us, p90 {percentile(times, 0.9):.1f} us"
    if cpp is not None:
        line += f"; in C++ median {cpp:.1f} us; the bridge adds {statistics.median(times) - cpp:.1f} us"
    print(line)


async def one_capture(url, out):
    engine = NativeKestrane('{"browserSource":"system"}')
    try:
        await engine.capture_json(url, json.dumps({"output": str(out)}))
    finally:
        await engine.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=1000)
    parser.add_argument("--captures", type=int, default=5)
    args = parser.parse_args()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/page.html"
    kestrane = ROOT / "build" / "bin" / "kestrane"
    with tempfile.TemporaryDirectory() as tmp:
        artifact = Path(tmp) / "inspected.html"
        asyncio.run(one_capture(url, artifact))

        engine = NativeKestrane('{"cacheDir":"/nonexistent/kestrane-bench"}')
        asyncio.run(bridge_calls(engine.close_idle_browser, 50))  # start the runtime, warm up
        idle = asyncio.run(bridge_calls(engine.close_idle_browser, args.calls))
        asyncio.run(bridge_calls(lambda: engine.inspect_json(str(artifact)), 50))
        inspected = asyncio.run(bridge_calls(lambda: engine.inspect_json(str(artifact)), args.calls))
        engine.close_blocking()
        cpp = cpp_medians(artifact)
        report("close_idle_browser", idle, cpp.get("BM_CloseIdleBrowserFromOutsideThread"))
        report("inspect_json", inspected, cpp.get("BM_InspectFromOutsideThread"))

        python_times, cli_times = [], []
        for i in range(args.captures):
            start = time.perf_counter()
            asyncio.run(one_capture(url, Path(tmp) / f"python-{i}.html"))
            python_times.append(time.perf_counter() - start)
            start = time.perf_counter()
            subprocess.run([str(kestrane), "capture", url, "-o", str(Path(tmp) / f"cli-{i}.html"), "--browser-path", "/usr/bin/chromium"],
                           check=True, capture_output=True)
            cli_times.append(time.perf_counter() - start)
    server.shutdown()
    py, cli = statistics.median(python_times), statistics.median(cli_times)
    print(f"one page: capture_json median {py * 1000:.0f} ms, kestrane capture median {cli * 1000:.0f} ms "
          f"({(py / cli - 1) * 100:+.1f} %)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
