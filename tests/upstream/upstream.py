"""Starts and stops one nginx in front of N lighttpd backends for the tests.

  upstream.py start BUILD STATE N   installs the build into a fresh folder,
                                    starts N backends (lighttpd with the
                                    FastCGI responders, each with its own
                                    state folder and access log) and the
                                    nginx of site/nginx-upstream.conf in
                                    front of them, each on a free loopback
                                    port
  upstream.py stop STATE            stops what start started, by process id

STATE/upstream.json tells the tests the front's address ("url", as
server.py's records do, so the browser tests run against it unchanged),
each backend's, and the process ids for stop. As root, the servers run as
www-data, as server.py runs them.
"""
import json
import os
import pwd
import re
import shutil
import subprocess
import sys
import tempfile
import time
import urllib.request
from pathlib import Path

sys.dont_write_bytecode = True
HERE = Path(__file__).resolve().parent
sys.path.insert(0, str(HERE.parent / "servers"))
import server  # noqa: E402
from server import (SITE, USER, fill, free_port, launch, listening,  # noqa: E402
                    start_time, stop_group)

NAME = "upstream"
DROP = os.geteuid() == 0
# A backend that fails a request gets none for this long.
BACKEND_LINE = "server 127.0.0.1:{port} max_fails=1 fail_timeout=5s;"


def answers(url):
    try:
        with urllib.request.urlopen(url, timeout=2) as r:
            return r.status == 200
    except OSError:
        return False


def own_folder(path):
    """A fresh folder the servers' user can write."""
    shutil.rmtree(path, ignore_errors=True)
    path.mkdir()
    if DROP:
        pw = pwd.getpwnam(USER)
        os.chown(path, pw.pw_uid, pw.pw_gid)


def wait(procs, ready):
    """Whether ready() came true while every process of procs ran."""
    deadline = time.monotonic() + 15
    while time.monotonic() < deadline:
        if any(p.poll() is not None for p in procs):
            return False
        if ready():
            return True
        time.sleep(0.05)
    return False


def start_backend(top, backend):
    """Starts the backend described by backend (its port and folder) and
    sets its "pid"; False when it did not come up."""
    state = Path(backend["state"])
    own_folder(state)
    env = {"SITE_ROOT": str(top / "site" / "www"),
           "RESPONDERS_DIR": str(top / "site" / "fcgi-bin"),
           "HOST": "127.0.0.1", "PORT": str(backend["port"]),
           "STATE_DIR": str(state)}
    with open(top / "output.log", "ab") as log:
        p = launch(["lighttpd", "-D", "-f", str(top / "backend.conf")], env,
                   log, DROP, top)
    backend["pid"] = [p.pid, start_time(p.pid)]
    # Up once a page answers: lighttpd has started its responders by then.
    if wait([p], lambda: answers(backend["url"] + "/cgi-bin/C/name-form.cgi")):
        return True
    stop_group(*backend["pid"])
    return False


def stop_backend(backend):
    stop_group(*backend["pid"])


def start_front(top, backends):
    state = top / "front"
    own_folder(state)
    port = free_port()
    env = {"SITE_ROOT": str(top / "site" / "www"), "HOST": "127.0.0.1",
           "PORT": str(port), "STATE_DIR": str(state),
           "BACKENDS": "\n    ".join(BACKEND_LINE.format(port=b["port"])
                                      for b in backends)}
    conf = top / "nginx.conf"
    conf.write_text(fill(SITE / "nginx-upstream.conf", env))
    with open(top / "output.log", "ab") as log:
        p = launch(["nginx", "-c", str(conf), "-e", str(state / "error.log")],
                   {}, log, DROP, top)
    front = {"url": f"http://127.0.0.1:{port}", "error_log":
             str(state / "error.log"), "pid": [p.pid, start_time(p.pid)]}
    if wait([p], lambda: listening(port)):
        return front
    stop_group(*front["pid"])
    return None


def save(record, info):
    """Writes the record, with every process id for stop."""
    info["pids"] = [b["pid"] for b in info["backends"]] + [info["front_pid"]]
    record.write_text(json.dumps(info, indent=1))


def show_logs(top):
    for f in [top / "output.log", *sorted(top.glob("*/error.log"))]:
        if f.exists() and f.stat().st_size:
            print(f"--- {f.name} of {f.parent.name}:", file=sys.stderr)
            sys.stderr.write(f.read_text(errors="replace")[-3000:])


def start(build, record, n):
    stop(record)  # what an interrupted run may have left
    top = Path(tempfile.mkdtemp(prefix="site-upstream-"))
    top.chmod(0o755)
    subprocess.run(["cmake", "--install", build, "--prefix", str(top / "site")],
                   check=True, stdout=subprocess.DEVNULL)
    for conf in ("lighttpd-fastcgi.conf", "lighttpd-site.conf"):
        shutil.copy(SITE / conf, top)
    shutil.copy(HERE / "backend.conf", top)
    backends = []
    for i in range(n):
        # A port taken between the choice and the bind: try another.
        for _ in range(3):
            port = free_port()
            b = {"url": f"http://127.0.0.1:{port}", "port": port,
                 "state": str(top / f"backend-{i}"),
                 "access_log": str(top / f"backend-{i}" / "access.log")}
            if start_backend(top, b):
                backends.append(b)
                break
        else:
            print(f"backend {i} did not start", file=sys.stderr)
            break
    front = start_front(top, backends) if len(backends) == n else None
    if front is None:
        show_logs(top)
        for b in backends:
            stop_backend(b)
        shutil.rmtree(top, ignore_errors=True)
        return 1
    save(record, {"url": front["url"], "top": str(top),
                  "error_log": front["error_log"], "front_pid": front["pid"],
                  "backends": backends})
    print(f"nginx serves {front['url']}/ in front of",
          " ".join(b["url"] for b in backends))
    return 0


def logs(info):
    """The front's error log and each backend's, but for lighttpd's notes
    of its own start and stop, which tell nothing."""
    top = Path(info["top"])
    return [(str(f.relative_to(top)), f,
             lambda line: not re.search(r"\) server (started|stopped) ", line))
            for f in [Path(info["error_log"]),
                      *(Path(b["state"]) / "error.log"
                        for b in info["backends"])]]


def stop(record):
    return server.stop(record, logs, most=30)


def main():
    if sys.argv[1] == "start":
        state = Path(sys.argv[3])
        state.mkdir(parents=True, exist_ok=True)
        return start(sys.argv[2], state / f"{NAME}.json", int(sys.argv[4]))
    return stop(Path(sys.argv[2]) / f"{NAME}.json")


if __name__ == "__main__":
    sys.exit(main())
