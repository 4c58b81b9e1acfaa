"""Loads the sanitizer runtimes into every Python interpreter of the sanitized test run, and only
into interpreters.

scripts/test-sanitized.sh puts a copy beside the staged package, on PYTHONPATH, and names the
runtimes in KEM_SANITIZER_RUNTIMES. An interpreter started without them in LD_PRELOAD (the first one, or one
that a test starts) runs itself again with them preloaded, as an extension module built with
AddressSanitizer needs. Once they are loaded, LD_PRELOAD leaves the environment, so that other
programs the tests start (git, a browser) run as usual instead of reporting their own leaks.
"""

import os
import sys

runtimes = os.environ.get("KEM_SANITIZER_RUNTIMES")
if runtimes:
    if os.environ.get("LD_PRELOAD") == runtimes:
        del os.environ["LD_PRELOAD"]
    else:
        os.environ["LD_PRELOAD"] = runtimes
        sys.stdout.flush()
        sys.stderr.flush()
        os.execv(sys.executable, sys.orig_argv)
