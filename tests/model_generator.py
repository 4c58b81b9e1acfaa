"""A seeded model generator on the stand-in framework, with one size knob.

`build_model(n, seed)` makes `n` document classes and `n` resources (resource i maps to class
i). The same `n` and `seed` always give the same classes, fields, options, actions and order,
so every benchmark run compiles the same model.

Shape of a model:

- Each class has 10 to 30 fields. Besides reference fields they are scalar fields of every
  field class of `kem_fields` (each class of the model draws its kinds from all 21), with
  descriptions (some beyond ASCII), defaults, bounds, lengths, patterns (text and compiled),
  choices, samples (some over several lines), required, hidden and read-only
  (`display={"read_only": True}`) fields.
- Classes come in three tiers so that embedding is two levels deep and the model has no
  reference cycle: leaf classes embed nothing; middle classes embed leaf classes; top classes
  embed middle classes. An embedding is an `EmbeddedDocumentField` or a `ListField` of one.
  Every class may also hold a list of scalar items, a list of lists, and an `ExternalField`
  to an earlier class (which the built-in variants leave out).
- About half of the classes have `_key_fields` (one or two required scalar fields).
- Each class has 0 to 4 actions. Declared inputs are annotated with `str`, `int`, `float`,
  `bool`, `list`, `dict` or (outside the leaf tier) a leaf class, some with defaults, now and
  then one without annotation; predefined inputs come from `action(inputs={...})`, as a single
  reference or, with a `list` annotation, an array of references; some actions take a single
  `payload` document.

Every reference (embedding or action input) points one tier down, so generating any class
regenerates a bounded tree of classes: the work per class has the same expectation at every
model size, and a benchmark over sizes shows how the compiler scales, not how the model does.

Action methods are compiled from source text, so that listing their parameters costs what it
costs for methods written by hand.
"""

from __future__ import annotations

import random
import re
from collections.abc import Callable
from dataclasses import dataclass, field
from datetime import date, datetime, time
from decimal import Decimal
from typing import Any

import kem_fields
from kem_engine import Document, EmbeddedDocumentField, ExternalField, ListField, action
from kem_fields import BaseField

MODULE_NAME = "benchmark_model"

# Every scalar field class of kem_fields, with what a value of it looks like.
SCALAR_KINDS: tuple[str, ...] = tuple(name for name in kem_fields.__all__ if name != "BaseField")

TEXT_KINDS = {"StringField", "CompressedStringField", "JsonField"}
INTEGER_KINDS = {
    "Int64Field",
    "UInt64Field",
    "Int32Field",
    "UInt32Field",
    "IntField",
    "Fixed64Field",
    "Fixed32Field",
    "SFixed32Field",
    "SFixed64Field",
}
REAL_KINDS = {"DoubleField", "FloatField", "TimestampField"}

WORDS = (
    "order",
    "invoice",
    "customer",
    "address",
    "item",
    "price",
    "note",
    "status",
    "owner",
    "region",
    "quantity",
    "label",
    "comment",
    "created",
    "updated",
    "total",
    "weight",
    "colour",
    "size",
    "code",
    "email",
    "phone",
    "city",
    "country",
    "tag",
    "rating",
    "stock",
    "batch",
)
DESCRIPTIONS = (
    "Shown in the list view",
    "Set by the importer",
    "Größe des Pakets in Zentimetern",
    "Used for search; keep it short",
    "Prix unitaire, hors taxes",
    'Internal "reference" of the record',
    "Tab\tseparated hint",
    "Numéro de série",
)


def value_of(kind: str, rng: random.Random) -> Any:
    """A value that a field of `kind` could hold, in the type the framework stores."""
    if kind in TEXT_KINDS:
        return rng.choice(WORDS) + "-" + str(rng.randrange(1000))
    if kind in INTEGER_KINDS:
        return (
            rng.randrange(-50, 5000) if kind.startswith(("Int", "SFixed")) else rng.randrange(5000)
        )
    if kind in REAL_KINDS:
        return rng.choice((0.1, 2.5, 1e-05, 12345.678, 3.0, 1e16, 0.0))
    if kind == "BooleanField":
        return rng.random() < 0.5
    if kind == "DecimalField":
        return Decimal(f"{rng.randrange(10000)}.{rng.randrange(100):02d}")
    if kind == "ByteField":
        return bytes(rng.randrange(256) for _ in range(rng.randrange(1, 12)))
    if kind == "DateField":
        return date(2000 + rng.randrange(30), 1 + rng.randrange(12), 1 + rng.randrange(28))
    if kind == "DateTimeField":
        return datetime(2020, 1 + rng.randrange(12), 1 + rng.randrange(28), rng.randrange(24))
    if kind == "TimeField":
        return time(rng.randrange(24), rng.randrange(60))
    raise ValueError(kind)


