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
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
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


def wait_until_gone(pids, quiet_seconds=0.5):
    # A program's web and network processes outlive it by some 70-90 ms,
    # ending their work and freeing their memory. The next program starts
    # only once they are gone and the machine has been quiet a moment, so
    # that no start is measured under the end of the one before.
    deadline = time.monotonic() + 5
    while time.monotonic() < deadline and any(os.path.exists(f"/proc/{pid}") for pid in pids):
        time.sleep(0.005)
    time.sleep(quiet_seconds)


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
    children = [p for p in process_tree(proc.pid) if p != proc.pid]
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(10)
    except subprocess.TimeoutExpired:
        proc.kill()
    wait_until_gone(children)
    return {"map": mapped, "paint": painted, "ui_rss": ui_rss, "all_rss": all_rss, "cpu": cpu_percent}


# ---------------------------------------------------------------------------
# Wake-ups: how often an idle program's threads are switched in.

API_PORT = 47802  # the dev build's API base
KEEPALIVE_SECS = 15


def context_switches(pids, names):
    """Voluntary plus involuntary context switches of every thread of the
    processes, by (pid, tid); `names` gets each thread's name."""
    counts = {}
    for pid in pids:
        try:
            tids = os.listdir(f"/proc/{pid}/task")
        except OSError:
            continue
        for tid in tids:
            total = 0
            try:
                with open(f"/proc/{pid}/task/{tid}/status") as f:
                    for line in f:
                        if line.startswith(("voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:")):
                            total += int(line.split()[1])
            except OSError:
                continue
            counts[(pid, int(tid))] = total
            names[(pid, int(tid))] = thread_name(pid, tid)
    return counts


def thread_name(pid, tid):
    try:
        with open(f"/proc/{pid}/task/{tid}/comm") as f:
            return f.read().strip()
    except OSError:
        return "?"


def count_wakeups(proc, seconds):
    """Context switches of all the program's threads and processes over the
    idle window, read once at each end so that the bench itself wakes none of
    them: a thread born meanwhile counts from zero, one that ended within the
    window is missed."""
    names = {}
    before = context_switches(process_tree(proc.pid), names)
    time.sleep(seconds)
    after = context_switches(process_tree(proc.pid), names)
    per_thread = {}
    for key, count in after.items():
        delta = count - before.get(key, 0)
        if delta:
            per_thread[key] = (delta, names[key])
    return sum(delta for delta, _ in per_thread.values()), per_thread


def control(url, body=b""):
    request = urllib.request.Request(url, data=body, method="POST")
    with urllib.request.urlopen(request) as answer:
        return answer.read()


def stream_connections(api):
    with urllib.request.urlopen(api + "/__control/requests") as answer:
        records = json.load(answer)
    return sum(1 for r in records if r["path"] == "/api/push/v1/desktop/stream")


def measure_wakeups(args, app, bare):
    """Each program in turn, with a fresh HOME, on the stand-in site; the app
    signed in, so that it registers the device and keeps the push stream
    open, which the stand-in API feeds with a keep-alive comment every 15 s.
    Counts the context switches over `args.wakeups` idle seconds."""
    site = f"http://127.0.0.1:{SITE_PORT}"
    api = f"http://127.0.0.1:{API_PORT}"
    standin = subprocess.Popen([sys.executable, os.path.join(ROOT, "tests/support/standin/server.py"),
                                "--site-port", str(SITE_PORT), "--api-port", str(API_PORT)],
                               stdout=subprocess.PIPE, text=True)
    standin.stdout.readline()
    control(site + "/__control/site/session?access=bench-access&refresh=bench-refresh")
    work = tempfile.mkdtemp(prefix="tovra-bench-")
    script = os.path.join(work, "start.js")
    with open(script, "w") as f:
        f.write(f'window.__TOVRA_START__ = "{site}/";')
    start_page = "file://" + os.path.join(ROOT, "ui", "index.html")

    stop_keepalives = threading.Event()

    def keepalives():
        while not stop_keepalives.wait(KEEPALIVE_SECS):
            control(api + "/__control/api/stream/send", b": keep-alive\n")

    results = {}
    try:
        for name, command in (("app", [app]), ("bare", [bare, start_page, script])):
            home = tempfile.mkdtemp(dir=work)
            env = dict(os.environ, HOME=home, XDG_CACHE_HOME=home + "/.cache",
                       XDG_DATA_HOME=home + "/.local/share", XDG_CONFIG_HOME=home + "/.config")
            proc = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            feeder = None
            try:
                if name == "app":
                    # The registration worker's first pass comes 30 s after
                    # the start; the stream follows it.
                    deadline = time.monotonic() + 90
                    while stream_connections(api) == 0:
                        if time.monotonic() > deadline:
                            sys.exit("the app's push stream never connected")
                        time.sleep(0.5)
                    control(api + "/__control/api/stream/send", b"event: ready\ndata\n\n")
                    feeder = threading.Thread(target=keepalives, daemon=True)
                    feeder.start()
                time.sleep(args.settle)
                total, per_thread = count_wakeups(proc, args.wakeups)
                results[name] = (total, per_thread)
            finally:
                stop_keepalives.set()
                if feeder:
                    feeder.join()
                stop_keepalives.clear()
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(10)
                except subprocess.TimeoutExpired:
                    proc.kill()
            if name == "app" and stream_connections(api) != 1:
                print("note: the push stream reconnected during the window", file=sys.stderr)
    finally:
        standin.terminate()
        shutil.rmtree(work, ignore_errors=True)

    seconds = args.wakeups
    print(f"idle window: {seconds:.0f} s, settle {args.settle:.0f} s; "
          f"keep-alives every {KEEPALIVE_SECS} s on the app's push stream")
    print(f"{'context switches':28}{'app':>12}{'bare':>12}")
    a, b = results["app"][0], results["bare"][0]
    print(f"{'in all':28}{a:12d}{b:12d}")
    print(f"{'per second':28}{a / seconds:12.2f}{b / seconds:12.2f}")
    print(f"goal: app <= bare + {1 / KEEPALIVE_SECS:.2f} (keep-alives) + 0.10 per second = "
          f"{b / seconds + 1 / KEEPALIVE_SECS + 0.1:.2f}")
    for name in ("app", "bare"):
        print(f"{name}: busiest threads (pid/tid name: switches)")
        busiest = sorted(results[name][1].items(), key=lambda item: -item[1][0])[:8]
        for (pid, tid), (count, thread) in busiest:
            print(f"    {pid}/{tid} {thread}: {count}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", default=os.path.join(ROOT, "build", "dev"))
    parser.add_argument("--runs", type=int, default=11)
    parser.add_argument("--idle", type=float, default=20)
    parser.add_argument("--settle", type=float, default=5)
    parser.add_argument("--wakeups", type=float, metavar="SECONDS",
                        help="count the context switches over this many idle seconds instead, "
                             "with the app's push stream open")
    args = parser.parse_args()

    app = os.path.join(args.build, "Tovra.app", "Contents", "MacOS", "Tovra")
    bare = os.path.join(args.build, "bench", "bare_webview")
    if args.wakeups:
        measure_wakeups(args, app, bare)
        return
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
