"""Push end to end: the real bundle, the stand-in site and API, and a test
notification server on the desktop's private bus."""

import json
import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))

from desktop import DesktopTest, post, wait_until  # noqa: E402


class PushTest(DesktopTest):
    def setUp(self):
        super().setUp()
        self.notifications = self.start_notification_server()

    def send_event(self, name, data):
        post(self.api + "/__control/api/stream/send", f"event: {name}\ndata: {data}\n\n".encode())

    def test_a_signed_in_session_registers_and_pushes_become_notifications(self):
        post(self.site + "/__control/site/session?access=a1&refresh=r1")
        proc = self.desktop.launch()
        window = self.desktop.window_of(proc)

        # The first registration pass comes 30 s after start.
        registrations = wait_until(
            lambda: [r for r in self.standin.requests() if r["path"] == "/api/push/v1/devices"],
            60, "the device to register")
        self.assertEqual(registrations[0]["method"], "POST")
        self.assertEqual(registrations[0]["headers"].get("Authorization"), "Bearer a1")
        body = json.loads(registrations[0]["body"])
        self.assertEqual(body["app_version"], "0.6.0")
        self.assertEqual(body["os_version"], "macos")
        self.assertEqual(len(body["token"]), 64)

        wait_until(lambda: [r for r in self.standin.requests()
                            if r["path"] == "/api/push/v1/desktop/stream"],
                   20, "the stream to connect")
        self.send_event("ready", "{}")
        self.send_event("push", json.dumps({"title": "Hello", "body": "From the stand-in",
                                            "campaign_id": "c1"}))
        notified = wait_until(lambda: self.notifications.records("Notify"), 20,
                              "the push to reach the notification server")
        self.assertEqual(notified[0]["summary"], "Hello")
        self.assertEqual(notified[0]["body"], "From the stand-in")
        self.assertIsNone(proc.poll())
        self.assertTrue(window.is_mapped())

        # A click on a push with a link and a campaign loads the link in
        # `main` and reports the opening once.
        self.send_event("push", json.dumps({"title": "News", "body": "Open me",
                                            "url": " /inbox?from=push\n",
                                            "campaign_id": "c2"}))
        notified = self.notifications.wait_for_notifications(2, timeout=20)
        self.notifications.click(notified[1]["id"])
        wait_until(lambda: [r for r in self.standin.requests() if r["path"] == "/inbox"], 20,
                   "the push's link to load in the main window")
        opened = wait_until(
            lambda: [r for r in self.standin.requests()
                     if r["path"] == "/api/push/v1/desktop/opened"], 20, "the open report")
        self.assertEqual(len(opened), 1)
        self.assertEqual(json.loads(opened[0]["body"]), {"campaign_id": "c2"})


if __name__ == "__main__":
    unittest.main()
