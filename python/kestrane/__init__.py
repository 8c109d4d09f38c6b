"""Kestrane: captures web pages from Chromium into verified, self-contained HTML artifacts.

The engine is the extension module ``kestrane._native``; its methods take and return JSON texts, and
failures are RuntimeError("__KESTRANE_ERROR__" + the error record as JSON).
"""

import pkgutil as _pkgutil

# In a source tree the compiled module is built into build/python/kestrane, away from these files.
__path__ = _pkgutil.extend_path(__path__, __name__)

from ._native import NativeCaptureEvents, NativeCaptureJob, NativeKestrane, run_cli  # noqa: E402

__all__ = ["NativeCaptureEvents", "NativeCaptureJob", "NativeKestrane", "run_cli"]
