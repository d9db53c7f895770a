#!/usr/bin/env python3
"""Writes the benchmark pages into a directory, byte for byte the same on every
machine: each page comes from the recipe below and a fixed seed, never from
the machine's own files.

    python3 bench/pages.py OUTDIR [--only NAME,...]
    python3 bench/pages.py --check [--only NAME,...]

Pages:
  realistic   about 10 MB of generated documentation pages (navigation,
              prose, lists, tables, code, definitions) in plain well-formed
              markup that every parser reads alike, with 2,000 wanted divs
              between their blocks
  synthetic   about 50 MB of generated documentation markup, same density of
              wanted divs (10,000)
  small       about 60 KB of the realistic page's kind, with 10 wanted divs
  unclosed    100,000 unclosed div start tags
  attributes  one element with 1,000,000 attributes
  text        about 50 MB of plain text, no markup at all
  amp         5,000,000 "&amp;" references
  bold        2,000,000 "<b></b>" pairs

A wanted div is <div class="css-1d60yla ehesakb4"> holding one to three links.
OUTDIR/pages.json lists each page with its size, sha256 and how many links the
scraper should harvest from it. Each page's size and sha256 are printed and
checked against EXPECTED; --check builds the pages in memory, writes nothing,
and fails when one differs.
"""

import argparse
import hashlib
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
DOCS_SEED = 20270104

HEAD = (
    b'<!DOCTYPE html>\n<html lang="en">\n<head>\n<meta charset="utf-8">\n'
    b"<title>Benchmark page</title>\n</head>\n<body>\n"
)
TAIL = b"\n</body>\n</html>\n"

# Places where a block may start in the synthetic text; a wanted div is put
# just before one of them, so it never lands inside a tag or attribute.
BLOCK_START = re.compile(rb"<(?:p|li|h[1-6]|dt|dd|tr|div|pre|table|ul|ol|dl)[\s>]", re.I)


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

# The realistic page: documentation pages one after another, each with its
# navigation, sections of prose, lists, tables, code and definitions. Every
# element is closed, every attribute quoted, and nothing is nested where an
# HTML parser would move it, so the scraper and the peers build the same tree.
PROSE = (
    "the of and to in is for that with on as are by this be from or an it at "
    "which can not all was use will have if one more when each may must should "
    "returns sets reads writes opens closes starts stops waits prints takes "
    "page option value file system default server client request reply header "
    "body element attribute table node tree parser token stream buffer length "
    "byte string list index error message call function routine module library "
    "install configure build test run debug release version package manual "
    "directory path name mode flag limit size count offset timeout signal user "
    "process thread socket address port session cache queue record field key"
).split()
SECTIONS = ("Synopsis", "Description", "Options", "Examples", "Return value", "Errors",
            "Environment", "Files", "Notes", "Bugs", "History", "See also")
LANGUAGES = ("shell", "c", "python", "config")
ENTITIES = ("&amp;", "&lt;", "&gt;", "&quot;", "&#8212;", "&#x2019;", "&nbsp;", "&copy;")


def doc_words(rng, count):
    return " ".join(rng.choice(PROSE) for _ in range(count))


def doc_sentence(rng, page, words):
    out = []
    for _ in range(words):
        word = rng.choice(PROSE)
        roll = rng.random()
        if roll < 0.04:
            out.append('<a href="/manual/%s/%d.html#%s">%s</a>'
                       % (word, rng.randint(1, 2000), rng.choice(PROSE), word))
        elif roll < 0.055:
            out.append('<a href="https://docs.example.test/ref/%s-%d" title="%s %s">%s</a>'
                       % (word, page, word, rng.choice(PROSE), word))
        elif roll < 0.09:
            out.append("<code>%s_%s()</code>" % (word, rng.choice(PROSE)))
        elif roll < 0.11:
            out.append("<em>%s</em>" % word)
        elif roll < 0.12:
            out.append("<strong>%s</strong>" % word)
        elif roll < 0.13:
            out.append('<span class="option">--%s-%s</span>' % (word, rng.choice(PROSE)))
        elif roll < 0.14:
            out.append("%s %s" % (word, rng.choice(ENTITIES)))
        else:
            out.append(word)
    return " ".join(out).capitalize() + "."


def doc_paragraph(rng, page):
    return "<p>%s</p>\n" % " ".join(doc_sentence(rng, page, rng.randint(6, 24))
                                    for _ in range(rng.randint(2, 6)))


