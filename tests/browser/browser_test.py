#!/usr/bin/env python3
"""The upload form of `pallun serve` in a real browser: Debian's chromium,
headless, driven by playwright-core (installed here with `npm ci` from
package-lock.json into WORK/node). Once with JavaScript (the form posts
through XMLHttpRequest with a progress bar) and once without (the browser
posts the form itself); both must give the same result. Screenshots of the
result pages are kept in WORK/artifacts.

    python3 browser_test.py --pallun build/default/pallun --work build/default/tests/browser
"""

import argparse
import json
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
    @classmethod
    def setUpClass(cls):
        cls.node_dir = prepare_node()
        cls.node = shutil.which("node")
        cls.chromium = shutil.which("chromium") or shutil.which("chromium-browser")
        if not cls.node or not cls.chromium:
            raise RuntimeError("the browser test needs node and chromium on PATH (Debian: nodejs chromium)")
        cls.artifacts = os.path.join(WORK, "artifacts")
        os.makedirs(cls.artifacts, exist_ok=True)
        cls.server = Server(PALLUN).__enter__()
        cls.results = {}

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def make_file(self, name, data):
        folder = os.path.join(self.server.scratch, "client")
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def run_form(self, javascript, file1, files):
        label = "javascript" if javascript else "no-javascript"
        shot = os.path.join(self.artifacts, "result-%s.png" % label)
        job = {"url": self.server.url, "chromium": self.chromium, "javascript": javascript, "title": TITLE,
               "file1": file1, "files": files, "screenshot": shot}
        out = subprocess.run([self.node, os.path.join(self.node_dir, "upload_form.mjs"), json.dumps(job)],
                             cwd=self.node_dir, capture_output=True, timeout=180)
        if out.returncode != 0:
            self.fail("the browser run failed:\n%s\n%s" % (out.stdout.decode(errors="replace"),
                                                          out.stderr.decode(errors="replace")))
        print("screenshot of the result page: %s" % shot)
        return json.loads(out.stdout)

    def check_upload(self, javascript, names, sizes):
        paths = [self.make_file(n, os.urandom(s)) for n, s in zip(names, sizes)]
        result = self.run_form(javascript, paths[0], paths[1:])
        self.assertEqual(result["formType"], "text/html; charset=GBK")
        self.assertEqual(result["charset"], "GBK")
        expected = [["0", "title", POSTED_TITLE, "", str(len(POSTED_TITLE.encode("gbk"))), ""]]
        for i, (name, size) in enumerate(zip(names, sizes), 1):
            expected.append([str(i), "file1" if i == 1 else "files", name, name.rsplit(".", 1)[1], str(size),
                             "已保存"])
        self.assertEqual(result["rows"], expected)
        self.assertEqual(result["saveAll"], "SaveAll：全部保存")
        self.assertEqual((result["currError"], result["errors"]), ("", ""))
        uploads = self.server.files("uploads")
        for name, path in zip(names, paths):
            with open(path, "rb") as f:
                self.assertEqual(uploads.get(name), f.read(), name)
        self.assertEqual(self.server.files("temp"), {})
        return result

    def test_form_with_javascript(self):
        """Through XMLHttpRequest: the page encodes the form in GBK itself; progress events feed the bar."""
        sizes = [1000, 6 << 20, 2048]
        result = self.check_upload(True, ["报告-测试.txt", "photo.png", "说明.pdf"], sizes)
        self.assertTrue(result["progress"], "no upload progress event")
        loaded, total = result["progress"][-1]
        self.assertEqual(loaded, total)
        self.assertGreater(total, sum(sizes))

    def test_form_without_javascript(self):
        """The browser posts the form itself, in the page's charset."""
        self.check_upload(False, ["中文名称.txt", "a.txt", "b.zip"], [3000, 10, 4096])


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
