"""Command line of the schema compiler.

    kem-jsoneditor compile [MODULE:NAME OUTDIR] [--check] [--editor-root URL] [--per-reference] [--typed-actions] [--compiler MODULE:CLASS] [-q | -v] [--strict] [--traceback]
    kem-jsoneditor preview [OUTDIR] [--host 127.0.0.1] [--port 8000] [--editor 1|2] [--editor-js PATH]
    kem-jsoneditor preview --watch [MODULE:NAME] [OUTDIR] [the options of compile] [--compile-timeout SECONDS] [...]
    kem-jsoneditor validate OUTDIR SCHEMA DATA [--strict [--stored FILE] [--model MODULE:NAME]] [--traceback]

The options are rows of one table (cli/options.py); what the command line leaves out comes
from [tool.kem-jsoneditor] in pyproject.toml (cli/config.py). Also `python -m
kem_compiler_jsoneditor ...`. The exit statuses are EXIT_STATUSES below: 0 on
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
import shlex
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
from kem_compiler_jsoneditor.cli import options
from kem_compiler_jsoneditor.cli.compilers import CompilerError, compiler_class, load_compiler
from kem_compiler_jsoneditor.cli.config import Config, ConfigError, load_config
from kem_compiler_jsoneditor.cli.progress import Progress
from kem_compiler_jsoneditor.cli.report import Warnings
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


# The value of a --watch given without MODULE:NAME: the one of pyproject.toml.
FROM_CONFIG = True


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
        nargs="?",
        type=target_argument,
        help="the resource mapping: module name (dotted, no .py) and attribute (default: "
        "resources of [tool.kem-jsoneditor] in pyproject.toml)",
    )
    compile_parser.add_argument(
        "outdir",
        metavar="OUTDIR",
        nargs="?",
        type=outdir_argument,
        help="the output folder (default: outdir of [tool.kem-jsoneditor] in pyproject.toml)",
    )
    options.add_options(compile_parser, "compile")

    preview_parser = commands.add_parser(
        "preview",
        help="serve an output tree with live json-editor forms",
        description="Serve OUTDIR under /static together with a page that shows every "
        "resource's variants and actions as json-editor forms.",
        epilog=f"example:\n  {PROG} preview out --port 8001\n\n{EXIT_STATUSES}",
        formatter_class=argparse.RawDescriptionHelpFormatter,
    )
    preview_parser.add_argument("outdir", metavar="OUTDIR", nargs="?", type=outdir_argument)
    preview_parser.add_argument(
        "--watch",
        metavar="MODULE:NAME",
        nargs="?",
        const=FROM_CONFIG,
        type=target_argument,
        help="compile MODULE:NAME into OUTDIR first, and again whenever a Python file of the "
        "current directory or of the model's package changes; open pages reload by themselves "
        "(without MODULE:NAME: resources of [tool.kem-jsoneditor] in pyproject.toml)",
    )
    options.add_options(preview_parser, "preview")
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
    options.add_options(validate_parser, "validate", types={"model": target_argument})
    compile_parser.set_defaults(subparser=compile_parser)
    preview_parser.set_defaults(subparser=preview_parser)
    validate_parser.set_defaults(subparser=validate_parser)
    return parser


# validate options that only strict validation uses: option name -> its flag.
STRICT_ONLY_OPTIONS = {"stored": "--stored", "model": "--model"}


def strict_only_options(args: argparse.Namespace) -> list[str]:
    """The flags given to `validate` that only apply with --strict, when --strict is not given."""
    if args.command != "validate" or args.strict:
        return []
    return [
        flag for option, flag in STRICT_ONLY_OPTIONS.items() if getattr(args, option) is not None
    ]


@contextmanager
def record_warnings_noted(found: Warnings) -> Iterator[None]:
    """A record of an earlier compile that cannot be used is noted as a warning."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", publish.RecordWarning)
        try:
            yield
        finally:
            for warning in caught:
                if issubclass(warning.category, publish.RecordWarning):
                    found.add("record", str(warning.message))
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

    def __init__(self, progress: Progress | None = None) -> None:
        self.progress = progress
        self.non_finite: dict[str, list[NonFiniteNumber]] = {}
        self.unreadable: dict[str, str] = {}
        self.action_files: dict[str, bytes] = {}
        self.files: list[str] = []

    def __call__(self, relative: str, data: bytes) -> None:
        self.files.append(relative)
        if self.progress is not None:
            self.progress.file_done()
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
    """The warning for a written file that holds numbers that are not finite, or None."""
    if not found:
        return None
    owner = f"document {written.document}"
    if written.action is not None:
        owner += f", action {written.action}"
    problems = "; ".join(number.describe() for number in found)
    return (
        f"{written.path}: {owner}: {problems} "
        "(not valid JSON: browsers cannot load this file; give the field finite numbers)"
    )


