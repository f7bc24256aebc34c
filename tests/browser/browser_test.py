#!/usr/bin/env python3
"""The upload form of `pallun serve` in a real browser: Debian's chromium,
headless, driven by playwright-core (installed here with `npm ci` from
package-lock.json into WORK/node). With JavaScript (files chosen and dropped,
the form posted through XMLHttpRequest, the progress line watched and an
upload cancelled) on the Chinese and the English page, and without (the
browser posts the form itself). Screenshots of the pages are kept in
WORK/artifacts.

    python3 browser_test.py --pallun build/default/pallun --work build/default/tests/browser
"""

import argparse
import json
import re
import os
import shutil
import subprocess
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "serve"))
from serve_fixture import Server  # noqa: E402

PALLUN = WORK = None
# Chinese, characters HTML escapes, and an emoji, which GBK lacks: browsers
# post it as a character reference.
TITLE = "浏览器上传 <测试> & “引号” ￥5 😀"
POSTED_TITLE = TITLE.replace("😀", "&#128512;")


def prepare_node():
    """Copies the node project into WORK/node and installs it unless the locked version is there."""
    node_dir = os.path.join(WORK, "node")
    os.makedirs(node_dir, exist_ok=True)
    for name in ("package.json", "package-lock.json", "upload_form.mjs"):
        shutil.copyfile(os.path.join(HERE, name), os.path.join(node_dir, name))
    with open(os.path.join(HERE, "package-lock.json"), encoding="utf-8") as f:
        wanted = json.load(f)["packages"]["node_modules/playwright-core"]["version"]
    installed = os.path.join(node_dir, "node_modules", "playwright-core", "package.json")
    have = None
    if os.path.exists(installed):
        with open(installed, encoding="utf-8") as f:
            have = json.load(f)["version"]
    if have != wanted:
        npm = shutil.which("npm")
        if not npm:
            sys.exit("browser_test.py needs npm (Debian: nodejs npm)")
        subprocess.run([npm, "ci", "--no-audit", "--no-fund", "--loglevel=error"], cwd=node_dir, check=True,
                       timeout=600)
    return node_dir


