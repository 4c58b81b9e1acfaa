"""--compiler MODULE:CLASS: a user's derived compiler in compile, compile --check and the
watcher's compiles, combined with each class once and --typed-actions, its tables winning."""

from __future__ import annotations

import json
import sys
import textwrap
from pathlib import Path
from typing import Any

import pytest

from kem_compiler_jsoneditor.__main__ import main
from kem_compiler_jsoneditor.cli.compilers import CompilerError, compiler_class
from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
from kem_compiler_jsoneditor.once import EachClassOnceCompiler
from kem_compiler_jsoneditor.typed_actions import TypedActionsCompiler

MODEL = """
    from kem_engine import Document, action
    from kem_fields import BaseField, StringField

    class Money(BaseField):
        pass

    class Shop(Document):
        name = StringField(sample="Corner")
        price = Money(sample=3)

        @action(description="Tag it")
        def tag(self, label: str): ...

    resources = {"shops": Shop}
"""

COMPILERS = """
    from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor
    from kem_compiler_jsoneditor.once import EachClassOnceCompiler
    from shop_app import Money

    class MoneyCompiler(KemCompilerJsoneditor):
        field_dict = {**KemCompilerJsoneditor.field_dict, Money: {"type": "number"}}
        python_dict = {**KemCompilerJsoneditor.python_dict, str: "integer"}

    class OnceMoneyCompiler(EachClassOnceCompiler):
        field_dict = MoneyCompiler.field_dict

    class Meta(type):
        def __new__(mcs, name, bases, namespace):
            if len(bases) > 1:
                raise TypeError("Meta takes one base")
            return super().__new__(mcs, name, bases, namespace)

    class Refusing(KemCompilerJsoneditor, metaclass=Meta):
        field_dict = MoneyCompiler.field_dict

    class Plain:
        pass

    not_a_class = 3
"""


@pytest.fixture
def app(workdir: Path) -> Path:
    sys.path.insert(0, str(workdir))
    (workdir / "shop_app.py").write_text(textwrap.dedent(MODEL), encoding="utf-8")
    (workdir / "my_compilers.py").write_text(textwrap.dedent(COMPILERS), encoding="utf-8")
    return workdir


def price_property(root: Path) -> Any:
    schema = json.loads((root / "schemas/shops/schema_create.json").read_text(encoding="utf-8"))
    return schema["properties"]["price"]


@pytest.mark.parametrize(
    ("options", "behaviours"),
    [
        ([], (EachClassOnceCompiler,)),
        (["--per-reference"], ()),
        (["--typed-actions"], (EachClassOnceCompiler, TypedActionsCompiler)),
        (["--typed-actions", "--per-reference"], (TypedActionsCompiler,)),
    ],
    ids=["once", "per-reference", "typed", "typed-per-reference"],
)
def test_the_users_class_is_combined_with_the_options_and_its_tables_win(
    app: Path,
    monkeypatch: pytest.MonkeyPatch,
    capsys: pytest.CaptureFixture[str],
    options: list[str],
    behaviours: tuple[type, ...],
) -> None:
    from kem_compiler_jsoneditor import publish

    used: list[type] = []
    real = publish.compile_site
    monkeypatch.setattr(
        publish,
        "compile_site",
        lambda *args, **kwargs: used.append(kwargs["compiler"]) or real(*args, **kwargs),
    )
    argv = ["compile", "shop_app:resources", "out", "--compiler", "my_compilers:MoneyCompiler"]
    assert main([*argv, *options]) == 0
    (compiler,) = used
    import my_compilers

    # The user's class first, then the behaviours.
    assert my_compilers.MoneyCompiler in (compiler, compiler.__mro__[1])
    for behaviour in (EachClassOnceCompiler, TypedActionsCompiler):
        assert issubclass(compiler, behaviour) == (behaviour in behaviours)
    assert price_property(app / "out") == {"type": "number", "options": {}}
    action = json.loads((app / "out/schemas/shops/actions/tag.json").read_text(encoding="utf-8"))
    # The user's python_dict wins, under the typed compiler too.
    assert action["properties"]["label"] == {"type": "integer"}
    capsys.readouterr()
    assert main(["compile", "--check", *argv[1:], *options]) == 0
    assert "is up to date" in capsys.readouterr().out


@pytest.mark.parametrize(
    ("name", "options", "message"),
    [
        ("my_compilers:Plain", [], "is the class Plain, not a compiler class: derive it from"),
        ("my_compilers:not_a_class", [], "is int, not a compiler class"),
        ("my_compilers:Missing", [], "my_compilers has no attribute 'Missing'"),
        ("no_such_module:X", [], "importing no_such_module for --compiler failed"),
        ("my_compilers", [], "--compiler expects MODULE:CLASS, got 'my_compilers'"),
        (
            "my_compilers:OnceMoneyCompiler",
            ["--per-reference"],
            "cannot be combined with --per-reference: it derives from EachClassOnceCompiler",
        ),
        (
            "my_compilers:Refusing",
            [],
            "my_compilers:Refusing cannot be combined with each class once "
            "(EachClassOnceCompiler): TypeError: Meta takes one base",
        ),
    ],
    ids=["not-compiler", "not-class", "missing", "no-module", "no-colon", "per-reference", "meta"],
)
def test_a_class_that_cannot_be_used_is_one_line_and_nothing_is_written(
    app: Path, capsys: pytest.CaptureFixture[str], name: str, options: list[str], message: str
) -> None:
    assert main(["compile", "shop_app:resources", "out", "--compiler", name, *options]) == 1
    err = capsys.readouterr().err.splitlines()
    assert len(err) == 1 and err[0].startswith("kem-jsoneditor compile: error: ")
    assert message in err[0]
    assert not (app / "out").exists()


def test_a_class_with_the_behaviour_already_is_taken_as_it_is(app: Path) -> None:
    import my_compilers

    assert (
        compiler_class(my_compilers.OnceMoneyCompiler, per_reference=False, typed_actions=False)
        is my_compilers.OnceMoneyCompiler
    )
    assert (
        compiler_class(my_compilers.MoneyCompiler, per_reference=True, typed_actions=False)
        is my_compilers.MoneyCompiler
    )
    with pytest.raises(CompilerError):
        compiler_class(my_compilers.OnceMoneyCompiler, per_reference=True, typed_actions=True)
    assert compiler_class(None, per_reference=True, typed_actions=False) is KemCompilerJsoneditor


def test_without_a_row_the_message_says_how_to_give_one(
    app: Path, capsys: pytest.CaptureFixture[str]
) -> None:
    assert main(["compile", "shop_app:resources", "out"]) == 1
    err = capsys.readouterr().err
    assert "KeyError: 'type' (while generating field 'price' (Money) of class Shop" in err
    assert "the field class Money has no row in the compiler's field table (field_dict)" in err
    assert "--compiler MODULE:CLASS" in err
