"""Command line of the schema compiler.

    kem-jsoneditor compile MODULE:NAME OUTDIR [--editor-root URL] [--traceback] [--check] [--per-reference] [--typed-actions]
    kem-jsoneditor preview OUTDIR [--host 127.0.0.1] [--port 8000] [--editor 1|2] [--editor-js PATH]
    kem-jsoneditor preview --watch MODULE:NAME OUTDIR [--editor-root URL] [--compile-timeout SECONDS] [--traceback] [...]
    kem-jsoneditor validate OUTDIR SCHEMA DATA [--strict [--stored FILE] [--model MODULE:NAME]] [--traceback]

(also `python -m kem_compiler_jsoneditor ...`). The exit statuses are EXIT_STATUSES below: 0 on
success, 1 when the command fails (one line on standard error says why; for compile --check:
out of date), 2 for bad usage, 3 when compile --check could not compare, and for Ctrl-C the
ending of an interrupted Python program. Model code that raises SystemExit or
KeyboardInterrupt while it is imported or compiled ends the command the same way: it never
passes for a success.
"""

from __future__ import annotations

import argparse
import importlib
import os
import signal
import sys
import threading
import time
import traceback
import warnings
from collections.abc import Iterator, Mapping, Sequence
from contextlib import contextmanager
from dataclasses import dataclass
from importlib import metadata
from typing import Any

from kem_compiler_jsoneditor import publish
from kem_compiler_jsoneditor.hints import (
    FRAMEWORK_PACKAGES,
    attribute_hint,
    file_error_cause,
    import_hint,
    model_place,
    module_hint,
    one_line,
)
from kem_compiler_jsoneditor.nonfinite import NonFiniteNumber, non_finite_numbers

PROG = "kem-jsoneditor"
DISTRIBUTION = "kem-compiler-jsoneditor"

EXIT_OK = 0
EXIT_FAILED = 1  # also compile --check: out of date
EXIT_USAGE = 2
EXIT_CHECK_FAILED = 3
EXIT_INTERRUPTED = 128 + signal.SIGINT

EXIT_STATUSES = f"""\
exit status:
  {EXIT_OK}  success (warnings, if any, are printed on standard error); compile --check: up to date
  {EXIT_FAILED}  the command failed: one line on standard error says why; compile --check: out of date
  {EXIT_USAGE}  bad usage: nothing was written
  {EXIT_CHECK_FAILED}  compile --check: no verdict, the model did not import or compile to the end
  Ctrl-C ends the command by SIGINT, as it ends Python ({EXIT_INTERRUPTED} in a shell)"""

MAIN_EPILOG = f"""\
example:
  {PROG} compile examples.shop:resources out
  {PROG} preview out          # then open http://127.0.0.1:8000/
  {PROG} preview --watch examples.shop:resources out    # recompiles as you edit
  {PROG} validate out schemas/orders/schema_create.json order.json

{EXIT_STATUSES}"""

COMPILE_EPILOG = f"""\
MODULE:NAME names a mapping of resource names to document classes: MODULE is a module
name as Python imports it (dotted, no .py, not a path), NAME an attribute of it. The
current directory is on the import path, so run the command from the folder your
module's import path starts at.

example:
  {PROG} compile examples.shop:resources out
  {PROG} compile --check examples.shop:resources out    # in CI: is out up to date?

{EXIT_STATUSES}"""

VALIDATE_EPILOG = f"""\
SCHEMA is the schema's path in OUTDIR, as the page loads it below /static; DATA a JSON
file, or - for standard input. The answer is the compiled schema's (Draft 4, as json-editor
applies it); --strict also checks what the schemas leave open: keys that no property names,
read-only values changed from the --stored document, action parameters without a default
left out (by the --model's actions; without it every parameter), empty required texts, and
bounds of dates, times and decimals.

example:
  {PROG} validate out schemas/orders/schema_create.json order.json
  {PROG} validate --strict --stored stored.json out schemas/orders/schema_modify.json -

exit status:
  {EXIT_OK}  DATA is valid
  {EXIT_FAILED}  DATA is not valid (one line per error on standard output) or not JSON
  {EXIT_USAGE}  no verdict: bad usage, SCHEMA outside OUTDIR, a dot-file, missing or not a
     schema of the tree, DATA missing, a --model that does not load, jsonschema not installed
  Ctrl-C ends the command by SIGINT, as it ends Python ({EXIT_INTERRUPTED} in a shell)"""


