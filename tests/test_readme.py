"""The README and the pages of docs/, run: their commands, their Python, the lines they show,
the files they quote and the links between them.

Everything is read from README.md and docs/*.md themselves, so a change of the output format,
of an example or of a command fails here until the page shows it. Numbers in the lines shown
must match exactly, except where the page says they differ from run to run (the time of a
compile).
"""

from __future__ import annotations

import ast
import json
import os
import re
import shutil
import subprocess
import sys
import textwrap
import threading
import tomllib
import urllib.error
import urllib.parse
import urllib.request
from collections.abc import Iterator
from pathlib import Path
from typing import Any

import pytest

import kem_compiler_jsoneditor
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

REPOSITORY = Path(__file__).resolve().parents[1]
README = (REPOSITORY / "README.md").read_text(encoding="utf-8")
# The pages the README links to, by path relative to the repository.
DOC_PAGES = {
    path.relative_to(REPOSITORY).as_posix(): path.read_text(encoding="utf-8")
    for path in sorted((REPOSITORY / "docs").glob("*.md"))
}
PAGES = {"README.md": README, **DOC_PAGES}
# The folder the package under test was imported from: the checkout or site-packages.
PACKAGE_PARENT = Path(kem_compiler_jsoneditor.__file__).resolve().parents[1]
ENVIRONMENT = {**os.environ, "PYTHONPATH": os.pathsep.join([str(PACKAGE_PARENT), str(REPOSITORY)])}


# Reading the README


def fenced_blocks(language: str, text: str = README) -> list[tuple[str, str]]:
    """(text before the block since the previous block, block) of every ```language block."""
    blocks = []
    for match in re.finditer(rf"^```{language}\n(.*?)^```$", text, re.S | re.M):
        before = text[: match.start()].rsplit("```", 1)[-1]
        blocks.append((before, match.group(1)))
    return blocks


def indented_lines(pattern: str, text: str = README) -> list[str]:
    """The lines of indented code blocks (four or more blanks) that match `pattern`."""
    return [
        line.strip()
        for line in text.splitlines()
        if line.startswith("    ") and re.match(pattern, line.strip())
    ]


def section(title: str, text: str = README) -> str:
    start = text.index(f"## {title}\n")
    end = text.find("\n## ", start + 1)
    return text[start:] if end == -1 else text[start:end]


def python_block(first_line: str) -> str:
    (source,) = [block for _, block in fenced_blocks("python") if block.startswith(first_line)]
    return source


def line_pattern(shown: str) -> re.Pattern[str]:
    """A README output line as a pattern: exact, but for the time of a compile."""
    parts = re.split(r"\d+\.\d+ ms", shown)
    return re.compile(r"\d+\.\d ms".join(map(re.escape, parts)))


SUMMARY_LINES = [
    line for text in PAGES.values() for line in indented_lines(r"compiled \d+ documents of ", text)
]
WARNING_LINES = [line for text in PAGES.values() for line in indented_lines(r"warning: ", text)]


def test_the_readme_shows_its_sample_lines() -> None:
    assert len(SUMMARY_LINES) >= 3 and len(WARNING_LINES) >= 2
    # The lines with a time say that the time differs from run to run.
    for text in PAGES.values():
        for line in indented_lines(r"compiled \d+ documents of ", text):
            before = text[: text.index(line)].rstrip().rsplit("\n", 2)[-2:]
            assert "the time differs from run to run" in " ".join(before), line


# Running what the README says


def kem_jsoneditor(*args: str, cwd: Path) -> subprocess.CompletedProcess[str]:
    return subprocess.run(
        [sys.executable, "-P", "-m", "kem_compiler_jsoneditor", *args],
        cwd=cwd,
        env=ENVIRONMENT,
        capture_output=True,
        text=True,
        timeout=120,
    )


