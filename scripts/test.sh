#!/usr/bin/env bash
# The whole test suite on every supported CPython (3.11 to 3.15), each against the package as a
# user gets it. Installs what is missing first. Extra arguments go to pytest.
#
# For each interpreter:
#   1. `pythonX.Y -m pip wheel . --no-deps` builds the wheel (build/wheels/pyX.Y/; the build tree
#      is build/<wheel tag>, so the interpreters never share one), which must hold the LICENSE;
#      with KEM_TEST_WHEELS=DIR (CI: dist, after scripts/build-dist.sh) the wheel is that
#      folder's manylinux wheel of the version for this machine, the file a user installs;
#   2. a fresh virtual environment build/venvs/pyX.Y (made anew on every run, nothing from the
#      system's site-packages) gets that wheel with its test extra and the stand-in framework;
#   3. a second fresh environment build/venvs/pyX.Y-nocompiler, run with a PATH that holds no C or
#      C++ compiler, installs the same two wheels from the files alone and compiles the bundled
#      example (`python -m kem_compiler_jsoneditor compile examples.shop:resources OUTDIR`): the
#      wheel needs no compiler where it is installed;
#   4. `python -P -m pytest` runs the suite from that environment (-P keeps the checkout off the
#      import path, so the tests import the installed build).
# At the end the example's output trees of all interpreters must be the same, file for file.
#
# scripts/python-versions.sh says where each version comes from. A host version is looked up as
# pythonX.Y on PATH, then in pyenv's versions. A sid-root version (3.14, 3.15) is Debian
# unstable's, in the root file system of scripts/sid-root.sh under build/sid-root: its whole run
# (the four steps above, with the same folders, seen through the checkout bound into the root)
# happens inside that root. Run as root, the script makes the root when CI=true and brings an
# existing one up to date otherwise; without it those versions are missing. A missing
# interpreter fails the run when CI=true, and elsewhere only gives a warning (the others still
# run).
# KEM_TEST_PYTHONS="3.12" picks some of the versions for a local run (not allowed with CI=true).
# The interpreters run side by side when the machine has the cores (KEM_TEST_JOBS overrides: 1
# runs them one after another); each writes a log build/test-logs/pyX.Y.log, printed when it ends.
# KEM_SUITE_TIMEOUT (seconds, default 2400) stops a suite that hangs, so that a stuck test ends
# the run with pytest's report of where it was instead of holding it until the CI limit.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

source scripts/python-versions.sh
logs=$root/build/test-logs
outputs=$root/build/example-output

compilers=(gcc g++ cc c++ clang clang++)

