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

Each setup listens on both loopbacks, 127.0.0.1 and ::1, over plain HTTP on
one port and over HTTPS (HTTP/2 and HTTP/1.1, as the client asks by ALPN)
on another, with a certificate for localhost, 127.0.0.1 and ::1 from the
build tree's own authority (script/local-ca, which makes BUILD/tls once).
HOST=::1 in the environment makes ::1 the first address (HOST in the
config, url below), 127.0.0.1 the second (HOST2). STATE/NAME.json holds:

  url, tls_url    "http://127.0.0.1:PORT", "https://127.0.0.1:TLS_PORT"
                  (HOST's, bracketed for ::1)
  url6, tls_url6  the same on ::1, "http://[::1]:PORT", ...
  port, tls_port  PORT and TLS_PORT, numbers
  ca              the authority's certificate (PEM): what a client trusts,
                  as with curl --cacert
  cert            the server's certificate (PEM), signed by ca
  error_log, page_timeout, client_timeout, top, pids, keeper
                  the error log, the limits it was started with, its folder
                  and what stop needs

Each setup has a keeper, a process of its own that stops the setup, as
stop does, once the process that started it has ended without stopping
it: ctest, when a suite is interrupted (Ctrl-C, TERM, a time limit), runs
none of its cleanups.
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
# The workers of each page's responder, as docs/deploying.md starts them.
WORKERS = "2"


LOOPBACKS = ("127.0.0.1", "::1")


def free_port(also=()):
    """A port free on 127.0.0.1 that is not one of also; free on ::1 too
    when it can be found in a few tries."""
    for _ in range(20):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
            if port in also:
                continue
            try:
                with socket.socket(socket.AF_INET6) as s6:
                    s6.bind(("::1", port))
            except OSError:
                continue
            return port
    return port


def bracketed(host):
    """host as the configs take it: an IPv6 address in brackets."""
    return f"[{host}]" if ":" in host else host


def local_ca(build):
    """The paths of the authority's certificate, the server's certificate
    and its key, from BUILD/tls (script/local-ca makes what is missing)."""
    out = subprocess.run([str(SITE.parent / "script" / "local-ca"),
                          str(Path(build).resolve() / "tls")], check=True,
                         capture_output=True, text=True).stdout.split()
    return {"ca": out[0], "cert": out[2], "key": out[3]}


def fill(template, env):
    """The config template with each ${NAME} of env written out."""
    text = template.read_text()
    for name, value in env.items():
        text = text.replace("${" + name + "}", value)
    return text


def responders(env):
    """Each page's responder on a socket of its own, STATE_DIR/NAME.sock,
    made by spawn-fcgi, with --workers WORKERS (RESPONDER_WORKERS in the
    environment sets another count): a master that keeps that many of it
    on the socket and starts one again when it ends."""
    state = env["STATE_DIR"]
    workers = os.environ.get("RESPONDER_WORKERS", WORKERS)
    return [(["spawn-fcgi", "-n", "-s", f"{state}/{page.stem}.sock", "--",
              str(page), "--workers", workers], {})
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
    tls = top / f"{server}-tls.conf"
    if server == "nginx":
        conf.write_text(fill(SITE / f"{name}.conf", env))
        tls.write_text(fill(SITE / "nginx-tls.conf", env))
        (top / "nginx-host2.conf").write_text(
            f"listen {env['HOST2']}:{env['PORT']};\n"
            f"listen {env['HOST2']}:{env['TLS_PORT']} ssl http2;\n")
    else:
        shutil.copy(SITE / f"{name}.conf", conf)
        shutil.copy(SITE / f"{server}-tls.conf", tls)
    if server == "lighttpd":
        shutil.copy(SITE / "lighttpd-site.conf", top)
        return [(["lighttpd", "-D", "-f", str(conf)], env)]
    before = responders(env) if name.endswith("-fastcgi") else []
    if server == "apache2":
        return before + [(["apache2", "-f", str(conf), "-C",
                           f"Define PAGE_TIMEOUT {env['PAGE_TIMEOUT']}",
                           "-C", f"Define CLIENT_TIMEOUT {env['CLIENT_TIMEOUT']}",
                           "-C", f"Define HOST2 {env['HOST2']}",
                           *(["-C", "Define SERVER_NAME localhost"]
                             if ":" in env["HOST"] else []),
                           "-c", f"Include {tls}", "-DFOREGROUND"], env)]
    state = env["STATE_DIR"]
    if name == "nginx":
        # fcgiwrap as docs/deploying.md starts it: 32 processes, each
        # running one page at a time, the pages' standard error sent to
        # nginx (-f), and a socket made by spawn-fcgi with a backlog of
        # 4096, where the requests that wait for a process queue.
        # fcgiwrap's own (-s) has 511, and nginx answers 502 at once when
        # it is full. It hands the pages its own environment: it has none.
        before = [(["spawn-fcgi", "-n", "-s", f"{state}/fcgiwrap.sock",
                    "-b", "4096", "--", "/usr/bin/env", "-i",
                    "/usr/sbin/fcgiwrap", "-f", "-c", "32"], {})]
    return before + [(["nginx", "-c", str(conf), "-e", f"{state}/error.log"],
                      {})]


def stat(pid):
    """The fields of /proc/PID/stat that follow the program's name, from
    the state on; None when there is no such process."""
    try:
        text = Path(f"/proc/{pid}/stat").read_text()
    except (FileNotFoundError, ProcessLookupError):  # gone, or going
        return None
    return text.rsplit(")", 1)[1].split()


def start_time(pid):
    """The start time of process pid, which tells it from a later process
    that got the same id; None when there is no such process."""
    fields = stat(pid)
    if fields is None or fields[0] == "Z":
        return None
    return fields[19]


def parent(pid):
    fields = stat(pid)
    return None if fields is None else int(fields[1])


def session(sid):
    """The processes of session sid, with their start times: those its
    leader started, and theirs, that did not start a session of their own,
    however their parents ended."""
    found = []
    for d in Path("/proc").iterdir():
        if d.name.isdigit():
            fields = stat(d.name)
            if fields and fields[0] != "Z" and int(fields[3]) == sid:
                found.append((int(d.name), fields[19]))
    return found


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
    # A session of its own: no Ctrl-C of the tests reaches it, stop finds
    # all that it starts by the session, and ctest does not wait for the
    # server's output pipes.
    return subprocess.Popen(argv, env=full, stdin=subprocess.DEVNULL,
                            stdout=log, stderr=log, start_new_session=True,
                            cwd=cwd)


def listening(port, host="127.0.0.1"):
    try:
        with socket.create_connection((host, port), timeout=1):
            return True
    except OSError:
        return False


def signal_each(processes, sig):
    for pid, started in processes:
        if start_time(pid) == started:
            try:
                os.kill(pid, sig)
            except ProcessLookupError:  # it ended since
                pass


def wait_gone(processes, within):
    """Those of processes still running after at most within seconds."""
    deadline = time.monotonic() + within
    while True:
        left = [(p, t) for p, t in processes if start_time(p) == t]
        if not left or time.monotonic() > deadline:
            return left
        time.sleep(0.05)


def stop_group(pid, started):
    """Stops process pid, which leads a session of its own (launch), and
    then whatever is left of the session. The leader alone gets the first
    TERM and stops what it started in its own order: a server whose
    workers get the signal too may start one of them again before it ends
    itself, and nothing would end that one. What outlives the leader gets
    TERM in turn, and KILL 5 s on."""
    now = start_time(pid)
    if now is not None and now != started:
        return  # the id is another process's: the session ended long ago
    # CONT after TERM: a stopped process (the hang tests stop responders)
    # acts on its TERM only once it runs.
    signal_each([(pid, started)], signal.SIGTERM)
    signal_each([(pid, started)], signal.SIGCONT)
    wait_gone([(pid, started)], 10)
    left = session(pid)
    signal_each(left, signal.SIGTERM)
    signal_each(left, signal.SIGCONT)
    signal_each(wait_gone(left, 5), signal.SIGKILL)


def keeper(record, owner):
    """Starts the keeper of the setup that record describes (see keep): in
    a session of its own, which no Ctrl-C of the owner's reaches, and with
    no output, which ctest would wait for. Its [pid, start time]."""
    p = subprocess.Popen([sys.executable, str(Path(__file__).resolve()),
                          "keep", str(record), str(owner),
                          str(start_time(owner))],
                         stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                         stderr=subprocess.DEVNULL, start_new_session=True)
    return [p.pid, start_time(p.pid)]


def keep(record, owner, started):
    """Waits while the setup of record runs, and stops it as stop does once
    the owner, the process that started it (pid and start time), has ended
    and left it running."""
    while record.exists():
        if start_time(owner) != started:
            stop(record, logs=lambda info: [])
            break
        time.sleep(0.2)
    return 0


def save(record, info):
    """Writes the record whole: the keeper may read it at any moment."""
    part = record.with_name(record.name + ".part")
    part.write_text(json.dumps(info))
    os.replace(part, record)


def start(name, build, record, owner=None):
    """Starts setup name from build; record is where its description goes.
    owner is the process whose end leaves the setup to its keeper (the
    caller's own when None)."""
    stop(record)  # what an interrupted run may have left
    host = os.environ.get("HOST", "127.0.0.1")
    if host not in LOOPBACKS:
        print(f"HOST is one of {', '.join(LOOPBACKS)}, not {host}",
              file=sys.stderr)
        return 1
    host2 = LOOPBACKS[1 - LOOPBACKS.index(host)]
    drop = os.geteuid() == 0
    pw = pwd.getpwnam(USER) if drop else None
    top = Path(tempfile.mkdtemp(prefix=f"site-{name}-"))
    top.chmod(0o755)
    # The record holds the folder and each process from the moment it is
    # made or started, so that the keeper can remove or stop it from then on.
    info = {"top": str(top), "pids": []}
    save(record, info)
    info["keeper"] = keeper(record, os.getpid() if owner is None else owner)
    save(record, info)
    try:
        subprocess.run(["cmake", "--install", build, "--prefix",
                        str(top / "site")], check=True,
                       stdout=subprocess.DEVNULL)
        made = local_ca(build)
    except subprocess.CalledProcessError:
        stop(record, logs=lambda info: [])
        raise
    # The server's user reads its certificate and key from the setup's
    # folder: it may not reach the build tree.
    (top / "tls").mkdir(mode=0o700)
    for what in ("cert", "key"):
        shutil.copy(made[what], top / "tls" / f"{what}.pem")
    if drop:
        for f in (top / "tls", *(top / "tls").iterdir()):
            os.chown(f, pw.pw_uid, pw.pw_gid)
    for tries in range(3):
        state = top / "state"
        shutil.rmtree(state, ignore_errors=True)
        state.mkdir()
        if drop:
            os.chown(state, pw.pw_uid, pw.pw_gid)
        port = free_port()
        tls_port = free_port(also=[port])
        env = {"SITE_ROOT": str(top / "site" / "www"),
               "PAGES_DIR": str(top / "site" / "cgi-bin" / "C"),
               "RESPONDERS_DIR": str(top / "site" / "fcgi-bin"),
               "HOST": bracketed(host), "HOST2": bracketed(host2),
               "PORT": str(port), "TLS_PORT": str(tls_port),
               "TLS_CERT": str(top / "tls" / "cert.pem"),
               "TLS_KEY": str(top / "tls" / "key.pem"),
               "STATE_DIR": str(state),
               "PAGE_TIMEOUT": os.environ.get("PAGE_TIMEOUT", "30"),
               "CLIENT_TIMEOUT": os.environ.get("CLIENT_TIMEOUT", "10")}
        info.update(url=f"http://{bracketed(host)}:{port}",
                    tls_url=f"https://{bracketed(host)}:{tls_port}",
                    url6=f"http://[::1]:{port}",
                    tls_url6=f"https://[::1]:{tls_port}",
                    port=port, tls_port=tls_port, ca=made["ca"],
                    cert=made["cert"],
                    error_log=str(state / "error.log"),
                    page_timeout=int(env["PAGE_TIMEOUT"]),
                    client_timeout=int(env["CLIENT_TIMEOUT"]), pids=[])
        procs = []
        with open(top / "output.log", "ab") as log:
            for argv, extra in commands(name, env, top):
                p = launch(argv, extra, log, drop, top)
                procs.append((p, start_time(p.pid)))
                info["pids"].append([p.pid, procs[-1][1]])
                save(record, info)
        needed = sockets(name, env)

        def ready():
            return (all(listening(p, h) for h in LOOPBACKS
                        for p in (port, tls_port))
                    and all(s.exists() for s in needed))

        deadline = time.monotonic() + 15
        while time.monotonic() < deadline:
            if ready() or any(p.poll() is not None for p, _ in procs):
                break
            time.sleep(0.05)
        if ready() and all(p.poll() is None for p, _ in procs):
            print(f"{name} serves {info['url']}/ and {info['tls_url']}/ "
                  f"from {top}")
            return 0
        print(f"{name} did not start (try {tries + 1}):", file=sys.stderr)
        for f in (top / "output.log", state / "error.log"):
            if f.exists():
                sys.stderr.write(f.read_text(errors="replace"))
        for p, t in reversed(procs):
            stop_group(p.pid, t)
    stop(record, logs=lambda info: [])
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
    record.unlink(missing_ok=True)
    # The keeper last: should this process end half-way, the keeper does
    # the rest.
    keeper = info.get("keeper")
    if keeper and keeper[0] != os.getpid():
        stop_group(*keeper)
    return 0


def main():
    action = sys.argv[1]
    if action == "keep":
        return keep(Path(sys.argv[2]), int(sys.argv[3]), sys.argv[4])
    name = sys.argv[2]
    if action == "start":
        state = Path(sys.argv[4])
        state.mkdir(parents=True, exist_ok=True)
        # The setup outlives this command; its keeper watches the command's
        # caller: ctest, for the fixtures.
        return start(name, sys.argv[3], state / f"{name}.json",
                     owner=os.getppid())
    return stop(Path(sys.argv[3]) / f"{name}.json")


if __name__ == "__main__":
    sys.exit(main())
