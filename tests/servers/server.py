"""Starts and stops one of the site's web servers for the tests.

  server.py start NAME BUILD STATE   installs the build into a fresh folder,
                                     fills in site/NAME's config and starts
                                     the server on a free loopback port
  server.py stop NAME STATE          stops what start started, by process id

NAME is lighttpd, apache2 or nginx (nginx with fcgiwrap), each running the
pages as CGI programs, or lighttpd-fastcgi, apache2-fastcgi or
nginx-fastcgi, each with the pages as FastCGI responders (lighttpd starts
its own; for the other two, spawn-fcgi starts each page's). PAGE_TIMEOUT
in the environment sets how long the server lets a page go without output
(as each config takes it; 30 s, as shipped, when it is not set). As root, the
servers run as www-data, the user that serves pages on Debian; the folder
they serve from is made under the system's temporary folder, so that user
can read it wherever the build tree is. STATE/NAME.json tells the other
tests the address and keeps the process ids for stop.
"""
import json
import os
import pwd
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SITE = Path(__file__).resolve().parents[2] / "site"
USER = "www-data"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def fill(template, env):
    """The config template with each ${NAME} of env written out."""
    text = template.read_text()
    for name, value in env.items():
        text = text.replace("${" + name + "}", value)
    return text


def responders(env):
    """Each page's responder on a socket of its own, STATE_DIR/NAME.sock,
    made by spawn-fcgi, with --workers 2: a master that keeps two of it
    on the socket and starts one again when it ends."""
    state = env["STATE_DIR"]
    return [(["spawn-fcgi", "-n", "-s", f"{state}/{page.stem}.sock", "--",
              str(page), "--workers", "2"], {})
            for page in sorted(Path(env["RESPONDERS_DIR"]).glob("*.fcgi"))]


def sockets(name, env):
    """The sockets that must be there before the server can answer: each
    server may listen before the processes behind it do (lighttpd names
    its responders' sockets NAME.sock-0, NAME.sock-1, ...)."""
    state = Path(env["STATE_DIR"])
    if name == "nginx":
        return [state / "fcgiwrap.sock"]
    end = {"lighttpd-fastcgi": ".sock-0", "nginx-fastcgi": ".sock",
           "apache2-fastcgi": ".sock"}.get(name)
    if end is None:
        return []
    return [state / (page.stem + end)
            for page in Path(env["RESPONDERS_DIR"]).glob("*.fcgi")]


def commands(name, env, top):
    """The processes that make up the server, each as (argv, extra env).
    Each config is copied beside the installed site, where the server's
    user can read it even when it cannot read this source tree."""
    conf = top / f"{name}.conf"
    server = name.split("-")[0]
    conf.write_text(fill(SITE / f"{name}.conf", env) if server == "nginx" else
                    (SITE / f"{name}.conf").read_text())
    if server == "lighttpd":
        shutil.copy(SITE / "lighttpd-site.conf", top)
        return [(["lighttpd", "-D", "-f", str(conf)], env)]
    before = responders(env) if name.endswith("-fastcgi") else []
    if server == "apache2":
        return before + [(["apache2", "-f", str(conf), "-C",
                           f"Define PAGE_TIMEOUT {env['PAGE_TIMEOUT']}",
                           "-DFOREGROUND"], env)]
    state = env["STATE_DIR"]
    if name == "nginx":
        # fcgiwrap as the README starts it: 32 processes, each running one
        # page at a time, the pages' standard error sent to nginx (-f), and
        # a socket made by spawn-fcgi with a backlog of 4096, where the
        # requests that wait for a process queue. fcgiwrap's own (-s) has
        # 511, and nginx answers 502 at once when it is full.
        before = [(["spawn-fcgi", "-n", "-s", f"{state}/fcgiwrap.sock",
                    "-b", "4096", "--", "/usr/sbin/fcgiwrap", "-f", "-c",
                    "32"], {})]
    return before + [(["nginx", "-c", str(conf), "-e", f"{state}/error.log"],
                      {})]


