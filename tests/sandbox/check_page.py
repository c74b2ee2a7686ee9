#!/usr/bin/env python3
"""Reads a rehearsal's page back as a browser left it: the DOM after the
page's script ran (chromium --dump-dom) and screenshots of it. Prints one
line per problem and exits 1 when there is any.

usage: check_page.py DOM CASES CASE REASON PNG...
  DOM     the page's DOM after its script ran, opened at #case=CASE
  CASES   how many cases the report holds
  CASE    the case opened from the address, which did not pass
  REASON  a part of that case's reason
  PNG     screenshots, each of which must show something
"""
import html.parser
import struct
import sys
import zlib


class Page(html.parser.HTMLParser):
    def __init__(self):
        super().__init__()
        self.marks = {}
        self.outside = []
        self.case_text = []
        self.in_case = 0
        self.drawn = None

    def handle_starttag(self, tag, attrs):
        a = dict(attrs)
        if "data-case" in a:
            self.marks[a["data-case"]] = a
        if tag == "html":
            self.drawn = a.get("data-drawn")
        # Nothing of the page may be fetched from anywhere.
        for key in ("src", "href", "action", "srcset", "poster", "data"):
            value = a.get(key)
            if value is not None and not value.startswith("#"):
                self.outside.append(f"<{tag} {key}={value!r}>")
        if tag == "link" or (tag == "script" and "src" in a):
            self.outside.append(f"<{tag}>")
        if tag == "section" and a.get("id") == "case":
            self.in_case = 1
        elif self.in_case:
            self.in_case += 1

    def handle_endtag(self, tag):
        if self.in_case:
            self.in_case -= 1

    def handle_data(self, data):
        if self.in_case:
            self.case_text.append(data)


def colours(path):
    """How many different pixels a PNG holds (8-bit RGB or RGBA, as chromium writes)."""
    with open(path, "rb") as f:
        data = f.read()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        return 0
    at, idat, width, height, kind = 8, b"", 0, 0, 0
    while at < len(data):
        (length,) = struct.unpack(">I", data[at:at + 4])
        tag = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        if tag == b"IHDR":
            width, height, depth, kind = struct.unpack(">IIBB", body[:10])
        elif tag == b"IDAT":
            idat += body
        at += 12 + length
    raw = zlib.decompress(idat)
    size = 4 if kind == 6 else 3
    stride = width * size + 1
    seen = set()
    # Sampled rows, unfiltered bytes: enough to tell a blank shot from a page.
    for row in range(0, height, max(1, height // 50)):
        line = raw[row * stride + 1:(row + 1) * stride]
        for x in range(0, len(line) - size, size * 7):
            seen.add(line[x:x + size])
    return len(seen)


def main(argv):
    if len(argv) < 6:
        print(__doc__)
        return 2
    dom, cases, case, reason, shots = argv[1], int(argv[2]), argv[3], argv[4], argv[5:]
    page = Page()
    with open(dom, encoding="utf-8") as f:
        page.feed(f.read())
    problems = []
    if page.drawn != str(cases):
        problems.append(f"the script drew {page.drawn} cases, the report holds {cases}")
    if len(page.marks) != cases:
        problems.append(f"{len(page.marks)} marks for {cases} cases")
    mark = page.marks.get(case)
    if mark is None:
        problems.append(f"no mark of case {case}")
    elif "fail" not in mark.get("class", "").split() or "FAILED" not in mark.get("aria-label", ""):
        problems.append(f"the mark of case {case} does not say FAILED: {mark}")
    text = " ".join(" ".join(page.case_text).split())
    if f"Case {case}:" not in text:
        problems.append(f"case {case} is not opened from the address: [{text[:200]}]")
    if reason not in text:
        problems.append(f"the opened case does not give its reason ({reason}): [{text[:300]}]")
    problems += [f"points outside the file: {o}" for o in page.outside]
    for shot in shots:
        n = colours(shot)
        if n < 8:
            problems.append(f"{shot} is blank ({n} colours)")
    for p in problems:
        print(p)
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
