#!/usr/bin/env python3
"""scripts/font-coverage.py: which texts it finds in a small source tree, and what it says about
a font that covers them and one that doesn't. Needs fontconfig and a CJK font (set-up installs
both). Usage: fontCoverageTest.py PATH/TO/font-coverage.py"""
import os
import subprocess
import sys
import tempfile
import unittest

SCRIPT = None

SOURCES = {
    "Ferrowick/dialog.cpp": r'''// 注释里的 "不算"
/* 块注释 "也不算" */
constexpr char quote = '"';
constexpr const char* confirm = "确定";
constexpr const char* twoLines = "第一行\n第二行";
constexpr const char* ascii = "plain ascii";
constexpr const char* raw = R"x(原样 "文字")x";
constexpr const char* escaped = "\u53d6消";
constexpr const char* again = "确定";
''',
    "keychain-tool/tool.h": 'inline constexpr const char* name = "钥匙串";\n',
    "platform/pinentry/marks.cpp": 'constexpr auto marks = U"，。…";\n',
    "platform/pinentry/fuzz/fuzzTarget.cpp": 'constexpr auto seed = "模糊";\n',
    "tests/someTest.cpp": 'constexpr auto shown = "测试";\n',
    "platform/keychain/notes.txt": '"文本文件"\n',
}


def run(*arguments):
    return subprocess.run([sys.executable, SCRIPT, *arguments], capture_output=True, text=True)


def font_file(pattern, *fc_arguments):
    listed = subprocess.run(["fc-list", *fc_arguments, pattern, "file"], check=True,
                            capture_output=True, text=True).stdout.split("\n")
    return listed[0].rstrip(": ") if listed[0] else None


class FontCoverage(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = self.folder.name
        for path, text in SOURCES.items():
            full = os.path.join(self.root, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as source:
                source.write(text)

    def tearDown(self):
        self.folder.cleanup()

    def test_finds_each_shown_literal_once_and_nothing_else(self):
        listed = run("--list", self.root)
        self.assertEqual(listed.returncode, 0, listed.stderr)
        self.assertEqual(listed.stdout.splitlines(), [
            "Ferrowick/dialog.cpp:4: 确定",
            "Ferrowick/dialog.cpp:5: 第一行\\n第二行",
            'Ferrowick/dialog.cpp:7: 原样 "文字"',
            "Ferrowick/dialog.cpp:8: 取消",
            "platform/pinentry/marks.cpp:1: ，。…",
            "keychain-tool/tool.h:1: 钥匙串",
        ])

    def test_a_cjk_font_covers_every_text(self):
        cjk = font_file(":charset=53d6 6d88 786e 5b9a 3002 ff0c 2026")
        self.assertIsNotNone(cjk, "no CJK font installed (scripts/setup-debian.sh installs one)")
        checked = run(self.root, cjk)
        self.assertEqual(checked.returncode, 0, checked.stdout + checked.stderr)
        self.assertIn("6 of 6 texts covered", checked.stdout)
        self.assertIn("covered by", checked.stdout.splitlines()[0])

    def test_a_latin_font_is_refused_naming_each_text_and_its_missing_characters(self):
        latin = subprocess.run(["fc-match", "-f", "%{file}", "DejaVu Sans"], check=True,
                               capture_output=True, text=True).stdout
        self.assertIsNone(font_file(":charset=53d6:file=" + latin), "DejaVu Sans has 取?")
        checked = run(self.root, latin)
        self.assertEqual(checked.returncode, 1)
        self.assertIn("NOT COVERED (Ferrowick/dialog.cpp:8): 取消; no glyph for U+53D6 取 U+6D88 消",
                      checked.stdout)
        self.assertIn("NOT COVERED (keychain-tool/tool.h:1)", checked.stdout)
        # The ellipsis is there; the full-width marks are not.
        self.assertIn("no glyph for U+3002 。 U+FF0C ，\n", checked.stdout)
        self.assertIn("0 of 6 texts covered", checked.stdout)

    def test_a_tree_without_shown_texts_fails(self):
        empty = tempfile.TemporaryDirectory()
        self.addCleanup(empty.cleanup)
        checked = run(empty.name, "/nonexistent.ttf")
        self.assertEqual(checked.returncode, 1)
        self.assertIn("no non-ASCII text found", checked.stderr)


if __name__ == "__main__":
    SCRIPT = sys.argv.pop(1)
    unittest.main(verbosity=2)
