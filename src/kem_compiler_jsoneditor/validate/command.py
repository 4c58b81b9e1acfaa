"""`kem-jsoneditor validate OUTDIR SCHEMA DATA`: the errors of one document, one line each.

Exit status 0 when DATA is valid; 1 when it is not (one line per error on standard output,
`/lines/0/quantity: -1 is less than the minimum of 1`) or when DATA is not JSON (one line on
standard error); 2 when there is no verdict to give: SCHEMA outside OUTDIR, a dot-file, missing
or not a schema of the tree, a reference of it that does not resolve in the tree, DATA or
--stored missing, jsonschema not installed.
"""

from __future__ import annotations

import json
import sys
import traceback
from collections.abc import Callable
from typing import Any, BinaryIO

# DATA and --stored are read up to this size: a form's document is far smaller.
MAX_DATA_BYTES = 64 * 1024 * 1024
ROOT = "(root)"


class InputError(Exception):
    """DATA or --stored cannot be read, or is not JSON; `status` is the command's exit status."""

    def __init__(self, message: str, *, status: int = 2) -> None:
        super().__init__(message)
        self.status = status


def read_json(name: str, what: str, stdin: BinaryIO | None, not_json_status: int) -> Any:
    """The JSON of file `name` ("-": standard input): strict JSON (no NaN), bounded in size."""
    shown = "(standard input)" if name == "-" else name
    try:
        if name == "-":
            if stdin is None:
                raise InputError(f"{what} is standard input, which this process does not have")
            raw = stdin.read(MAX_DATA_BYTES + 1)
        else:
            with open(name, "rb") as handle:
                raw = handle.read(MAX_DATA_BYTES + 1)
    except OSError as error:
        raise InputError(f"{what} {shown}: {error.strerror or error}") from error
    if len(raw) > MAX_DATA_BYTES:
        raise InputError(f"{what} {shown} is larger than {MAX_DATA_BYTES} bytes")

    def refuse_constant(constant: str) -> Any:
        raise ValueError(f"{constant} is not JSON")

    try:
        return json.loads(raw, parse_constant=refuse_constant)
    except RecursionError as error:
        raise InputError(
            f"{what} {shown} is not JSON: nested too deeply", status=not_json_status
        ) from error
    except ValueError as error:
        raise InputError(f"{what} {shown} is not JSON: {error}", status=not_json_status) from error


def printable(text: str) -> str:
    """`text` on one line: line breaks and other control characters escaped."""
    if text.isprintable():
        return text
    return "".join(
        character if character.isprintable() else character.encode("unicode_escape").decode("ascii")
        for character in text
    )


def error_line(pointer: str, message: str) -> str:
    return f"{printable(pointer) or ROOT}: {printable(message)}"


def run(args: Any, *, prog: str, load_model: Callable[[str, str], Any]) -> int:
    """The command: the exit status. `load_model(module, name)` imports --model."""

    def fail(message: str, error: BaseException, status: int = 2) -> int:
        if args.traceback:
            traceback.print_exception(error, file=sys.stderr)
        print(f"{prog} validate: error: {printable(message)}", file=sys.stderr)
        return status

    from kem_compiler_jsoneditor.validate import FormSchemaError, MissingDependency, form_validator

    try:
        model = load_model(*args.model) if args.model is not None else None
    except Exception as error:
        # A model that does not import gives no verdict: status 2, never 1 (not valid).
        return fail(f"--model {':'.join(args.model)}: {error}", error)
    try:
        validator = form_validator(args.outdir, args.schema, strict=args.strict, model=model)
        stdin = sys.stdin.buffer if sys.stdin is not None else None
        # Data that is not JSON is invalid data (1); a stored document that is not is no verdict.
        data = read_json(args.data, "DATA", stdin, not_json_status=1)
        stored = (
            read_json(args.stored, "--stored", stdin, not_json_status=2)
            if args.stored is not None
            else None
        )
    except (FormSchemaError, MissingDependency) as error:
        return fail(str(error), error)
    except InputError as error:
        return fail(str(error), error, error.status)
    try:
        if args.stored is not None:
            errors = validator.errors(data, stored=stored)
        else:
            errors = validator.errors(data)
    except FormSchemaError as error:
        return fail(str(error), error)
    for pointer, message in errors:
        print(error_line(pointer, message))
    return 1 if errors else 0
