"""An end-to-end desktop for tests of the real bundle.

Each `Desktop` is a fresh user on a private session: its own HOME and XDG
folders, a private D-Bus session bus, default browser and mail handlers that
record the URLs they are given, and the X display the test command started
(Xvfb). `Desktop.launch()` starts the bundle's executable in it; `AppWindow`
looks at and drives the app's windows through the X server.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.parse
import urllib.request

from Xlib import X, Xatom, display, protocol

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.dirname(os.path.dirname(HERE))
BUILD_DIR = os.environ.get("TOVRA_BUILD_DIR", os.path.join(SOURCE_DIR, "build", "dev"))
BUNDLE = os.path.join(BUILD_DIR, "Tovra.app")
EXECUTABLE = os.path.join(BUNDLE, "Contents", "MacOS", "Tovra")


def build_addresses():
    """The build's compiled-in addresses of the site, the API and the update
    feed, as the build wrote them beside the tests: the stand-ins must listen
    exactly there."""
    path = os.environ.get("TOVRA_E2E_ADDRESSES",
                          os.path.join(BUILD_DIR, "tests", "e2e", "addresses.json"))
    with open(path, encoding="utf-8") as file:
        addresses = {name: urllib.parse.urlsplit(url) for name, url in json.load(file).items()}
    for name, url in addresses.items():
        if url.hostname not in ("127.0.0.1", "localhost") or not url.port:
            raise RuntimeError(f"the build's {name} address {url.geturl()} is not a loopback "
                               "address with a port, where a stand-in could listen")
    return addresses


ADDRESSES = build_addresses()
SITE_PORT = ADDRESSES["site"].port
API_PORT = ADDRESSES["api"].port
IDENTIFIER = os.environ.get("TOVRA_IDENTIFIER", "app.tovra.desktop.dev")


def wait_until(condition, timeout, what, interval=0.02):
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value:
            return value
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


def post(url, body=b""):
    """A POST of `body` to `url` (a stand-in's control address, say); answers
    the response body."""
    request = urllib.request.Request(url, data=body, method="POST")
    with urllib.request.urlopen(request) as answer:
        return answer.read()


def start_server(args, what):
    """Starts a stand-in server and waits for its "ready name=value ..." line;
    answers the process and those values."""
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, text=True)
    line = proc.stdout.readline()
    if not line.startswith("ready"):
        proc.kill()
        raise RuntimeError(f"{what} did not start: {line!r}")
    return proc, dict(part.split("=", 1) for part in line.split()[1:])


def stop_process(proc):
    proc.terminate()
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()


class StandIn:
    """The stand-in of the maker's servers, on the build's ports."""

    def __init__(self, site_port=SITE_PORT, api_port=API_PORT, extra_args=()):
        self.proc, self.urls = start_server(
            [sys.executable, os.path.join(HERE, "standin", "server.py"),
             "--site-port", str(site_port), "--api-port", str(api_port), *extra_args],
            "the stand-in")
        self.site = self.urls["site"].rstrip("/")

    def requests(self, path=None):
        with urllib.request.urlopen(self.site + "/__control/requests") as answer:
            records = json.load(answer)
        return [r for r in records if path is None or r["path"] == path]

    def stop(self):
        stop_process(self.proc)


class Desktop:
    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tovra-e2e-")
        self.home = os.path.join(self.root, "home")
        self.opened_log = os.path.join(self.root, "opened.log")
        for folder in ("home", "config", "data/applications", "cache", "runtime"):
            os.makedirs(os.path.join(self.root, folder), mode=0o700, exist_ok=True)
        self._write_handlers()
        self.bus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", "--print-address=1"],
            # The services the bus starts inherit this: none of them may keep
            # the test runner's output open once the test is over.
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.bus_address = self.bus.stdout.readline().strip()
        self.env = {
            "PATH": os.environ.get("PATH", "/usr/bin:/bin"),
            "DISPLAY": os.environ["DISPLAY"],
            "XAUTHORITY": os.environ.get("XAUTHORITY", ""),
            "HOME": self.home,
            "XDG_CONFIG_HOME": os.path.join(self.root, "config"),
            "XDG_DATA_HOME": os.path.join(self.root, "data"),
            "XDG_CACHE_HOME": os.path.join(self.root, "cache"),
            "XDG_RUNTIME_DIR": os.path.join(self.root, "runtime"),
            "DBUS_SESSION_BUS_ADDRESS": self.bus_address,
            "NO_AT_BRIDGE": "1",
            # No accessibility bus: the web process would otherwise have the
            # session bus start one, which outlives the test.
            "AT_SPI_BUS_ADDRESS": "unix:path=" + os.path.join(self.root, "no-a11y-bus"),
            "LANG": "C.UTF-8",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]
        self.processes = []
        self.display = display.Display()

    def _write_handlers(self):
        apps = os.path.join(self.root, "data", "applications")
        for name, kinds in (("tovra-test-browser", "x-scheme-handler/http;x-scheme-handler/https;"),
                            ("tovra-test-mail", "x-scheme-handler/mailto;")):
            with open(os.path.join(apps, name + ".desktop"), "w") as f:
                f.write("[Desktop Entry]\nType=Application\nName=" + name + "\n"
                        f"Exec=/bin/sh -c 'printf \"%s\\\\n\" \"$1\" >> {self.opened_log}' sh %u\n"
                        f"MimeType={kinds}\nNoDisplay=true\n")
        with open(os.path.join(self.root, "config", "mimeapps.list"), "w") as f:
            f.write("[Default Applications]\n"
                    "x-scheme-handler/http=tovra-test-browser.desktop\n"
                    "x-scheme-handler/https=tovra-test-browser.desktop\n"
                    "x-scheme-handler/mailto=tovra-test-mail.desktop\n")

    @property
    def app_data(self):
        return os.path.join(self.home, "Library", "Application Support", IDENTIFIER)

    @property
    def window_state_file(self):
        return os.path.join(self.app_data, ".window-state.json")

    def opened_urls(self):
        try:
            with open(self.opened_log) as f:
                return [line.rstrip("\n") for line in f]
        except FileNotFoundError:
            return []

    def launch(self, *args):
        stderr = open(os.path.join(self.root, f"stderr-{len(self.processes)}.log"), "w+")
        proc = subprocess.Popen([EXECUTABLE, *args], env=self.env, cwd=self.home,
                                stdout=subprocess.DEVNULL, stderr=stderr)
        proc.stderr_file = stderr
        self.processes.append(proc)
        return proc

    @staticmethod
    def stderr_of(proc):
        proc.stderr_file.flush()
        proc.stderr_file.seek(0)
        return proc.stderr_file.read()

    def activate(self):
        """What the desktop does when the user opens the running app again."""
        path = "/" + IDENTIFIER.replace(".", "/")
        subprocess.run(["gdbus", "call", "--session", "--dest", IDENTIFIER, "--object-path", path,
                        "--method", "org.freedesktop.Application.Activate", "{}"],
                       env=self.env, check=True, stdout=subprocess.DEVNULL, timeout=10)

    def window_of(self, proc, timeout=20, visible=True):
        """The app's top-level window once it is mapped (or, with
        visible=False, once it exists)."""
        return wait_until(lambda: self._find_window(proc.pid, visible), timeout,
                          f"a window of process {proc.pid}")

    def windows_of(self, proc):
        """Every mapped top-level window of the process."""
        pid_atom = self.display.intern_atom("_NET_WM_PID")
        found = []
        for win in self.display.screen().root.query_tree().children:
            try:
                prop = win.get_full_property(pid_atom, Xatom.CARDINAL)
                if prop and prop.value[0] == proc.pid and \
                        win.get_attributes().map_state == X.IsViewable:
                    found.append(AppWindow(self.display, win))
            except Exception:
                continue
        return found

    def _find_window(self, pid, visible):
        pid_atom = self.display.intern_atom("_NET_WM_PID")
        for win in self.display.screen().root.query_tree().children:
            try:
                prop = win.get_full_property(pid_atom, Xatom.CARDINAL)
                if not prop or prop.value[0] != pid:
                    continue
                if win.get_wm_name() != "Tovra" and win.get_full_property(
                        self.display.intern_atom("_NET_WM_NAME"), X.AnyPropertyType) is None:
                    continue
                if visible and win.get_attributes().map_state != X.IsViewable:
                    continue
                return AppWindow(self.display, win)
            except Exception:
                continue
        return None

    def quit(self, proc, timeout=15):
        """Ends the app as the system does (SIGTERM) and waits for it."""
        proc.send_signal(signal.SIGTERM)
        return proc.wait(timeout)

    def close(self):
        for proc in self.processes:
            if proc.poll() is None:
                proc.kill()
                proc.wait(5)
        self.bus.terminate()
        self.bus.wait(5)
        shutil.rmtree(self.root, ignore_errors=True)


class DesktopTest(unittest.TestCase):
    """A test of the real bundle: each test has a fresh `Desktop` and the
    stand-in of the maker's servers (`site` and `api`, without the trailing
    slash)."""

    def setUp(self):
        self.standin = StandIn()
        self.addCleanup(self.standin.stop)
        self.site = self.standin.site
        self.api = self.standin.urls["api"].rstrip("/")
        self.desktop = Desktop()
        self.addCleanup(self.desktop.close)

    def start_notification_server(self):
        """A test notification server on the desktop's bus, for this test."""
        from notification_server import NotificationServer
        server = NotificationServer(env=self.desktop.env)
        self.addCleanup(server.stop)
        return server

    def start_file_manager(self):
        """A test file manager on the desktop's bus, for this test."""
        from file_manager import FileManager
        files = FileManager(env=self.desktop.env)
        self.addCleanup(files.stop)
        return files


