#!/usr/bin/env bash
# The whole test suite against a build of the extension with AddressSanitizer and
# UndefinedBehaviorSanitizer. Any sanitizer report (memory error, undefined behaviour, leak), in
# the test process or in a process it starts, fails the run.
#
# The instrumented module is built in build/asan and installed, with the package's Python files,
# into a virtual environment build/asan/venv that sees the system's packages (pytest, the
# stand-in framework) but shadows the normal install of the module: the install that
# scripts/test.sh makes is neither used nor touched.
#
# The environment's python is a small script that starts the real interpreter with the sanitizer
# runtimes preloaded, as an extension module built with AddressSanitizer needs, also when a test
# starts a child interpreter through sys.executable or `python3` (the environment's bin folder
# comes first on PATH). Inside, scripts/sanitizer/sitecustomize.py takes LD_PRELOAD out of the
# environment again, so that other programs the tests start (git, a browser) run as usual
# instead of reporting their own leaks.
#
# PYTHONMALLOC=malloc gives every Python object a malloc block of its own, so that an overrun of
# one object is seen (pymalloc's arenas hide it, and look leaked at exit).
#
# Leak detection stays on: LeakSanitizer checks at exit for memory that nothing points to any
# more. CPython 3.11 keeps what it still owns at exit reachable from its globals, so the
# interpreter itself reports nothing (checked with this suite) but for one loss inside its
# tracemalloc module; that, and a test dependency's own loss, are suppressed in
# scripts/sanitizer/lsan.supp by their source (a suppression by the interpreter's library would
# hide every leak, since every stack passes through it). What it finds is memory lost by the
# module: a C++ allocation never freed, or a Python object that the garbage collector does not
# track (a text, a number) whose reference was never dropped. A leaked dict or list stays linked
# into the collector's lists and so stays reachable, and an extra reference to a field or a
# table is no lost memory at all: tests/test_leaks.py covers those with reference counts and
# tracemalloc, in both runs.
#
# The run is on CPython 3.11 alone (scripts/test.sh covers every supported version): the
# suppressions below were checked against what that interpreter leaves at exit.
#
# Extra arguments go to pytest.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
source scripts/python-versions.sh
python=$(find_python 3.11) || { echo "the sanitized run needs CPython 3.11, and none was found" >&2; exit 1; }
build_dir=$root/build/asan
venv=$build_dir/venv
reports=$build_dir/reports