def parameter_warnings(
    mapping: Mapping[str, Any],
    outdir: str,
    compiler: Any,
    action_files: Mapping[str, bytes] | None = None,
) -> list[str]:
    """A warning for every action parameter that the written forms leave without a field."""
    from kem_compiler_jsoneditor.form_gaps import parameter_gaps

    try:
        gaps = parameter_gaps(mapping, outdir, compiler, action_files=action_files)
    except Exception as error:
        return [f"the action parameters could not be checked: {one_line(error)}"]
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        # SystemExit from the model's code (an annotation that exits): a failure, as anywhere.
        raise CommandError(
            f"checking the action parameters failed: {failure_text(error)}"
        ) from error
    return [gap.describe() for gap in gaps]


def file_warnings(
    found: Warnings,
    outdir: str,
    compiled: CompiledFiles,
    library: Mapping[str, Any],
    mapping: Mapping[str, Any],
    compiler: Any,
) -> None:
    """Note the warnings about the compiled files: numbers that are not finite, then the action
    parameters without a field."""
    files = compiled.files
    for relative, written in zip(
        files, written_files(outdir=outdir, files=files, library=library, mapping=mapping)
    ):
        warning = non_finite_warning(written, compiled.non_finite.get(relative, ()))
        if warning is not None:
            found.add("non-finite", warning)
        if relative in compiled.unreadable:
            found.add(
                "unchecked",
                f"{written.path} could not be checked for numbers that are not finite: "
                f"{compiled.unreadable[relative]}",
            )
    for warning in parameter_warnings(
        mapping, outdir, compiler, action_files=compiled.action_files
    ):
        found.add("parameter", warning)


def choose_compiler(args: argparse.Namespace) -> Any:
    """The compiler class of the options: built in, or --compiler combined with them."""
    try:
        user = (
            None
            if args.compiler is None
            else load_compiler(args.compiler, one_line=one_line, model_place=model_place)
        )
        return compiler_class(
            user, per_reference=args.per_reference, typed_actions=args.typed_actions
        )
    except CompilerError as error:
        raise CommandError(str(error)) from error
    except Exception as error:
        raise CommandError(
            f"loading the compiler failed: {one_line(error)}{framework_hint(error)}"
        ) from error


def class_total(mapping: Mapping[str, Any], compiler: Any) -> int:
    """How many classes the compile reaches, for the progress line."""
    from kem_compiler_jsoneditor.model_fields import reached_classes

    return sum(1 for _ in reached_classes(mapping, compiler))


class StrictFailure(CommandError):
    """--strict and warnings: nothing was written."""


