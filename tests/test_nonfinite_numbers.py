"""Finding NaN, Infinity and -Infinity in written JSON text and naming the field that holds them."""

import pytest

from kem_compiler_jsoneditor.nonfinite import non_finite_numbers


@pytest.mark.parametrize(
    ("text", "expected"),
    [
        ('{"properties": {"a": {"type": "number", "maximum": 1.5}}}', []),
        ('{"title": "NaN and Infinity are only words here"}', []),
        (
            '{"properties": {"price": {"minimum": 0.0, "maximum": Infinity}}}',
            ["field price: maximum is Infinity"],
        ),
        (
            '{"properties": {"a": {"default": NaN}, "b": {"minimum": -Infinity}}}',
            ["field a: default is NaN", "field b: minimum is -Infinity"],
        ),
        (
            '{"properties": {"steps": {"type": "array", "items": {"enum": [1.0, NaN]}}}}',
            ["field steps: items.enum[1] is NaN"],
        ),
        ('{"properties": {"x": Infinity}}', ["field x is Infinity"]),
        ('{"links": [{"weight": -Infinity}]}', ["links[0].weight is -Infinity"]),
        ("NaN", ["the value is NaN"]),
    ],
)
def test_every_non_finite_number_is_named_by_its_place(text: str, expected: list[str]) -> None:
    assert [number.describe() for number in non_finite_numbers(text)] == expected
