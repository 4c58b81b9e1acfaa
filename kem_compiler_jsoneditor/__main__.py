"""Command line: python -m kem_compiler_jsoneditor compile MODULE:NAME OUTDIR"""

from __future__ import annotations

import argparse
import importlib
import os
import sys
import time
from collections.abc import Mapping, Sequence


def _load_mapping(target: str) -> Mapping[str, type]:
    module_name, _, attribute = target.partition(":")
    if not module_name or not attribute:
        raise SystemExit(f"error: expected MODULE:NAME, got {target!r}")
    sys.path.insert(0, os.getcwd())
    module = importlib.import_module(module_name)
    mapping = getattr(module, attribute)
    if not isinstance(mapping, Mapping):
        raise TypeError(f"{target} is a {type(mapping).__name__}, not a mapping")
    return mapping


def main(argv: Sequence[str] | None = None) -> int:
    parser = argparse.ArgumentParser(prog="kem-jsoneditor")
    commands = parser.add_subparsers(dest="command", required=True)
    compile_parser = commands.add_parser("compile", help="compile a resource mapping")
    compile_parser.add_argument("target", metavar="MODULE:NAME")
    compile_parser.add_argument("outdir", metavar="OUTDIR")
    compile_parser.add_argument("--editor-root", default="/")
    args = parser.parse_args(argv)

    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

    mapping = _load_mapping(args.target)
    library: dict[str, dict] = {}
    started = time.perf_counter()
    KemCompilerJsoneditor.compile_schema(dict(mapping), library, args.outdir, args.editor_root)
    elapsed = time.perf_counter() - started
    print(f"compiled {len(library)} documents into {args.outdir} in {elapsed * 1000:.1f} ms")
    return 0


if __name__ == "__main__":
    sys.exit(main())
