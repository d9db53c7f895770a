#!/usr/bin/env python3
"""Writes the benchmark pages into a directory, byte for byte the same on every
run on the same machine.

    python3 bench/pages.py OUTDIR [--docs DIR] [--only NAME,...]

Pages:
  realistic   about 10 MB of the machine's own HTML documentation (files taken
              in sorted path order), with 2,000 wanted divs spread through it
  synthetic   about 50 MB of generated documentation markup, same density of
              wanted divs (10,000)
  small       about 50 KB cut from the realistic page, with 10 wanted divs
  unclosed    100,000 unclosed div start tags
  attributes  one element with 1,000,000 attributes
  text        about 50 MB of plain text, no markup at all
  amp         5,000,000 "&amp;" references
  bold        2,000,000 "<b></b>" pairs

A wanted div is <div class="css-1d60yla ehesakb4"> holding one to three links.
OUTDIR/pages.json lists each page with its size and how many links the
scraper should harvest from it.
"""

import argparse
import json
import os
import random
import re
import sys

WANTED_CLASS = "css-1d60yla ehesakb4"
MB = 1_000_000

# Fixed seeds: the generated pages must not change between runs.
SYNTHETIC_SEED = 20260101
WANTED_SEED = 7

HEAD = (
    b'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
    b"<title>Benchmark page</title>\n</head>\n<body>\n"
)
TAIL = b"\n</body>\n</html>\n"

# Places where a block may start in the documentation text; a wanted div is
# put just before one of them, so it never lands inside a tag or attribute.
BLOCK_START = re.compile(rb"<(?:p|li|h[1-6]|dt|dd|tr|div|pre|table|ul|ol|dl)[\s>]", re.I)
BODY_OPEN = re.compile(rb"<body[^>]*>", re.I)
BODY_CLOSE = re.compile(rb"</body\s*>", re.I)
# Scripts and styles are kept out: a block start found inside one would hide
# the wanted div from every parser.
RAW_TEXT = re.compile(rb"<(script|style)\b.*?</\1\s*>", re.I | re.S)


def wanted_div(index, rng):
    links = rng.randint(1, 3)
    parts = ['<div class="%s">' % WANTED_CLASS]
    for k in range(links):
        parts.append(
            '<a href="https://shop.example.test/item/%d/%d?ref=list" '
            'title="Item %d">Item %d, part %d</a>' % (index, k, index, index, k)
        )
    parts.append("</div>\n")
    return "".join(parts).encode(), links


