"""A compiler that generates each document class at most once per compile.

`KemCompilerJsoneditor` generates a referenced class again for every reference to it (every
embedding field in every variant, every action input) and keeps the first entry stored under
each name, so a chain of n embedded classes costs about 4**(n - 1) generations of its last
class. `EachClassOnceCompiler` skips the repeats; for a framework that answers the same each
time, what it stores and writes is exactly what the base class stores and writes.
"""

from __future__ import annotations

from kem_compiler_jsoneditor.compiler import KemCompilerJsoneditor

__all__ = ["EachClassOnceCompiler"]


class EachClassOnceCompiler(KemCompilerJsoneditor):
    """Generate Json Editor Schema from data model, generating each document class once.

    Within one top-level call of `compile_schema` or `generate_document_model`, a request to
    generate a document class whose generation has already finished in that call returns at
    once: it reads nothing from the framework and calls no operation, a derived
    `generate_document_model` included. Everything else is the base class's: the tables, the
    operations, the guard against classes that reach themselves, the order in which entries
    reach the library, the files. A compiler derived from this one that replaces a table or an
    operation gets both the replacement and the rule; its `generate_document_model` is called
    for each class's one generation (and, as in the base class, for the requests a class makes
    for itself while it is being generated, through a cycle of references).

    The repeats the base class makes store nothing: the first generation of a class has already
    generated every class it refers to, and a second entry under a name is never stored. So for
    a framework whose answers stay the same during a call, the library (its keys, their order,
    the values, the `required` list and `properties` dictionaries each variant shares) and
    every written file are those of `KemCompilerJsoneditor`; only how often the framework and
    the operations are called differs. They can differ when

    - the framework's answers change between calls within one compile (a `get_sample` that
      returns another sample each time, fields or actions added while compiling): the base
      class's later generations see the change, this one's never run;
    - a derived operation has side effects that a later generation would show: it removes
      entries from the library (the base class stores them again), changes the resource mapping
      or the tables, counts its calls, or returns objects it shares between calls and changes;
    - a model is deep enough that the base class's repeated generations, which run deeper in the
      call chain, end in RecursionError: this one finishes.

    A generation request that fails ends the rule for the rest of that call, so that a derived
    compiler that catches the failure and goes on sees what the base class gives. A request is
    skipped only when the finished generation ran with the same `document_library`,
    `location`, `resource_mapping` and `editor_root` objects: a derived operation that
    generates into a library of its own gets that library filled as well.
    """

    # Read once at the start of every top-level call on this class or a class derived from it.
    _generate_each_class_once = True
