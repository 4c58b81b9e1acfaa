"""Every benchmark suite starts and finishes from the one entry point, in its quick mode: a suite
that no longer runs fails here rather than when someone next measures with it."""

from __future__ import annotations

import json
import os
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

import pytest

from helpers import without_leak_scan

RUN = Path(__file__).resolve().parents[1] / "benchmarks" / "run.py"
SUITES = [
    "write-phase",
    "compile-phase",
    "memory",
    "recompile",
    "site-compile",
    "each-class-once",
    "compare-builds",
    "interpreters",
    "profile",
    "action-forms",
    "floors",
    "preview-connections",
    "validate",
]


def perf_samples() -> bool:
    if not shutil.which("perf"):
        return False
    with tempfile.TemporaryDirectory() as work:
        done = subprocess.run(
            ["perf", "record", "-q", "-e", "cpu-clock", "-o", f"{work}/probe.data", "true"],
            capture_output=True,
            timeout=60,
            check=False,
        )
    return done.returncode == 0


def harness(
    *arguments: str, timeout: float = 300, path: Path | None = None
) -> subprocess.CompletedProcess[str]:
    """Runs the entry point; `path` goes on PYTHONPATH (for a compiler of the test's own)."""
    # The harness imports third-party code (orjson, matplotlib) whose memory at exit is its own.
    environment = without_leak_scan(
        {
            key: value
            for key, value in os.environ.items()
            if key not in ("KEM_BENCH_MODULE", "KEM_BENCH_TIMEOUT")
        }
    )
    if path is not None:
        environment["PYTHONPATH"] = os.pathsep.join(
            filter(None, [str(path), environment.get("PYTHONPATH")])
        )
    return subprocess.run(
        [sys.executable, str(RUN), *arguments],
        capture_output=True,
        text=True,
        timeout=timeout,
        env=environment,
        check=False,
    )


# Derived compilers that misbehave while they are measured.
ODD_COMPILERS = """
import os, sys, time
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor


class Exits(KemCompilerJsoneditor):
    @classmethod
    def compile_schema(cls, *args, **kwargs):
        raise SystemExit(0)


class Hangs(KemCompilerJsoneditor):
    @classmethod
    def compile_schema(cls, *args, **kwargs):
        with open(os.environ["HANG_PID_FILE"], "w") as handle:
            handle.write(str(os.getpid()))
        time.sleep(600)


class Prints(KemCompilerJsoneditor):
    @classmethod
    def compile_schema(cls, *args, **kwargs):
        for number in range(200):
            print("{not a result", number)
            os.write(1, b"[1, 2\\n")
        return super().compile_schema(*args, **kwargs)
"""


@pytest.fixture
def odd_compilers(tmp_path: Path) -> Path:
    folder = tmp_path / "compilers"
    folder.mkdir()
    (folder / "odd_compilers.py").write_text(ODD_COMPILERS, encoding="utf-8")
    return folder


def test_the_list_names_every_suite() -> None:
    done = harness("list")
    assert done.returncode == 0, done.stderr
    assert [line.split()[0] for line in done.stdout.splitlines()] == SUITES


@pytest.mark.parametrize("suite", SUITES)
def test_the_quick_mode_of_each_suite_runs_and_writes_its_results(
    suite: str, tmp_path: Path
) -> None:
    if suite == "profile" and not perf_samples():
        pytest.skip("perf cannot sample the CPU clock here")
    out = tmp_path / "results"
    done = harness(suite, "--quick", "--no-sync", "--tmp", str(tmp_path), "--out", str(out))
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads((out / f"{suite}.json").read_text(encoding="utf-8"))
    markdown = (out / f"{suite}.md").read_text(encoding="utf-8")
    assert markdown.startswith("# ") and markdown in done.stdout
    # Results are shared between machines: no folder of this one appears in them.
    text = json.dumps(results)
    for folder in {
        str(tmp_path),
        str(Path(sys.executable).parent),
        str(RUN.parents[1]),
        os.path.expanduser("~"),
    }:
        assert folder not in text
    # The output trees went below --tmp and were removed there.
    assert sorted(path.name for path in tmp_path.iterdir()) == ["results"]