def doc_list(rng, page):
    tag = rng.choice(("ul", "ol"))
    items = "".join("<li>%s</li>\n" % doc_sentence(rng, page, rng.randint(3, 14))
                    for _ in range(rng.randint(3, 8)))
    return '<%s class="simple">\n%s</%s>\n' % (tag, items, tag)


def doc_table(rng, page):
    rows = "".join(
        '<tr>\n<td><code>%s</code></td>\n<td>%d</td>\n<td>%s</td>\n</tr>\n'
        % (rng.choice(PROSE), rng.randint(0, 65535), doc_sentence(rng, page, rng.randint(3, 10)))
        for _ in range(rng.randint(3, 12)))
    return ('<table class="reference" border="1">\n<thead>\n<tr>\n<th>Name</th>\n'
            '<th>Default</th>\n<th>Meaning</th>\n</tr>\n</thead>\n<tbody>\n%s</tbody>\n'
            '</table>\n' % rows)


def doc_code(rng, page):
    lines = []
    for _ in range(rng.randint(3, 16)):
        roll = rng.random()
        if roll < 0.3:
            lines.append("if (%s &lt; %d &amp;&amp; %s) {" % (rng.choice(PROSE),
                                                            rng.randint(0, 99), rng.choice(PROSE)))
        elif roll < 0.5:
            lines.append("    %s = %s(&quot;%s&quot;);" % (rng.choice(PROSE), rng.choice(PROSE),
                                                        doc_words(rng, 2)))
        elif roll < 0.6:
            lines.append("# %s" % doc_words(rng, rng.randint(3, 9)))
        else:
            lines.append("    %s --%s=%d %s" % (rng.choice(PROSE), rng.choice(PROSE),
                                              rng.randint(0, 999), doc_words(rng, 2)))
    return '<pre class="literal-block"><code class="language-%s">%s</code></pre>\n' % (
        rng.choice(LANGUAGES), "\n".join(lines))


def doc_definitions(rng, page):
    entries = "".join(
        '<dt id="opt-%s-%d"><code>--%s</code></dt>\n<dd>%s</dd>\n'
        % (word, page, word, doc_sentence(rng, page, rng.randint(5, 18)))
        for word in (rng.choice(PROSE) for _ in range(rng.randint(2, 6))))
    return '<dl class="options">\n%s</dl>\n' % entries


def doc_note(rng, page):
    return ('<div class="admonition note">\n<p class="admonition-title">Note</p>\n%s</div>\n'
            % doc_paragraph(rng, page))


DOC_BLOCKS = ((0.45, doc_paragraph), (0.60, doc_list), (0.70, doc_table), (0.82, doc_code),
              (0.92, doc_definitions), (1.0, doc_note))


def doc_navigation(rng, page, cls):
    links = "".join('<li><a href="/manual/%s.html">%s</a></li>\n'
                    % (rng.choice(PROSE) + "-" + rng.choice(PROSE), rng.choice(PROSE).capitalize())
                    for _ in range(rng.randint(4, 12)))
    return '<nav class="%s">\n<ul>\n%s</ul>\n</nav>\n' % (cls, links)


def doc_page(rng, page):
    """One documentation page as a list of top-level blocks."""
    title = doc_words(rng, rng.randint(2, 5)).title()
    blocks = ['<article class="document" id="page-%d">\n' % page,
              doc_navigation(rng, page, "breadcrumbs"),
              '<h1>%s</h1>\n' % title]
    for serial, section in enumerate(rng.sample(SECTIONS, rng.randint(3, 7))):
        blocks.append('<section id="s%d-%d">\n<h2>%s</h2>\n' % (page, serial, section))
        for _ in range(rng.randint(2, 7)):
            roll = rng.random()
            blocks.append(next(make for limit, make in DOC_BLOCKS if roll < limit)(rng, page))
        blocks.append("</section>\n")
    blocks.append('<footer>\n%s<p class="copyright">&copy; %d The authors. %s</p>\n</footer>\n'
                  % (doc_navigation(rng, page, "related"), 2000 + page % 27,
                     doc_sentence(rng, page, 8)))
    blocks.append("</article>\n<!-- page %d: %s -->\n" % (page, doc_words(rng, 3)))
    return [b.encode() for b in blocks]


def doc_blocks(size, seed):
    """Top-level blocks of whole documentation pages, about size bytes."""
    rng = random.Random(seed)
    blocks, total, page = [], 0, 0
    while total < size:
        for b in doc_page(rng, page):
            blocks.append(b)
            total += len(b)
        page += 1
    return blocks


