"""Keeps the sanitizer runtimes to the Python interpreters of the sanitized test run.

scripts/test-sanitized.sh installs this into its virtual environment, whose python starts the
interpreter with the runtimes in LD_PRELOAD and names them in KEM_SANITIZER_RUNTIMES. Once they
are loaded, LD_PRELOAD leaves the environment, so that other programs the tests start (git, a
browser) run uninstrumented instead of reporting their own leaks; a child interpreter started
through the environment's python gets the runtimes again.
"""

import os

if os.environ.get("LD_PRELOAD") == os.environ.get("KEM_SANITIZER_RUNTIMES") is not None:
    del os.environ["LD_PRELOAD"]