# One interpreter's whole run; its output goes to its log. The last line it writes to
# $logs/pyX.Y.stage names the step it failed in.
run_one() {
  local version=$1 python=$2 stage_file=$logs/py$1.stage
  shift 2
  local wheels=$root/build/wheels/py$version venv=$root/build/venvs/py$version
  local bare=$root/build/venvs/py$version-nocompiler out=$outputs/py$version
  stage() { echo "$1" >"$stage_file"; echo "---- python $version: $1"; }

  local wheel
  if [[ -n ${KEM_TEST_WHEELS:-} ]]; then
    stage "the wheel of $KEM_TEST_WHEELS"
    local tag=cp${version/./}
    wheel=$(compgen -G "$KEM_TEST_WHEELS/kem_compiler_jsoneditor-*-$tag-$tag-manylinux_*_$(uname -m).whl") || {
      echo "no $tag wheel for $(uname -m) in $KEM_TEST_WHEELS (bash scripts/build-dist.sh makes them)" >&2
      return 1
    }
    echo "testing $(basename "$wheel")"
  else
    stage "wheel build ($python -m pip wheel . --no-deps)"
    rm -rf "$wheels"
    "$python" -m pip wheel --quiet --no-deps . -w "$wheels"
    wheel=$(compgen -G "$wheels/kem_compiler_jsoneditor-*.whl")
    echo "built $(basename "$wheel")"
  fi
  "$python" - "$wheel" <<'EOF'
import sys, zipfile
names = zipfile.ZipFile(sys.argv[1]).namelist()
if not any(name.endswith(".dist-info/licenses/LICENSE") for name in names):
    sys.exit(f"{sys.argv[1]} holds no LICENSE")
EOF

  stage "fresh environment $venv"
  "$python" -m venv --clear "$venv"
  "$venv/bin/python" -m pip install --quiet "$standin_wheel" "$wheel[test]"

  stage "compiler-free install and example compile ($bare)"
  "$python" -m venv --clear "$bare"
  local path_without_compiler=$bare/bin
  # Only the environment's own bin folder is on PATH, nothing is inherited that names a compiler
  # (CC, CXX, ...), and the index is not asked: the install takes the two wheel files as they are.
  local -a bare_env=(env -i "HOME=$HOME" "PATH=$path_without_compiler" "LANG=C.UTF-8")
  local compiler
  for compiler in "${compilers[@]}"; do
    if "${bare_env[@]}" /bin/sh -c "command -v $compiler" >/dev/null; then
      echo "a compiler ($compiler) is on the compiler-free PATH $path_without_compiler" >&2
      return 1
    fi
  done
  "${bare_env[@]}" "$bare/bin/python" -m pip install --quiet --no-index --no-deps \
    "$standin_wheel" "$wheel"
  "${bare_env[@]}" "$bare/bin/python" -c '
import sys, kem_compiler_jsoneditor.compiler as compiler
if not compiler.__file__.startswith(sys.prefix):
    sys.exit(f"imported {compiler.__file__}, not the wheel installed in {sys.prefix}")'
  "${bare_env[@]}" "$bare/bin/python" -m kem_compiler_jsoneditor compile examples.shop:resources "$out"
  compgen -G "$out/schemas/*/schema_modify.json" >/dev/null || {
    echo "the example compile wrote no schemas into $out" >&2
    return 1
  }

  # When every interpreter runs at once, the suites start once all their environments are made:
  # the benchmarks' test of the supported interpreters starts each one's environment.
  touch "$logs/py$version.ready"
  local other
  for other in ${KEM_TEST_TOGETHER:-}; do
    local waited=0
    while [[ ! -e $logs/py$other.ready && ! -e $logs/py$other.status ]] && ((waited < 3600)); do
      sleep 1
      waited=$((waited + 1))
    done
  done

  stage "test suite"
  local suite_start=$SECONDS
  local basetemp
  basetemp=$(mktemp -d "${TMPDIR:-/tmp}/kem-tests-py$version.XXXXXX")
  local status=0
  # Runs from the checkout's root (the suite's rootdir), with the environment's bin folder first
  # on PATH so that a command a test starts comes from the same environment. A separate basetemp
  # and no cache keep the interpreters' runs from touching each other's files.
  # Under the soft descriptor limit of a user's machine (1,024), so that a descriptor held too
  # long shows on every run; a lower hard limit stays as it is.
  local descriptors
  descriptors=$(ulimit -Hn)
  [[ $descriptors == unlimited || $descriptors -gt 1024 ]] && descriptors=1024
  (
    ulimit -Sn "$descriptors"
    PATH="$venv/bin:$PATH" exec timeout --foreground -s INT -k 60 "${KEM_SUITE_TIMEOUT:-2400}" \
      "$venv/bin/python" -P -m pytest -p no:cacheprovider --basetemp="$basetemp/pytest" \
      --junitxml="$logs/py$version.xml" "$@"
  ) || status=$?
  rm -rf "$basetemp"
  echo "the suite on python $version took $((SECONDS - suite_start)) s"
  if ((status == 124)); then
    echo "the suite on python $version did not end within ${KEM_SUITE_TIMEOUT:-2400} s" >&2
  fi
  ((status == 0)) || return $status
  echo done >"$stage_file"
}