mapfile -t test_requirements < <("$python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["project"]["optional-dependencies"]["test"]))
')
"$python" -m pip install --quiet "${test_requirements[@]}"
source scripts/json-editor-2-env.sh
bash scripts/install-browser-packages.sh
# The checkout's stand-in, even where an older copy of the same version is installed already.
"$python" -m pip install --quiet --force-reinstall --no-deps ./framework-standin

KEM_PYTHON=$python scripts/build-module.sh "$build_dir" -DKEM_SANITIZE=ON

cxx=$(sed -n 's/^CMAKE_CXX_COMPILER:[A-Z]*=//p' "$build_dir/CMakeCache.txt")
runtimes="$("$cxx" -print-file-name=libasan.so) $("$cxx" -print-file-name=libubsan.so)"
for runtime in $runtimes; do
  [[ -e $runtime ]] || { echo "sanitizer runtime $runtime not found" >&2; exit 1; }
done

interpreter=$("$python" -c 'import os, sys; print(os.path.realpath(sys.executable))')
"$python" -m venv --clear --system-site-packages --without-pip "$venv"
site=$("$venv/bin/python3" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
(cd src/kem_compiler_jsoneditor &&
  find . -type f ! -name '*.cpp' ! -name '*.hpp' ! -name '*.so' ! -path '*/__pycache__/*' \
    -exec install -D -m 644 {} "$site/kem_compiler_jsoneditor/{}" \;)
cp "$build_dir"/compiler*.so "$site/kem_compiler_jsoneditor/"
# The distribution's metadata (version, licence, entry points), as a wheel would install it, made
# by the build backend from pyproject.toml: the tests of the distribution's facts read it.
mapfile -t build_requirements < <("$python" -c '
import tomllib
with open("pyproject.toml", "rb") as f:
    print("\n".join(tomllib.load(f)["build-system"]["requires"]))
')
"$python" -m pip install --quiet "${build_requirements[@]}"
"$python" -c '
import sys
from scikit_build_core.build import prepare_metadata_for_build_wheel
prepare_metadata_for_build_wheel(sys.argv[1])
' "$site" >/dev/null
cp scripts/sanitizer/sitecustomize.py "$site/"
for name in python python3 "$(basename "$interpreter")"; do
  rm -f "$venv/bin/$name"
  # exec -a keeps the script's path as the interpreter's own, so that it finds the environment.
  printf '#!/usr/bin/env bash\nLD_PRELOAD=%q exec -a "$0" %q "$@"\n' "$runtimes" "$interpreter" \
    > "$venv/bin/$name"
  chmod +x "$venv/bin/$name"
done

rm -rf "$reports"
mkdir -p "$reports"

# Instrumented frames are more than ten times the size of normal ones (a chain of classes
# generated down to the recursion limit needs about 1 MB normally, over 8 MB instrumented), so the
# stack may grow further here; the normal run checks the stack the module really needs.
ulimit -s 65536 2>/dev/null || echo "warning: the stack limit stays at $(ulimit -s) kB" >&2

run_sanitized() {
  # AddressSanitizer's reports go to files: a process that dies of one would leave it in output
  # that pytest (or the test that started the process) captured and nobody sees.
  # UndefinedBehaviorSanitizer ignores log_path here and always writes to stderr, so pytest
  # captures only sys.stdout and sys.stderr and leaves file descriptor 2 alone (--capture=sys).
  PATH="$venv/bin:$PATH" \
  KEM_SANITIZER_RUNTIMES="$runtimes" \
  PYTHONMALLOC=malloc \
  ASAN_OPTIONS="detect_leaks=1:detect_stack_use_after_return=1:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan" \
  LSAN_OPTIONS="suppressions=$root/scripts/sanitizer/lsan.supp:print_suppressions=0" \
  UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
    "$venv/bin/python3" -P "$@"
}

# The tests must import the instrumented build, not the installed one.
run_sanitized -c '
import sys, kem_compiler_jsoneditor.compiler as compiler
if not compiler.__file__.startswith(sys.argv[1]):
    sys.exit(f"imported {compiler.__file__}, not the sanitized build")
with open("/proc/self/maps") as maps:
    if "libasan" not in maps.read():
        sys.exit("the AddressSanitizer runtime is not loaded")
' "$site/"

# LeakSanitizer's own tracer, which stops a process's threads to scan them at exit, now and then
# dies of a segmentation fault in a busy machine, whatever the program did (a known fault of the
# tool). Its report then holds nothing but that, and the process exits with the sanitizer's
# status instead of its own, so a test that checks a status fails. Such a report is a failure of
# the tool, not a finding: the tests that failed beside it run once more, and must pass then with
# no report at all. Any other report fails the run.
tracer_crash() {
  grep -q "LeakSanitizer has encountered a fatal error" "$1" &&
    ! grep -v -e "^Tracer caught signal" -e "LeakSanitizer has encountered a fatal error" \
      -e "^==[0-9]*==HINT: " "$1" | grep -q .
}

# Runs pytest; sets status, and crashed to the number of reports that are tracer crashes alone.
# Fails the run at once on any other report.
run_suite() {
  rm -f "$failed_ids" "$failed_ids.status"
  status=0
  KEM_FAILED_IDS=$failed_ids run_sanitized -m pytest -p no:cacheprovider -p failed_ids \
    --capture=sys "$@" || status=$?
  crashed=0
  local report real=0
  if compgen -G "$reports/*" >/dev/null; then
    for report in "$reports"/*; do
      echo "==== $report" >&2
      cat "$report" >&2
      if tracer_crash "$report"; then
        crashed=$((crashed + 1))
      else
        real=$((real + 1))
      fi
    done
  fi
  if [ "$real" != 0 ]; then
    echo "sanitizer reports found" >&2
    exit 1
  fi
}

failed_ids=$build_dir/failed-ids.txt
# The plugin that lists failed tests is found beside sitecustomize.
cp scripts/sanitizer/failed_ids.py "$site/"
run_suite "$@"
if [ "$crashed" != 0 ]; then
  echo "warning: LeakSanitizer's tracer crashed in $crashed process(es) (a fault of the tool, no" \
    "finding)" >&2
  again=()
  [ -f "$failed_ids" ] && mapfile -t again < <(sort -u "$failed_ids")
  session_status=$(cat "$failed_ids.status" 2>/dev/null || echo none)
  if [ "$status" != 0 ] && [ "${#again[@]}" = 0 ] && [ "$session_status" = 0 ]; then
    # Every test passed: the status is the tracer's, at pytest's own exit.
    echo "pytest's own session ended with status 0; the crash was at its exit" >&2
    status=0
  fi
  if [ "$status" != 0 ]; then
    if [ "${#again[@]}" = 0 ]; then
      echo "the suite failed (session status $session_status) with no failed test to run again" >&2
      exit "$status"
    fi
    echo "---- running the ${#again[@]} failed test(s) once more: ${again[*]}" >&2
    # The reports above are printed; the second run must leave none.
    rm -rf "$reports"
    mkdir -p "$reports"
    run_suite "${again[@]}"
    if [ "$crashed" != 0 ]; then
      echo "LeakSanitizer's tracer crashed again; the run fails" >&2
      exit 1
    fi
  fi
fi
exit $status