def between_blocks(blocks, count, seed):
    """Puts count wanted divs between top-level blocks, evenly spread. A
    block that opens a page or a section is a boundary too: the div then
    sits just inside it, still outside any paragraph, list or table."""
    rng = random.Random(seed)
    chosen = {(i * len(blocks)) // count for i in range(count)}
    pieces, links, index = [], 0, 0
    for position, b in enumerate(blocks):
        if position in chosen:
            div, n = wanted_div(index, rng)
            pieces.append(div)
            links += n
            index += 1
        pieces.append(b)
    return b"".join(pieces), links


def page_realistic(args):
    blocks = doc_blocks(10 * MB - len(HEAD) - len(TAIL) - 2000 * 200, DOCS_SEED)
    body, links = between_blocks(blocks, 2000, WANTED_SEED)
    return HEAD + body + TAIL, links


def page_synthetic(args):
    content = synthetic_text(50 * MB - len(HEAD) - len(TAIL) - 10000 * 200, SYNTHETIC_SEED)
    body, links = spread_wanted(content, 10000, WANTED_SEED)
    return HEAD + body + TAIL, links


def page_small(args):
    blocks = doc_blocks(48_000, DOCS_SEED + 1)
    body, links = between_blocks(blocks, 10, WANTED_SEED)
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


# Size and sha256 of every page as the recipes above write it. A change to a
# recipe or seed changes the page: update these with it, on purpose.
EXPECTED = {
    "realistic": (10058568, "a3c1e1ee00b0ae3a26f82c79504dfb7752a380808e0a74707661b710fea199eb"),
    "synthetic": (50306700, "3302538376bf119fec98fb2867b80a5a57ee95ff240b676ad05d0048e74bff39"),
    "small": (59431, "5388ef0e294c2abee3e7be1477a1c9487becd668115c7182a6e281a5ba9117cf"),
    "unclosed": (500109, "3c4820ecc8056d87b1c5f46bf2c573466684837507e0c7dab88979e412ea1138"),
    "attributes": (16777917, "9759be1741677b7ae59e899bba17a60c9c9b207672cc4f61496009a03aca5704"),
    "text": (50000004, "87ae52814a0cf6968127d93bc3cea59b1ced57dfc5044873ba7cb6c3f866d666"),
    "amp": (25000125, "69dce0ce31f55ec7a866e6b78c904f1a6a65b3be96d8400c32b8e4c26668bfe5"),
    "bold": (14000125, "9c392997488aba910bd4400063ed7c5cc713f7b27c15e7134aee3738659b3b1a"),
}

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
    parser.add_argument("outdir", nargs="?")
    parser.add_argument("--only", default="", help="comma-separated page names")
    parser.add_argument("--check", action="store_true",
                        help="build the pages in memory and compare them with EXPECTED")
    args = parser.parse_args()
    if not args.check and not args.outdir:
        parser.error("OUTDIR is required unless --check is given")
    names = [n for n in args.only.split(",") if n] or list(PAGES)
    for name in names:
        if name not in PAGES:
            parser.error("unknown page %r; known: %s" % (name, ", ".join(PAGES)))
    manifest = {}
    if args.outdir:
        os.makedirs(args.outdir, exist_ok=True)
        manifest_path = os.path.join(args.outdir, "pages.json")
        if os.path.exists(manifest_path):
            with open(manifest_path) as f:
                manifest = json.load(f)
    differing = []
    for name in names:
        data, links = PAGES[name](args)
        digest = hashlib.sha256(data).hexdigest()
        print("%-10s %11d bytes  %5d links  sha256 %s" % (name, len(data), links, digest))
        if EXPECTED.get(name) != (len(data), digest):
            differing.append(name)
        if args.outdir:
            with open(os.path.join(args.outdir, name + ".html"), "wb") as f:
                f.write(data)
            manifest[name] = {"file": name + ".html", "bytes": len(data), "links": links,
                              "sha256": digest}
    if args.outdir:
        with open(manifest_path, "w") as f:
            json.dump(manifest, f, indent=1, sort_keys=True)
    for name in differing:
        want = EXPECTED.get(name)
        sys.stderr.write("%s: not the committed page (expected %s)\n" % (
            name, "%d bytes, sha256 %s" % want if want else "no entry in EXPECTED"))
    return 1 if differing else 0


if __name__ == "__main__":
    sys.exit(main())