class BrowserUpload(unittest.TestCase):
    """The form on the host's default UTF-8 page and on the GBK page
    (--codepage 936), in Chinese and in English."""

    @classmethod
    def setUpClass(cls):
        cls.node_dir = prepare_node()
        cls.node = shutil.which("node")
        cls.chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not cls.node or not cls.chromium:
            raise RuntimeError("the browser test needs node and chromium on PATH (Debian: nodejs chromium)")
        cls.artifacts = os.path.join(WORK, "artifacts")
        os.makedirs(cls.artifacts, exist_ok=True)
        cls.servers = {"UTF-8": Server(PALLUN).__enter__(), "GBK": Server(PALLUN, "--codepage", "936").__enter__(),
                       "small": Server(PALLUN, "--max-size", "64K", "--max-request", "1M").__enter__()}

    @classmethod
    def tearDownClass(cls):
        for server in cls.servers.values():
            server.__exit__(None, None, None)

    def use(self, charset):
        self.charset = "UTF-8" if charset == "small" else charset
        self.server = self.servers[charset]

    def make_file(self, name, size):
        folder = os.path.join(self.server.scratch, "client")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(os.urandom(size))
        return path

    def run_steps(self, locale, javascript, steps, viewport=None):
        job = {"url": self.server.url, "chromium": self.chromium, "javascript": javascript, "title": TITLE,
               "locale": locale, "steps": steps, "screenshots": self.artifacts}
        if viewport:
            job["viewport"] = {"width": viewport, "height": 800}
        out = subprocess.run([self.node, os.path.join(self.node_dir, "upload_form.mjs"), json.dumps(job)],
                             cwd=self.node_dir, capture_output=True, timeout=300)
        if out.returncode != 0:
            self.fail("the browser run failed:\n%s\n%s" % (out.stdout.decode(errors="replace"),
                                                          out.stderr.decode(errors="replace")))
        print("screenshots of the pages: %s" % self.artifacts)
        seen = json.loads(out.stdout)["steps"]
        for page in seen:
            self.assertEqual(page["formType"], "text/html; charset=%s" % self.charset)
            self.assertEqual(page["charset"], self.charset)
            self.assertEqual(page["lang"], "en" if locale.startswith("en") else "zh-CN")
        return seen

    def check_saved(self, result, paths, saved_as):
        """The result page lists the title and each file saved; each file is on disk intact."""
        text = "文本" if saved_as.startswith("已") else "text"
        # GBK lacks the emoji: the browser posts it as a character reference.
        title = TITLE if self.charset == "UTF-8" else POSTED_TITLE
        expected = [["0", "title", title, str(len(title.encode(self.charset))), text]]
        for i, path in enumerate(paths, 1):
            name = os.path.basename(path)
            expected.append([str(i), "files", name, str(os.path.getsize(path)), saved_as % name])
        # One row a field: no notes on the files of one input sharing its name.
        self.assertEqual(result["rows"], expected)
        self.assertFalse(result["detailsOpen"])
        self.assertEqual((result["currError"], result["errors"]), ("", ""))
        uploads = self.server.files("uploads")
        for path in paths:
            with open(path, "rb") as f:
                self.assertEqual(uploads.get(os.path.basename(path)), f.read(), path)

    def check_cancelled(self, page, path, pattern, notice):
        self.assertRegex(page["progress"], pattern)
        self.assertTrue(page["cancelVisible"])
        self.assertEqual(page["notice"], notice)
        self.assertTrue(page["sendEnabled"])
        self.server.wait_for_log(" POST /upload closed ")
        self.assertNotIn(os.path.basename(path), self.server.files("uploads"))

    def test_chinese_page_with_javascript(self):
        """One file chosen; one chosen and one dragged in; an upload watched and
        cancelled; a submit with no file, which the page does not send. On the
        UTF-8 page: the Chinese names land in UTF-8 on disk, byte for byte."""
        self.use("UTF-8")
        one = self.make_file("报告-测试.txt", 1000)
        chosen, dropped = self.make_file("照片.png", 300000), self.make_file("说明.pdf", 2048)
        big = self.make_file("大文件.zip", 9 << 20)
        seen = self.run_steps("zh-CN", True, [{"do": "choose", "files": [one]},
                                              {"do": "drop", "choose": [chosen], "drop": [dropped]},
                                              {"do": "cancel", "files": [big]},
                                              {"do": "nothing"}])
        self.assertEqual(seen[0]["result"]["verdict"], "全部文件已保存。")
        self.check_saved(seen[0]["result"], [one], "已保存为 %s")
        self.assertEqual(seen[1]["chosen"], "已选择 2 个文件，共 0.3 MB")
        self.check_saved(seen[1]["result"], [chosen, dropped], "已保存为 %s")
        self.check_cancelled(seen[2], big, r"^\d+%，已发送 [\d.]+ / 9\.0 MB，[\d.]+ MB/秒，剩余 (\d+ 秒|—)$",
                             "上传已取消。")
        self.assertEqual(seen[3]["notice"], "请先选择或拖入至少一个文件。")
        self.assertEqual(self.server.files("temp"), {})
        on_disk = os.listdir(os.fsencode(self.server.path("uploads")))
        for path in (one, chosen, dropped):
            self.assertIn(os.path.basename(path).encode("utf-8"), on_disk)

    def test_english_page_with_javascript(self):
        """On the GBK page: the script encodes the form in GBK itself."""
        self.use("GBK")
        a, b = self.make_file("english-a.txt", 5000), self.make_file("english-b.gif", 70000)
        big = self.make_file("english-big.zip", 9 << 20)
        seen = self.run_steps("en-US", True, [{"do": "choose", "files": [a, b]}, {"do": "cancel", "files": [big]}])
        self.assertEqual(seen[0]["result"]["verdict"], "Every file was saved.")
        self.check_saved(seen[0]["result"], [a, b], "saved as %s")
        self.check_cancelled(seen[1], big, r"^\d+%, [\d.]+ of 9\.0 MB sent, [\d.]+ MB/s, (\d+ s|—) left$",
                             "The upload was cancelled.")
        self.assertEqual(self.server.files("temp"), {})

    def test_form_without_javascript(self):
        """The browser posts the form itself, in the page's charset: the same
        fields; an empty file input is the component's refusal."""
        self.use("GBK")
        a, b = self.make_file("中文名称.txt", 3000), self.make_file("无脚本.zip", 4096)
        seen = self.run_steps("zh-CN", False, [{"do": "choose", "files": [a, b]}, {"do": "nothing"}])
        self.check_saved(seen[0]["result"], [a, b], "已保存为 %s")
        refused = seen[1]["result"]
        self.assertEqual(refused["currError"], "请选择您要上传的文件")
        self.assertIn("请选择您要上传的文件", refused["rows"][1][4])

    def test_checks_and_results_on_a_phone(self):
        """At 360 px, in both languages: the empty form offers the allowed
        extensions; choosing shows each file with the reason the server would
        refuse it, and the send button says what goes; sending leaves the
        refused files out; insisting sends them and the result page gives each
        file its reason in the visitor's language, the component's record
        folded away. No page is wider than the screen; an English visitor sees
        Chinese only in that folded record."""
        self.use("small")
        good = self.make_file("photo.png", 20000)
        exe = self.make_file("tool.exe", 1000)
        big = self.make_file("big.zip", 100 << 10)
        huge = self.make_file("huge.pdf", 2 << 20)
        for locale, words in [("zh-CN", {"ext": "不允许的扩展名", "size": "64 KB", "request": "1 MiB",
                                         "send": "上传 1 个文件", "stopped": "一个文件也没有保存",
                                         "saved": "已保存为 photo.png"}),
                              ("en-US", {"ext": "extension not allowed", "size": "64 KB", "request": "1 MiB",
                                         "send": "Upload 1 file(s)", "stopped": "none was saved",
                                         "saved": "saved as photo.png"})]:
            with self.subTest(locale):
                for name in list(self.server.files("uploads")):
                    os.remove(os.path.join(self.server.path("uploads"), name))
                seen = self.run_steps(locale, True, [
                    {"do": "look"},
                    {"do": "check", "files": [good, exe, big, huge]},
                    {"do": "send", "files": [good, exe]},
                    {"do": "insist", "files": [good, exe]},
                ], viewport=360)
                for step in seen:
                    self.assertLessEqual(step["width"], 360, step)
                self.assertEqual(seen[0]["accept"], ".jpg,.jpeg,.png,.gif,.webp,.pdf,.txt,.zip")
                listed = seen[1]["list"]
                self.assertEqual([item["refused"] for item in listed], [False, True, True, True])
                self.assertTrue(listed[0]["text"].startswith("photo.png"))
                self.assertIn(words["ext"], listed[1]["text"])
                self.assertIn(words["size"], listed[2]["text"])
                self.assertIn(words["request"], listed[3]["text"])
                self.assertTrue(seen[1]["send"].startswith(words["send"]), seen[1]["send"])
                self.assertTrue(seen[1]["insistVisible"])
                # Sent as the page allows: the .exe stayed behind.
                sent = seen[2]["result"]
                self.assertEqual([row[2] for row in sent["rows"]][1:], ["photo.png"])
                self.assertEqual(sent["rows"][1][4], words["saved"])
                os.remove(os.path.join(self.server.path("uploads"), "photo.png"))
                # Insisted: the server refuses the .exe, so neither file is saved.
                refused = seen[3]["result"]
                self.assertEqual([row[2] for row in refused["rows"]][1:], ["photo.png", "tool.exe"])
                self.assertIn(words["stopped"], refused["rows"][1][4])
                self.assertFalse(refused["detailsOpen"])
                if locale == "en-US":
                    self.assertIn("files of this type may not be uploaded (.exe)", refused["rows"][2][4])
                    for page in (seen[0], refused):
                        shown = page.get("visibleText") or page["result"]["visibleText"]
                        self.assertIsNone(re.search("[\u4e00-\u9fff]", shown.replace(TITLE, "")), shown)


def main():
    global PALLUN, WORK
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--pallun", required=True)
    parser.add_argument("--work", required=True, help="folder for node_modules and the screenshots")
    args = parser.parse_args()
    PALLUN = os.path.abspath(args.pallun)
    WORK = os.path.abspath(args.work)
    os.makedirs(WORK, exist_ok=True)
    suite = unittest.TestLoader().loadTestsFromTestCase(BrowserUpload)
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    main()