def test_a_suite_given_a_build_that_is_not_one_fails_with_a_message(tmp_path: Path) -> None:
    not_a_build = tmp_path / "compiler.so"
    not_a_build.write_bytes(b"not an extension module")
    done = harness(
        "write-phase", "--quick", "--module", str(not_a_build), "--out", str(tmp_path / "out")
    )
    assert done.returncode != 0
    assert not (tmp_path / "out" / "write-phase.json").exists()


def test_a_build_folder_is_what_gets_imported_even_beside_an_editable_install(
    tmp_path: Path,
) -> None:
    # The folder's package only says that it was the one imported; the run then fails.
    build = tmp_path / "build"
    (build / "kem_compiler_jsoneditor").mkdir(parents=True)
    marker = tmp_path / "imported"
    (build / "kem_compiler_jsoneditor" / "__init__.py").write_text(
        f"open({str(marker)!r}, 'w').close()\n", encoding="utf-8"
    )
    done = harness("write-phase", "--quick", "--module", str(build), "--out", str(tmp_path / "out"))
    assert marker.exists(), done.stdout + done.stderr
    assert done.returncode != 0


def test_two_builds_compared_are_both_given_or_neither(tmp_path: Path) -> None:
    done = harness("compare-builds", "--quick", "only-one", "--out", str(tmp_path))
    assert done.returncode != 0
    assert "two builds" in done.stderr


def test_two_builds_are_compared_in_every_phase_asked_for(tmp_path: Path) -> None:
    done = harness("compare-builds", "--quick", "--phases", "once,write", "--out", str(tmp_path))
    assert done.returncode == 0, done.stdout + done.stderr
    results = json.loads((tmp_path / "compare-builds.json").read_text(encoding="utf-8"))
    phases = results["phases"]
    assert list(phases) == ["once", "write"]
    for figures in phases.values():
        assert figures["same_output"] is True
        assert figures["baseline_s"] > 0 and figures["new_s"] > 0
    text = (tmp_path / "compare-builds.md").read_text(encoding="utf-8")
    assert "| once | baseline |" in text and "| write | new |" in text


@pytest.mark.parametrize("phases", ["whole,compile", "", "write,,all"])
def test_compare_builds_refuses_a_phase_it_does_not_know(tmp_path: Path, phases: str) -> None:
    done = harness("compare-builds", "--quick", "--phases", phases, "--out", str(tmp_path))
    assert done.returncode != 0
    assert "--phases takes whole, once, write" in done.stderr


@pytest.mark.parametrize("suite", ["write-phase", "memory"])
def test_a_compiler_that_exits_with_status_0_fails_the_run(
    suite: str, tmp_path: Path, odd_compilers: Path
) -> None:
    out = tmp_path / "out"
    done = harness(
        suite,
        "--quick",
        "--no-sync",
        "--compiler",
        "odd_compilers:Exits",
        "--out",
        str(out),
        path=odd_compilers,
    )
    assert done.returncode != 0
    assert not (out / f"{suite}.json").exists()


def test_a_child_that_hangs_is_stopped_at_the_timeout(
    tmp_path: Path, odd_compilers: Path, monkeypatch: pytest.MonkeyPatch
) -> None:
    pid_file = tmp_path / "pid"
    monkeypatch.setenv("HANG_PID_FILE", str(pid_file))
    done = harness(
        "memory",
        "--quick",
        "--compiler",
        "odd_compilers:Hangs",
        "--timeout",
        "3",
        "--out",
        str(tmp_path / "out"),
        path=odd_compilers,
        timeout=120,
    )
    assert done.returncode != 0
    assert "ran longer than 3 s" in done.stderr
    pid = int(pid_file.read_text())
    with pytest.raises(ProcessLookupError):
        os.kill(pid, 0)


def test_what_a_measured_compiler_prints_is_not_taken_for_the_result(
    tmp_path: Path, odd_compilers: Path
) -> None:
    out = tmp_path / "out"
    done = harness(
        "memory",
        "--quick",
        "--compiler",
        "odd_compilers:Prints",
        "--out",
        str(out),
        path=odd_compilers,
    )
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads((out / "memory.json").read_text(encoding="utf-8"))
    assert results["memory"]["5"]["entries"] == 5 + 4