def start_time(pid):
    """The start time of process pid, which tells it from a later process
    that got the same id; None when there is no such process."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return None
    fields = stat.rsplit(")", 1)[1].split()
    if fields[0] == "Z":
        return None
    return fields[19]


def parent(pid):
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return None
    return int(stat.rsplit(")", 1)[1].split()[1])


def tree(pids):
    """The processes started from pids, and theirs, down to the last: a
    setup's whole tree when pids are its recorded ones; the ids with their
    start times, in the order found."""
    children = {}
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            children.setdefault(parent(d.name), []).append(int(d.name))
    found, todo = [], list(pids)
    while todo:
        pid = todo.pop(0)
        started = start_time(pid)
        if started is not None:
            found.append((pid, started))
            todo += children.get(pid, [])
    return found


def program(pid):
    """The file that process pid runs, or None."""
    try:
        return os.readlink(f"/proc/{pid}/exe")
    except OSError:  # gone, or a kernel thread
        return None


def launch(argv, env, log, drop, cwd):
    if drop:
        argv = ["setpriv", f"--reuid={USER}", f"--regid={USER}",
                "--init-groups", "--"] + argv
    full = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"), "LANG": "C"}
    full.update(env)
    # A session of its own: stop signals the whole process group, and
    # ctest does not wait for the server's output pipes.
    return subprocess.Popen(argv, env=full, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log, start_new_session=True,
                            cwd=cwd)


def listening(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=1):
            return True
    except OSError:
        return False


def stop_group(pid, started):
    if start_time(pid) != started:
        return
    try:
        os.killpg(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    deadline = time.monotonic() + 10
    while start_time(pid) == started and time.monotonic() < deadline:
        time.sleep(0.05)
    if start_time(pid) == started:
        os.killpg(pid, signal.SIGKILL)


def start(name, build, record):
    stop(record)  # what an interrupted run may have left
    drop = os.geteuid() == 0
    top = Path(tempfile.mkdtemp(prefix=f"site-{name}-"))
    top.chmod(0o755)
    try:
        subprocess.run(["cmake", "--install", build, "--prefix",
                        str(top / "site")], check=True,
                       stdout=subprocess.DEVNULL)
    except subprocess.CalledProcessError:
        shutil.rmtree(top)
        raise
    for tries in range(3):
        state = top / "state"
        shutil.rmtree(state, ignore_errors=True)
        state.mkdir()
        if drop:
            pw = pwd.getpwnam(USER)
            os.chown(state, pw.pw_uid, pw.pw_gid)
        port = free_port()
        env = {"SITE_ROOT": str(top / "site" / "www"),
               "PAGES_DIR": str(top / "site" / "cgi-bin" / "C"),
               "RESPONDERS_DIR": str(top / "site" / "fcgi-bin"),
               "HOST": "127.0.0.1", "PORT": str(port), "STATE_DIR": str(state),
               "PAGE_TIMEOUT": os.environ.get("PAGE_TIMEOUT", "30")}
        procs = []
        with open(top / "output.log", "ab") as log:
            for argv, extra in commands(name, env, top):
                p = launch(argv, extra, log, drop, top)
                procs.append((p, start_time(p.pid)))
        needed = sockets(name, env)

        def ready():
            return listening(port) and all(s.exists() for s in needed)

        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if ready() or any(p.poll() is not None for p, _ in procs):
                break
            time.sleep(0.05)
        if ready() and all(p.poll() is None for p, _ in procs):
            record.write_text(json.dumps({
                "url": f"http://127.0.0.1:{port}", "top": str(top),
                "error_log": str(state / "error.log"),
                "page_timeout": int(env["PAGE_TIMEOUT"]),
                "pids": [[p.pid, t] for p, t in procs]}))
            print(f"{name} serves http://127.0.0.1:{port}/ from {top}")
            return 0
        for p, t in procs:
            stop_group(p.pid, t)
        print(f"{name} did not start (try {tries + 1}):", file=sys.stderr)
        for f in (top / "output.log", state / "error.log"):
            if f.exists():
                sys.stderr.write(f.read_text(errors="replace"))
    shutil.rmtree(top, ignore_errors=True)
    return 1


def logs(info):
    """What stop shows: the server's error log, and what its processes
    wrote themselves (a responder's master says there when a responder
    ended), each as (title, path, which lines or None for all)."""
    return [("error log", Path(info["error_log"]), None),
            ("output", Path(info["top"]) / "output.log", None)]


def stop(record, logs=logs, most=100):
    if not record.exists():
        return 0
    info = json.loads(record.read_text())
    for pid, started in reversed(info["pids"]):
        stop_group(pid, started)
    for what, log, keep in logs(info):
        lines = [] if not log.exists() else [
            line for line in log.read_text(errors="replace").splitlines(
                keepends=True) if keep is None or keep(line)]
        if lines:
            print(f"{what}, the last {min(len(lines), most)} of "
                  f"{len(lines)} lines:")
            sys.stdout.write("".join(lines[-most:]))
    shutil.rmtree(info["top"], ignore_errors=True)
    record.unlink()
    return 0


def main():
    action, name = sys.argv[1], sys.argv[2]
    if action == "start":
        state = Path(sys.argv[4])
        state.mkdir(parents=True, exist_ok=True)
        return start(name, sys.argv[3], state / f"{name}.json")
    return stop(Path(sys.argv[3]) / f"{name}.json")


if __name__ == "__main__":
    sys.exit(main())