def compile_command(args: argparse.Namespace) -> int:
    module_name, name = args.target
    if args.check:
        # A check writes nothing, not even the byte code of the model's modules.
        sys.dont_write_bytecode = True
    mapping = load_mapping(module_name, name)
    found = Warnings(quiet=args.quiet, verbose=args.verbose)
    if not mapping:
        found.add(
            "empty",
            f"{module_name}:{name} is empty: only the framework's message classes are "
            "compiled (add resources to the mapping)",
        )
    compiler = choose_compiler(args)
    try:
        from kem_compiler_jsoneditor.model_fields import choices_warnings

        for warning in choices_warnings(mapping, compiler):
            found.add("choices", warning)
    except Exception as error:
        found.add("choices", f"the fields' choices could not be checked: {one_line(error)}")

    try:
        if args.check:
            return check_command(args, mapping, compiler, found)
        return publish_command(args, mapping, compiler, found)
    finally:
        found.report()


def publish_command(
    args: argparse.Namespace, mapping: dict[str, Any], compiler: Any, found: Warnings
) -> int:
    """compile: compile and publish into OUTDIR; under --strict, nothing when it warns."""
    module_name, name = args.target
    library: dict[str, Any] = {}
    progress = Progress(sys.stderr, library, lambda: class_total(mapping, compiler))
    compiled = CompiledFiles(progress)

    def strict_check() -> None:
        file_warnings(found, args.outdir, compiled, library, mapping, compiler)
        if found:
            raise StrictFailure(
                f"{len(found):,} warning{'s' if len(found) != 1 else ''} and --strict: nothing "
                f"was written into {args.outdir}"
            )

    try:
        with record_warnings_noted(found), progress:
            result = publish.compile_site(
                mapping,
                args.outdir,
                args.editor_root,
                document_library=library,
                compiler=compiler,
                on_file=compiled,
                on_wait=progress.message,
                on_compiled=strict_check if args.strict else None,
            )
    except StrictFailure:
        raise
    except publish.PublishError as error:
        raise CommandError(f"publishing into {args.outdir} failed: {error}") from error
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        raise CommandError(
            f"compiling {module_name}:{name} into {args.outdir} failed: {failure_text(error)}"
            f"{field_hint(error, mapping, compiler)}"
        ) from error
    elapsed = result.compile_seconds + result.publish_seconds

    # The tree is published: from here on nothing but a warning can go wrong.
    if not args.strict:
        file_warnings(found, args.outdir, compiled, result.library, mapping, compiler)
    print(
        f"compiled {len(result.library)} documents of {module_name}:{name} into {args.outdir}: "
        f"{len(result.written)} files written, {len(result.unchanged)} unchanged, "
        f"{len(result.removed)} removed in {elapsed * 1000:.1f} ms"
    )
    return EXIT_OK


def field_hint(error: BaseException, mapping: Mapping[str, Any], compiler: Any) -> str:
    from kem_compiler_jsoneditor.model_fields import field_table_hint

    try:
        return field_table_hint(error, mapping, compiler)
    except Exception:
        return ""


def check_command(
    args: argparse.Namespace, mapping: dict[str, Any], compiler: Any, found: Warnings
) -> int:
    """compile --check: 0 when OUTDIR holds what a compile would write, else 1 and the list;
    under --strict also 1 when the compile warns.

    Any failure, SystemExit from the model included, is a CommandError (status 3 in main).
    """
    target = f"{args.target[0]}:{args.target[1]}"
    library: dict[str, Any] = {}
    progress = Progress(sys.stderr, library, lambda: class_total(mapping, compiler))
    compiled = CompiledFiles(progress)
    try:
        with record_warnings_noted(found), progress:
            result = publish.check_site(
                mapping,
                args.outdir,
                args.editor_root,
                document_library=library,
                compiler=compiler,
                on_wait=progress.message,
                on_file=compiled,
            )
    except publish.PublishError as error:
        raise CommandError(f"publishing into {args.outdir} would fail: {error}") from error
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        raise CommandError(
            f"compiling {target} failed: {failure_text(error)}"
            f"{field_hint(error, mapping, compiler)}"
        ) from error
    file_warnings(found, args.outdir, compiled, result.library, mapping, compiler)
    command = shlex.join([PROG, "compile", target, args.outdir, *options.compile_arguments(args)])
    failed = args.strict and bool(found)
    # The status is the check's answer, also when a reader of the report has gone (| head).
    try:
        for line in publish.check_report(result, target, command=command):
            print(line)
        if failed:
            print(
                f"{len(found):,} warning{'s' if len(found) != 1 else ''} and --strict: "
                "the check fails"
            )
        sys.stdout.flush()
    except BrokenPipeError:
        stdout_gone()
    return EXIT_FAILED if failed or not result.same else EXIT_OK


