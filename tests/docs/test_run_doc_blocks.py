"""The document runner must fail a document whose blocks do not do what the text says, and only then."""

import sys
from pathlib import Path

import pytest

sys.path.insert(0, str(Path(__file__).parent))
import run_doc_blocks  # noqa: E402


@pytest.mark.parametrize("expected, printed, same", [
    ("3\n4\n", "3\n4\n", True),
    ("3\n4\n", "3\n5\n", False),
    ("3\n", "3\n4\n", False),                      # a line more than shown
    ("a   \n", "a\n", True),                       # trailing blanks do not count
    ("...\nlast\n", "one\ntwo\nlast\n", True),     # a `...` line stands for lines
    ("...\nlast\n", "last\n", True),               # ... and for none
    ("frame ...: ... points\n", "frame 0: 71194 points\n", True),
    ("frame ...: ... points\n", "frame 0: 71194 packets\n", False),
    ("a.b\n", "axb\n", False),                     # the text is literal, not a pattern
])
def test_output_matching(expected, printed, same):
    assert run_doc_blocks.matches(expected, printed) == same


def write(tmp_path, text):
    document = tmp_path / "doc.md"
    document.write_text(text, encoding="utf-8")
    return document


def run(tmp_path, monkeypatch, text):
    monkeypatch.setattr(run_doc_blocks, "make_folder", lambda folder, env: (folder / "given").write_text("x"))
    return run_doc_blocks.run_document(write(tmp_path, text), {"PATH": "/usr/bin:/bin"}, 30)


GOOD = """
<!-- then: test -f made -->
```sh
cat given && touch made
```
<!-- output -->
```text
x
```

<!-- status: 3 -->
```sh
exit 3
```

```python
value = 2
```

<!-- not-run: needs a scanner -->
```sh
false
```

```python
print(value * 2)
```
<!-- output -->
```text
4
```

```cpp
int not_run_here;
```
"""


def test_a_document_that_says_what_its_blocks_do_passes(tmp_path, monkeypatch):
    assert run(tmp_path, monkeypatch, GOOD) == 0


@pytest.mark.parametrize("why, replace, by", [
    ("shown output differs", "```text\nx\n```", "```text\ny\n```"),
    ("another status", "<!-- status: 3 -->", "<!-- status: 2 -->"),
    ("a check fails", "test -f made", "test -f other"),
    ("a Python block raises", "value = 2", "value = 2 / 0"),
    ("a failing command in the middle", "cat given && touch made", "false\ntouch made"),
    ("a failing stage of a pipeline", "cat given && touch made", "false | cat\ntouch made"),
])
def test_a_document_whose_block_does_otherwise_fails(tmp_path, monkeypatch, why, replace, by):
    assert replace in GOOD
    assert run(tmp_path, monkeypatch, GOOD.replace(replace, by)) == 1, why


@pytest.mark.parametrize("why, text", [
    ("not-run without a reason", "<!-- not-run: -->\n```sh\ntrue\n```\n"),
    ("an unknown marker", "<!-- skip: later -->\n```sh\ntrue\n```\n"),
    ("output with no block before it", "<!-- output -->\n```text\nx\n```\n"),
    ("a block never closed", "```sh\ntrue\n"),
])
def test_a_malformed_document_is_refused(tmp_path, why, text):
    with pytest.raises(run_doc_blocks.DocumentError):
        run_doc_blocks.parse(write(tmp_path, text))


def test_a_block_that_overruns_is_ended_with_what_it_started(tmp_path, monkeypatch):
    text = "```sh\nsleep 60 &\nsleep 60\n```\n"
    monkeypatch.setattr(run_doc_blocks, "make_folder", lambda folder, env: None)
    assert run_doc_blocks.run_document(write(tmp_path, text), {"PATH": "/usr/bin:/bin"}, 1) == 1