def spread_wanted(content, count, seed):
    """Puts count wanted divs into content at evenly spaced block starts."""
    rng = random.Random(seed)
    starts = [m.start() for m in BLOCK_START.finditer(content)]
    if len(starts) < count:
        # Too few block starts: fall back to the boundaries between lines.
        starts = [m.start() + 1 for m in re.finditer(rb"\n", content)]
    if not starts:
        starts = [len(content)]
    chosen = sorted({starts[(i * len(starts)) // count] for i in range(count)})
    # Equal positions collapse; put the rest at the end so the count holds.
    while len(chosen) < count:
        chosen.append(len(content))
    pieces, links, last = [], 0, 0
    for index, position in enumerate(chosen):
        pieces.append(content[last:position])
        div, n = wanted_div(index, rng)
        pieces.append(div)
        links += n
        last = position
    pieces.append(content[last:])
    return b"".join(pieces), links


def doc_files(root):
    found = []
    for directory, _, names in os.walk(root):
        for name in names:
            if name.endswith((".html", ".htm")):
                path = os.path.join(directory, name)
                if os.path.isfile(path) and not os.path.islink(path):
                    found.append(path)
    return sorted(found)


def doc_body(path):
    with open(path, "rb") as f:
        data = f.read()
    opened = BODY_OPEN.search(data)
    if opened:
        data = data[opened.end() :]
    closed = BODY_CLOSE.search(data)
    if closed:
        data = data[: closed.start()]
    return RAW_TEXT.sub(b"", data)


def documentation_text(root, size):
    files = doc_files(root)
    bodies = []
    total = 0
    # Cycle through the files when the machine has less than size of them.
    while files and total < size:
        for path in files:
            body = doc_body(path)
            if not body.strip():
                continue
            bodies.append(body)
            total += len(body)
            if total >= size:
                break
        if total == 0:
            break
    if total == 0:
        sys.stderr.write("no HTML documentation under %s; using generated markup\n" % root)
        return synthetic_text(size, SYNTHETIC_SEED + 1)
    return b"\n".join(bodies)[:size]


WORDS = (
    "the of and to in is for that with on as are by this be from or an it at "
    "which can not all was use will have if one more when page option value "
    "file system default server client request reply header body element "
    "attribute table node tree parser token stream buffer length byte string "
    "list index error message return call function routine module library "
    "install configure build test run debug release version package manual"
).split()
TAGS_INLINE = ("a", "code", "em", "strong", "span", "b", "i", "kbd", "var")


def sentence(rng, words):
    out = []
    for _ in range(words):
        word = rng.choice(WORDS)
        roll = rng.random()
        if roll < 0.05:
            out.append('<a href="https://docs.example.test/%s/%d.html">%s</a>'
                       % (word, rng.randint(1, 9999), word))
        elif roll < 0.10:
            tag = rng.choice(TAGS_INLINE[1:])
            out.append("<%s>%s</%s>" % (tag, word, tag))
        elif roll < 0.12:
            out.append(word + " &amp;")
        elif roll < 0.13:
            out.append("&lt;" + word + "&gt;")
        else:
            out.append(word)
    return " ".join(out).capitalize() + "."


def block(rng, serial):
    kind = rng.random()
    if kind < 0.40:
        return '<p class="body-text">%s %s</p>\n' % (sentence(rng, rng.randint(8, 30)),
                                                    sentence(rng, rng.randint(5, 20)))
    if kind < 0.55:
        items = "".join("<li>%s</li>\n" % sentence(rng, rng.randint(3, 12))
                        for _ in range(rng.randint(2, 6)))
        return '<ul class="items">\n%s</ul>\n' % items
    if kind < 0.65:
        return '<h%d id="section-%d">%s</h%d>\n' % (
            (serial % 4) + 2, serial, sentence(rng, rng.randint(2, 6)), (serial % 4) + 2)
    if kind < 0.75:
        rows = "".join(
            "<tr><td>%s</td><td>%d</td><td>%s</td></tr>\n"
            % (rng.choice(WORDS), rng.randint(0, 99999), sentence(rng, rng.randint(2, 6)))
            for _ in range(rng.randint(2, 8)))
        return '<table class="grid">\n<tr><th>Name</th><th>Size</th><th>Note</th></tr>\n%s</table>\n' % rows
    if kind < 0.82:
        lines = "\n".join("  %s = %d;" % (rng.choice(WORDS), rng.randint(0, 999))
                          for _ in range(rng.randint(2, 10)))
        return '<pre class="code">%s</pre>\n' % lines
    if kind < 0.86:
        return "<!-- %s -->\n" % sentence(rng, rng.randint(3, 10))
    if kind < 0.93:
        return ('<div class="note" data-id="%d"><img src="/img/%d.png" alt="%s"><br>'
                '<span>%s</span></div>\n'
                % (serial, serial, rng.choice(WORDS), sentence(rng, rng.randint(4, 14))))
    return ('<dl><dt><code>%s</code></dt><dd>%s</dd></dl>\n'
            % (rng.choice(WORDS), sentence(rng, rng.randint(5, 15))))


def synthetic_text(size, seed):
    rng = random.Random(seed)
    # A pool of generated blocks, assembled in a seeded order: quick to make,
    # and far too varied for a parser to gain from the repetition.
    pool = [block(rng, i).encode() for i in range(4000)]
    pieces, total, serial = [], 0, 0
    while total < size:
        piece = pool[rng.randrange(len(pool))]
        if serial % 16 == 0:
            piece = b'<section id="s%d">\n' % serial + piece + b"</section>\n"
        pieces.append(piece)
        total += len(piece)
        serial += 1
    return b"".join(pieces)


def page_realistic(args):
    content = documentation_text(args.docs, 10 * MB - len(HEAD) - len(TAIL) - 2000 * 200)
    body, links = spread_wanted(content, 2000, WANTED_SEED)
    return HEAD + body + TAIL, links


def page_synthetic(args):
    content = synthetic_text(50 * MB - len(HEAD) - len(TAIL) - 10000 * 200, SYNTHETIC_SEED)
    body, links = spread_wanted(content, 10000, WANTED_SEED)
    return HEAD + body + TAIL, links


def page_small(args):
    content = documentation_text(args.docs, 48_000)
    # End on a block start so no tag is cut in half.
    starts = [m.start() for m in BLOCK_START.finditer(content)]
    if starts:
        content = content[: starts[-1]]
    body, links = spread_wanted(content, 10, WANTED_SEED)
    return HEAD + body + TAIL, links


def page_unclosed(args):
    return HEAD + b"<div>" * 100_000 + b"\n", 0


def page_attributes(args):
    names = b" ".join(b'a%d="%d"' % (i, i) for i in range(1_000_000))
    return HEAD + b"<div " + names + b">x</div>" + TAIL, 0


def page_text(args):
    rng = random.Random(SYNTHETIC_SEED + 2)
    # Plain words only: no "<" and no "&" anywhere.
    line_pool = [" ".join(rng.choice(WORDS) for _ in range(rng.randint(6, 16))).encode() + b"\n"
                 for _ in range(5000)]
    pieces, total = [], 0
    while total < 50 * MB:
        line = line_pool[rng.randrange(len(line_pool))]
        pieces.append(line)
        total += len(line)
    return b"".join(pieces), 0


def page_amp(args):
    return HEAD + b"&amp;" * 5_000_000 + TAIL, 0


def page_bold(args):
    return HEAD + b"<b></b>" * 2_000_000 + TAIL, 0


PAGES = {
    "realistic": page_realistic,
    "synthetic": page_synthetic,
    "small": page_small,
    "unclosed": page_unclosed,
    "attributes": page_attributes,
    "text": page_text,
    "amp": page_amp,
    "bold": page_bold,
}


def main():
    parser = argparse.ArgumentParser(description="Write the benchmark pages.")
    parser.add_argument("outdir")
    parser.add_argument("--docs", default="/usr/share/doc",
                        help="where to find HTML documentation for the realistic pages")
    parser.add_argument("--only", default="", help="comma-separated page names")
    args = parser.parse_args()
    names = [n for n in args.only.split(",") if n] or list(PAGES)
    for name in names:
        if name not in PAGES:
            parser.error("unknown page %r; known: %s" % (name, ", ".join(PAGES)))
    os.makedirs(args.outdir, exist_ok=True)
    manifest_path = os.path.join(args.outdir, "pages.json")
    manifest = {}
    if os.path.exists(manifest_path):
        with open(manifest_path) as f:
            manifest = json.load(f)
    for name in names:
        data, links = PAGES[name](args)
        path = os.path.join(args.outdir, name + ".html")
        with open(path, "wb") as f:
            f.write(data)
        manifest[name] = {"file": name + ".html", "bytes": len(data), "links": links}
        print("%-10s %11d bytes  %5d links" % (name, len(data), links))
    with open(manifest_path, "w") as f:
        json.dump(manifest, f, indent=1, sort_keys=True)


if __name__ == "__main__":
    main()
