"""The options of the commands, each written once.

A row of OPTIONS names the option, its help, the commands that take it, its key in
`[tool.kem-jsoneditor]` of pyproject.toml and whether the compiles of `preview --watch` get it
on their command line. The parsers (`add_options`), the configuration (`config.py`, which
takes its keys from here), the refusals of watch-only options without `--watch`, the child's
command line (`child_arguments`) and the hint of `compile --check` (`compile_arguments`) are
made from these rows.

The commands are "compile" (with and without --check), "preview", "watch" (the options of
`preview` that only the compiles of --watch use, refused without it) and "validate".
"""

from __future__ import annotations

import argparse
from collections.abc import Callable, Iterable
from dataclasses import dataclass
from typing import Any

__all__ = [
    "OPTIONS",
    "Option",
    "add_options",
    "child_arguments",
    "compile_arguments",
    "option_keys",
    "watch_only_given",
]


@dataclass(frozen=True)
class Option:
    """One option: `dest` is its attribute on the parsed arguments."""

    dest: str
    flags: tuple[str, ...]
    help: str
    commands: frozenset[str]
    # "flag" (store_true) or "value".
    kind: str = "flag"
    metavar: str | None = None
    type: Callable[[str], Any] | None = None
    choices: tuple[str, ...] | None = None
    # What the option is when not given (None for a value: the default comes later, from
    # pyproject.toml or `fallback`, so that the command line can be told apart).
    fallback: Any = None
    # Its key in [tool.kem-jsoneditor], or None: not a setting of the project.
    key: str | None = None
    # Whether the compiles of preview --watch get it (as the flag, with its value).
    to_child: bool = False
    # Whether it changes what a compile writes, so the hint of compile --check repeats it.
    shapes_output: bool = False
    # Options of the same group exclude each other.
    group: str | None = None
    # The help text under `preview` (for the options it passes to its compiles).
    watch_help: str | None = None

    @property
    def flag(self) -> str:
        return self.flags[-1]


def _seconds(text: str) -> float:
    try:
        seconds = float(text)
    except ValueError:
        seconds = -1.0
    if not 0 <= seconds < float("inf"):
        raise argparse.ArgumentTypeError(f"not a number of seconds: {text!r}")
    return seconds


def _port(text: str) -> int:
    try:
        port = int(text)
    except ValueError:
        port = -1
    if not 0 <= port <= 65535:
        raise argparse.ArgumentTypeError(f"not a port number: {text!r}")
    return port


COMPILE = frozenset({"compile", "watch"})
AS_FOR_COMPILE = "with --watch: as for compile"

OPTIONS: tuple[Option, ...] = (
    Option(
        "editor_root",
        ("--editor-root",),
        "root URL of the editor (default /)",
        COMPILE,
        kind="value",
        metavar="URL",
        fallback="/",
        key="editor-root",
        to_child=True,
        shapes_output=True,
        watch_help=AS_FOR_COMPILE,
    ),
    Option(
        "once",
        ("--once",),
        "generate each document class once per compile (EachClassOnceCompiler): the default, "
        "accepted for older scripts",
        COMPILE,
        group="generation",
        fallback=False,
        to_child=True,
        watch_help=AS_FOR_COMPILE,
    ),
    Option(
        "per_reference",
        ("--per-reference",),
        "generate a class again for every reference to it (KemCompilerJsoneditor): the same "
        "files, much slower for nested models; for a framework or a derived compiler that must "
        "be asked for every reference",
        COMPILE,
        group="generation",
        fallback=False,
        key="per-reference",
        to_child=True,
        shapes_output=True,
        watch_help=AS_FOR_COMPILE,
    ),
    Option(
        "typed_actions",
        ("--typed-actions",),
        "give typed action parameters (list[str], Optional[X], Literal, an Enum, date, ...) "
        "form fields (EachClassOnceTypedActionsCompiler; TypedActionsCompiler with "
        "--per-reference); without it they are left out, with a warning",
        COMPILE,
        fallback=False,
        key="typed-actions",
        to_child=True,
        shapes_output=True,
        watch_help=AS_FOR_COMPILE,
    ),
    Option(
        "compiler",
        ("--compiler",),
        "your own compiler class, derived from KemCompilerJsoneditor (its tables and "
        "operations), combined with each class once and --typed-actions; MODULE is imported "
        "as for MODULE:NAME",
        COMPILE,
        kind="value",
        metavar="MODULE:CLASS",
        key="compiler",
        to_child=True,
        shapes_output=True,
        watch_help=AS_FOR_COMPILE,
    ),
    Option(
        "check",
        ("--check",),
        "write nothing; exit 0 when OUTDIR is up to date, 1 and the list of what would change "
        "when it is not, 3 when the model does not import or compile",
        frozenset({"compile"}),
        fallback=False,
    ),
    Option(
        "quiet",
        ("-q", "--quiet"),
        "print no warnings (errors are still one line)",
        COMPILE,
        group="verbosity",
        fallback=False,
        to_child=True,
        watch_help=AS_FOR_COMPILE,
    ),
    Option(
        "verbose",
        ("-v", "--verbose"),
        "list every warning (by default many are cut to a screenful and a summary line)",
        COMPILE,
        group="verbosity",
        fallback=False,
        to_child=True,
        watch_help=AS_FOR_COMPILE,
    ),
    Option(
        "strict",
        ("--strict",),
        "a compile that warns writes nothing and exits 1; with --check: exit 1 when there are "
        "warnings",
        COMPILE,
        fallback=False,
        to_child=True,
        watch_help=AS_FOR_COMPILE,
    ),
    Option(
        "compile_timeout",
        ("--compile-timeout",),
        "with --watch: stop a compile that takes longer (default 60; 0: no limit)",
        frozenset({"watch"}),
        kind="value",
        metavar="SECONDS",
        type=_seconds,
    ),
    Option(
        "traceback",
        ("--traceback",),
        "show the whole trace when the command fails",
        frozenset({"compile", "preview", "validate"}),
        fallback=False,
        to_child=True,
        watch_help="show the whole trace when the command fails, and with --watch when a "
        "compile fails",
    ),
    Option(
        "host",
        ("--host",),
        "address to listen on (default 127.0.0.1)",
        frozenset({"preview"}),
        kind="value",
        fallback="127.0.0.1",
    ),
    Option(
        "port",
        ("--port",),
        "port to listen on (default 8000)",
        frozenset({"preview"}),
        kind="value",
        type=_port,
        fallback=8000,
    ),
    Option(
        "editor",
        ("--editor",),
        "the json-editor line: 2 for 2.x (installed by scripts/install-json-editor-2.sh), 1 for "
        "1.3.2 of the Debian package libjs-json-editor (default: 2 where it is installed, else "
        "1; with --editor-js, the line of that script)",
        frozenset({"preview"}),
        kind="value",
        choices=("1", "2"),
    ),
    Option(
        "editor_js",
        ("--editor-js",),
        "the json-editor script (default: the installed one of the --editor line)",
        frozenset({"preview"}),
        kind="value",
        metavar="PATH",
    ),
    Option(
        "strict",
        ("--strict",),
        "also check what the compiled schemas leave open (see below)",
        frozenset({"validate"}),
        fallback=False,
    ),
    Option(
        "stored",
        ("--stored",),
        "with --strict: the document as stored, whose read-only values DATA must keep",
        frozenset({"validate"}),
        kind="value",
        metavar="FILE",
    ),
    Option(
        "model",
        ("--model",),
        "with --strict: the compiled resource mapping, whose actions say which parameters have "
        "a default",
        frozenset({"validate"}),
        kind="value",
        metavar="MODULE:NAME",
        # Read as MODULE:NAME (the command line gives the type: add_options' `types`).
        type=None,
    ),
)


