#!/usr/bin/env python3
"""Refreshes the parts of README.md that are copies: the two C examples and the
tools and benchmark sections, taken from examples/ and docs/."""
import pathlib
import re

root = pathlib.Path(__file__).resolve().parent.parent
readme = root / "README.md"
text = readme.read_text()


def block(name, body):
    global text
    begin, end = f"<!-- {name} -->", f"<!-- /{name} -->"
    pattern = re.compile(re.escape(begin) + ".*?" + re.escape(end), re.S)
    text = pattern.sub(lambda _: f"{begin}\n{body.rstrip()}\n{end}", text)


block("example:camera", "```c\n" + (root / "examples/camera.c").read_text() + "```")
block("example:viewer", "```c\n" + (root / "examples/viewer.c").read_text() + "```")
for name, path in (("tools", "docs/tools.md"), ("benchmarks", "docs/benchmarks.md")):
    doc = root / path
    if doc.exists():
        body = doc.read_text()
        # The document's own title is the README's section heading already.
        body = re.sub(r"\A# [^\n]*\n+", "", body)
        body = re.sub(r"^(#+) ", lambda m: "#" + m.group(1) + " ", body, flags=re.M)
        block(name, body)
readme.write_text(text)
