#!/usr/bin/python3
"""Start-up benchmark: the app's bundle against a bare WebKitGTK program.

    dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1200x24" \
        /usr/bin/python3 bench/startup.py [--build build/dev] [--runs 11] [--idle 20]

For each program and run, with a fresh HOME: the time from exec to the window
being mapped, and to the start page's first paint (the logo's colour shows in
the window); then, with the stand-in site loaded, the resident memory of the
UI process and of all its processes, and their CPU time over the idle
seconds. Both programs show the same start page and go on to the same site.
"""

import argparse
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.request

from Xlib import X, display

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LOGO_GREEN = (0xC4, 0xDA, 0x62)
SITE_PORT = 47801


def process_tree(pid):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            children.setdefault(int(fields[1]), []).append(int(entry))
        except OSError:
            continue
    tree, todo = [], [pid]
    while todo:
        p = todo.pop()
        tree.append(p)
        todo.extend(children.get(p, []))
    return tree


def rss_kib(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except OSError:
        return 0


def find_window(dpy, pid):
    root = dpy.screen().root
    pid_atom = dpy.intern_atom("_NET_WM_PID")
    for win in root.query_tree().children:
        try:
            prop = win.get_full_property(pid_atom, X.AnyPropertyType)
            if prop and prop.value[0] == pid and win.get_attributes().map_state == X.IsViewable:
                return win
        except Exception:
            continue
    return None


def shows_logo(win):
    geometry = win.get_geometry()
    w, h = geometry.width, geometry.height
    # The logo sits in the middle of the window; look at a band across it.
    try:
        image = win.get_image(0, h // 2 - 60, w, 120, X.ZPixmap, 0xFFFFFFFF)
    except Exception:
        return False
    data = image.data
    for i in range(0, len(data) - 3, 4 * 7):
        b, g, r = data[i], data[i + 1], data[i + 2]
        if abs(r - LOGO_GREEN[0]) < 12 and abs(g - LOGO_GREEN[1]) < 12 and abs(b - LOGO_GREEN[2]) < 12:
            return True
    return False


def measure(command, env, idle_seconds, settle_seconds):
    dpy = display.Display()
    start = time.monotonic()
    proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    mapped = painted = None
    win = None
    deadline = start + 30
    while time.monotonic() < deadline and painted is None:
        if win is None:
            win = find_window(dpy, proc.pid)
            if win is not None:
                mapped = time.monotonic() - start
        elif shows_logo(win):
            painted = time.monotonic() - start
        time.sleep(0.002)
    time.sleep(settle_seconds)
    tree = process_tree(proc.pid)
    ui_rss = rss_kib(proc.pid)
    all_rss = sum(rss_kib(p) for p in tree)
    before = sum(cpu_ticks(p) for p in tree)
    time.sleep(idle_seconds)
    after = sum(cpu_ticks(p) for p in process_tree(proc.pid))
    hz = os.sysconf("SC_CLK_TCK")
    cpu_percent = 100.0 * (after - before) / hz / idle_seconds
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    return {"map": mapped, "paint": painted, "ui_rss": ui_rss, "all_rss": all_rss, "cpu": cpu_percent}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--idle", type=float, default=20)
    parser.add_argument("--settle", type=float, default=5)
    args = parser.parse_args()

    app = os.path.join(args.build, "Tovra.app", "Contents", "MacOS", "Tovra")
    bare = os.path.join(args.build, "bench", "bare_webview")
    site = f"http://127.0.0.1:{SITE_PORT}/"
    standin = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/support/standin/server.py"),
                                "--site-port", str(SITE_PORT)], stdout=subprocess.PIPE, text=True)
    standin.stdout.readline()
    # The start page checks the site before it hands over; on loopback that
    # is so quick that its first paint could be missed. The site answers a
    # little later, as over a real network, for both programs alike.
    urllib.request.urlopen(urllib.request.Request(
        f"http://127.0.0.1:{SITE_PORT}/__control/site/home-delay?ms=1500", method="POST")).read()
    work = tempfile.mkdtemp(prefix="tovra-bench-")
    script = os.path.join(work, "start.js")
    with open(script, "w") as f:
        f.write(f'window.__TOVRA_START__ = "{site}";')
    start_page = "file://" + os.path.join(ROOT, "ui", "index.html")

    results = {"app": [], "bare": []}
    try:
        for run in range(args.runs):
            for name, command in (("app", [app]), ("bare", [bare, start_page, script])):
                home = tempfile.mkdtemp(dir=work)
                env = dict(os.environ, HOME=home, XDG_CACHE_HOME=home + "/.cache",
                           XDG_DATA_HOME=home + "/.local/share", XDG_CONFIG_HOME=home + "/.config")
                results[name].append(measure(command, env, args.idle, args.settle))
    finally:
        standin.terminate()
        shutil.rmtree(work, ignore_errors=True)

    def median(name, key):
        values = [r[key] for r in results[name] if r[key] is not None]
        return statistics.median(values) if values else float("nan")

    print(f"runs: {args.runs}, idle window: {args.idle:.0f} s (medians)")
    print(f"{'':28}{'app':>12}{'bare':>12}{'ratio':>8}")
    rows = [("exec to window mapped (ms)", "map", 1000), ("exec to first paint (ms)", "paint", 1000),
            ("UI process RSS (MiB)", "ui_rss", 1 / 1024), ("all processes RSS (MiB)", "all_rss", 1 / 1024),
            ("idle CPU (% of one core)", "cpu", 1)]
    for label, key, scale in rows:
        a, b = median("app", key) * scale, median("bare", key) * scale
        ratio = a / b if b else float("nan")
        print(f"{label:28}{a:12.2f}{b:12.2f}{ratio:8.2f}")


if __name__ == "__main__":
    main()
