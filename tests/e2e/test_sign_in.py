"""Native sign-in end to end: the site's sign-in button in the real bundle
opens the sign-in window over the main window, the stand-in sign-in pages
end in the "tovra" callback, and the page receives the tokens; closing the
window instead tells the user the sign-in was cancelled."""

import json
import os
import sys
import unittest
import urllib.parse

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from desktop import DesktopTest, post, wait_until  # noqa: E402


class SignInTest(DesktopTest):
    def requests(self, path, method=None):
        return [r for r in self.standin.requests()
                if r["path"] == path and (method is None or r["method"] == method)]

    def open_sign_up_page(self):
        proc = self.desktop.launch()
        window = self.desktop.window_of(proc)
        wait_until(lambda: self.requests("/onboarding/signup"), 30, "the sign-up page")
        return proc, window

    def click_google(self, window):
        # The stand-in's buttons fill the bottom 80 px of the page, Google on
        # the left half. The page may still be settling, so the click is
        # repeated until the sign-in pages are asked for (a click while the
        # session runs does nothing).
        for _ in range(5):
            geometry = window.geometry()
            window.click(geometry["width"] * 0.25, geometry["height"] - 40)
            try:
                return wait_until(lambda: self.requests("/api/auth/user/v1/app/google"), 2,
                                  "the sign-in page", interval=0.05)
            except AssertionError:
                continue
        raise AssertionError("the sign-in button did not open the sign-in pages")

    def test_the_callback_hands_the_tokens_to_the_page(self):
        callback = "tovra://auth/callback?accessToken=new%2Baccess&refreshToken=new-refresh&isNewUser=true"
        post(self.api + "/__control/api/sign-in?callback=" + urllib.parse.quote(callback, safe=""))
        proc, window = self.open_sign_up_page()
        self.click_google(window)

        signed_in = wait_until(lambda: self.requests("/__signed-in", "POST"), 30,
                               "the page to get the tokens")
        message = json.loads(signed_in[0]["body"])
        self.assertEqual(message, {"payload": {"accessToken": "new+access", "isNewUser": True,
                                               "method": "google",
                                               "refreshToken": "new-refresh"},
                                   "type": "updateTokens"})
        # The sign-in window went away by itself; `main` is still there.
        wait_until(lambda: len(self.desktop.windows_of(proc)) == 1, 10,
                   "the sign-in window to close")
        self.assertTrue(window.is_mapped())
        self.assertIsNone(proc.poll())

    def test_closing_the_sign_in_window_cancels(self):
        post(self.api + "/__control/api/sign-in?callback=")
        proc, window = self.open_sign_up_page()
        self.click_google(window)

        sign_in = wait_until(
            lambda: [w for w in self.desktop.windows_of(proc) if w.win.id != window.win.id], 10,
            "the sign-in window")
        sign_in[0].request_close()
        dialog = wait_until(
            lambda: [w for w in self.desktop.windows_of(proc) if w.title() == "Tovra login"], 10,
            "the login dialog")
        self.assertEqual(len(dialog), 1)
        self.assertEqual(self.requests("/__signed-in"), [])
        self.assertIsNone(proc.poll())


if __name__ == "__main__":
    unittest.main()
