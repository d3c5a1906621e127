#!/usr/bin/python3
"""Turns every C++ block of the documentation into a translation unit that the docs test compiles.

A block is introduced by a marker line naming it, directly above its fence:

    <!-- snippet: readme-read-back -->
    ```cpp
    ...
    ```

Each block becomes OUT_DIR/<name>.cpp: its #include lines and using-directives at file scope, the rest as
the body of a function `int()` registered under the name, so the block may end early with `return 1;`.
`#line` directives point compiler messages at the document. A C++ block without a marker, or two blocks
of one name, stop the build with the place named. Prints the generated files, one per line; files whose
text did not change are left alone, so that an edit elsewhere in a document rebuilds nothing.

usage: extract_snippets.py OUT_DIR DOCUMENT...
"""

import re
import sys
from pathlib import Path

MARKER = re.compile(r"^<!--\s*snippet:\s*([a-z0-9][a-z0-9-]*)\s*-->\s*$")
FENCE = re.compile(r"^\s*```")
HOISTED = re.compile(r"^\s*(#include\b|using namespace\b)")


class DocumentError(Exception):
    pass


def blocks(document: Path):
    """(name, first line number of the code, code lines) of every C++ block of a document."""
    lines = document.read_text(encoding="utf-8").splitlines()
    i = 0
    while i < len(lines):
        if lines[i].strip() != "```cpp":
            if FENCE.match(lines[i]):  # skip other fenced blocks whole: their text is not markdown
                i += 1
                while i < len(lines) and not FENCE.match(lines[i]):
                    i += 1
            i += 1
            continue
        marker = MARKER.match(lines[i - 1]) if i > 0 else None
        if not marker:
            raise DocumentError(f"{document}:{i + 1}: C++ block without a '<!-- snippet: NAME -->' line above it")
        start = i + 1
        end = start
        while end < len(lines) and not FENCE.match(lines[end]):
            end += 1
        if end == len(lines):
            raise DocumentError(f"{document}:{i + 1}: C++ block never closed")
        yield marker.group(1), start + 1, lines[start:end]
        i = end + 1


def translation_unit(name: str, document: Path, first_line: int, code: list) -> str:
    hoisted = [(n, line) for n, line in enumerate(code) if HOISTED.match(line)]
    out = [f"// Generated from {document.name} by extract_snippets.py: edit the document, not this file.",
           '#include "SnippetRegistry.h"']
    for n, line in hoisted:
        out += [f'#line {first_line + n} "{document}"', line]
    out += ["namespace {", "int Snippet() {"]
    body = [(n, line) for n, line in enumerate(code) if not HOISTED.match(line)]
    previous = None
    for n, line in body:
        if previous is None or n != previous + 1:
            out.append(f'#line {first_line + n} "{document}"')
        out.append(line)
        previous = n
    out += ["    return 0;", "}",
            f'const bool registered = rangix::test::RegisterSnippet("{name}", &Snippet);', "}  // namespace", ""]
    return "\n".join(out)


def main(argv):
    out_dir = Path(argv[1])
    out_dir.mkdir(parents=True, exist_ok=True)
    seen = {}
    for document in map(Path, argv[2:]):
        for name, first_line, code in blocks(document):
            if name in seen:
                raise DocumentError(f"{document}:{first_line - 1}: snippet '{name}' already named in {seen[name]}")
            seen[name] = document
            target = out_dir / f"{name}.cpp"
            text = translation_unit(name, document.resolve(), first_line, code)
            if not target.exists() or target.read_text(encoding="utf-8") != text:
                target.write_text(text, encoding="utf-8")
            print(target)
    for stale in out_dir.glob("*.cpp"):
        if stale.stem not in seen:
            stale.unlink()


if __name__ == "__main__":
    try:
        main(sys.argv)
    except (DocumentError, OSError) as error:
        print(f"extract_snippets.py: {error}", file=sys.stderr)
        sys.exit(1)
