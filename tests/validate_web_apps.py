"""The web apps of docs/validate.md, set up as a reader sets them up: the README's model compiled
into `library`, the page saved as `form.html` beside it, each app imported from its own file."""

from __future__ import annotations

import importlib.util
import re
import sys
import threading
from pathlib import Path
from types import ModuleType

from kem_compiler_jsoneditor import publish

REPOSITORY = Path(__file__).resolve().parents[1]
PAGE = (REPOSITORY / "docs" / "validate.md").read_text(encoding="utf-8")
README = (REPOSITORY / "README.md").read_text(encoding="utf-8")
APPS = ("flask_app", "starlette_app")


def block(text: str, language: str, first_line: str) -> str:
    (source,) = [
        found
        for found in re.findall(rf"^```{language}\n(.*?)^```$", text, re.S | re.M)
        if found.startswith(first_line)
    ]
    return source


def import_file(path: Path, name: str) -> ModuleType:
    spec = importlib.util.spec_from_file_location(name, path)
    assert spec is not None and spec.loader is not None
    module = importlib.util.module_from_spec(spec)
    sys.modules[name] = module
    spec.loader.exec_module(module)
    return module


def set_up(folder: Path) -> dict[str, ModuleType]:
    """The folder made as the page says; the apps' modules by name (their cwd is `folder`)."""
    (folder / "library_app.py").write_text(block(README, "python", "# library_app.py"), "utf-8")
    model = import_file(folder / "library_app.py", f"kem_docs_library_app_{id(folder)}")
    publish.compile_site(model.resources, str(folder / "library"))
    (folder / "form.html").write_text(block(PAGE, "html", "<!-- form.html -->"), "utf-8")
    modules = {}
    for name in APPS:
        (folder / f"{name}.py").write_text(block(PAGE, "python", f"# {name}.py"), "utf-8")
        modules[name] = import_file(folder / f"{name}.py", f"kem_docs_{name}_{id(folder)}")
    return modules


def join_worker_threads(timeout: float = 60) -> None:
    """Wait for the worker threads the Starlette app's file responses ran on (anyio's, which
    end a while after their event loop): none outlives the tests that started it."""
    for thread in threading.enumerate():
        if thread.name == "AnyIO worker thread":
            thread.join(timeout)
            assert not thread.is_alive(), "an AnyIO worker thread did not end"