class CommandError(Exception):
    """A failure to report in one line, with exit status 1 (3 under compile --check)."""


class UsageError(CommandError):
    """Bad usage found once the arguments are read: reported as argparse does, status 2."""


@dataclass(frozen=True)
class WrittenFile:
    """One file that a compilation wrote: its path and the document it belongs to."""

    path: str
    document: str
    action: str | None = None


def build_parser() -> argparse.ArgumentParser:
    parser = argparse.ArgumentParser(
        prog=PROG,
        description="Compile document framework models into JSON Schema files for json-editor, "
        "and preview them in a browser.",
        epilog=MAIN_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    parser.add_argument("--version", action="version", version=f"{PROG} {package_version()}")
    commands = parser.add_subparsers(dest="command", required=True, metavar="COMMAND")

    compile_parser = commands.add_parser(
        "compile",
        help="compile a resource mapping into an output tree",
        description="Import MODULE (the current directory is on the import path), take its "
        "resource mapping NAME (resource name -> document class) and write the schema tree "
        "into OUTDIR.",
        epilog=COMPILE_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    compile_parser.add_argument(
        "target",
        metavar="MODULE:NAME",
        type=target_argument,
        help="the resource mapping: module name (dotted, no .py) and attribute",
    )
    compile_parser.add_argument("outdir", metavar="OUTDIR", type=outdir_argument)
    compile_parser.add_argument(
        "--editor-root", default="/", metavar="URL", help="root URL of the editor (default /)"
    )
    compile_parser.add_argument(
        "--traceback", action="store_true", help="show the whole trace when the command fails"
    )
    compile_parser.add_argument(
        "--check",
        action="store_true",
        help="write nothing; exit 0 when OUTDIR is up to date, 1 and the list of what would "
        "change when it is not, 3 when the model does not import or compile",
    )
    add_compiler_options(compile_parser)

    preview_parser = commands.add_parser(
        "preview",
        help="serve an output tree with live json-editor forms",
        description="Serve OUTDIR under /static together with a page that shows every "
        "resource's variants and actions as json-editor forms.",
        epilog=f"example:\n  {PROG} preview out --port 8001\n\n{EXIT_STATUSES}",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    preview_parser.add_argument("outdir", metavar="OUTDIR", type=outdir_argument)
    preview_parser.add_argument(
        "--watch",
        metavar="MODULE:NAME",
        type=target_argument,
        help="compile MODULE:NAME into OUTDIR first, and again whenever a Python file of the "
        "current directory or of the model's package changes; open pages reload by themselves",
    )
    # Options of the compiles that --watch runs: refused without --watch (watch_only_options).
    preview_parser.add_argument(
        "--editor-root", default=None, metavar="URL", help="with --watch: as for compile"
    )
    add_compiler_options(preview_parser, watch=True)
    preview_parser.add_argument(
        "--compile-timeout",
        type=seconds_argument,
        metavar="SECONDS",
        default=None,
        help="with --watch: stop a compile that takes longer (default 60; 0: no limit)",
    )
    preview_parser.add_argument(
        "--traceback",
        action="store_true",
        help="show the whole trace when the command fails, and with --watch when a compile fails",
    )
    preview_parser.add_argument(
        "--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)"
    )
    preview_parser.add_argument(
        "--port", default=8000, type=port_argument, help="port to listen on (default 8000)"
    )
    preview_parser.add_argument(
        "--editor",
        choices=["1", "2"],
        help="the json-editor line: 2 for 2.x (installed by scripts/install-json-editor-2.sh), "
        "1 for 1.3.2 of the Debian package libjs-json-editor (default: 2 where it is "
        "installed, else 1; with --editor-js, the line of that script)",
    )
    preview_parser.add_argument(
        "--editor-js",
        metavar="PATH",
        help="the json-editor script (default: the installed one of the --editor line)",
    )
    validate_parser = commands.add_parser(
        "validate",
        help="validate a form's data against a schema of an output tree",
        description="Validate the JSON document DATA against the schema SCHEMA of OUTDIR, its "
        "references resolved from OUTDIR as the page resolves them.",
        epilog=VALIDATE_EPILOG,
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    validate_parser.add_argument("outdir", metavar="OUTDIR", type=outdir_argument)
    validate_parser.add_argument(
        "schema",
        metavar="SCHEMA",
        help="the schema's path in OUTDIR (schemas/orders/schema_create.json)",
    )
    validate_parser.add_argument(
        "data", metavar="DATA", help="a JSON file, or - for standard input"
    )
    validate_parser.add_argument(
        "--strict",
        action="store_true",
        help="also check what the compiled schemas leave open (see below)",
    )
    validate_parser.add_argument(
        "--stored",
        metavar="FILE",
        help="with --strict: the document as stored, whose read-only values DATA must keep",
    )
    validate_parser.add_argument(
        "--model",
        metavar="MODULE:NAME",
        type=target_argument,
        help="with --strict: the compiled resource mapping, whose actions say which parameters "
        "have a default",
    )
    validate_parser.add_argument(
        "--traceback", action="store_true", help="show the whole trace when the command fails"
    )
    compile_parser.set_defaults(subparser=compile_parser)
    preview_parser.set_defaults(subparser=preview_parser)
    validate_parser.set_defaults(subparser=validate_parser)
    return parser


# The options that choose the compiler: option name -> (its flag, its help for compile).
COMPILER_OPTIONS = {
    "once": (
        "--once",
        "generate each document class once per compile (EachClassOnceCompiler): the default, "
        "accepted for older scripts",
    ),
    "per_reference": (
        "--per-reference",
        "generate a class again for every reference to it (KemCompilerJsoneditor): the same "
        "files, much slower for nested models; for a framework or a derived compiler that must "
        "be asked for every reference",
    ),
    "typed_actions": (
        "--typed-actions",
        "give typed action parameters (list[str], Optional[X], Literal, an Enum, date, ...) "
        "form fields (EachClassOnceTypedActionsCompiler; TypedActionsCompiler with "
        "--per-reference); without it they are left out, with a warning",
    ),
}


def add_compiler_options(parser: argparse.ArgumentParser, watch: bool = False) -> None:
    """The options of COMPILER_OPTIONS; --once and --per-reference exclude each other."""
    choice = parser.add_mutually_exclusive_group()
    for option, (flag, text) in COMPILER_OPTIONS.items():
        owner = parser if option == "typed_actions" else choice
        owner.add_argument(
            flag, action="store_true", help="with --watch: as for compile" if watch else text
        )


def compiler_class(per_reference: bool, typed_actions: bool) -> Any:
    """The compiler the options choose: each class once unless --per-reference."""
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler
    from kem_compiler_jsoneditor.typed_actions import (
        EachClassOnceTypedActionsCompiler,
        TypedActionsCompiler,
    )

    return {
        (True, False): KemCompilerJsoneditor,
        (False, False): EachClassOnceCompiler,
        (True, True): TypedActionsCompiler,
        (False, True): EachClassOnceTypedActionsCompiler,
    }[per_reference, typed_actions]


# preview options that only the compiles of --watch use: option name -> its flag.
WATCH_ONLY_OPTIONS = {
    "editor_root": "--editor-root",
    **{option: flag for option, (flag, _) in COMPILER_OPTIONS.items()},
    "compile_timeout": "--compile-timeout",
}


# validate options that only strict validation uses: option name -> its flag.
STRICT_ONLY_OPTIONS = {"stored": "--stored", "model": "--model"}


def strict_only_options(args: argparse.Namespace) -> list[str]:
    """The flags given to `validate` that only apply with --strict, when --strict is not given."""
    if args.command != "validate" or args.strict:
        return []
    return [
        flag for option, flag in STRICT_ONLY_OPTIONS.items() if getattr(args, option) is not None
    ]


def watch_only_options(args: argparse.Namespace) -> list[str]:
    """The flags given to `preview` that only apply with --watch, when --watch is not given."""
    if args.command != "preview" or args.watch is not None:
        return []
    defaults = {"editor_root": None, "compile_timeout": None}
    return [
        flag
        for option, flag in WATCH_ONLY_OPTIONS.items()
        if getattr(args, option) != defaults.get(option, False)
    ]


def seconds_argument(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 <= seconds < float("inf"):
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return seconds


@contextmanager
def record_warnings_printed() -> Iterator[None]:
    """A record of an earlier compile that cannot be used is named in a warning line."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", publish.RecordWarning)
        try:
            yield
        finally:
            for warning in caught:
                if issubclass(warning.category, publish.RecordWarning):
                    print(f"warning: {warning.message}", file=sys.stderr)
                else:
                    warnings.showwarning(
                        warning.message,
                        warning.category,
                        warning.filename,
                        warning.lineno,
                        warning.file,
                        warning.line,
                    )


def package_version() -> str:
    """The installed distribution's version; "unknown" when run from a bare checkout."""
    try:
        return metadata.version(DISTRIBUTION)
    except metadata.PackageNotFoundError:
        return "unknown"


def target_argument(text: str) -> tuple[str, str]:
    module_name, colon, name = text.partition(":")
    if not colon or not module_name or not name:
        raise argparse.ArgumentTypeError(f"expected MODULE:NAME, got {text!r}")
    hint = path_hint(module_name, name)
    if hint is not None:
        raise argparse.ArgumentTypeError(hint)
    return module_name, name


def outdir_argument(text: str) -> str:
    if not text:
        raise argparse.ArgumentTypeError(
            "OUTDIR must not be empty (give . for the current directory)"
        )
    return text


def port_argument(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}")
    return port


def framework_hint(error: BaseException) -> str:
    """What to install when `error` is the document framework missing, else nothing."""
    if not isinstance(error, ModuleNotFoundError):
        return ""
    if (error.name or "").partition(".")[0] not in FRAMEWORK_PACKAGES:
        return ""
    return (
        "; the document framework (kem_fields, kem_engine, kem_api) is not installed: install "
        "your application's framework, or to try the compiler the stand-in from the "
        "compiler's checkout (python3 -m pip install ./framework-standin)"
    )


def path_hint(module_name: str, name: str) -> str | None:
    """What to give instead when MODULE reads as a file path, or None when it does not."""
    if "/" not in module_name and os.sep not in module_name:
        return None
    path = module_name.replace(os.sep, "/").rstrip("/")
    folder, _, file_name = path.rpartition("/")
    stem = file_name[: -len(".py")] if file_name.endswith(".py") else file_name
    problem = f"{module_name!r} is a path, but MODULE is a module name as Python imports it"
    parts = [part for part in folder.split("/") if part != "."]
    if not parts or parts == [""]:
        return f"{problem}: give {stem}:{name}"
    advice = f"{stem}:{name} from inside {folder}"
    if not path.startswith("/") and "" not in parts and ".." not in parts:
        advice = f"{'.'.join([*parts, stem])}:{name} here if {folder} is a package, or " + advice
    return f"{problem}: run from the folder its import path starts at and give the dotted name: {advice}"


def load_mapping(module_name: str, name: str) -> dict[str, Any]:
    """The resource mapping `name` of module `module_name`, imported with the cwd on the path."""
    cwd = os.getcwd()
    if not any(os.path.abspath(entry or ".") == cwd for entry in sys.path):
        sys.path.insert(0, cwd)
    try:
        module = importlib.import_module(module_name)
    except ModuleNotFoundError as error:
        missing = error.name or ""
        if module_name == missing or module_name.startswith(missing + "."):
            message = f"no module named {missing!r} (looked in {cwd} and on the import path)"
            message += module_hint(missing)
            if module_name.endswith(".py"):
                raise UsageError(
                    f"{message}; MODULE is a module name, not a file name: drop the .py "
                    f"({module_name[: -len('.py')]}:{name})"
                ) from error
            raise CommandError(message) from error
        raise CommandError(
            f"importing {module_name} failed: {one_line(error)}{model_place(error)}"
            f"{framework_hint(error)}"
        ) from error
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        # SystemExit and the like from the model's code are failures too, never a success.
        raise CommandError(
            f"importing {module_name} failed: {one_line(error)}{model_place(error)}"
            f"{import_hint(error)}"
        ) from error

    value: Any = module
    for index, part in enumerate(name.split(".")):
        if not hasattr(value, part):
            owner = (
                f"module {module_name}"
                if index == 0
                else f"{module_name}:{'.'.join(name.split('.')[:index])}"
            )
            raise CommandError(f"{owner} has no attribute {part!r}{attribute_hint(value, part)}")
        value = getattr(value, part)
    if not isinstance(value, Mapping):
        raise CommandError(
            f"{module_name}:{name} is a {type(value).__name__}, not a mapping of resource "
            "names to document classes"
        )
    mapping = value if type(value) is dict else dict(value)
    for resource_name, document_class in mapping.items():
        if document_class is not None and not is_document_class(document_class):
            kind = type(document_class).__name__
            article = "an" if kind[:1].lower() in "aeiou" else "a"
            raise CommandError(
                f"resource {resource_name!r} of {module_name}:{name} maps to "
                f"{short_repr(document_class)} ({article} {kind}), not to a document class"
            )
    return mapping


def is_document_class(value: Any) -> bool:
    """A class the compiler can generate: one that offers its sample."""
    return isinstance(value, type) and callable(getattr(value, "get_sample", None))


def short_repr(value: Any, limit: int = 60) -> str:
    try:
        text = " ".join(repr(value).split())
    except Exception:
        return f"a {type(value).__name__}"
    return text if len(text) <= limit else text[: limit - 3] + "..."


def written_files(
    outdir: str, files: Sequence[str], library: Mapping[str, Any], mapping: Mapping[str, Any]
) -> list[WrittenFile]:
    """The files of one compile (relative to `outdir`) with the document each belongs to."""
    owners = publish.describe_owners(library, mapping)
    written = []
    for relative in files:
        document, action = publish.file_owner(relative, owners)
        written.append(WrittenFile(os.path.join(outdir, relative), document or "?", action))
    return written


class CompiledFiles:
    """What the warnings need of each file of a compile, taken as compile_site hands the files
    over (publish.compile_site's on_file): the numbers that are not finite, and the action
    files' texts. So no warning reads OUTDIR again, where another process may meanwhile have
    put a FIFO, a link or nothing at all."""

    def __init__(self) -> None:
        self.non_finite: dict[str, list[NonFiniteNumber]] = {}
        self.unreadable: dict[str, str] = {}
        self.action_files: dict[str, bytes] = {}

    def __call__(self, relative: str, data: bytes) -> None:
        parts = relative.split("/")
        if len(parts) == 4 and parts[0] == "schemas" and parts[2] == "actions":
            self.action_files[relative] = data
        try:
            found = non_finite_numbers(data.decode("utf-8"))
        except (ValueError, RecursionError) as error:
            self.unreadable[relative] = one_line(error)
            return
        if found:
            self.non_finite[relative] = found


def non_finite_warning(written: WrittenFile, found: Sequence[NonFiniteNumber]) -> str | None:
    """The warning line for a written file that holds numbers that are not finite, or None."""
    if not found:
        return None
    owner = f"document {written.document}"
    if written.action is not None:
        owner += f", action {written.action}"
    problems = "; ".join(number.describe() for number in found)
    return (
        f"warning: {written.path}: {owner}: {problems} "
        "(not valid JSON: browsers cannot load this file; give the field finite numbers)"
    )


def parameter_warnings(
    mapping: Mapping[str, Any],
    outdir: str,
    compiler: Any,
    action_files: Mapping[str, bytes] | None = None,
) -> list[str]:
    """A warning line for every action parameter that the written forms leave without a field."""
    from kem_compiler_jsoneditor.form_gaps import parameter_gaps

    try:
        gaps = parameter_gaps(mapping, outdir, compiler, action_files=action_files)
    except Exception as error:
        return [f"warning: the action parameters could not be checked: {one_line(error)}"]
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        # SystemExit from the model's code (an annotation that exits): a failure, as anywhere.
        raise CommandError(
            f"checking the action parameters failed: {failure_text(error)}"
        ) from error
    return [f"warning: {gap.describe()}" for gap in gaps]


def compile_command(args: argparse.Namespace) -> int:
    module_name, name = args.target
    if args.check:
        # A check writes nothing, not even the byte code of the model's modules.
        sys.dont_write_bytecode = True
    mapping = load_mapping(module_name, name)
    if not mapping:
        print(
            f"warning: {module_name}:{name} is empty: only the framework's message classes are "
            "compiled (add resources to the mapping)",
            file=sys.stderr,
        )
    try:
        compiler = compiler_class(args.per_reference, args.typed_actions)
    except Exception as error:
        raise CommandError(
            f"loading the compiler failed: {one_line(error)}{framework_hint(error)}"
        ) from error

    if args.check:
        return check_command(args, mapping, compiler)
    compiled = CompiledFiles()
    try:
        with record_warnings_printed():
            result = publish.compile_site(
                mapping, args.outdir, args.editor_root, compiler=compiler, on_file=compiled
            )
    except publish.PublishError as error:
        raise CommandError(f"publishing into {args.outdir} failed: {error}") from error
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        raise CommandError(
            f"compiling {module_name}:{name} into {args.outdir} failed: {failure_text(error)}"
        ) from error
    elapsed = result.compile_seconds + result.publish_seconds

    # The tree is published: from here on nothing but a warning can go wrong.
    for relative, written in zip(
        result.files,
        written_files(
            outdir=args.outdir, files=result.files, library=result.library, mapping=mapping
        ),
    ):
        warning = non_finite_warning(written, compiled.non_finite.get(relative, ()))
        if warning is not None:
            print(warning, file=sys.stderr)
        if relative in compiled.unreadable:
            print(
                f"warning: {written.path} could not be checked for numbers that are not finite: "
                f"{compiled.unreadable[relative]}",
                file=sys.stderr,
            )
    for warning in parameter_warnings(
        mapping, args.outdir, compiler, action_files=compiled.action_files
    ):
        print(warning, file=sys.stderr)
    print(
        f"compiled {len(result.library)} documents of {module_name}:{name} into {args.outdir}: "
        f"{len(result.written)} files written, {len(result.unchanged)} unchanged, "
        f"{len(result.removed)} removed in {elapsed * 1000:.1f} ms"
    )
    return EXIT_OK


def check_command(args: argparse.Namespace, mapping: dict[str, Any], compiler: Any) -> int:
    """compile --check: 0 when OUTDIR holds what a compile would write, else 1 and the list.

    Any failure, SystemExit from the model included, is a CommandError (status 3 in main).
    """
    target = f"{args.target[0]}:{args.target[1]}"
    try:
        with record_warnings_printed():
            result = publish.check_site(mapping, args.outdir, args.editor_root, compiler=compiler)
    except publish.PublishError as error:
        raise CommandError(f"publishing into {args.outdir} would fail: {error}") from error
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        raise CommandError(f"compiling {target} failed: {failure_text(error)}") from error
    for line in publish.check_report(result, target):
        print(line)
    return EXIT_OK if result.same else EXIT_FAILED


def failure_text(error: BaseException) -> str:
    """One line for a failed compile: the real cause of a file error, the model's place."""
    if isinstance(error, OSError):
        cause = file_error_cause(error)
        if cause is not None:
            return cause
    return f"{one_line(error)}{model_place(error)}"


def preview_command(args: argparse.Namespace) -> int:
    from kem_compiler_jsoneditor import preview

    if args.watch is not None:
        from kem_compiler_jsoneditor import watch

        try:
            timeout = (
                watch.COMPILE_TIMEOUT_SECONDS
                if args.compile_timeout is None
                else (args.compile_timeout or None)
            )
            module_name, name = args.watch
            return watch.run(
                module_name=module_name,
                name=name,
                outdir=args.outdir,
                editor_js=args.editor_js,
                editor=args.editor,
                host=args.host,
                port=args.port,
                editor_root=args.editor_root or "/",
                per_reference=args.per_reference,
                traceback=args.traceback,
                compile_timeout=timeout,
                typed_actions=args.typed_actions,
            )
        except preview.PreviewError as error:
            raise CommandError(str(error)) from error
    try:
        site = preview.open_site(args.outdir, args.editor_js, editor=args.editor)
    except preview.PreviewError as error:
        raise CommandError(str(error)) from error
    try:
        preview.serve(site, args.host, args.port)
    except OSError as error:
        raise CommandError(f"cannot serve on {args.host}:{args.port}: {one_line(error)}") from error
    return 0


def validate_command(args: argparse.Namespace) -> int:
    from kem_compiler_jsoneditor.validate import command

    if args.data == "-" and args.stored == "-":
        raise UsageError("DATA and --stored cannot both be standard input")
    return command.run(args, prog=PROG, load_model=load_mapping)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; the exit status (EXIT_STATUSES). Bad usage raises SystemExit(2)."""
    args = build_parser().parse_args(argv)
    refused = watch_only_options(args)
    if refused:
        verb = "applies" if len(refused) == 1 else "apply"
        args.subparser.error(f"{' and '.join(refused)} only {verb} with --watch MODULE:NAME")
    refused = strict_only_options(args)
    if refused:
        verb = "applies" if len(refused) == 1 else "apply"
        args.subparser.error(f"{' and '.join(refused)} only {verb} with --strict")
    command = {
        "compile": compile_command,
        "preview": preview_command,
        "validate": validate_command,
    }[args.command]
    try:
        return command(args)
    except UsageError as error:
        args.subparser.error(str(error))
    except CommandError as error:
        if args.traceback:
            traceback.print_exception(error.__cause__ or error, file=sys.stderr)
        print(f"{PROG} {args.command}: error: {error}", file=sys.stderr)
        return EXIT_CHECK_FAILED if getattr(args, "check", False) else EXIT_FAILED
    except Exception as error:
        # Not one the command foresaw: still one line, the trace only when asked for.
        if args.traceback:
            traceback.print_exception(error, file=sys.stderr)
        print(f"{PROG} {args.command}: error: {failure_text(error)}", file=sys.stderr)
        return EXIT_CHECK_FAILED if getattr(args, "check", False) else EXIT_FAILED
    except KeyboardInterrupt as interrupt:
        if args.traceback:
            traceback.print_exception(interrupt, file=sys.stderr)
        print(f"{PROG} {args.command}: interrupted{model_place(interrupt)}", file=sys.stderr)
        return EXIT_INTERRUPTED


def run() -> None:
    """The program: main() with the process's arguments, then an exit that nothing holds up.

    An interrupted command ends by SIGINT, as an interrupted Python program does, so that the
    shell or the job that ran it stops too. Threads that the model started and left running
    are given a moment and then abandoned: a compile ends once it has printed its result.
    """
    status = main()
    if status == EXIT_INTERRUPTED:
        exit_interrupted()
    sys.stdout.flush()
    sys.stderr.flush()
    left = [
        thread
        for thread in threading.enumerate()
        if thread is not threading.main_thread() and not thread.daemon and thread.is_alive()
    ]
    deadline = time.monotonic() + THREAD_GRACE_SECONDS
    try:
        for thread in left:
            thread.join(max(0.0, deadline - time.monotonic()))
    except KeyboardInterrupt:
        exit_interrupted()
    still = [thread.name for thread in left if thread.is_alive()]
    if still:
        print(
            f"warning: the model left {len(still)} thread(s) running ({', '.join(still[:5])}); "
            "exiting without them",
            file=sys.stderr,
        )
        sys.stderr.flush()
        os._exit(status)
    sys.exit(status)


# How long threads the model left running may take to end once the command is done.
THREAD_GRACE_SECONDS = 2.0


def exit_interrupted() -> None:
    """End the process as an uncaught KeyboardInterrupt ends Python: killed by SIGINT."""
    sys.stdout.flush()
    sys.stderr.flush()
    signal.signal(signal.SIGINT, signal.SIG_DFL)
    os.kill(os.getpid(), signal.SIGINT)
    os._exit(EXIT_INTERRUPTED)


if __name__ == "__main__":
    run()