# The run of one sid-root interpreter, inside the root (started below through scripts/sid-root.sh).
if [[ ${1:-} == --in-root ]]; then
  version=$2 python=$3 standin_wheel=$4
  shift 4
  run_one "$version" "$python" "$@"
  exit
fi

ci=false
[[ ${CI:-} == true ]] && ci=true

if [[ -n ${KEM_TEST_WHEELS:-} ]]; then
  KEM_TEST_WHEELS=$(realpath "$KEM_TEST_WHEELS")
  export KEM_TEST_WHEELS
fi

if [[ -n ${KEM_TEST_PYTHONS:-} ]]; then
  if $ci; then
    echo "KEM_TEST_PYTHONS is for local runs; CI tests every supported version" >&2
    exit 2
  fi
  read -r -a versions <<<"$KEM_TEST_PYTHONS"
else
  versions=("${supported_python_versions[@]}")
fi

# The browser tests drive Debian's Chromium with json-editor (1.3.2 and 2.x) and its Bootstrap
# theme.
source scripts/json-editor-2-env.sh
bash scripts/install-browser-packages.sh

# The sid root, where a version comes from it: made (CI) or brought up to date (an existing
# one) as root; its interpreters are looked up inside it.
root_versions=()
for version in "${versions[@]}"; do
  [[ ${python_source[$version]} == sid-root ]] && root_versions+=("$version")
