"""The one child process of the benchmarks (`common.run_child` starts it).

Reads one JSON object from stdin: `job` ("module:function" of benchmarks/), `arguments` (keyword
arguments of the function) and `build` (as `common.use_build` takes it, or "release" to build a
Release module for this interpreter first). Loads that build, runs the function and prints what
it returned as one line of JSON, the last line of stdout; anything the job prints on its way
goes to stderr, so that it cannot be taken for the result.
"""

from __future__ import annotations

import contextlib
import importlib
import json
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from common import build_release, use_build  # noqa: E402


def main() -> None:
    order = json.loads(sys.stdin.read())
    build = order.get("build")
    with contextlib.redirect_stdout(sys.stderr):
        use_build(build_release() if build == "release" else build)
        module_name, _, function_name = order["job"].partition(":")
        function = getattr(importlib.import_module(module_name), function_name)
        result = function(**order.get("arguments", {}))
    print(json.dumps(result), flush=True)


if __name__ == "__main__":
    main()
