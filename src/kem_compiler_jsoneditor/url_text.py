"""Names as they stand in a URL path, the same way the compiler writes them into its references.

A name keeps the characters a URL path segment holds as they are (RFC 3986 pchar: letters,
digits, "-._~", "!$&'()*+,;=", ":" and "@") and "/", which separates a name's folders as on
disk; every other byte of its file-system form (UTF-8) is written as %XX, upper-case.
"""

from __future__ import annotations

from urllib.parse import quote

URL_PATH_SAFE = "/!$&'()*+,;=:@"


def url_path(name: str) -> str:
    """`name` (a class, resource, variant, action or file name) as it stands in a URL path."""
    return quote(name, safe=URL_PATH_SAFE, errors="surrogateescape")