done
sid_root_usable=false
if ((${#root_versions[@]})); then
  sid_root=$(bash scripts/sid-root.sh path)
  if [[ $(id -u) == 0 ]] && { $ci || [[ -d $sid_root ]]; }; then
    setup_start=$SECONDS
    if bash scripts/sid-root.sh setup; then
      echo "sid root set-up: $((SECONDS - setup_start)) s"
      sid_root_usable=true
    else
      echo "error: the sid root could not be set up" >&2
    fi
  fi
fi

declare -A python_of where_of
missing=()
for version in "${versions[@]}"; do
  if [[ ${python_source[$version]} == sid-root ]]; then
    where_of[$version]="Debian unstable's python$version in the sid root (bash scripts/sid-root.sh setup, as root)"
    # Debian's interpreter has no pip of its own: a virtual environment of it (pythonX.Y-venv)
    # has one, and builds the wheel and the test environments (made from the interpreter the
    # environment is of, not nested in it).
    if $sid_root_usable && python=$(bash scripts/sid-root.sh run bash -c '
        source scripts/python-versions.sh && python=$(find_python "$1") &&
        "$python" -m venv --clear "build/venvs/py$1-pip" >&2 &&
        echo "$PWD/build/venvs/py$1-pip/bin/python"' sh "$version"); then
      python_of[$version]=$python
    else
      missing+=("$version")
    fi
  else
    where_of[$version]="pythonX.Y on PATH or pyenv"
    if python=$(find_python "$version"); then
      python_of[$version]=$python
    else
      missing+=("$version")
    fi
  fi
done
for version in "${missing[@]}"; do
  if $ci; then
    echo "error: no CPython $version found (${where_of[$version]}); CI tests every supported version" >&2
  else
    echo "warning: no CPython $version found (${where_of[$version]}): the suite does not run on it" >&2
  fi
done
found=()
for version in "${versions[@]}"; do
  [[ -n ${python_of[$version]:-} ]] && found+=("$version")
done
if ((${#found[@]} == 0)); then
  echo "error: none of the Python versions ${versions[*]} was found" >&2
  exit 1
fi

# run_python X.Y ARG...: the found interpreter of X.Y, inside the sid root where it lives there.
run_python() {
  local version=$1
  shift
  if [[ ${python_source[$version]} == sid-root ]]; then
    bash scripts/sid-root.sh run "${python_of[$version]}" "$@"
  else
    "${python_of[$version]}" "$@"
  fi
}

rm -rf "$logs" "$outputs"
mkdir -p "$logs" "$outputs"

# The stand-in framework is built once into a wheel (pure Python): building it in its source
# folder from several environments at the same time would race.
standin_wheels=$root/build/wheels/framework-standin
rm -rf "$standin_wheels"
run_python "${found[0]}" -m pip wheel --quiet --no-deps ./framework-standin -w "$standin_wheels"
standin_wheel=$(compgen -G "$standin_wheels/*.whl")

if [[ -n ${KEM_TEST_JOBS:-} ]]; then
  jobs_at_once=$KEM_TEST_JOBS
elif (($(nproc) >= 6)); then
  jobs_at_once=${#found[@]}
else
  jobs_at_once=1
fi

if ((jobs_at_once >= ${#found[@]})); then
  export KEM_TEST_TOGETHER="${found[*]}"
else
  unset KEM_TEST_TOGETHER
fi

declare -A version_of_pid status_of
start=$SECONDS
finished() {
  local version=$1
  status_of[$version]=$(cat "$logs/py$version.status" 2>/dev/null || echo 1)
  echo
  echo "==================== python $version: ${python_of[$version]} (log $logs/py$version.log)"
  cat "$logs/py$version.log"
}
running=0
for version in "${found[@]}"; do
  if ((running >= jobs_at_once)); then
    wait -n -p pid || true
    finished "${version_of_pid[$pid]}"
    running=$((running - 1))
  fi
  (
    # The inner subshell is a plain command, so that set -e holds in run_one (it would not
    # inside a `||` list).
    set +e
    if [[ ${python_source[$version]} == sid-root ]]; then
      bash scripts/sid-root.sh run bash scripts/test.sh --in-root \
        "$version" "${python_of[$version]}" "$standin_wheel" "$@"
    else
      (set -e; run_one "$version" "${python_of[$version]}" "$@")
    fi >"$logs/py$version.log" 2>&1
    echo $? >"$logs/py$version.status"
  ) &
  version_of_pid[$!]=$version
  running=$((running + 1))
done
while ((running > 0)); do
  wait -n -p pid || true
  finished "${version_of_pid[$pid]}"
  running=$((running - 1))
done

# The example's output must not depend on the interpreter.
failed=0
reference=${found[0]}
for version in "${found[@]:1}"; do
  if [[ -d $outputs/py$reference && -d $outputs/py$version ]] \
      && ! diff -r "$outputs/py$reference" "$outputs/py$version" >/dev/null; then
    echo "error: the example compiled on python $version differs from python $reference's:" >&2
    diff -r "$outputs/py$reference" "$outputs/py$version" | head -20 >&2 || true
    failed=1
  fi
done

# Closing lines: each interpreter's pytest summary (or the step it failed in), then the sum.
echo
echo "==================== summary of the suite on ${#found[@]} interpreter(s), $((SECONDS - start)) s"
passed_total=0 failed_total=0 skipped_total=0
for version in "${found[@]}"; do
  # The summary and counts whatever the pytest options (-q, -qq, -v): from the JUnit report.
  report=$(run_python "$version" scripts/pytest-summary.py "$logs/py$version.log" "$logs/py$version.xml")
  summary=$(head -1 <<<"$report")
  read -r passed failed_count skipped <<<"$(tail -1 <<<"$report")"
  stage=$(cat "$logs/py$version.stage" 2>/dev/null || echo "start")
  if [[ ${status_of[$version]} != 0 ]]; then
    failed=1
    [[ $stage == "test suite" ]] || summary="step failed: $stage"
  fi
  [[ $summary == "no pytest summary" ]] && summary+=" (status ${status_of[$version]})"
  echo "python $version: $summary"
  passed_total=$((passed_total + passed))
  failed_total=$((failed_total + failed_count))
  skipped_total=$((skipped_total + skipped))
done
for version in "${missing[@]}"; do
  echo "python $version: not found"
  $ci && failed=1
done
echo "all: $passed_total passed, $failed_total failed, $skipped_total skipped"
exit $failed
