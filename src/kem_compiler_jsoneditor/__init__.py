"""Schema compiler: document framework models -> JSON Schema files for a browser JSON editor.

The compiler itself is the extension module ``kem_compiler_jsoneditor.compiler``; importing this
package does not import it (nor the document framework it reads).
"""

# The version of the distribution, as pyproject.toml gives it (a test keeps the two equal).
__version__ = "0.1.0"

__all__ = ["__version__"]
