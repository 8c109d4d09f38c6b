#!/usr/bin/env python3
"""Times the Python binding (run by hand, after building):

  PYTHONPATH=build/python:python /usr/bin/python3 bench/python_bridge.py [--captures N]

1. 1,000 awaited close_idle_browser calls on an idle engine: median and p90 per call. Compare with
   build/bench/kestrane_python_bridge_bench (the same call awaited from an outside thread in C++).
2. capture_json of one local page against `build/bin/kestrane capture` of the same page (a fresh
   engine and browser each time, as the command has): median wall time of N runs each.
"""

import argparse
import asyncio
import json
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


async def bridge_calls(engine, count):
    times = []
    for _ in range(count):
        start = time.perf_counter_ns()
        await engine.close_idle_browser()
        times.append((time.perf_counter_ns() - start) / 1000)
    return times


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

    engine = NativeKestrane('{"cacheDir":"/nonexistent/kestrane-bench"}')
    asyncio.run(bridge_calls(engine, 50))  # start the runtime, warm up
    times = asyncio.run(bridge_calls(engine, args.calls))
    print(f"close_idle_browser via the binding: {args.calls} calls, median {statistics.median(times):.1f} us, "
          f"p90 {percentile(times, 0.9):.1f} us")
    engine.close_blocking()

    server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/page.html"
    kestrane = ROOT / "build" / "bin" / "kestrane"
    with tempfile.TemporaryDirectory() as tmp:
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
