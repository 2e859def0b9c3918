"""Updates end to end: the real bundle, copied to a folder of its own, against
the stand-in update feed over https on the build's feed port, with the
dev build's test key and CA (tests/data/update/). The site and API stand-ins
are not needed: the update thread runs whatever the page does."""

import base64
import json
import os
import shutil
import ssl
import subprocess
import sys
import tarfile
import tempfile
import unittest
import urllib.request

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from desktop import ADDRESSES, BUNDLE, SOURCE_DIR, Desktop, start_server, stop_process, wait_until  # noqa: E402
from Xlib import X, XK, Xatom  # noqa: E402
from Xlib.ext import xtest  # noqa: E402

FEED_PORT = ADDRESSES["update_feed"].port
TEST_KEYS = os.path.join(SOURCE_DIR, "tests", "data", "update")
CA_CERT = os.path.join(TEST_KEYS, "test-ca.pem")
CA_KEY = os.path.join(TEST_KEYS, "test-ca.key")
SIGNING_KEY = os.path.join(TEST_KEYS, "update-test.key")
FEED_SERVER = os.path.join(SOURCE_DIR, "tests", "support", "standin", "feed_server.py")
MANIFEST_PATH = ADDRESSES["update_feed"].path
FAILED = "update check failed: "


class Feed:
    """The stand-in feed on the build's port, with a plain http twin."""

    def __init__(self, folder):
        self.proc, self.urls = start_server(
            [sys.executable, FEED_SERVER, "--port", str(FEED_PORT), "--http-port", "0",
             "--tls-dir", folder, "--ca-cert", CA_CERT, "--ca-key", CA_KEY], "the feed")
        self.url = self.urls["feed"]
        self.http_url = self.urls["feed-http"]
        self.context = ssl.create_default_context(cafile=CA_CERT)

    def control(self, target, body=b""):
        request = urllib.request.Request(self.url + target, data=body, method="POST")
        with urllib.request.urlopen(request, context=self.context) as answer:
            return answer.read()

    def requests(self, path):
        with urllib.request.urlopen(self.url + "/__control/requests?path=" + path,
                                    context=self.context) as answer:
            return json.load(answer)

    def stop(self):
        stop_process(self.proc)


def manifest(version, url, signature):
    return json.dumps({"version": version, "notes": "A test release",
                       "pub_date": "2026-12-30T12:00:00Z",
                       "platforms": {"darwin-x86_64-app": {"url": url, "signature": signature}}})


