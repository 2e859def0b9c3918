"""The shell end to end: the real bundle on a private desktop."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from desktop import Desktop, StandIn, wait_until  # noqa: E402


class ShellTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.standin = StandIn()

    @classmethod
    def tearDownClass(cls):
        cls.standin.stop()

    def setUp(self):
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def start(self):
        proc = self.desktop.launch()
        window = self.desktop.window_of(proc)
        return proc, window

    def wait_for_geometry(self, window, expected):
        return wait_until(lambda: window.geometry() == expected, 10,
                          f"the window to take {expected}, it has {window.geometry()}")

    def test_first_start_shows_main_and_hands_over_to_the_site(self):
        before = len(self.standin.requests("/"))
        proc, window = self.start()
        self.assertEqual(window.title(), "Tovra")
        # The start page's check fetch, then the navigation to the site.
        navigations = wait_until(
            lambda: [r for r in self.standin.requests("/")[before:]
                     if "text/html" in r["headers"].get("Accept", "")], 20,
            "the start page to navigate to the site")
        self.assertTrue(navigations)
        self.assertIsNone(proc.poll())

    def test_close_hides_and_reopen_or_second_launch_shows(self):
        proc, window = self.start()
        window.request_close()
        wait_until(lambda: not window.is_mapped(), 10, "main to hide")
        self.assertIsNone(proc.poll(), "closing main must not end the app")

        self.desktop.activate()
        wait_until(window.is_mapped, 10, "main to show again on reopen")

        window.request_close()
        wait_until(lambda: not window.is_mapped(), 10, "main to hide")
        # The second launch hands over and ends by itself (it opens no
        # window of its own).
        second = self.desktop.launch("--some-argument", "https://example.invalid/")
        self.assertEqual(second.wait(60), 0)
        self.assertIsNone(self.desktop._find_window(second.pid, visible=False))
        wait_until(window.is_mapped, 10, "main to show again on a second launch")
        self.assertIsNone(proc.poll())

    def test_state_is_saved_at_quit_and_restored(self):
        proc, window = self.start()
        window.move_resize(90, 70, 1100, 760)
        moved = self.wait_for_geometry(window, {"x": 90, "y": 70, "width": 1100, "height": 760})
        self.assertTrue(moved)
        self.assertEqual(self.desktop.quit(proc), 0)

        with open(self.desktop.window_state_file) as f:
            text = f.read()
        state = json.loads(text)
        self.assertEqual(list(state), ["main"])
        self.assertEqual(list(state["main"]), ["width", "height", "x", "y", "prev_x", "prev_y",
                                               "maximized", "visible", "decorated", "fullscreen"])
        self.assertTrue(text.startswith('{\n  "main": {\n    "width": '))

        proc, window = self.start()
        self.wait_for_geometry(window, {"x": 90, "y": 70, "width": 1100, "height": 760})

        # Quitting while hidden: the next start still shows main, where it was.
        window.request_close()
        wait_until(lambda: not window.is_mapped(), 10, "main to hide")
        self.assertEqual(self.desktop.quit(proc), 0)
        with open(self.desktop.window_state_file) as f:
            self.assertFalse(json.load(f)["main"]["visible"])
        proc, window = self.start()
        self.wait_for_geometry(window, {"x": 90, "y": 70, "width": 1100, "height": 760})

    def test_a_broken_state_file_is_ignored_and_rewritten(self):
        os.makedirs(self.desktop.app_data, exist_ok=True)
        for broken in ("", '{"main": {"width": 10', "not json at all"):
            with open(self.desktop.window_state_file, "w") as f:
                f.write(broken)
            proc, window = self.start()
            self.assertGreater(window.geometry()["width"], 800)
            self.assertEqual(self.desktop.quit(proc), 0)
            with open(self.desktop.window_state_file) as f:
                self.assertIn("main", json.load(f))


if __name__ == "__main__":
    unittest.main()