def stdout_gone() -> None:
    """Standard output's reader has gone: what is still buffered or printed goes nowhere, so
    that neither the command's status nor the interpreter's exit turns it into an error."""
    devnull = os.open(os.devnull, os.O_WRONLY)
    try:
        os.dup2(devnull, sys.stdout.fileno())
    finally:
        os.close(devnull)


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
                compile_timeout=timeout,
                compile_arguments=options.child_arguments(args),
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


def apply_config(args: argparse.Namespace, parser: argparse.ArgumentParser) -> None:
    """Fill what the command line leaves out from pyproject.toml, then the fallbacks.

    compile (with --check) and preview --watch take every setting; plain preview only the
    output folder. An option of the command line wins, also over the settings of the other
    options of its group (--once over per-reference = true)."""
    watching = args.command == "preview" and args.watch is not None
    if args.command == "validate" or (args.command == "preview" and not watching):
        config = Config() if args.command == "validate" or args.outdir else load_config()
    else:
        config = load_config()
    if config.folder is not None and config.folder not in sys.path:
        # The model's module is found from the project's folder too, as from the current one.
        sys.path.append(config.folder)
    if args.command == "preview" and args.outdir is None:
        args.outdir = config.outdir()
    if args.command == "validate":
        options.fill_fallbacks(args, args.command)
        return
    if args.command == "compile" or watching:
        resources = config.get("resources")
        given = args.target if args.command == "compile" else args.watch
        if (given is None or given is FROM_CONFIG) and resources is not None:
            try:
                given = target_argument(resources)
            except argparse.ArgumentTypeError as error:
                raise ConfigError(f"{config.path}: resources: {error}") from error
        if given is None or given is FROM_CONFIG:
            where = "MODULE:NAME" if args.command == "compile" else "--watch"
            parser.error(
                f"{where} takes MODULE:NAME, the resource mapping to compile (or none, where "
                "[tool.kem-jsoneditor] of pyproject.toml sets resources)"
            )
        if args.command == "compile":
            args.target = given
        else:
            args.watch = given
        if args.outdir is None:
            args.outdir = config.outdir()
        given_groups = {
            option.group
            for option in options.OPTIONS
            if option.group is not None and getattr(args, option.dest, None)
        }
        for key, option in options.option_keys().items():
            if getattr(args, option.dest, None) is None and option.group not in given_groups:
                setattr(args, option.dest, config.get(key))
    if args.outdir is None:
        parser.error(
            "OUTDIR is missing: give it, or set outdir in [tool.kem-jsoneditor] of pyproject.toml"
        )
    options.fill_fallbacks(args, args.command)


def main(argv: Sequence[str] | None = None) -> int:
    """Run the command line; the exit status (EXIT_STATUSES). Bad usage raises SystemExit(2)."""
    args = build_parser().parse_args(argv)
    if args.command == "preview" and args.watch is None:
        refused = options.watch_only_given(args)
        if refused:
            verb = "applies" if len(refused) == 1 else "apply"
            args.subparser.error(f"{' and '.join(refused)} only {verb} with --watch MODULE:NAME")
    try:
        apply_config(args, args.subparser)
    except ConfigError as error:
        args.subparser.error(str(error))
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
    except StrictFailure as error:
        print(f"{PROG} {args.command}: error: {error}", file=sys.stderr)
        return EXIT_FAILED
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
    try:
        sys.stdout.flush()
    except BrokenPipeError:
        stdout_gone()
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
