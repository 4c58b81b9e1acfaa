"""Schema compiler: document framework models -> JSON Schema files for a browser JSON editor.

The compiler itself is the extension module ``kem_compiler_jsoneditor.compiler``; importing this
package does not import it (nor the document framework it reads).
"""

__all__: list[str] = []