TRACEBACK = next(option for option in OPTIONS if option.dest == "traceback")


def rows(command: str) -> list[Option]:
    return [option for option in OPTIONS if command in option.commands]


def add_options(
    parser: argparse.ArgumentParser,
    command: str,
    types: dict[str, Callable[[str], Any]] | None = None,
) -> None:
    """Add the options of `command` ("compile", "preview" or "validate") to its parser; the
    parser of preview gets the watch-only ones too. `types` gives the options whose value the
    command line reads with a function of its own (dest -> the function)."""
    wanted = [*rows(command), *(rows("watch") if command == "preview" else [])]
    groups: dict[str, Any] = {}
    for option in dict.fromkeys(wanted):
        owner: Any = parser
        if option.group is not None:
            if option.group not in groups:
                groups[option.group] = parser.add_mutually_exclusive_group()
            owner = groups[option.group]
        help_text = option.help
        if command == "preview" and option.watch_help is not None:
            help_text = option.watch_help
        settings: dict[str, Any] = {"help": help_text, "dest": option.dest}
        if option.kind == "flag":
            settings.update(action="store_true", default=None)
        else:
            settings.update(default=None, metavar=option.metavar)
            value_type = (types or {}).get(option.dest, option.type)
            if value_type is not None:
                settings["type"] = value_type
            if option.choices is not None:
                settings["choices"] = list(option.choices)
        owner.add_argument(*option.flags, **settings)


def option_keys() -> dict[str, Option]:
    """pyproject.toml key -> its option."""
    return {option.key: option for option in OPTIONS if option.key is not None}


def fill_fallbacks(args: argparse.Namespace, command: str) -> None:
    """Give every option not given (None) its fallback."""
    for option in [*rows(command), *(rows("watch") if command == "preview" else [])]:
        if getattr(args, option.dest, None) is None:
            setattr(args, option.dest, option.fallback)


def watch_only_given(args: argparse.Namespace) -> list[str]:
    """The watch-only flags given to `preview` on the command line (before the fallbacks)."""
    return [option.flag for option in rows("watch") if getattr(args, option.dest, None) is not None]


def _arguments(
    args: argparse.Namespace, wanted: Iterable[Option], *, all_values: bool
) -> list[str]:
    arguments: list[str] = []
    for option in wanted:
        value = getattr(args, option.dest, None)
        if option.kind == "flag":
            if value:
                arguments.append(option.flag)
        elif value is not None and (all_values or value != option.fallback):
            arguments.extend([option.flag, str(value)])
    return arguments


def child_arguments(args: argparse.Namespace) -> list[str]:
    """The options that the compiles of preview --watch get, from the parsed arguments: every
    value, so that the child's own reading of pyproject.toml cannot replace one."""
    wanted = [option for option in rows("watch") if option.to_child]
    return _arguments(args, [*wanted, TRACEBACK], all_values=True)


def compile_arguments(args: argparse.Namespace) -> list[str]:
    """The options that change what a compile writes, to repeat in a hint."""
    wanted = [option for option in rows("compile") if option.shapes_output]
    return _arguments(args, wanted, all_values=False)