def test_two_runs_at_once_into_the_same_results_both_finish_with_whole_files(
    tmp_path: Path,
) -> None:
    out = tmp_path / "out"
    command = [sys.executable, str(RUN), "write-phase", "--quick", "--no-sync", "--out", str(out)]
    environment = without_leak_scan(
        {key: value for key, value in os.environ.items() if key != "KEM_BENCH_MODULE"}
    )
    runs = [
        subprocess.Popen(
            command, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True, env=environment
        )
        for _ in range(2)
    ]
    for run in runs:
        _, errors = run.communicate(timeout=300)
        assert run.returncode == 0, errors[-3000:]
    assert (
        json.loads((out / "write-phase.json").read_text(encoding="utf-8"))["write_phase"]["files"]
        > 0
    )
    assert sorted(path.name for path in out.iterdir()) == ["write-phase.json", "write-phase.md"]


def test_interpreters_are_taken_as_paths_or_as_command_lines(tmp_path: Path) -> None:
    out = tmp_path / "out"
    done = harness(
        "interpreters",
        "--quick",
        "--no-sync",
        sys.executable,
        f"env KEM_UNUSED=1 {sys.executable}",
        "--out",
        str(out),
    )
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads((out / "interpreters.json").read_text(encoding="utf-8"))
    version = "%d.%d.%d" % sys.version_info[:3]
    assert [entry["python"] for entry in results["interpreters"]] == [version, version]
    assert all(entry["compile_s"] > 0 and entry["write_s"] > 0 for entry in results["interpreters"])


def supported_versions() -> dict[str, str]:
    """Each supported version and where it comes from (host or sid-root)."""
    listed = subprocess.run(
        [
            "bash",
            "-c",
            'source scripts/python-versions.sh && for version in "${supported_python_versions[@]}"; '
            'do echo "$version ${python_source[$version]}"; done',
        ],
        cwd=RUN.parents[1],
        capture_output=True,
        text=True,
        check=True,
        timeout=60,
    )
    return dict(line.split() for line in listed.stdout.splitlines())


def test_supported_interpreters_are_measured_or_left_out_with_the_reason(tmp_path: Path) -> None:
    out = tmp_path / "out"
    done = harness("interpreters", "--quick", "--no-sync", "--supported", "--out", str(out))
    assert done.returncode == 0, done.stderr[-3000:]
    results = json.loads((out / "interpreters.json").read_text(encoding="utf-8"))
    measured = {".".join(entry["python"].split(".")[:2]) for entry in results["interpreters"]}
    assert all(entry["compile_s"] > 0 and entry["write_s"] > 0 for entry in results["interpreters"])
    # This interpreter's own environment is there whenever scripts/test.sh runs the suite.
    if (
        Path(sys.prefix).resolve()
        == (RUN.parents[1] / "build" / "venvs" / ("py%d.%d" % sys.version_info[:2])).resolve()
    ):
        assert "%d.%d" % sys.version_info[:2] in measured
    alone = "measuring this interpreter alone" in done.stderr
    for version in supported_versions():
        left_out = f"interpreters: python {version} left out: "
        assert (left_out in done.stderr) != (version in measured and not alone), (
            version,
            done.stderr[-3000:],
        )
    if alone:
        assert results["interpreters"][0]["python"] == "%d.%d.%d" % sys.version_info[:3]
    # Out of the sid root, with it made and as root, its interpreters are measured (CI has it).
    build = RUN.parents[1] / "build"
    if (
        not Path("/etc/kem-sid-root").exists()
        and os.geteuid() == 0
        and os.environ.get("CI") == "true"
    ):
        for version, source in supported_versions().items():
            if (
                source == "sid-root"
                and (build / "sid-root" / "usr" / "bin" / f"python{version}").exists()
                and (build / "venvs" / f"py{version}" / "bin" / "python").exists()
            ):
                assert version in measured, done.stderr[-3000:]


def test_all_runs_every_suite_into_one_results_folder(tmp_path: Path) -> None:
    out = tmp_path / "out"
    done = harness(
        "all", "--quick", "--no-sync", "--tmp", str(tmp_path), "--out", str(out), timeout=600
    )
    assert done.returncode == 0, done.stderr[-3000:]
    expected = [suite for suite in SUITES if suite != "profile" or perf_samples()]
    assert sorted(path.stem for path in out.glob("*.json")) == sorted(expected)
    if "profile" not in expected:
        assert "profile: left out, perf cannot sample the CPU clock here" in done.stderr
