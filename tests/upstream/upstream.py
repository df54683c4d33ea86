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
www-data, as server.py runs them, and a keeper stops them when the process
that started them (ctest) has ended without stopping them, as server.py's
keepers do.
"""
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


def start_backend(top, backend, started=lambda: None):
    """Starts the backend described by backend (its port and folder) and
    sets its "pid", then calls started; False when it did not come up."""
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
    started()
    # Up once a page answers: lighttpd has started its responders by then.
    if wait([p], lambda: answers(backend["url"] + "/cgi-bin/C/name-form.cgi")):
        return True
    stop_group(*backend["pid"])
    return False


def stop_backend(backend):
    stop_group(*backend["pid"])


def start_front(top, info, started):
    """Starts the front for info's backends and keeps its process in
    info["front_pid"], then calls started; False when it did not come up.
    """
    backends = info["backends"]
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
    info.update(url=f"http://127.0.0.1:{port}",
                error_log=str(state / "error.log"),
                front_pid=[p.pid, start_time(p.pid)])
    started()
    return wait([p], lambda: listening(port))


def save(record, info):
    """Writes the record, with every process id for stop: those of the
    backends and of the front started so far."""
    info["pids"] = [b["pid"] for b in info["backends"] if "pid" in b]
    if info.get("front_pid"):
        info["pids"].append(info["front_pid"])
    server.save(record, info)


def show_logs(top):
    for f in [top / "output.log", *sorted(top.glob("*/error.log"))]:
        if f.exists() and f.stat().st_size:
            print(f"--- {f.name} of {f.parent.name}:", file=sys.stderr)
            sys.stderr.write(f.read_text(errors="replace")[-3000:])


def start(build, record, n, owner):
    """Starts the front and n backends from build, described in record;
    owner is the process whose end leaves them to their keeper."""
    stop(record)  # what an interrupted run may have left
    top = Path(tempfile.mkdtemp(prefix="site-upstream-"))
    top.chmod(0o755)
    # The record holds the folder and each process from the moment it is
    # made or started, so that the keeper can remove or stop it from then
    # on.
    info = {"top": str(top), "backends": [], "front_pid": None}
    save(record, info)
    info["keeper"] = server.keeper(record, owner)
    save(record, info)
    backends = info["backends"]
    try:
        subprocess.run(["cmake", "--install", build, "--prefix",
                        str(top / "site")], check=True,
                       stdout=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        server.stop(record, logs=lambda info: [])
        raise
    for conf in ("lighttpd-fastcgi.conf", "lighttpd-site.conf"):
        shutil.copy(SITE / conf, top)
    shutil.copy(HERE / "backend.conf", top)

    def saved():
        save(record, info)

    for i in range(n):
        # A port taken between the choice and the bind: try another.
        for _ in range(3):
            port = free_port()
            b = {"url": f"http://127.0.0.1:{port}", "port": port,
                 "state": str(top / f"backend-{i}"),
                 "access_log": str(top / f"backend-{i}" / "access.log")}
            backends.append(b)
            if start_backend(top, b, saved):
                break
            backends.pop()
            saved()
        else:
            print(f"backend {i} did not start", file=sys.stderr)
            break
    if len(backends) < n or not start_front(top, info, saved):
        show_logs(top)
        server.stop(record, logs=lambda info: [])
        return 1
    print(f"nginx serves {info['url']}/ in front of",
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
        # The keeper watches this command's caller: ctest, for the fixture.
        return start(sys.argv[2], state / f"{NAME}.json", int(sys.argv[4]),
                     os.getppid())
    return stop(Path(sys.argv[2]) / f"{NAME}.json")


if __name__ == "__main__":
    sys.exit(main())