def scalar_field(kind: str, rng: random.Random, *, required: bool | None = None) -> BaseField:
    """A scalar field of `kind` with a random mix of the options the compiler reads."""
    options: dict[str, Any] = {}
    if rng.random() < 0.6:
        options["description"] = rng.choice(DESCRIPTIONS)
    if required if required is not None else rng.random() < 0.3:
        options["required"] = True
    if rng.random() < 0.3:
        options["default"] = value_of(kind, rng)
    if kind in INTEGER_KINDS | REAL_KINDS and rng.random() < 0.35:
        low = value_of(kind, rng)
        options["value_min"] = low
        options["value_max"] = low + 100
    if kind == "DateField" and rng.random() < 0.3:
        options["value_min"] = date(2000, 1, 1)
        options["value_max"] = date(2040, 12, 31)
    if kind in TEXT_KINDS and rng.random() < 0.35:
        options["max_length"] = rng.choice((0, 12, 40, 255))
        options["min_length"] = rng.choice((0, 1, 3))
    if kind in TEXT_KINDS and rng.random() < 0.15:
        text = r"^[a-z]+-\d{1,3}$"
        options["regex"] = re.compile(text) if rng.random() < 0.5 else text
    if kind in TEXT_KINDS | INTEGER_KINDS and rng.random() < 0.15:
        options["choices"] = [value_of(kind, rng) for _ in range(rng.randrange(2, 6))]
    if rng.random() < 0.12:
        options["hidden"] = True
    if rng.random() < 0.12:
        options["display"] = {"read_only": True}
    elif rng.random() < 0.04:
        options["display"] = {"read_only": False}
    if kind in TEXT_KINDS and rng.random() < 0.2:
        options["sample"] = "first line\nsecond line"
    else:
        options["sample"] = value_of(kind, rng)
    return getattr(kem_fields, kind)(**options)


@dataclass
class Model:
    """A generated model: its classes in definition order and its resource mapping."""

    size: int
    seed: int
    classes: list[type[Document]] = field(default_factory=list)
    resources: dict[str, type[Document]] = field(default_factory=dict)
    fields: int = 0
    actions: int = 0
    kinds: set[str] = field(default_factory=set)


