#!/usr/bin/env python3
"""Checks that the given font files cover every fixed text the product shows that is not plain
ASCII (its Chinese dialog and prompt texts, and the marks that go with them).

The texts are read from the sources each time, not from a copy: every string literal holding a
non-ASCII character in the C and C++ files of Ferrowick/, platform/ and keychain-tool/ (fuzz
targets left out), comments skipped. A new text is checked as soon as it is in the code.

Usage: font-coverage.py SOURCE_ROOT FONT_FILE...   check each text with fontconfig (fc-list)
       font-coverage.py --list SOURCE_ROOT         print the texts found, one a line
Prints one line per text with the font that covers it; exits 1 naming each text a font doesn't
cover, with its missing characters.
"""
import os
import subprocess
import sys

SOURCE_FOLDERS = ("Ferrowick", "platform", "keychain-tool")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")
SIMPLE_ESCAPES = {"n": "\n", "t": "\t", "r": "\r", "\\": "\\", '"': '"', "'": "'", "?": "?",
                  "a": "\a", "b": "\b", "f": "\f", "v": "\v", "0": "\0"}


def source_files(root):
    for folder in SOURCE_FOLDERS:
        for parent, folders, files in os.walk(os.path.join(root, folder)):
            folders[:] = sorted(f for f in folders if f != "fuzz")
            for name in sorted(files):
                if name.endswith(SOURCE_SUFFIXES):
                    yield os.path.join(parent, name)


def unescape(body):
    """The characters of an ordinary literal's body. Byte escapes (\\x, octal) stand for no
    character of their own and are left out."""
    out, i = [], 0
    while i < len(body):
        c = body[i]
        if c != "\\":
            out.append(c)
            i += 1
            continue
        e = body[i + 1] if i + 1 < len(body) else ""
        if e in ("u", "U"):
            width = 4 if e == "u" else 8
            out.append(chr(int(body[i + 2:i + 2 + width], 16)))
            i += 2 + width
        elif e == "x":
            i += 2
            while i < len(body) and body[i] in "0123456789abcdefABCDEF":
                i += 1
        elif e in "01234567" and e:
            i += 2
            while i < len(body) and body[i] in "01234567":
                i += 1
        else:
            out.append(SIMPLE_ESCAPES.get(e, e))
            i += 2
    return "".join(out)


def literals(text):
    """Yields (line, value) for each string literal of a C/C++ source, comments and character
    literals skipped; raw strings are taken as they stand."""
    i, line, n = 0, 1, len(text)
    while i < n:
        c = text[i]
        if c == "\n":
            line += 1
            i += 1
        elif text.startswith("//", i):
            i = text.find("\n", i)
            i = n if i < 0 else i
        elif text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            line += text.count("\n", i, end)
            i = end
        elif c == "'":
            i += 1
            while i < n and text[i] != "'":
                i += 2 if text[i] == "\\" else 1
            i += 1
        elif c == '"':
            raw = i > 0 and text[i - 1] == "R"
            if raw:
                open_paren = text.index("(", i)
                closing = ")" + text[i + 1:open_paren] + '"'
                end = text.index(closing, open_paren)
                yield line, text[open_paren + 1:end]
                line += text.count("\n", i, end)
                i = end + len(closing)
            else:
                j = i + 1
                while j < n and text[j] != '"':
                    j += 2 if text[j] == "\\" else 1
                yield line, unescape(text[i + 1:j])
                i = j + 1
        else:
            i += 1


def shown_texts(root):
    """Distinct non-ASCII literals, in source order, each with where it was first seen."""
    found = {}
    for path in source_files(root):
        with open(path, encoding="utf-8") as source:
            for line, value in literals(source.read()):
                if any(ord(c) > 0x7E for c in value) and value not in found:
                    found[value] = "%s:%d" % (os.path.relpath(path, root), line)
    return found


def covering_files(characters, fonts):
    """The given font files that hold a glyph for every one of the characters."""
    pattern = ":charset=" + " ".join("%x" % ord(c) for c in sorted(characters))
    listed = subprocess.run(["fc-list", pattern, "file", "family"], check=True,
                            capture_output=True, text=True).stdout
    covering = {}
    for entry in listed.splitlines():
        path, _, families = entry.partition(": ")
        if os.path.realpath(path) in fonts:
            covering.setdefault(path, families.split(",")[0])
    return covering


def shown(text):
    return text.replace("\n", "\\n")


def main(argv):
    if len(argv) >= 2 and argv[0] == "--list":
        for text, where in shown_texts(argv[1]).items():
            print("%s: %s" % (where, shown(text)))
        return 0
    if len(argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[0]
    fonts = {os.path.realpath(path) for path in argv[1:]}
    texts = shown_texts(root)
    if not texts:
        print("font coverage: no non-ASCII text found under %s" % root, file=sys.stderr)
        return 1
    uncovered = 0
    for text, where in texts.items():
        # Line ends and other controls are layout, not glyphs.
        characters = {c for c in text if ord(c) >= 0x20}
        covering = covering_files(characters, fonts)
        if covering:
            names = ", ".join(sorted(set(covering.values())))
            print("covered by %s: %s" % (names, shown(text)))
            continue
        uncovered += 1
        missing = [c for c in sorted(characters) if not covering_files({c}, fonts)]
        print("NOT COVERED (%s): %s; no glyph for %s" % (where, shown(text), " ".join(
            "U+%04X %s" % (ord(c), c) for c in missing) or "the characters together"))
    print("%d of %d texts covered" % (len(texts) - uncovered, len(texts)))
    return 1 if uncovered else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
