"""The module keeps process-wide state (the framework classes, interned names), so it loads only
in the main interpreter: a sub-interpreter gets ImportError, and the main interpreter compiles as
before, also after that sub-interpreter is gone. Each case runs in a child process."""

from __future__ import annotations

import importlib.util
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

# The ways this interpreter has to run code in a sub-interpreter.
RUNNERS = {
    "_testcapi.run_in_subinterp": textwrap.dedent("""
        import _testcapi

        def in_subinterpreter(code):
            _testcapi.run_in_subinterp(code)
    """),
    **{
        module: textwrap.dedent(f"""
            import {module} as interpreters

            def in_subinterpreter(code):
                interpreter = interpreters.create()
                try:
                    interpreters.run_string(interpreter, code)
                finally:
                    interpreters.destroy(interpreter)
        """)
        for module in ("_xxsubinterpreters", "_interpreters")
    },
}
AVAILABLE = [name for name in RUNNERS if importlib.util.find_spec(name.partition(".")[0])]

# Runs in the sub-interpreter: what importing the module gave, into a file.
TRY_IMPORT = """
try:
    import kem_compiler_jsoneditor.compiler
except ImportError as error:
    outcome = "ImportError: " + str(error)
else:
    outcome = "imported"
with open({path!r}, "w") as handle:
    handle.write(outcome)
"""

MAIN = textwrap.dedent("""
    import sys, tempfile, json, os
    {runner}

    def compile_in_main():
        from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
        from kem_engine import Document
        from kem_fields import StringField

        class Note(Document):
            title = StringField(required=True, sample="Hello")

        out = tempfile.mkdtemp()
        KemCompilerJsoneditor.compile_schema({{"notes": Note}}, {{}}, out)
        with open(os.path.join(out, "schemas/notes/schema_create.json")) as handle:
            return sorted(json.load(handle)["properties"])

    if {main_first}:
        print("main before:", compile_in_main())
    in_subinterpreter({try_import!r})
    with open({outcome_path!r}) as handle:
        print("sub-interpreter:", handle.read())
    print("main after:", compile_in_main())
""")


@pytest.mark.skipif(not AVAILABLE, reason="this interpreter has no way to run a sub-interpreter")
@pytest.mark.parametrize("runner", AVAILABLE or ["none"])
@pytest.mark.parametrize(
    "main_first", [True, False], ids=["main-imports-first", "sub-imports-first"]
)
def test_sub_interpreter_import_fails_and_main_keeps_working(
    tmp_path: Path, runner: str, main_first: bool
) -> None:
    outcome_path = str(tmp_path / "outcome")
    script = MAIN.format(
        runner=RUNNERS[runner],
        main_first=main_first,
        outcome_path=outcome_path,
        try_import=TRY_IMPORT.format(path=outcome_path),
    )
    done = subprocess.run(
        [sys.executable, "-c", script], capture_output=True, text=True, cwd=tmp_path, timeout=120
    )
    assert done.returncode == 0, done.stderr
    lines = done.stdout.splitlines()
    outcome = next(line for line in lines if line.startswith("sub-interpreter:"))
    assert outcome.startswith("sub-interpreter: ImportError:")
    # The module's own message, or on hosts that know the module's declaration, the host's.
    assert "supports only the main interpreter" in outcome or "subinterpreter" in outcome
    after = next(line for line in lines if line.startswith("main after:"))
    assert "'title'" in after
    if main_first:
        assert next(line for line in lines if line.startswith("main before:")) == after.replace(
            "main after:", "main before:"
        )