def sign(package, comment, key=SIGNING_KEY):
    subprocess.run(["minisign", "-S", "-s", key, "-m", package, "-t", comment],
                   check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(package + ".minisig", "rb") as f:
        return base64.b64encode(f.read()).decode()


class UpdateTest(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tovra-e2e-update-")
        self.addCleanup(shutil.rmtree, self.root, True)
        self.apps = os.path.join(self.root, "Applications")
        os.makedirs(self.apps)
        self.bundle = os.path.join(self.apps, "Tovra.app")
        shutil.copytree(BUNDLE, self.bundle, symlinks=True)
        self.executable = os.path.join(self.bundle, "Contents", "MacOS", "Tovra")
        self.feed = Feed(os.path.join(self.root, "tls"))
        self.addCleanup(self.feed.stop)
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)
        self.extra_pids = []
        self.addCleanup(self.kill_extra)

    def kill_extra(self):
        for pid in self.extra_pids:
            try:
                os.kill(pid, 9)
            except ProcessLookupError:
                pass

    def make_package(self, release):
        """A package of the copied bundle, marked as `release`."""
        staging = os.path.join(self.root, "new-" + release)
        shutil.copytree(self.bundle, os.path.join(staging, "Tovra.app"), symlinks=True)
        with open(os.path.join(staging, "Tovra.app", "Contents", "Resources", "release.txt"),
                  "w") as f:
            f.write(release)
        package = os.path.join(self.root, f"Tovra-{release}.app.tar.gz")
        with tarfile.open(package, "w:gz") as tar:
            tar.add(os.path.join(staging, "Tovra.app"), arcname="Tovra.app")
        return package

    def publish(self, release, signature_of, base=None):
        package = self.make_package(release)
        name = os.path.basename(package)
        self.feed.control(f"/__control/feed/package/{name}?file={package}")
        url = (base or self.feed.url) + "/packages/" + name
        self.feed.control("/__control/feed/manifest",
                          manifest(release, url, signature_of(package)).encode())
        return package

    def launch(self):
        stderr = open(os.path.join(self.root, "stderr.log"), "w+")
        proc = subprocess.Popen([self.executable], env=self.desktop.env, cwd=self.desktop.home,
                                stdout=subprocess.DEVNULL, stderr=stderr)
        proc.stderr_file = stderr
        self.desktop.processes.append(proc)
        return proc

    def release_marker(self):
        path = os.path.join(self.bundle, "Contents", "Resources", "release.txt")
        try:
            with open(path) as f:
                return f.read()
        except FileNotFoundError:
            return None

    def windows_of(self, pid, title):
        d = self.desktop.display
        pid_atom = d.intern_atom("_NET_WM_PID")
        name_atom = d.intern_atom("_NET_WM_NAME")
        utf8 = d.intern_atom("UTF8_STRING")
        found = []
        for win in d.screen().root.query_tree().children:
            try:
                prop = win.get_full_property(pid_atom, Xatom.CARDINAL)
                if not prop or (pid is not None and prop.value[0] != pid):
                    continue
                name = win.get_full_property(name_atom, utf8)
                text = name.value.decode() if name else win.get_wm_name()
                if text == title and win.get_attributes().map_state == X.IsViewable:
                    found.append((prop.value[0], win))
            except Exception:
                continue
        return found

    def press_return_in(self, win):
        d = self.desktop.display
        win.set_input_focus(X.RevertToParent, X.CurrentTime)
        d.sync()
        keycode = d.keysym_to_keycode(XK.string_to_keysym("Return"))
        xtest.fake_input(d, X.KeyPress, keycode)
        xtest.fake_input(d, X.KeyRelease, keycode)
        d.sync()

    def failure_lines(self, proc):
        return [line for line in Desktop.stderr_of(proc).splitlines() if line.startswith(FAILED)]

    def test_a_newer_signed_release_is_installed_at_start_and_restarts(self):
        self.publish("0.7.0", lambda p: sign(p, "timestamp:1\tversion:0.7.0"))
        proc = self.launch()
        dialog = wait_until(lambda: self.windows_of(proc.pid, "Update ready"), 120,
                            "the Update ready dialog")
        self.assertEqual(self.release_marker(), "0.7.0")
        self.assertEqual(os.listdir(self.apps), ["Tovra.app"])
        self.assertEqual(self.failure_lines(proc), [])
        downloads = self.feed.requests("/packages/Tovra-0.7.0.app.tar.gz")
        self.assertEqual(len(downloads), 1)
        self.assertEqual(downloads[0]["headers"].get("Accept"), "application/octet-stream")

        # The new version would find nothing newer; "Restart now" is the
        # dialog's default button.
        self.feed.control("/__control/feed/manifest?status=204")
        self.press_return_in(dialog[0][1])
        self.assertEqual(proc.wait(30), 0)
        # The new process takes over: it is no second launch (which would
        # end at once) and shows its own main window.
        restarted = wait_until(lambda: [pid for pid, _ in self.windows_of(None, "Tovra")
                                        if pid != proc.pid], 60, "the restarted app's window")
        pid = restarted[0]
        self.extra_pids.append(pid)
        self.assertEqual(os.path.realpath(f"/proc/{pid}/exe"), os.path.realpath(self.executable))
        self.assertTrue(os.path.exists(f"/proc/{pid}"))

    def test_a_bad_signature_writes_one_line_and_installs_nothing(self):
        other_pub = os.path.join(self.root, "other.pub")
        other_key = os.path.join(self.root, "other.key")
        subprocess.run(["minisign", "-G", "-W", "-p", other_pub, "-s", other_key], check=True,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.publish("0.7.0", lambda p: sign(p, "version:0.7.0", key=other_key))
        proc = self.launch()
        self.desktop.window_of(proc)
        lines = wait_until(lambda: self.failure_lines(proc), 120, "the failure line")
        self.assertEqual(len(lines), 1)
        self.assertIn("another key", lines[0])
        self.assertIsNone(self.release_marker())
        self.assertEqual(os.listdir(self.apps), ["Tovra.app"])
        self.assertEqual(self.windows_of(proc.pid, "Update ready"), [])
        self.assertIsNone(proc.poll())

    def test_a_feed_over_http_is_refused(self):
        # The https feed sends the app to a plain http copy of a valid release.
        self.publish("0.7.0", lambda p: sign(p, "version:0.7.0"), base=self.feed.http_url)
        self.feed.control("/__control/feed/redirect?path=" + MANIFEST_PATH + "&to=" +
                          self.feed.http_url + "/plain/latest.json")
        proc = self.launch()
        lines = wait_until(lambda: self.failure_lines(proc), 120, "the failure line")
        self.assertEqual(len(lines), 1)
        self.assertEqual(self.feed.requests("/plain/latest.json"), [])
        self.assertEqual(len(self.feed.requests(MANIFEST_PATH)), 1)
        self.assertIsNone(self.release_marker())
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