class _Builder:
    def __init__(self, size: int, seed: int) -> None:
        self.rng = random.Random(f"{seed}:{size}")
        self.model = Model(size, seed)
        # Tiers by definition order: leaves first, then middle classes, then top classes.
        self.leaf_count = max(1, size * 3 // 10)
        self.middle_count = max(1, size * 3 // 10) if size > 1 else 0
        self.leaves: list[type[Document]] = []
        self.middles: list[type[Document]] = []
        self.next_target = 0

    def reference_targets(self, index: int) -> list[type[Document]]:
        """The classes that class `index` may embed: one tier below its own."""
        if index < self.leaf_count:
            return []
        if index < self.leaf_count + self.middle_count:
            return self.leaves
        return self.middles or self.leaves

    def fields(self, index: int) -> dict[str, BaseField]:
        rng = self.rng
        count = rng.randint(10, 30)
        fields: dict[str, BaseField] = {}
        key_fields: list[str] = []

        def add(name: str, made: BaseField, kind: str) -> None:
            fields[f"{name}_{len(fields)}"] = made
            self.model.kinds.add(kind)

        if rng.random() < 0.5:
            for _ in range(rng.choice((1, 1, 2))):
                kind = rng.choice(("StringField", "IntField", "Int64Field"))
                add("key", scalar_field(kind, rng, required=True), kind)
                key_fields.append(next(reversed(fields)))
        targets = self.reference_targets(index)
        if targets:
            # One or two embeddings, alternately, of the classes one tier down in turn: every
            # class of that tier is embedded equally often, so the work that embedding brings
            # (generation once per reference) is the same per class at every model size.
            for _ in range(1 + index % 2):
                target = targets[self.next_target % len(targets)]
                self.next_target += 1
                options = (
                    {"description": "Embedded " + target.__name__} if rng.random() < 0.5 else {}
                )
                if rng.random() < 0.6:
                    add("part", EmbeddedDocumentField(target, **options), "EmbeddedDocumentField")
                else:
                    item = EmbeddedDocumentField(target)
                    add("parts", ListField(item, **options), "ListField")
        if rng.random() < 0.7:
            kind = rng.choice(SCALAR_KINDS)
            add("values", ListField(scalar_field(kind, rng), description="A list"), "ListField")
        if rng.random() < 0.1:
            inner = ListField(kem_fields.IntField(hidden=True))
            add("matrix", ListField(inner), "ListField")
        if index > 0 and rng.random() < 0.5:
            other = self.model.classes[rng.randrange(index)]
            length = rng.choice((0, 0, 5))
            add("link", ExternalField(other, list_length=length), "ExternalField")
        while len(fields) < count:
            kind = rng.choice(SCALAR_KINDS)
            add(rng.choice(WORDS), scalar_field(kind, rng), kind)
        if key_fields:
            fields["_key_fields"] = key_fields  # type: ignore[assignment]
        return fields

    def actions(self, index: int) -> dict[str, Callable[..., Any]]:
        rng = self.rng
        # Document inputs are leaf classes, and leaf classes take none: generating an action's
        # input classes (which happens on every generation of the class) then stays a bounded
        # amount of work, and the cost of a class does not grow with the size of the model.
        inputs_pool = self.leaves if index >= self.leaf_count else []
        namespace: dict[str, Any] = {}
        made: dict[str, Callable[..., Any]] = {}
        for number in range(rng.randint(0, 4)):
            name = f"{rng.choice(WORDS)}_{rng.choice(WORDS)}_{number}"
            params: list[str] = []
            predefined: dict[str, type[Document]] = {}
            style = rng.random()
            if style < 0.2 and inputs_pool:
                target = rng.choice(inputs_pool)
                namespace[target.__name__] = target
                params.append(f"payload: {target.__name__}")
            else:
                for position in range(rng.randint(0, 5)):
                    pick = rng.random()
                    pname = f"{rng.choice(WORDS)}{position}"
                    if pick < 0.55:
                        host = rng.choice(("str", "int", "float", "bool", "list", "dict"))
                        default = {
                            "str": "''",
                            "int": "0",
                            "float": "0.5",
                            "bool": "False",
                            "list": "None",
                            "dict": "None",
                        }[host]
                        if rng.random() < 0.3:
                            # Inputs after the first one with a default are keyword-only.
                            if "*" not in params:
                                params.append("*")
                            params.append(f"{pname}: {host} = {default}")
                        else:
                            params.append(f"{pname}: {host}")
                    elif pick < 0.75 and inputs_pool:
                        target = rng.choice(inputs_pool)
                        namespace[target.__name__] = target
                        params.append(f"{pname}: {target.__name__}")
                    elif pick < 0.92 and inputs_pool:
                        target = rng.choice(inputs_pool)
                        predefined[pname] = target
                        params.append(f"{pname}: list" if rng.random() < 0.5 else f"{pname}: str")
                    else:
                        params.append(pname)
                if rng.random() < 0.1 and inputs_pool:
                    # A predefined single payload: the action schema becomes a bare reference.
                    params = ["payload"]
                    predefined = {"payload": rng.choice(inputs_pool)}
            source = f"def {name}(self, {', '.join(params)}):\n    return None\n"
            scope = dict(namespace)
            exec(compile(source, f"<{MODULE_NAME}>", "exec"), scope)  # noqa: S102
            function = scope[name]
            function.__module__ = MODULE_NAME
            description = f"Run {name.replace('_', ' ')}" if rng.random() < 0.7 else None
            made[name] = action(description=description, inputs=predefined or None)(function)
            self.model.actions += 1
        return made

    def build(self) -> Model:
        model = self.model
        for index in range(model.size):
            name = f"Doc{index:04d}"
            namespace: dict[str, Any] = {"__module__": MODULE_NAME, "__qualname__": name}
            members = self.fields(index)
            model.fields += sum(isinstance(value, BaseField) for value in members.values())
            namespace.update(members)
            namespace.update(self.actions(index))
            document_class = type(name, (Document,), namespace)
            model.classes.append(document_class)
            if index < self.leaf_count:
                self.leaves.append(document_class)
            elif index < self.leaf_count + self.middle_count:
                self.middles.append(document_class)
            model.resources[f"doc_{index:04d}"] = document_class
        return model


def build_model(size: int, seed: int = 0) -> Model:
    """The model of `size` document classes and `size` resources for `seed`."""
    if size < 1:
        raise ValueError("a model needs at least one class")
    return _Builder(size, seed).build()


if __name__ == "__main__":
    import sys

    built = build_model(int(sys.argv[1]) if len(sys.argv) > 1 else 50)
    print(
        f"{len(built.classes)} classes, {built.fields} fields, {built.actions} actions, "
        f"{len(built.kinds)} field kinds"
    )
