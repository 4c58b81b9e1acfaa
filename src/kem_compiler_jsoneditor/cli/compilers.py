"""The compiler class a command uses: the built-in one the options choose, or a user's class
(`--compiler MODULE:CLASS`) combined with the behaviours the options ask for.

A user's class U is combined by deriving a class from U and the built-in class of each
behaviour, U first, so that U's tables and operations win and U's `super()` reaches the
behaviour: `class EachClassOnceU(U, EachClassOnceCompiler)`, with --typed-actions `(U,
EachClassOnceTypedActionsCompiler)`, with --per-reference and --typed-actions `(U,
TypedActionsCompiler)`. A class that has a behaviour already is taken as it is. Where Python
cannot make the class (an order of bases it cannot resolve, a metaclass of U's own that
refuses), or the options ask to leave out a behaviour U has, the command says why in one line.
"""

from __future__ import annotations

import importlib
from typing import Any

__all__ = ["CompilerError", "compiler_class", "load_compiler"]


class CompilerError(Exception):
    """A compiler that cannot be loaded or combined: one line, status 1."""


def builtin_compiler(per_reference: bool, typed_actions: bool) -> type:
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


def load_compiler(text: str, *, one_line: Any, model_place: Any) -> type:
    """The class that MODULE:CLASS names (CLASS may be dotted), a compiler class."""
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

    module_name, colon, name = text.partition(":")
    if not colon or not module_name or not name:
        raise CompilerError(f"--compiler expects MODULE:CLASS, got {text!r}")
    try:
        module = importlib.import_module(module_name)
    except KeyboardInterrupt:
        raise
    except BaseException as error:
        raise CompilerError(
            f"importing {module_name} for --compiler failed: {one_line(error)}{model_place(error)}"
        ) from error
    value: Any = module
    for part in name.split("."):
        if not hasattr(value, part):
            raise CompilerError(f"--compiler {text}: {module_name} has no attribute {name!r}")
        value = getattr(value, part)
    if not isinstance(value, type) or not issubclass(value, KemCompilerJsoneditor):
        what = f"the class {value.__name__}" if isinstance(value, type) else type(value).__name__
        raise CompilerError(
            f"--compiler {text} is {what}, not a compiler class: derive it from "
            "KemCompilerJsoneditor (kem_compiler_jsoneditor.compiler)"
        )
    return value


def compiler_class(user: type | None, *, per_reference: bool, typed_actions: bool) -> type:
    """The class to compile with: the built-in choice, or `user` combined with it."""
    if user is None:
        return builtin_compiler(per_reference, typed_actions)
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler

    once = issubclass(user, EachClassOnceCompiler)
    if per_reference and once:
        raise CompilerError(
            f"--compiler {user.__name__} cannot be combined with --per-reference: it derives "
            "from EachClassOnceCompiler, which generates each class once"
        )
    wanted = builtin_compiler(per_reference, typed_actions)
    if issubclass(user, wanted):
        return user
    asked = " and ".join(
        text
        for text, on in (("each class once", not per_reference), ("--typed-actions", typed_actions))
        if on
    )
    name = {
        (False, False): f"EachClassOnce{user.__name__}",
        (True, True): f"TypedActions{user.__name__}",
        (False, True): f"EachClassOnceTypedActions{user.__name__}",
    }[per_reference, typed_actions]
    try:
        return type(user)(
            name,
            (user, wanted),
            {"__module__": user.__module__, "__qualname__": name, "__doc__": user.__doc__},
        )
    except KeyboardInterrupt:
        raise
    except Exception as error:
        raise CompilerError(
            f"--compiler {user.__module__}:{user.__qualname__} cannot be combined with {asked} "
            f"({wanted.__name__}): {type(error).__name__}: {error}"
        ) from error