@pytest.mark.parametrize("shown", SUMMARY_LINES)
def test_summary_line_is_what_compile_prints(tmp_path: Path, shown: str) -> None:
    target, outdir = re.match(r"compiled \d+ documents of (\S+) into (\S+):", shown).groups()
    if target.startswith("library_app:"):
        (tmp_path / "library_app.py").write_text(python_block("# library_app.py"), encoding="utf-8")
    result = kem_jsoneditor("compile", target, outdir, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert line_pattern(shown).fullmatch(result.stdout.strip()), (shown, result.stdout)


GAUGES = """
    from kem_engine import Document
    from kem_fields import FloatField

    class Gauge(Document):
        level = FloatField(value_max=float("inf"))

    resources = {"gauges": Gauge}
"""
TASKS = """
    from datetime import date

    from kem_engine import Document, action

    class Task(Document):
        @action()
        def log_time(self, day: date): ...

    resources = {"tasks": Task}
"""
# The model behind each warning the README shows, by the target of its compile (or the first
# word after "warning:").
WARNING_MODELS = {
    "out": ("gauges_app", GAUGES),
    "library_app:resources": ("library_app", "resources = {}\n"),
    "resource": ("tasks_app", TASKS),
}


@pytest.mark.parametrize("shown", WARNING_LINES)
def test_warning_line_is_what_compile_prints(tmp_path: Path, shown: str) -> None:
    place = shown.split()[1]
    key = place if place in WARNING_MODELS else place.split("/")[0]
    module, source = WARNING_MODELS[key]
    (tmp_path / f"{module}.py").write_text(textwrap.dedent(source), encoding="utf-8")
    outdir = "out" if key == "out" else "library"
    result = kem_jsoneditor("compile", f"{module}:resources", outdir, cwd=tmp_path)
    assert result.returncode == 0, result.stderr
    assert shown in result.stderr.splitlines(), result.stderr


ERROR_LINES = indented_lines(r"kem-jsoneditor compile: error: ")


@pytest.mark.parametrize("shown", ERROR_LINES)
def test_error_line_is_what_compile_prints(tmp_path: Path, shown: str) -> None:
    """The mistake the README names before the line, made in its own model."""
    before = README[: README.index(shown)].rstrip().rsplit("\n\n", 1)[-1]
    (mistake,) = re.findall(r"given `([^`]+)` in\s+`library_app.py`", before)
    model = python_block("# library_app.py")
    field_class = mistake.split("(")[0]
    (line,) = [
        line for line in model.splitlines() if f"= {field_class}(" in line and "sample=" in line
    ]
    start = line.index(field_class)
    (tmp_path / "library_app.py").write_text(
        model.replace(line, line[:start] + mistake), encoding="utf-8"
    )
    result = kem_jsoneditor("compile", "library_app:resources", "library", cwd=tmp_path)
    assert result.returncode == 1
    assert result.stderr.splitlines() == [shown]


def test_the_python_example_prints_what_it_says(tmp_path: Path) -> None:
    source = python_block("from kem_engine import")
    code, _, comment = source.partition("print(list(library))\n")
    shown = ast.literal_eval("".join(line[2:] for line in comment.splitlines(keepends=True)))
    script = tmp_path / "example.py"
    script.write_text(code + "print(list(library))\n", encoding="utf-8")
    result = subprocess.run(
        [sys.executable, "-P", str(script)],
        cwd=tmp_path,
        env=ENVIRONMENT,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    assert ast.literal_eval(result.stdout.strip()) == shown


def json_excerpts() -> list[tuple[str, Any]]:
    """(path, JSON) of every JSON block a page says is (part of) a written file."""
    excerpts = []
    # docs/models.md compiles a model of its own (tests/test_models_reference.py).
    shown = [text for page, text in PAGES.items() if page != "docs/models.md"]
    for before, block in [pair for text in shown for pair in fenced_blocks("json", text)]:
        paragraph = before.rstrip().rsplit("\n\n", 1)[-1]
        paths = re.findall(r"`(\.?/?[\w./-]+\.json)`", paragraph)
        assert paths, f"a JSON block without the file it shows: {block[:60]}"
        excerpts.append((paths[-1], json.loads(block)))
    return excerpts


def assert_excerpt(shown: Any, written: Any, path: str) -> None:
    """The members shown are members of the file, each with exactly the value shown."""
    assert isinstance(written, dict), path
    for key, value in shown.items():
        assert key in written, f"{path}: no {key}"
        assert written[key] == value, f"{path}: {key}"


@pytest.fixture(scope="module")
def readme_trees(tmp_path_factory: pytest.TempPathFactory) -> Path:
    """A folder in which the README's examples and commands ran, as a reader runs them."""
    folder = tmp_path_factory.mktemp("readme")
    # The Python example writes ./site; the forms section's model and commands write library.
    script = folder / "example.py"
    script.write_text(python_block("from kem_engine import"), encoding="utf-8")
    subprocess.run(
        [sys.executable, "-P", str(script)],
        cwd=folder,
        env=ENVIRONMENT,
        check=True,
        capture_output=True,
        timeout=120,
    )
    (folder / "library_app.py").write_text(python_block("# library_app.py"), encoding="utf-8")
    shims = folder / "bin"
    shims.mkdir()
    launcher = shims / "kem-jsoneditor"
    launcher.write_text(f'#!/bin/sh\nexec "{sys.executable}" -P -m kem_compiler_jsoneditor "$@"\n')
    launcher.chmod(0o755)
    commands = indented_lines(
        r"(kem-jsoneditor compile|diff) ", section("What the forms show and why")
    )
    result = subprocess.run(
        ["bash", "-euo", "pipefail", "-c", "\n".join(commands)],
        cwd=folder,
        env={**ENVIRONMENT, "PATH": f"{shims}{os.pathsep}{os.environ['PATH']}"},
        capture_output=True,
        text=True,
        timeout=240,
    )
    assert result.returncode == 0, result.stdout + result.stderr
    assert result.stdout.splitlines()[-1] == "no difference"
    return folder


def test_the_forms_section_runs_its_commands(readme_trees: Path) -> None:
    commands = indented_lines(
        r"(kem-jsoneditor compile|diff) ", section("What the forms show and why")
    )
    assert commands[0] == "kem-jsoneditor compile library_app:resources library"
    assert any("--editor-root" in command for command in commands)
    assert (readme_trees / "library" / "schemas" / "books" / "actions" / "lend.json").is_file()


@pytest.mark.parametrize(
    ("path", "shown"), json_excerpts(), ids=[path for path, _ in json_excerpts()]
)
def test_json_the_readme_shows_is_in_the_written_file(
    readme_trees: Path, path: str, shown: Any
) -> None:
    written = json.loads((readme_trees / path).read_text(encoding="utf-8"))
    assert_excerpt(shown, written, path)


def test_external_references_are_in_no_built_in_variant(readme_trees: Path) -> None:
    library = readme_trees / "library"
    files = [
        *(library / "schemas" / "books").glob("*.json"),
        *(library / "references" / "Book").glob("*.json"),
    ]
    assert len(files) == 2 * len(KemCompilerJsoneditor.schema_types)
    for path in files:
        assert "shelf" not in json.loads(path.read_text(encoding="utf-8"))["properties"], path
    assert not (library / "references" / "Shelf").exists()


def test_titles_come_from_the_resource_name_in_every_file_of_its_class(readme_trees: Path) -> None:
    library = readme_trees / "library"
    titles = {
        "schema_action": "{}",
        "schema_list": "{} List",
        "schema_create": "Create {}",
        "schema_modify": "Edit {}",
    }
    for variant, title in titles.items():
        for folder, name in (
            ("schemas/books", "Books"),
            ("references/Book", "Books"),
            ("references/Author", "Author"),
        ):
            written = json.loads((library / folder / f"{variant}.json").read_text(encoding="utf-8"))
            assert written["title"] == title.format(name), (folder, variant)


def test_a_document_link_carries_the_editor_root(tmp_path: Path) -> None:
    """What --editor-root changes once a variant asks for the document link."""
    sys.path.insert(0, str(tmp_path))
    try:
        (tmp_path / "readme_library_app.py").write_text(
            python_block("# library_app.py"), encoding="utf-8"
        )
        import readme_library_app as model
    finally:
        sys.path.remove(str(tmp_path))
        sys.modules.pop("readme_library_app", None)

    class LinkingCompiler(KemCompilerJsoneditor):
        schema_types = {
            **KemCompilerJsoneditor.schema_types,
            "schema_list": {**KemCompilerJsoneditor.schema_types["schema_list"], "show_link": True},
        }

    LinkingCompiler.compile_schema(model.resources, {}, str(tmp_path / "linked"), "/editor/")
    listed = json.loads(
        (tmp_path / "linked/schemas/books/schema_list.json").read_text(encoding="utf-8")
    )
    assert listed["properties"]["_id"]["links"][0]["href"] == "/editor/books/_id/{{self}}"


# Install


def test_without_a_framework_the_import_fails_as_the_readme_says(tmp_path: Path) -> None:
    """Only the compiler's package on the path (no site-packages): no framework to import."""
    # The package's files and its built module, wherever the install keeps that (an editable
    # install keeps it in its build directory).
    package = tmp_path / "pkg" / "kem_compiler_jsoneditor"
    package.mkdir(parents=True)
    files = {path.name: path for path in (PACKAGE_PARENT / "kem_compiler_jsoneditor").iterdir()}
    module = Path(sys.modules[KemCompilerJsoneditor.__module__].__file__ or "")
    files[module.name] = module
    for name, path in files.items():
        (package / name).symlink_to(path)
    (tmp_path / "empty_app.py").write_text("resources = {}\n")
    shown = re.search(r"importing the compiler\s+fails with `([^`]+)`", README)
    assert shown is not None
    prelude = f"import sys; sys.path.insert(0, {str(tmp_path / 'pkg')!r}); "
    imported = subprocess.run(
        [sys.executable, "-S", "-P", "-c", prelude + "import kem_compiler_jsoneditor.compiler"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert imported.returncode == 1
    # The README's message begins the line; a newer interpreter may add a hint after it about
    # the site module that -S turns off (3.15 does), which a user's plain run does not show.
    last = imported.stderr.splitlines()[-1]
    assert last == shown.group(1) or last.startswith(shown.group(1) + ". "), last
    compiled = subprocess.run(
        [
            sys.executable,
            "-S",
            "-P",
            "-c",
            prelude
            + "from kem_compiler_jsoneditor.__main__ import main; sys.exit(main(['compile', 'empty_app:resources', 'out']))",
        ],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=60,
    )
    assert compiled.returncode == 1
    last = compiled.stderr.splitlines()[-1]
    assert last.startswith(
        "kem-jsoneditor compile: error: loading the compiler failed: " + shown.group(1)
    )
    assert "python3 -m pip install ./framework-standin" in last


# What an install may fetch from the package index by name: the build requirements (as
# pyproject.toml lists them, with the tools scikit-build-core fetches) and watchfiles.
INDEX_NAMES = {
    *tomllib.loads((REPOSITORY / "pyproject.toml").read_text(encoding="utf-8"))["build-system"][
        "requires"
    ],
    "cmake",
    "ninja",
    "watchfiles",
}


def test_the_readme_install_commands_name_real_things() -> None:
    """Every install command names a path or a wheel: the package is on no index."""
    pip_installs = [
        line.removeprefix("- run: ")
        for text in PAGES.values()
        for line in indented_lines(r"(- run: )?(\S+ )?-m pip install ", text)
    ]
    assert any(line.startswith("python3 -m pip install . wheels/") for line in pip_installs)
    # The recipe for installs that rebuild only what changed names every build requirement.
    (requirements,) = [line for line in pip_installs if "scikit-build-core" in line]
    assert {word.strip('"') for word in requirements.split()[4:]} == INDEX_NAMES - {"watchfiles"}
    assert pip_installs
    for line in pip_installs:
        for word in line.split("pip install", 1)[1].split():
            if word.startswith("-") or word == "#":
                break
            name = word.strip('"')
            assert name.startswith(("/", ".", "dist/", "wheels/")) or name in INDEX_NAMES, line
    install = section("Requirements and install")
    assert "    python -m pip install ./framework-standin" in install
    assert (REPOSITORY / "framework-standin" / "pyproject.toml").is_file()
    assert "`scripts/install-preview-packages.sh`" in install
    assert (REPOSITORY / "scripts" / "install-preview-packages.sh").is_file()
    assert "bash scripts/run-example.sh" in section("Two commands on a fresh machine")


# The first command


@pytest.fixture
def example_copy(tmp_path: Path) -> Path:
    """The first command's scripts and the example, in a folder of their own."""
    folder = tmp_path / "checkout"
    (folder / "scripts").mkdir(parents=True)
    for name in ("run-example.sh", "install-preview-packages.sh", "install-json-editor-2.sh"):
        shutil.copy2(REPOSITORY / "scripts" / name, folder / "scripts" / name)
    shutil.copytree(
        REPOSITORY / "examples", folder / "examples", ignore=shutil.ignore_patterns("__pycache__")
    )
    return folder


def fake_system(
    folder: Path, uid: int, missing: list[str], apt_status: int = 0
) -> tuple[dict[str, str], Path]:
    """Stand-ins for pip, dpkg, apt-get and id that log what they are asked; (env, log)."""
    shims = folder / "shims"
    shims.mkdir()
    log = folder / "calls.log"
    scripts = {
        "python3": f'if [ "$1 $2" = "-m pip" ]; then echo "pip $*" >> "{log}"; exit 0; fi\n'
        f'exec "{sys.executable}" "$@"',
        "dpkg": '[ "$1" = -s ] || exit 2\ncase " $KEM_FAKE_MISSING " in *" $2 "*) exit 1;; esac\nexit 0',
        "apt-get": f'echo "apt-get $*" >> "{log}"\nexit "${{KEM_FAKE_APT_STATUS:-0}}"',
        "id": f'if [ "$1" = -u ]; then echo {uid}; else exec /usr/bin/id "$@"; fi',
    }
    for name, body in scripts.items():
        (shims / name).write_text(f"#!/bin/sh\n{body}\n")
        (shims / name).chmod(0o755)
    environment = {
        **ENVIRONMENT,
        "PATH": f"{shims}{os.pathsep}{os.environ['PATH']}",
        "KEM_FAKE_MISSING": " ".join(missing),
        "KEM_FAKE_APT_STATUS": str(apt_status),
        "XDG_DATA_HOME": str(folder / "data"),
    }
    environment.pop("KEM_JSON_EDITOR_2_JS", None)
    return environment, log


@pytest.mark.parametrize(
    ("uid", "missing", "apt_status", "installed", "told"),
    [
        (0, ["libjs-json-editor", "libjs-bootstrap"], 0, "libjs-json-editor libjs-bootstrap", None),
        (0, ["libjs-bootstrap"], 0, "libjs-bootstrap", None),
        (0, [], 0, None, None),
        (
            1000,
            ["libjs-json-editor"],
            0,
            None,
            "sudo apt-get install --no-install-recommends libjs-json-editor",
        ),
        (
            0,
            ["libjs-bootstrap"],
            100,
            "libjs-bootstrap",
            "skipped: the Debian packages of the preview (above); compiling the example without them",
        ),
    ],
    ids=[
        "root, both missing",
        "root, bootstrap missing",
        "root, nothing missing",
        "not root",
        "apt-get fails",
    ],
)
def test_the_first_command_installs_what_preview_needs(
    example_copy: Path,
    uid: int,
    missing: list[str],
    apt_status: int,
    installed: str | None,
    told: str | None,
) -> None:
    environment, log = fake_system(example_copy, uid, missing=missing, apt_status=apt_status)
    result = subprocess.run(
        ["bash", "scripts/run-example.sh"],
        cwd=example_copy,
        env=environment,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert result.returncode == 0, result.stderr
    calls = log.read_text().splitlines()
    assert calls[0] == "pip -m pip install --quiet ./framework-standin ."
    # json-editor 2.x is asked for; the stand-in pip downloads nothing, which is said and passed.
    (download,) = [call for call in calls if " download " in call]
    assert "--no-deps" in download and "django-json-schema-editor==0.15.0" in download
    assert "skipped: json-editor 2.x (above); the preview runs Debian's 1.3.2" in result.stderr
    assert not (example_copy / "data" / "kem-jsoneditor").exists()
    apt = [call for call in calls if call.startswith("apt-get")]
    if installed is None:
        assert apt == []
    elif apt_status:
        # A failed update (no network, the dpkg lock held) stops before the install.
        assert apt == ["apt-get -o DPkg::Lock::Timeout=120 update -qq"]
        assert (
            f"warning: apt-get failed (status {apt_status}): {installed} not installed"
            in result.stderr
        )
    else:
        assert apt == [
            "apt-get -o DPkg::Lock::Timeout=120 update -qq",
            f"apt-get -o DPkg::Lock::Timeout=120 install -y -qq --no-install-recommends {installed}",
        ]
    if told is not None:
        assert told in [line.strip() for line in result.stderr.splitlines()]
    else:
        assert "apt-get" not in result.stderr
    # What it prints is the README's line.
    (shown,) = [line for line in SUMMARY_LINES if "examples.shop:resources into out:" in line][:1]
    assert line_pattern(shown).fullmatch(result.stdout.strip().splitlines()[-1]), result.stdout
    # The two warnings the README announces, for the parameters the example leaves without a field.
    warned = [line for line in result.stderr.splitlines() if line.startswith("warning: resource")]
    assert [line.split(": parameter ")[1].split()[0] for line in warned] == ["source", "options"], (
        result.stderr
    )
    assert all("action import_price_list" in line for line in warned), result.stderr
    assert (example_copy / "out" / "schemas" / "orders" / "actions" / "ship.json").is_file()


def test_a_fresh_machine_has_exactly_two_set_up_commands() -> None:
    commands = indented_lines(r"bash ", section("Two commands on a fresh machine"))
    assert commands == ["bash scripts/run-example.sh", "bash scripts/test.sh"]
    ci = (REPOSITORY / ".ci" / "run").read_text(encoding="utf-8")
    assert "bash scripts/test.sh" in ci.splitlines()


# The links between the pages


def heading_anchor(heading: str) -> str:
    """The anchor a Markdown renderer gives a heading: lower case, punctuation dropped."""
    return re.sub(r"[^\w\- ]", "", heading.strip().lower()).replace(" ", "-")


def anchors(text: str) -> set[str]:
    return {heading_anchor(heading) for heading in re.findall(r"^#+ (.+)$", text, re.M)}


LINKS = [
    (page, target)
    for page, text in PAGES.items()
    for target in re.findall(r"\]\(([^)\s]+)\)", text)
    if not target.startswith(("http://", "https://"))
]


@pytest.mark.parametrize(
    ("page", "target"), LINKS, ids=[f"{page}->{target}" for page, target in LINKS]
)
def test_every_link_leads_to_a_file_and_heading_that_exist(page: str, target: str) -> None:
    path, _, anchor = target.partition("#")
    file = (REPOSITORY / page).parent / path if path else REPOSITORY / page
    assert file.exists(), f"{page}: {target}"
    if anchor:
        assert anchor in anchors(file.read_text(encoding="utf-8")), f"{page}: {target}"


def test_the_readme_links_every_page_of_docs() -> None:
    linked = {target.partition("#")[0] for page, target in LINKS if page == "README.md"}
    # docs/index.md is where the documentation site shows the README itself.
    assert {
        f"docs/{Path(page).name}" for page in DOC_PAGES if Path(page).name != "index.md"
    } <= linked
    assert {"docs/files.md", "docs/internals.md", "docs/models.md", "docs/speed.md"} <= set(
        DOC_PAGES
    )


def test_the_files_the_pages_name_exist() -> None:
    """Paths in backticks name files of the checkout (the module's sources by their folder)."""
    sources = REPOSITORY / "src" / "kem_compiler_jsoneditor"
    named = {
        name
        for text in DOC_PAGES.values()
        for name in re.findall(
            r"`((?:benchmarks|scripts|src|tests|core|fields|actions|model|output|framework)/[\w./-]*)`",
            text,
        )
    }
    assert named
    for name in named:
        assert (REPOSITORY / name).exists() or (sources / name).exists(), name
    tree = indented_lines(r"[\w.]+(, [\w.]+)?\s|[\w]+/\s", DOC_PAGES["docs/internals.md"])
    folders = [line.split()[0] for line in tree if line.split()[0].endswith("/")]
    assert folders == ["output/", "model/", "actions/", "fields/", "framework/", "core/"]
    for folder in folders:
        assert (sources / folder).is_dir(), folder


def test_the_dot_names_the_files_page_quotes_are_the_ones_written(tmp_path: Path) -> None:
    from kem_compiler_jsoneditor import publish

    page = DOC_PAGES["docs/files.md"]
    assert f"`OUTDIR/{publish.RECORD_NAME}`" in page
    # The staging directory is a dot-name beside OUTDIR, as the page shows it.
    staged = re.search(r"`\.out(\.staging-)\w+`", page)
    assert staged is not None
    (tmp_path / "shop_app.py").write_text(python_block("from kem_engine import"), encoding="utf-8")
    seen: list[str] = []
    real_compile = KemCompilerJsoneditor.compile_schema

    class Watching(KemCompilerJsoneditor):
        @classmethod
        def compile_schema(
            cls, mapping: Any, library: Any, location: str, editor_root: str = "/"
        ) -> None:
            seen.append(Path(location).name)
            real_compile.__func__(cls, mapping, library, location, editor_root)

    from kem_engine import Document
    from kem_fields import StringField

    class Note(Document):
        text = StringField(sample="hi")

    publish.compile_site({"notes": Note}, str(tmp_path / "out"), compiler=Watching)
    assert len(seen) == 1 and seen[0].startswith(".out" + staged.group(1)), seen
    assert (tmp_path / "out" / publish.RECORD_NAME).is_file()


# Serving the output from a web app


@pytest.fixture
def web_app(readme_trees: Path, monkeypatch: pytest.MonkeyPatch) -> Iterator[str]:
    """The README's WSGI app, imported in the folder of the README's trees, on a free port."""
    from wsgiref.simple_server import WSGIRequestHandler, make_server

    source = python_block("# webapp.py")
    (readme_trees / "webapp.py").write_text(source, encoding="utf-8")
    monkeypatch.chdir(readme_trees)
    namespace: dict[str, Any] = {"__name__": "readme_webapp"}
    exec(compile(source, str(readme_trees / "webapp.py"), "exec"), namespace)

    class Quiet(WSGIRequestHandler):
        def log_message(self, *args: Any) -> None:
            pass

    server = make_server("127.0.0.1", 0, namespace["app"], handler_class=Quiet)
    thread = threading.Thread(target=server.serve_forever, daemon=True)
    thread.start()
    try:
        yield f"http://127.0.0.1:{server.server_port}"
    finally:
        server.shutdown()
        server.server_close()
        thread.join(timeout=10)


def fetch(url: str) -> tuple[int, bytes]:
    try:
        with urllib.request.urlopen(url, timeout=10) as response:
            return response.status, response.read()
    except urllib.error.HTTPError as error:
        return error.code, error.read()


def test_the_web_app_serves_every_file_of_the_tree_under_static(
    readme_trees: Path, web_app: str
) -> None:
    library = readme_trees / "library"
    files = [path for path in library.rglob("*.json") if not path.name.startswith(".")]
    assert len(files) > 20
    for path in files:
        status, body = fetch(
            f"{web_app}/static/{urllib.parse.quote(path.relative_to(library).as_posix())}"
        )
        assert (status, body) == (200, path.read_bytes()), path
    # Every URL the section quotes is a file it serves, and every reference in it resolves.
    urls = set(re.findall(r"/static/[\w/]+\.json", section("Serving the output from a web app")))
    assert urls
    for url in urls:
        status, body = fetch(web_app + url)
        assert status == 200, url
        for reference in re.findall(r'"\$ref": "(/static/[^"]+)"', body.decode()):
            assert fetch(web_app + reference)[0] == 200, reference


@pytest.mark.parametrize(
    "path",
    [
        "/static/.kem-jsoneditor-files.json",
        "/static/../library_app.py",
        "/static/%2e%2e/library_app.py",
        "/static/schemas/../../library_app.py",
        "/static/schemas",
        "/static/",
        "/static//etc/passwd",
        "/static/schemas/books/%00schema_list.json",
        "/static/escape/library_app.py",
        "/static/nothing.json",
        "/library/schemas/books/schema_list.json",
    ],
)
def test_the_web_app_serves_nothing_else(readme_trees: Path, web_app: str, path: str) -> None:
    escape = readme_trees / "library" / "escape"
    escape.symlink_to(readme_trees)
    try:
        status, body = fetch(web_app + path)
    finally:
        escape.unlink()
    assert (status, body) == (404, b"not found\n")
