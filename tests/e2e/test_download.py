"""Downloads end to end: the real bundle saves a file from the stand-in site
into the Downloads folder, tells the desktop, shows its notification (the
window is never focused without a window manager), and a click on the
notification shows the file in the test file manager."""

import json
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from gi.repository import GLib  # noqa: E402

from desktop import DesktopTest, post, wait_until  # noqa: E402


class DownloadTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.notifications = self.start_notification_server()
        self.files = self.start_file_manager()
        self.downloads = os.path.join(self.desktop.home, "Downloads")

    def download_on_start(self, path):
        post(self.site + "/__control/site/next-download?path=" +
             urllib.parse.quote(path, safe="/"))

    def test_a_finished_download_is_announced_and_its_click_shows_the_file(self):
        os.makedirs(self.downloads)
        with open(os.path.join(self.downloads, "report.pdf"), "w") as f:
            f.write("an older report")
        self.download_on_start("/download/report.pdf")
        proc = self.desktop.launch()

        saved = os.path.join(self.downloads, "report (1).pdf")
        shown = self.notifications.wait_for_notifications(1, timeout=30)
        self.assertEqual(shown[0]["summary"], "Download complete")
        self.assertEqual(shown[0]["body"], "report (1).pdf")
        with open(saved) as f:
            self.assertEqual(f.read(), "contents of report.pdf\n")
        with open(os.path.join(self.downloads, "report.pdf")) as f:
            self.assertEqual(f.read(), "an older report")

        # The desktop's recently-used list holds the new file.
        uri = GLib.filename_to_uri(saved, None)
        recent = os.path.join(self.desktop.env["XDG_DATA_HOME"], "recently-used.xbel")

        def listed():
            try:
                with open(recent) as f:
                    return uri in f.read()
            except FileNotFoundError:
                return False
        wait_until(listed, 10, "the file in the recently-used list")

        self.notifications.click(shown[0]["id"])
        self.assertEqual(wait_until(self.files.shown, 10, "the file manager to be asked"),
                         [[uri]])
        self.assertIsNone(proc.poll())
        stderr = self.desktop.stderr_of(proc)
        self.assertNotIn("could not show the file", stderr)

    def download_in_front(self, path):
        """Starts a download while `main` shows the sign-up page and has the
        focus: the page is reloaded (the menu's Reload) so that it starts the
        download."""
        proc = self.desktop.launch()
        window = self.desktop.window_of(proc)
        wait_until(lambda: self.standin.requests("/onboarding/signup"), 30, "the sign-up page")
        self.download_on_start(path)
        window.focus()
        window.key("ctrl+r")
        return proc

    def test_with_main_in_front_the_sites_own_message_takes_over(self):
        post(self.site + "/__control/site/download-toast?on=1")
        proc = self.download_in_front("/download/report.pdf")

        toasts = wait_until(lambda: self.standin.requests("/__download-toast"), 30,
                            "the site's own message")
        detail = json.loads(toasts[0]["body"])
        self.assertEqual(detail["name"], "report.pdf")
        self.assertTrue(detail["ok"])
        self.assertRegex(detail["id"], "^[0-9a-f]{16}$")
        # The message's reveal link shows the file; no notification is shown.
        saved = os.path.join(self.downloads, "report.pdf")
        self.assertEqual(wait_until(self.files.shown, 10, "the file manager to be asked"),
                         [[GLib.filename_to_uri(saved, None)]])
        self.assertEqual(self.notifications.notifications(), [])
        self.assertIsNone(proc.poll())

    def test_with_main_in_front_and_no_message_of_the_sites_the_notification_follows(self):
        proc = self.download_in_front("/download/report.pdf")
        shown = self.notifications.wait_for_notifications(1, timeout=30)
        self.assertEqual(shown[0]["summary"], "Download complete")
        self.assertEqual(shown[0]["body"], "report.pdf")
        self.assertEqual(self.standin.requests("/__download-toast"), [])
        self.assertIsNone(proc.poll())

    def test_a_failed_download_is_announced_and_its_click_reveals_nothing(self):
        self.download_on_start("/download-broken/half.bin?bytes=100000")
        proc = self.desktop.launch()
        window = self.desktop.window_of(proc)

        shown = self.notifications.wait_for_notifications(1, timeout=30)
        self.assertEqual(shown[0]["summary"], "Download failed")
        self.assertEqual(shown[0]["body"], "half.bin")
        wait_until(lambda: not os.listdir(self.downloads), 10, "the partial file to go")

        self.notifications.click(shown[0]["id"])
        wait_until(lambda: self.notifications.records("CloseNotification"), 10,
                   "the clicked notification to be removed")
        self.assertEqual(self.files.shown(), [])
        self.assertTrue(window.is_mapped())
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