class AppWindow:
    def __init__(self, dpy, win):
        self.display = dpy
        self.win = win

    def title(self):
        prop = self.win.get_full_property(self.display.intern_atom("_NET_WM_NAME"),
                                          self.display.intern_atom("UTF8_STRING"))
        return prop.value.decode() if prop else self.win.get_wm_name()

    def is_mapped(self):
        try:
            return self.win.get_attributes().map_state == X.IsViewable
        except Exception:
            return False

    def geometry(self):
        g = self.win.get_geometry()
        origin = self.win.translate_coords(self.display.screen().root, 0, 0)
        return {"x": -origin.x, "y": -origin.y, "width": g.width, "height": g.height}

    def move_resize(self, x, y, width, height):
        self.win.configure(x=x, y=y, width=width, height=height)
        self.display.sync()

    def click(self, x, y):
        """A click of the primary button at (x, y) inside the window, as the
        user's would be (through the X server, so the page sees a user
        gesture)."""
        subprocess.run(["xdotool", "mousemove", "--window", str(self.win.id), str(int(x)),
                        str(int(y)), "click", "1"], check=True, timeout=10)

    def focus(self):
        """Gives the window the keyboard focus, as a click on it would with a
        window manager (Xvfb has none, so no window has the focus until one
        is given it)."""
        subprocess.run(["xdotool", "windowfocus", "--sync", str(self.win.id)], check=True,
                       timeout=10)

    def key(self, keys):
        """Presses the keys, e.g. "ctrl+r", in the window."""
        subprocess.run(["xdotool", "key", "--window", str(self.win.id), keys], check=True,
                       timeout=10)

    def request_close(self):
        """What the close button does: WM_DELETE_WINDOW to the client."""
        protocols = self.display.intern_atom("WM_PROTOCOLS")
        delete = self.display.intern_atom("WM_DELETE_WINDOW")
        event = protocol.event.ClientMessage(window=self.win, client_type=protocols,
                                             data=(32, [delete, X.CurrentTime, 0, 0, 0]))
        self.win.send_event(event)
        self.display.sync()
