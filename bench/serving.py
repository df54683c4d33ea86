#!/usr/bin/python3
"""The pages through the web servers: as FastCGI responders, as CGI
programs, and the servers' ceilings; and the responders' memory over many
requests. bench/measure.py runs it after the programs' own measures.

Six setups serve every page, all of them at once, each on a loopback port
of its own, and wrk asks them in turn:

  lighttpd mod_fastcgi   site/lighttpd-fastcgi.conf, the responders
                         started by lighttpd (its workers as it says)
  nginx fastcgi_pass     site/nginx-fastcgi.conf (kept connections), the
                         responders started by spawn-fcgi with --workers
                         as tests/servers/server.py gives it
  lighttpd mod_cgi       site/lighttpd.conf, the CGI programs
  nginx + fcgiwrap       site/nginx.conf, the CGI programs
  lighttpd static        the page's response body as a file, from the
                         lighttpd of mod_cgi
  nginx return 200       the body written into that nginx's config

then nginx fastcgi_pass and its return 200 again, in close pairs of runs,
for the ratio of the two and the CPU time a request costs each
(measure_share; `bench/serving.py share [BUILD]` runs that part alone, for
the pages of ONLY, and prints it); and, apart, nginx fastcgi_pass with its
kept connections against one
connection per request (bench/nginx.conf), and kept with one worker per
page (measure_kept); both lighttpd configs against themselves as one
process, each against its own static file (measure_lighttpd).

  SERVE_ROUNDS=N   rounds of wrk (default 3); each round asks every setup
                   for every page on 1 and on 8 connections
  SERVE_SECONDS=N  length of one wrk run (default 1)
  SHARE_PAIRS=N    pairs of fastcgi_pass and return 200 runs for the
                   ratio of the two (measure_share; default 6)
  SERVE_REQUESTS=N requests to each responder for its memory (default
                   100000; its size is also taken after the first 100)
  UPSTREAM_PAGES=P,Q  the pages asked of the three-backend setup (default
                   query-mirror, body-mirror, greeting-page, request-page)
  KEPT_PAGES=P,Q   the pages of measure_kept (query-mirror, request-data)
  LIGHTTPD_PAGES=P,Q  the pages of measure_lighttpd (the same two)

Over HTTPS and HTTP/2 (measure_protocols), the six setups of the server
tests (tests/servers/server.py: lighttpd, apache2, nginx, each with CGI
programs and with responders) are asked for query-mirror by h2load, over
plain HTTP/1.1, HTTP/1.1 with TLS and HTTP/2, in SERVE_ROUNDS rounds;
`bench/serving.py protocols [BUILD]` runs that part alone and prints its
part of results.md.
"""

import contextlib
import http.client
import json
import os
import re
import shutil
import signal
import socket
import statistics
import struct
import subprocess
import sys
import tempfile
import time
from pathlib import Path
from urllib.parse import urlsplit

ROOT = Path(__file__).resolve().parent.parent
# The tests' helpers for the site's configs.
sys.path.insert(0, str(ROOT / "tests" / "servers"))
import server  # noqa: E402
from server import WORKERS, fill, free_port  # noqa: E402
BENCH = ROOT / "bench"
SITE = ROOT / "site"

ROUNDS = int(os.environ.get("SERVE_ROUNDS", "3"))
SECONDS = int(os.environ.get("SERVE_SECONDS", "1"))
REQUESTS = int(os.environ.get("SERVE_REQUESTS", "100000"))
EARLY = 100  # requests before the first size is taken
UPSTREAM_PAGES = os.environ.get(
    "UPSTREAM_PAGES",
    "query-mirror,body-mirror,greeting-page,request-page").split(",")
BACKENDS = 3
KEPT_PAGES = os.environ.get("KEPT_PAGES", "query-mirror,request-data").split(",")
# The setups of measure_kept(): {name: (nginx config, responder workers)}.
KEPT = {"kept": (SITE / "nginx-fastcgi.conf", WORKERS),
        "kept-1": (SITE / "nginx-fastcgi.conf", "1"),
        "unkept": (BENCH / "nginx.conf", WORKERS)}
LIGHTTPD_PAGES = os.environ.get(
    "LIGHTTPD_PAGES", "query-mirror,request-data").split(",")
# The setups of measure_lighttpd(): {name: (config, as shipped)}; NAME-1
# is NAME as one process.
LIGHTTPD = {"mod_cgi": ("lighttpd.conf", True),
            "mod_cgi-1": ("lighttpd.conf", False),
            "mod_fastcgi": ("lighttpd-fastcgi.conf", True),
            "mod_fastcgi-1": ("lighttpd-fastcgi.conf", False)}

CONNECTIONS = [1, 8]
# One wrk thread keeps up with a FastCGI page, not with nginx's ceiling on
# 8 connections: up to four threads, each with its share of them.
THREADS = 4

SETUPS = {"lighttpd-fastcgi": "lighttpd mod_fastcgi",
          "nginx-fastcgi": "nginx fastcgi_pass",
          "lighttpd-cgi": "lighttpd mod_cgi",
          "nginx-fcgiwrap": "nginx + fcgiwrap",
          "lighttpd-static": "lighttpd static",
          "nginx-return": "nginx return 200"}
CEILINGS = {"lighttpd-static", "nginx-return"}

# Through lighttpd: FastCGI at least this many times mod_cgi's requests/s,
# on each number of connections; nginx's fastcgi_pass on each at least
# this share of its return 200.
FASTCGI_OVER_CGI = 8
NGINX_SHARE = 0.45

# The bench's request, as bench/measure.py gives it to the programs: a POST
# of name=Ann&lang=C to the pages that read a body, a GET with that query
# to the rest; visit-first gets the name form's POST.
QUERY = "name=Ann&lang=C"
COOKIE = "username=Ann"
POSTS = {"inbound-report": "post.lua", "body-mirror": "post.lua",
         "request-page": "post.lua", "request-data": "post.lua",
         "visit-first": "post-name.lua"}
FORMS = {"post.lua": b"name=Ann&lang=C", "post-name.lua": b"username=Ann"}
# Pages whose body shows the server's own variables or the client's port:
# through each server they answer a little differently, and are checked
# for status and type only.
VARYING = {"variable-dump", "request-page", "request-data"}
DATE = re.compile(rb"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] "
                  rb"[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}")


def say(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


class Servers:
    """The processes of all six setups. Each is started in a session of
    its own and stopped by its process group (a server's workers, the
    responders, fcgiwrap's children go with it)."""

    def __init__(self, pages, build, top):
        self.pages, self.build, self.top = pages, build, top
        self.procs = []
        self.ports = {}
        # {setup: nginx's Popen}, {setup: {page: the responders' Popen}}:
        # whose CPU time measure_share() reads.
        self.nginx, self.responders = {}, {}
        self.log = open(top / "servers.log", "ab")

    def launch(self, argv, env=None):
        full = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C"}
        full.update(env or {})
        p = subprocess.Popen([str(a) for a in argv], env=full,
                             stdin=subprocess.DEVNULL, stdout=self.log,
                             stderr=self.log, start_new_session=True)
        self.procs.append(p)
        return p

    def state(self, name):
        d = self.top / name
        d.mkdir()
        return d

    def start_cgi(self):
        """lighttpd with mod_cgi, whose answers the ceilings are made of:
        its document root takes them as files while it runs."""
        self.www = self.top / "www"
        (self.www / "ceiling").mkdir(parents=True)
        (self.www / "index.html").write_text("<html></html>\n")
        port = self.ports["lighttpd-cgi"] = free_port()
        self.ports["lighttpd-static"] = port
        self.launch(["lighttpd", "-D", "-f", SITE / "lighttpd.conf"],
                    {"SITE_ROOT": str(self.www), "HOST": "127.0.0.1",
                     "PAGES_DIR": str(self.build / "cgi-bin" / "C"),
                     "PORT": str(port),
                     "STATE_DIR": str(self.state("lighttpd-cgi"))})
        self.wait([])

    def start(self, ceilings):
        """The other setups, with the ceilings' bodies: {page: (type,
        body)}."""
        www = self.www
        for page, (_, body) in ceilings.items():
            (www / "ceiling" / f"{page}.html").write_bytes(body)
        cgi = self.build / "cgi-bin" / "C"
        responders = self.build / "fcgi-bin"
        base = {"SITE_ROOT": str(www), "HOST": "127.0.0.1"}
        sockets = []

        port = self.ports["lighttpd-fastcgi"] = free_port()
        self.launch(["lighttpd", "-D", "-f", SITE / "lighttpd-fastcgi.conf"],
                    {**base, "RESPONDERS_DIR": str(responders),
                     "PORT": str(port),
                     "STATE_DIR": str(self.state("lighttpd-fastcgi"))})

        # nginx's workers run as nobody when the bench runs as root: the
        # sockets it reaches are open to all (they are in a folder of this
        # bench alone, on this machine).
        state = self.state("nginx-fcgiwrap")
        port = self.ports["nginx-fcgiwrap"] = free_port()
        conf = state / "nginx.conf"
        conf.write_text(fill(SITE / "nginx.conf", {
            **base, "PAGES_DIR": str(cgi), "PORT": str(port),
            "STATE_DIR": str(state), "PAGE_TIMEOUT": "30",
            "CLIENT_TIMEOUT": "10"}))
        sockets.append(state / "fcgiwrap.sock")
        # fcgiwrap with no environment, which it would hand every page.
        self.launch(["spawn-fcgi", "-n", "-s", sockets[-1], "-b", "4096",
                     "-M", "0666", "--", "/usr/bin/env", "-i",
                     "/usr/sbin/fcgiwrap", "-f", "-c", "32"])
        self.launch(["nginx", "-c", conf, "-e", state / "error.log"])

        sockets += self.start_nginx_fastcgi(
            "nginx-fastcgi", SITE / "nginx-fastcgi.conf", WORKERS, ceilings)
        self.ports["nginx-return"] = self.ports["nginx-fastcgi"]
        self.wait(sockets)

    def start_nginx_fastcgi(self, name, template, workers, ceilings):
        """nginx from template, with its fastcgi_pass to each page's
        responder, started by spawn-fcgi with --workers workers, and the
        ceilings' locations in its server block; the sockets it reaches.
        nginx's workers run as nobody when the bench runs as root: the
        sockets are open to all (they are in a folder of this bench alone,
        on this machine)."""
        state = self.state(name)
        port = self.ports[name] = free_port()
        sockets = []
        responders = self.build / "fcgi-bin"
        self.responders[name] = {}
        for page in self.pages:
            sockets.append(state / f"{page}.sock")
            self.responders[name][page] = self.launch(
                ["spawn-fcgi", "-n", "-s", sockets[-1], "-M", "0666", "--",
                 responders / f"{page}.fcgi", "--workers", workers])
        text = fill(template, {
            "SITE_ROOT": str(self.www), "HOST": "127.0.0.1",
            "RESPONDERS_DIR": str(responders), "PORT": str(port),
            "STATE_DIR": str(state), "PAGE_TIMEOUT": "30",
            "CLIENT_TIMEOUT": "10", "CEILINGS": ""})
        conf = state / "nginx.conf"
        conf.write_text(with_ceilings(text, ceilings), encoding="latin-1")
        self.nginx[name] = self.launch(["nginx", "-c", conf, "-e",
                                        state / "error.log"])
        return sockets

    def wait(self, sockets):
        """Until every port listens and every socket is there."""
        deadline = time.monotonic() + 10
        waiting = set(self.ports.values())
        while waiting or not all(s.exists() for s in sockets):
            for p in self.procs:
                if p.poll() is not None:
                    sys.exit(f"bench: {p.args[0]} ended at start "
                             f"(status {p.returncode})")
            waiting = {p for p in waiting if not listening(p)}
            if time.monotonic() > deadline:
                sys.exit("bench: the servers did not start")
            time.sleep(0.05)

    def stop(self):
        """Each leader first, which ends what it started in its own order
        (a lighttpd whose responders got the signal with it may start one
        again as it goes), then what is left of each group."""
        for p in self.procs:
            if p.poll() is None:
                p.send_signal(signal.SIGTERM)
        deadline = time.monotonic() + 10
        for p in self.procs:
            try:
                p.wait(max(deadline - time.monotonic(), 0.1))
            except subprocess.TimeoutExpired:
                pass
        for sig in (signal.SIGTERM, signal.SIGKILL):
            for p in self.procs:
                try:
                    os.killpg(p.pid, sig)
                except ProcessLookupError:  # the group has ended
                    pass
            time.sleep(0.5 if sig == signal.SIGTERM else 0)
        for p in self.procs:
            p.wait()
        self.log.close()


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), 0.1).close()
        return True
    except OSError:
        return False


def ceiling_location(page, ctype, body):
    """The location that answers with body. nginx takes no string over
    4 KiB in its config: a longer body is set in parts, and the answer
    joins them. The config is written as Latin-1, a byte to a character."""
    escape = {"\\": "\\\\", '"': '\\"', "$": "${dollar}"}
    parts = [""]
    for ch in body.decode("latin-1"):
        if len(parts[-1]) > 3000:
            parts.append("")
        parts[-1] += escape.get(ch, ch)
    lines = [f"    location = /ceiling/{page} {{",
             f'      default_type "{ctype}";']
    if len(parts) == 1:
        lines.append(f'      return 200 "{parts[0]}";')
    else:
        lines += [f'      set $part{i} "{p}";' for i, p in enumerate(parts)]
        lines.append('      return 200 "' + "".join(
            f"${{part{i}}}" for i in range(len(parts))) + '";')
    return "\n".join(lines) + "\n    }\n"


def with_ceilings(conf, ceilings):
    """An nginx config with a location for each ceiling at the end of its
    (last) server block, and $dollar for their bodies: nginx has no escape
    for "$" in a string, and a body that holds one has ${dollar} in its
    place."""
    at = conf.rstrip().rindex("}", 0, conf.rstrip().rindex("}"))
    conf = conf[:at] + "\n".join(ceiling_location(p, t, b) for p, (t, b)
                                 in ceilings.items()) + "  " + conf[at:]
    if "geo $dollar" in conf:
        return conf
    return conf.replace("http {\n", 'http {\n  geo $dollar {\n    default "$";'
                        '\n  }\n', 1)


def path(setup, page):
    if setup == "lighttpd-static":
        return f"/ceiling/{page}.html"
    if setup == "nginx-return":
        return f"/ceiling/{page}"
    return f"/cgi-bin/C/{page}.cgi?{QUERY}"


def fetch(port, page, target):
    """The page's answer to the bench's request, as wrk asks it."""
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    headers = {"Cookie": COOKIE}
    body = None
    if page in POSTS and not target.startswith("/ceiling/"):
        body = FORMS[POSTS[page]]
        headers["Content-Type"] = "application/x-www-form-urlencoded"
    c.request("POST" if body else "GET", target, body, headers)
    r = c.getresponse()
    got = r.status, r.getheader("Content-Type", ""), r.read()
    c.close()
    return got


def check(servers, pages, reference):
    """Every setup answers every page with 200 and the page's type (the
    static files excepted), and, but for the pages that show the server's
    variables, with its bytes."""
    for setup in SETUPS:
        for page in pages:
            status, ctype, body = fetch(servers.ports[setup], page,
                                        path(setup, page))
            want_type, want = reference[page]
            # lighttpd types a file by its name alone (site's .html).
            typed = setup != "lighttpd-static"
            if status != 200 or typed and \
                    ctype.split(";")[0] != want_type.split(";")[0] \
                    or (page not in VARYING or setup in CEILINGS) and \
                    DATE.sub(b"DATE", body) != DATE.sub(b"DATE", want):
                (servers.top / f"mismatch.{setup}.{page}").write_bytes(body)
                sys.exit(f"bench: {SETUPS[setup]} answers {page} with "
                         f"{status} {ctype}, not as mod_cgi does")


def wrk(port, page, setup, conns):
    """Requests/s and the 99th percentile latency in ms of one wrk run."""
    return wrk_figures(wrk_command(port, page, setup, conns),
                       f"{SETUPS[setup]} {page}")


def wrk_command(port, page, setup, conns):
    """wrk's command line for one run of page through setup."""
    cmd = ["wrk", f"-t{min(conns, THREADS)}", f"-c{conns}", f"-d{SECONDS}s",
           "--latency", "-H", f"Cookie: {COOKIE}"]
    if page in POSTS and setup not in CEILINGS:
        cmd += ["-s", str(BENCH / POSTS[page])]
    return [*cmd, f"http://127.0.0.1:{port}{path(setup, page)}"]


def wrk_figures(cmd, what):
    """Runs wrk (cmd, with --latency): requests/s and the 99th percentile
    latency in ms; a failed request ends the bench, naming what."""
    return wrk_run(cmd, what)[:2]


def wrk_run(cmd, what):
    """wrk_figures(), and the number of requests answered."""
    r = subprocess.run(cmd, capture_output=True, text=True, check=True)
    if "Non-2xx" in r.stdout or "Socket errors" in r.stdout:
        sys.exit(f"bench: wrk {what}: failures\n{r.stdout}")
    rps = float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))
    m = re.search(r"^\s+99%\s+([\d.]+)(us|ms|s)\s*$", r.stdout, re.M)
    p99 = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    n = int(re.search(r"^\s+(\d+) requests in", r.stdout, re.M).group(1))
    return rps, p99, n


def in_turns(label, pages, runs, ask, rounds=ROUNDS):
    """rounds rounds of ask(run, page, conns) for every page, on each
    number of connections, and every run of runs(conns): within a round
    the runs of a page go back to back, in an order that turns from one
    round to the next (by a step that spreads the starts over the rounds),
    so that a slow spell of the machine falls on all of them alike.
    {page: {conns: {run: [what ask gave, a round after the other]}}}."""
    got = {p: {c: {r: [] for r in runs(c)} for c in CONNECTIONS}
           for p in pages}
    for n in range(rounds):
        say(f"{label}, round {n + 1} of {rounds}")
        for i, page in enumerate(pages):
            for conns in CONNECTIONS:
                order = runs(conns)
                k = (n * max(1, len(order) // rounds) + i) % len(order)
                for run in order[k:] + order[:k]:
                    got[page][conns][run].append(ask(run, page, conns))
    return got


def measure_rates(servers, pages):
    """Every page, every setup, on 1 and on 8 connections, in rounds: within
    a round a page's setups run back to back, in an order that turns from
    one round to the next, so that a slow spell of the machine falls on
    all of them alike. Medians of the rounds; the ratios the medians of
    the rounds' ratios."""
    got = in_turns("servers", pages, lambda c: list(SETUPS),
                   lambda s, p, c: wrk(servers.ports[s], p, s, c))
    rates = {}
    for page, by_conns in got.items():
        rates[page] = {}
        for conns, by_setup in by_conns.items():
            rps = {s: [r for r, _ in v] for s, v in by_setup.items()}
            rates[page][conns] = {
                "rps": {s: statistics.median(v) for s, v in rps.items()},
                "p99": {s: statistics.median(p for _, p in v)
                        for s, v in by_setup.items()},
                "fastcgi/cgi": statistics.median(
                    a / b for a, b in zip(rps["lighttpd-fastcgi"],
                                          rps["lighttpd-cgi"])),
                "nginx/return": statistics.median(
                    a / b for a, b in zip(rps["nginx-fastcgi"],
                                          rps["nginx-return"]))}
    return rates


# nginx fastcgi_pass against the return 200 of the same nginx, apart from
# the rounds above: pairs of runs for each page, on each number of
# connections, the two setups of a pair back to back in an order that
# turns from pair to pair (A B, B A, A B, ...), the first pair discarded
# (it warms the kept connections and the responder's pages). The ratio is
# the median of the pairs' ratios: a slow spell of the machine falls on
# both runs of a pair, and one bad pair moves the median little.
SHARE = ["nginx-fastcgi", "nginx-return"]
SHARE_PAIRS = int(os.environ.get("SHARE_PAIRS", "6"))


def descendants(pid):
    """pid and every process under it."""
    return [p for p, _ in server.tree([pid])]


def cpu_ns(pids):
    """The CPU time the processes have taken so far, in ns (the first
    figure of /proc/PID/schedstat)."""
    total = 0
    for pid in pids:
        with contextlib.suppress(OSError):
            total += int(Path(f"/proc/{pid}/schedstat").read_text().split()[0])
    return total


def measure_share(servers, pages):
    """fastcgi_pass ÷ return 200 in SHARE_PAIRS pairs for every page, and
    the CPU time per request of nginx's workers and of the page's
    responders, read before and after each run. The pairs go from page to
    page (and from 1 to 8 connections), a pair of each after the other, so
    that a slow minute falls on every page alike. {page: {conns: {"ratio",
    "ratios", "rps": {setup: median}, "cpu": {"return", "fastcgi",
    "responder": median µs}, "cpu_ratio"}}}."""
    nginx = descendants(servers.nginx["nginx-fastcgi"].pid)[1:]
    responders = {p: descendants(servers.responders["nginx-fastcgi"][p].pid)
                  for p in pages}
    pairs = {p: {c: [] for c in CONNECTIONS} for p in pages}
    for n in range(SHARE_PAIRS + 1):
        say(f"fastcgi_pass against return 200, pair {n} of {SHARE_PAIRS}"
            + (" (discarded)" if n == 0 else ""))
        for page in pages:
            for conns in CONNECTIONS:
                pair = {}
                for setup in SHARE if n % 2 == 0 else SHARE[::-1]:
                    pids = nginx, responders[page]
                    before = [cpu_ns(x) for x in pids]
                    rps, _, count = wrk_run(
                        wrk_command(servers.ports[setup], page, setup, conns),
                        f"{SETUPS[setup]} {page}")
                    pair[setup] = rps, *((cpu_ns(x) - b) / count / 1e3
                                         for x, b in zip(pids, before))
                if n:
                    pairs[page][conns].append(pair)
    got = {}
    for page in pages:
        got[page] = {}
        for conns in CONNECTIONS:
            fcgi = [p["nginx-fastcgi"] for p in pairs[page][conns]]
            ret = [p["nginx-return"] for p in pairs[page][conns]]
            ratios = [a[0] / b[0] for a, b in zip(fcgi, ret)]
            got[page][conns] = {
                "ratio": statistics.median(ratios), "ratios": ratios,
                "rps": {"nginx-fastcgi": statistics.median(a[0] for a in fcgi),
                        "nginx-return": statistics.median(b[0] for b in ret)},
                "cpu": {"return": statistics.median(b[1] for b in ret),
                        "fastcgi": statistics.median(a[1] for a in fcgi),
                        "responder": statistics.median(a[2] for a in fcgi)},
                "cpu_ratio": statistics.median(
                    b[1] / (a[1] + a[2]) for a, b in zip(fcgi, ret))}
    return got


# A FastCGI client, enough to ask one responder for the same request again
# and again on one connection (FCGI_KEEP_CONN), as a server would.
def _record(kind, content):
    out = b""
    for i in range(0, len(content), 65535) if content else [0]:
        part = content[i:i + 65535]
        pad = -len(part) % 8
        out += struct.pack(">BBHHBx", 1, kind, 1, len(part), pad) + part \
            + b"\0" * pad
    return out


def _length(n):
    return struct.pack(">B", n) if n < 128 else struct.pack(">I", n | 1 << 31)


def fastcgi_request(env, body):
    params = b"".join(_length(len(k)) + _length(len(v)) + k + v
                      for k, v in ((k.encode(), v.encode())
                                   for k, v in env.items()))
    return (_record(1, struct.pack(">HB5x", 1, 1)) + _record(4, params)
            + _record(4, b"") + (_record(5, body) if body else b"")
            + _record(5, b""))


class Responder:
    """One responder alone on a socket of its own, as a process manager
    starts it; ask() sends it one request and reads the whole answer."""

    def __init__(self, program, top):
        self.path = str(top / f"{program.stem}.mem.sock")
        with socket.socket(socket.AF_UNIX) as listener:
            listener.bind(self.path)
            listener.listen(16)
            self.proc = subprocess.Popen(
                [str(program)], stdin=listener.fileno(),
                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                env={"PATH": "/usr/bin:/bin", "TZ": "UTC"})
        self.conn = socket.socket(socket.AF_UNIX)
        self.conn.connect(self.path)
        self.buf = b""

    def ask(self, request):
        self.conn.sendall(request)
        out, err = [], []
        while True:
            while len(self.buf) < 8:
                self._more()
            _, kind, _, n, pad = struct.unpack(">BBHHBx", self.buf[:8])
            while len(self.buf) < 8 + n + pad:
                self._more()
            content = self.buf[8:8 + n]
            self.buf = self.buf[8 + n + pad:]
            if kind == 6:
                out.append(content)
            elif kind == 7:
                err.append(content)
            elif kind == 3:
                return b"".join(out), b"".join(err), \
                    struct.unpack(">I", content[:4])[0]

    def _more(self):
        got = self.conn.recv(1 << 16)
        if not got:
            sys.exit(f"bench: responder {self.proc.args[0]} closed the "
                     "connection")
        self.buf += got

    def rss(self):
        """Resident and peak resident size in KiB."""
        status = Path(f"/proc/{self.proc.pid}/status").read_text()
        return [int(re.search(rf"^{k}:\s+(\d+) kB", status, re.M).group(1))
                for k in ("VmRSS", "VmHWM")]

    def stop(self):
        self.conn.close()
        self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        self.proc.stderr.close()


def run_cgi(program, env, body):
    r = subprocess.run([str(program)], env=env, input=body,
                       capture_output=True, check=False)
    return r.stdout, r.stderr, r.returncode


def measure_memory(pages, build, top, env, body):
    """Each page's responder, alone, asked the bench's request REQUESTS
    times on one connection: its size after the first 100 and at the end.
    Its first answer must be the CGI program's to the same request, byte
    for byte (standard output, standard error, status)."""
    sizes = {}
    for page in pages:
        say(f"memory {page}, {REQUESTS:,} requests")
        e, b = dict(env), body
        if page == "visit-first":
            b = FORMS["post-name.lua"]
            e["CONTENT_LENGTH"] = str(len(b))
        want = run_cgi(build / "cgi-bin" / "C" / f"{page}.cgi", e, b)
        r = Responder(build / "fcgi-bin" / f"{page}.fcgi", top)
        try:
            request = fastcgi_request(e, b)
            got = r.ask(request)
            if tuple(DATE.sub(b"DATE", x) if isinstance(x, bytes) else x
                     for x in got) != \
                    tuple(DATE.sub(b"DATE", x) if isinstance(x, bytes) else x
                          for x in want):
                (top / f"mismatch.{page}.fcgi").write_bytes(got[0] + got[1])
                (top / f"mismatch.{page}.cgi").write_bytes(want[0] + want[1])
                sys.exit(f"bench: {page}.fcgi answers the bench's request "
                         f"otherwise than {page}.cgi (mismatch.*)")
            for _ in range(EARLY - 1):
                r.ask(request)
            early = r.rss()
            start = time.monotonic()
            for _ in range(REQUESTS - EARLY):
                r.ask(request)
            took = time.monotonic() - start
            late = r.rss()
        finally:
            r.stop()
        sizes[page] = {"early": early[0], "late": late[0],
                       "peak": late[1], "rate": (REQUESTS - EARLY) / took}
    return sizes


def measure_upstream(pages, build, top):
    """The three-backend setup of tests/upstream/upstream.py (one nginx,
    site/nginx-upstream.conf, in front of three lighttpd FastCGI backends)
    against one of those backends asked alone, by the same wrk, on 1 and
    on 8 connections, taking turns as measure_rates() does."""
    starter = ROOT / "tests" / "upstream" / "upstream.py"
    if not starter.exists() or not (SITE / "nginx-upstream.conf").exists():
        say("no tests/upstream/upstream.py or site/nginx-upstream.conf: "
            "the three-backend setup is not measured")
        return None
    pages = [p for p in UPSTREAM_PAGES if p in pages]
    state = top / "upstream"
    state.mkdir()
    r = subprocess.run([sys.executable, str(starter), "start", str(build),
                        str(state), str(BACKENDS)], capture_output=True,
                       text=True)
    if r.returncode != 0:
        sys.exit(f"bench: the three-backend setup did not start:\n{r.stderr}")
    try:
        info = json.loads((state / "upstream.json").read_text())
        ports = {"front": int(info["url"].rsplit(":", 1)[1]),
                 "backend": info["backends"][0]["port"]}
        for name, port in ports.items():
            for page in pages:
                status, _, _ = fetch(port, page, path("lighttpd-fastcgi", page))
                if status != 200:
                    sys.exit(f"bench: {page} through the {name}: {status}")
        got = in_turns("three backends", pages, lambda c: list(ports),
                       lambda k, p, c: wrk(ports[k], p, "lighttpd-fastcgi",
                                           c))
    finally:
        subprocess.run([sys.executable, str(starter), "stop", str(state)],
                       capture_output=True)
    return {p: {c: {**{k: statistics.median(r for r, _ in v)
                       for k, v in by.items()},
                    "ratio": statistics.median(
                        a[0] / b[0] for a, b in zip(by["front"],
                                                    by["backend"]))}
                for c, by in byc.items()}
            for p, byc in got.items()}


def measure_kept(pages, build, top):
    """Kept connections against one connection per request, through nginx
    (KEPT), asked in turns as measure_rates() does: a stall would
    show here as a rate and a p99 far from the unkept setup's."""
    pages = [p for p in KEPT_PAGES if p in pages]
    (top / "kept").mkdir()
    servers = Servers(pages, build, top / "kept")
    servers.www = top / "www"
    try:
        sockets = []
        for name, (template, workers) in KEPT.items():
            sockets += servers.start_nginx_fastcgi(name, template, workers, {})
        servers.wait(sockets)
        got = in_turns("kept connections", pages, lambda c: list(KEPT),
                       lambda k, p, c: wrk(servers.ports[k], p,
                                           "nginx-fastcgi", c))
    finally:
        servers.stop()
    return {p: {c: {k: {"rps": statistics.median(r for r, _ in v),
                        "p99": statistics.median(q for _, q in v),
                        "ratio": statistics.median(
                            a[0] / b[0] for a, b in zip(v, by["unkept"]))}
                    for k, v in by.items()}
                for c, by in byc.items()}
            for p, byc in got.items()}


def one_process(conf):
    """A lighttpd config as one process, and its responders with the two
    workers of before: the shipped config but for its worker lines."""
    text, n = re.subn(r"\nserver\.max-worker = \d+\n", "\n", conf.read_text())
    text, k = re.subn(r'" --workers \d+"', '" --workers 2"', text)
    if n != 1 or k > 1:
        sys.exit(f"bench: no server.max-worker line in {conf}")
    return text


def measure_lighttpd(pages, build, top):
    """Both lighttpd configs as shipped against themselves as one process
    (LIGHTTPD), each page and its static file from the same lighttpd, all
    asked in turns as measure_rates() does."""
    pages = [p for p in LIGHTTPD_PAGES if p in pages]
    (top / "workers").mkdir()
    servers = Servers(pages, build, top / "workers")
    for name, (conf, shipped) in LIGHTTPD.items():
        d = servers.state(name)
        shutil.copy(SITE / "lighttpd-site.conf", d)
        (d / conf).write_text((SITE / conf).read_text() if shipped
                              else one_process(SITE / conf))
        port = servers.ports[name] = free_port()
        servers.launch(["lighttpd", "-D", "-f", d / conf], {
            "SITE_ROOT": str(top / "www"), "HOST": "127.0.0.1",
            "PAGES_DIR": str(build / "cgi-bin" / "C"),
            "RESPONDERS_DIR": str(build / "fcgi-bin"), "PORT": str(port),
            "STATE_DIR": str(servers.state(name + "-state"))})
    try:
        servers.wait([])
        runs = [(n, k) for n in LIGHTTPD for k in ("lighttpd-cgi",
                                                    "lighttpd-static")]
        got = in_turns("lighttpd's processes", pages, lambda c: runs,
                       lambda r, p, c: wrk(servers.ports[r[0]], p, r[1], c))
    finally:
        servers.stop()
    result = {}
    for page, byc in got.items():
        result[page] = {}
        for conns, by in byc.items():
            r = {}
            for name, (conf, shipped) in LIGHTTPD.items():
                v, s = by[(name, "lighttpd-cgi")], by[(name, "lighttpd-static")]
                r[name] = {"rps": statistics.median(x for x, _ in v),
                           "static": statistics.median(x for x, _ in s),
                           "share": statistics.median(
                               a[0] / b[0] for a, b in zip(v, s))}
            for name, (conf, shipped) in LIGHTTPD.items():
                if shipped:
                    one = by[(name + "-1", "lighttpd-cgi")]
                    r[name]["gain"] = statistics.median(
                        a[0] / b[0] for a, b in zip(
                            by[(name, "lighttpd-cgi")], one))
            result[page][conns] = r
    return result
# Over HTTPS and HTTP/2: every setup as tests/servers/server.py starts it
# (plain HTTP/1.1 on its port, TLS with HTTP/2 on its TLS port), asked for
# query-mirror by h2load in each of these ways, on 1 and on 8 connections:
# (name, over TLS, h2load's arguments). HTTP/1.1 keeps its connections (a
# request after the other on each); HTTP/2 has one stream at a time on
# each connection, or, the last, as many streams at once on one (on 8).
# Requests on each connection in a run: fewer than nginx's
# keepalive_requests (1,000), after which nginx ends an HTTP/2 connection
# (GOAWAY) and h2load opens no other.
PER_CONNECTION = 500
PROTOCOL_SETUPS = ["lighttpd", "apache2", "nginx", "lighttpd-fastcgi",
                   "apache2-fastcgi", "nginx-fastcgi"]
PROTOCOLS = [("HTTP/1.1", False, ["--h1"]),
             ("HTTP/1.1 + TLS", True, ["--h1"]),
             ("HTTP/2", True, ["-m1"]),
             ("HTTP/2, 1 connection", True, ["-m{}"])]


def ways(conns):
    """The ways of PROTOCOLS on that many connections: on one, the last is
    HTTP/2's first."""
    return PROTOCOLS if conns > 1 else PROTOCOLS[:-1]


def h2load(url, args, setup, how):
    """Requests/s and the mean time of a request in ms of one h2load run;
    every request must succeed with 2xx."""
    r = subprocess.run(["h2load", "-t1", *args,
                        "-H", f"cookie: {COOKIE}", url],
                       capture_output=True, text=True, check=True)
    done = re.search(r"requests: \d+ total, \d+ started, (\d+) done, "
                     r"(\d+) succeeded, (\d+) failed, (\d+) errored",
                     r.stdout)
    codes = re.search(r"status codes: (\d+) 2xx", r.stdout)
    if not done or done.group(1) != done.group(2) or done.group(3) != "0" \
            or done.group(4) != "0" or codes.group(1) != done.group(1) \
            or int(done.group(1)) == 0:
        sys.exit(f"bench: h2load {setup}, {how}: failures\n{r.stdout}")
    rps = float(re.search(r"finished in [\d.]+m?s, ([\d.]+) req/s",
                          r.stdout).group(1))
    m = re.search(r"time for request:\s+\S+\s+\S+\s+([\d.]+)(us|ms|s)\s",
                  r.stdout)
    mean = float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]
    return rps, mean


def measure_protocols(build, top):
    """query-mirror on every setup in every way of PROTOCOLS, on 1 and on 8
    connections (for "1 connection": 1 and 8 streams), in ROUNDS rounds:
    within a round all of them back to back, in an order that turns from
    one round to the next. {setup: {conns: {way: (req/s, ms)}}}, medians
    of the rounds. None when server.py names no TLS port."""
    records, urls = {}, {}
    try:
        for setup in PROTOCOL_SETUPS:
            records[setup] = top / f"{setup}.json"
            # Its own lines (where it serves) go with the bench's.
            with contextlib.redirect_stdout(sys.stderr):
                started = server.start(setup, str(build), records[setup])
            if started != 0:
                sys.exit(f"bench: {setup} did not start")
            info = json.loads(records[setup].read_text())
            if "tls_port" not in info:
                say("server.py names no TLS port: HTTPS and HTTP/2 are not "
                    "measured")
                return None
            host = urlsplit(info["url"]).hostname
            urls[setup] = {False: info["url"],
                           True: f"https://{host}:{info['tls_port']}"}
        def ask(run, page, conns):
            setup, how = run
            tls, args = next(w[1:] for w in PROTOCOLS if w[0] == how)
            if how.endswith("1 connection"):
                args = ["-n", str(PER_CONNECTION), "-c1",
                        args[0].format(conns)]
            else:
                args = ["-n", str(PER_CONNECTION * conns), f"-c{conns}",
                        *args]
            return h2load(f"{urls[setup][tls]}/cgi-bin/C/{page}.cgi?{QUERY}",
                          args, setup, f"{how}, {args}")
        got = in_turns("HTTPS and HTTP/2", ["query-mirror"],
                       lambda c: [(s, w[0]) for s in PROTOCOL_SETUPS
                                  for w in ways(c)], ask)["query-mirror"]
    finally:
        for record in records.values():
            server.stop(record, logs=lambda info: [])
    return {s: {c: {w[0]: [statistics.median(x[i] for x in got[c][s, w[0]])
                           for i in (0, 1)] for w in ways(c)}
                for c in CONNECTIONS} for s in PROTOCOL_SETUPS}


def protocols_report(data):
    """The HTTPS and HTTP/2 part of results.md."""
    lines = ["## Over HTTPS and HTTP/2", ""]
    if data is None:
        return lines + ["Not measured: `tests/servers/server.py` named no "
                        "TLS port.", ""]
    lines += ["Made by `measure_protocols()` in `bench/serving.py` (run by "
              "`bench/run`, or alone by `bench/serving.py protocols`): the "
              "six setups as `tests/servers/server.py` starts them, plain "
              "HTTP/1.1 on the port of each and TLS (the local authority's "
              "certificate, the TLS version and cipher the server and "
              "h2load agree on) with HTTP/2 on its TLS port, all at once. "
              f"h2load (nghttp2-client) asks query-mirror (`?{QUERY}`, the "
              f"cookie `{COOKIE}`): {ROUNDS} rounds, {PER_CONNECTION} "
              "requests on each connection in a run (fewer than the 1,000 "
              "after which nginx ends a connection, which h2load does not "
              "open again over HTTP/2), one h2load thread, the connection's "
              "TLS handshake within the time measured, every way of every "
              "setup back to back in "
              "an order that turns from round to round; figures are the "
              "median round. HTTP/1.1 keeps its connections "
              "(`h2load --h1`), a request after the other on each (Apache "
              "ends one after 100 requests, `MaxKeepAliveRequests`, and "
              "h2load opens the next). HTTP/2 has one stream at a time on each connection (`-m1`), "
              "or, in its last column, as many streams at once on a single "
              "connection (`-c1 -mN`).", ""]
    for conns in CONNECTIONS:
        many = f"{conns} connection{'s' if conns > 1 else ''}"
        heads = [f"{how} ({many})" if not how.endswith("1 connection")
                 else f"HTTP/2, {conns} streams on 1 connection"
                 for how, _, _ in ways(conns)]
        lines += [f"Requests/s and mean time of a request (ms), {many}:",
                  "", "| setup | " + " | ".join(
                      f"{h} req/s | ms" for h in heads) + " |",
                  "|---|" + "---:|" * (2 * len(heads))]
        for setup in PROTOCOL_SETUPS:
            lines.append(f"| {setup} | " + " | ".join(
                f"{rps:,.0f} | {ms:.2f}" for rps, ms in
                (data[setup][conns][how] for how, _, _ in ways(conns)))
                + " |")
        lines.append("")
    return lines


def start_all(servers, pages):
    """The six setups, the ceilings made of mod_cgi's answers, each
    setup's answers checked."""
    servers.start_cgi()
    ceilings = {}
    for p in pages:
        status, ctype, answer = fetch(servers.ports["lighttpd-cgi"], p,
                                      path("lighttpd-cgi", p))
        if status != 200:
            sys.exit(f"bench: {p} through lighttpd mod_cgi: {status}")
        ceilings[p] = ctype, answer
    servers.start(ceilings)
    check(servers, pages, ceilings)


def measure(pages, build, out, env, body):
    """All of the servers' part: {"rates", "memory", "upstream"}."""
    shutil.rmtree(out / "serving", ignore_errors=True)
    # Socket paths must be short, and nginx's workers must reach them.
    top = Path(tempfile.mkdtemp(prefix="bench-serving-"))
    top.chmod(0o755)
    try:
        memory = measure_memory(pages, build, top, env, body)
        servers = Servers(pages, build, top)
        try:
            start_all(servers, pages)
            rates = measure_rates(servers, pages)
            share = measure_share(servers, pages)
        finally:
            servers.stop()
        # The targets' fastcgi_pass ÷ return 200 is the pairs' ratio.
        for page, byc in share.items():
            for conns, r in byc.items():
                rates[page][conns]["nginx/return"] = r["ratio"]
        kept = measure_kept(pages, build, top)
        lighttpd = measure_lighttpd(pages, build, top)
        upstream = measure_upstream(pages, build, top)
        protocols = measure_protocols(build, top)
    except BaseException:
        # What the servers logged is kept for a look.
        say(f"the servers' logs are kept in {out / 'serving'}")
        shutil.copytree(top, out / "serving", ignore_dangling_symlinks=True,
                        ignore=shutil.ignore_patterns("*.sock*"))
        raise
    finally:
        shutil.rmtree(top, ignore_errors=True)
    return {"rates": rates, "share": share, "memory": memory,
            "upstream": upstream, "kept": kept, "lighttpd": lighttpd,
            "protocols": protocols}


def mark(ok):
    return "yes" if ok else "**no**"


def report(data, pages):
    """The servers' part of results.md."""
    rates, memory = data["rates"], data["memory"]
    lines = ["## Through the servers: FastCGI, CGI and the ceilings", "",
             f"Made by `bench/serving.py` (run by `bench/run`): {ROUNDS} "
             f"rounds of wrk, {SECONDS} s per run, each page through each "
             "setup on 1 and on 8 connections (up to 4 wrk threads), the "
             "setups of a page back to back in an order that turns from "
             "round to round; figures are the median round, ratios the "
             "median of the rounds' ratios. All six setups run at once on "
             "loopback ports; wrk asks one at a time.", "",
             "- **lighttpd mod_fastcgi**: `site/lighttpd-fastcgi.conf`, a "
             "responder per page (`NAME.fcgi --workers N`, as the config "
             "says) started by lighttpd.",
             "- **nginx fastcgi_pass**: the site's `site/nginx-fastcgi.conf`"
             ", `fastcgi_pass` to one unix socket per page, where `spawn-fcgi "
             f"-n -s SOCK -- NAME.fcgi --workers {WORKERS}` keeps "
             f"{WORKERS} responders; nginx keeps its connections to them "
             "(`keepalive`, `fastcgi_keep_conn on`).",
             "- **lighttpd mod_cgi**: `site/lighttpd.conf` and the CGI "
             "programs, as in the table above.",
             "- **nginx + fcgiwrap**: `site/nginx.conf` and the CGI "
             "programs, fcgiwrap with 32 processes.",
             "- **lighttpd static**: the page's response body (its answer "
             "through mod_cgi to the bench's request) as a file, from the "
             "lighttpd of mod_cgi.",
             "- **nginx return 200**: the same bytes in `return 200`, from "
             "the nginx of fastcgi_pass (a location of its own in the same "
             "server block).", "",
             "The request is the bench's: `?name=Ann&lang=C` with the "
             "cookie `username=Ann`, posted as a form (`bench/post.lua`) to "
             "inbound-report, body-mirror, request-page and request-data; "
             "visit-first gets the name form's POST (`username=Ann`, "
             "`bench/post-name.lua`); the ceilings are asked with GET. "
             "Before measuring, every setup's answer to every page is "
             "checked: status 200, the page's content type (but for the "
             "static files, all served as `.html`) and, but for "
             f"{', '.join(sorted(VARYING))} (which show the server's "
             "variables), the bytes of its answer through mod_cgi.", ""]
    for conns in CONNECTIONS:
        lines += [f"Requests/s and 99th percentile latency (ms) on {conns} "
                  f"connection{'s' if conns > 1 else ''}:", "",
                  "| page | " + " | ".join(
                      f"{SETUPS[s]} req/s | p99" for s in SETUPS) + " |",
                  "|---|" + "---:|" * (2 * len(SETUPS))]
        for page in pages:
            r = rates[page][conns]
            lines.append(f"| {page} | " + " | ".join(
                f"{r['rps'][s]:,.0f} | {r['p99'][s]:.2f}" for s in SETUPS)
                + " |")
        lines.append("")
    lines += ["![requests/s through the servers](fastcgi.png)", "",
              f"Targets: through lighttpd, FastCGI ≥ {FASTCGI_OVER_CGI}× "
              "mod_cgi's requests/s on 1 and on 8 connections; nginx "
              f"fastcgi_pass ≥ {NGINX_SHARE:.2f}× nginx's return 200, on 1 "
              "and on 8 connections. FastCGI ÷ mod_cgi is the median of the "
              "rounds' ratios; fastcgi_pass ÷ return 200 the median of the "
              "pairs' below.", "",
              "| page | FastCGI ÷ mod_cgi, 1 connection | 8 connections "
              "| met | fastcgi_pass ÷ return 200, 1 connection "
              "| 8 connections | met |",
              "|---|---:|---:|:---:|---:|---:|:---:|"]
    for page in pages:
        one, eight = rates[page][1], rates[page][8]
        lines.append(
            f"| {page} | {one['fastcgi/cgi']:.1f}× "
            f"| {eight['fastcgi/cgi']:.1f}× "
            f"| {mark(min(one['fastcgi/cgi'], eight['fastcgi/cgi']) >= FASTCGI_OVER_CGI)} "
            f"| {one['nginx/return']:.2f}× | {eight['nginx/return']:.2f}× "
            f"| {mark(min(one['nginx/return'], eight['nginx/return']) >= NGINX_SHARE)} |")
    lines += share_report(data["share"])
    lines += kept_report(data["kept"])
    lines += lighttpd_report(data["lighttpd"])
    lines += ["", "## The responders' memory", "",
              f"Each page's responder alone on a unix socket (started as a "
              "process manager starts one, the socket its standard input), "
              f"asked the bench's request (bench/request.env and "
              f"bench/request.body; visit-first the name form's body) "
              f"{REQUESTS:,} times on one kept connection by a small "
              "FastCGI client in the bench; its first answer is checked "
              "against the CGI program's, byte for byte. Resident size "
              f"(VmRSS) after {EARLY} requests and after all of them, and "
              "the peak (VmHWM) at the end; no growth is the target. Client "
              "req/s: how fast the responder answered that client, one "
              "request after the other.", "",
              f"| page | RSS KiB after {EARLY} | after {REQUESTS:,} "
              "| growth KiB | peak KiB | client req/s | no growth |",
              "|---|---:|---:|---:|---:|---:|:---:|"]
    for page in pages:
        m = memory[page]
        lines.append(f"| {page} | {m['early']:,} | {m['late']:,} "
                     f"| {m['late'] - m['early']:+,} | {m['peak']:,} "
                     f"| {m['rate']:,.0f} | {mark(m['late'] <= m['early'])} |")
    lines += ["", "## Three backends behind one nginx", ""]
    up = data["upstream"]
    if up is None:
        lines += ["Not measured: `measure_upstream()` in `bench/serving.py` "
                  "found no `tests/upstream/upstream.py` or "
                  "`site/nginx-upstream.conf`.", ""]
        return lines
    lines += [f"`tests/upstream/upstream.py` starts {BACKENDS} backends "
              "(lighttpd with `site/lighttpd-fastcgi.conf` and an access "
              "log, `tests/upstream/backend.conf`) and nginx with "
              "`site/nginx-upstream.conf` in front of them, all on this "
              "machine; the same wrk asks the front, and one of the "
              "backends directly, in turns, as above.", "",
              "| page | connections | front req/s | one backend req/s "
              "| front ÷ one backend |", "|---|---:|---:|---:|---:|"]
    for page, byc in up.items():
        for conns, r in byc.items():
            lines.append(f"| {page} | {conns} | {r['front']:,.0f} "
                         f"| {r['backend']:,.0f} | {r['ratio']:.2f}× |")
    lines.append("")
    return lines


def share_report(share):
    lines = ["", "## fastcgi_pass against return 200, in pairs", "",
             "The two nginx setups above, apart from the rounds: for each "
             f"page, on each number of connections, {SHARE_PAIRS} pairs of "
             f"wrk runs of {SECONDS} s, the two back to back in an order "
             "that turns from pair to pair (fastcgi_pass first, then return "
             "200 first, ...), after a pair that is discarded; a pair of "
             "every page and number of connections goes before the next "
             "pair of any (a slow minute of the machine falls on all "
             "pages alike). The ratio is "
             "the median of the pairs' ratios of requests/s, beside the "
             "lowest and the highest, and the requests/s the medians. CPU "
             "µs a request: the CPU time nginx's workers and the page's "
             "responders took during a run (`/proc/PID/schedstat`, read "
             "before and after it) over the requests wrk counted, the "
             "median run; CPU ratio: nginx's time for return 200 over "
             "nginx's and the responder's for fastcgi_pass, the median of "
             "the pairs', what the work would allow if CPU time alone set "
             "the pace.", "",
             "| page | connections | fastcgi_pass ÷ return 200 | pairs "
             "| fastcgi_pass req/s | return 200 req/s | nginx µs, return 200 "
             "| nginx µs, fastcgi_pass | responder µs | CPU ratio |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for page, byc in share.items():
        for conns, r in byc.items():
            c = r["cpu"]
            lines.append(
                f"| {page} | {conns} | {r['ratio']:.2f}× "
                f"| {min(r['ratios']):.2f}–{max(r['ratios']):.2f} "
                f"| {r['rps']['nginx-fastcgi']:,.0f} "
                f"| {r['rps']['nginx-return']:,.0f} | {c['return']:.0f} "
                f"| {c['fastcgi']:.0f} | {c['responder']:.0f} "
                f"| {r['cpu_ratio']:.2f}× |")
    return lines


def kept_report(kept):
    lines = ["", "## Kept connections to the responders", "",
             "nginx as above (`site/nginx-fastcgi.conf`, its workers keeping "
             "idle connections to each page), its responders with "
             f"{WORKERS} workers (kept) and with 1 (kept-1), against the "
             "same nginx passing one connection per request "
             f"(`bench/nginx.conf`, unkept) to {WORKERS} workers; asked in "
             "turns, as above. More connections are kept than a page has "
             "workers: none may wait for another's next request, so the "
             "rate and the p99 stay near the unkept setup's, or better.", "",
             "| page | connections | " + " | ".join(
                 f"{k} req/s | p99 ms" for k in KEPT) +
             " | kept ÷ unkept | kept-1 ÷ unkept |",
             "|---|---:|" + "---:|" * (2 * len(KEPT) + 2)]
    for page, byc in kept.items():
        for conns, r in byc.items():
            lines.append(f"| {page} | {conns} | " + " | ".join(
                f"{r[k]['rps']:,.0f} | {r[k]['p99']:.2f}" for k in KEPT) +
                f" | {r['kept']['ratio']:.2f}× | {r['kept-1']['ratio']:.2f}× |")
    return lines


def lighttpd_report(got):
    lines = ["", "## lighttpd's processes", "",
             "`site/lighttpd.conf` (mod_cgi) and `site/lighttpd-fastcgi.conf` "
             "(mod_fastcgi) as shipped, and each as one process (its "
             "`server.max-worker` line taken out, the responders with "
             "`--workers 2`: as they were shipped before, -1); each page, and "
             "its answer as a static file from the same lighttpd, asked in "
             "turns as above. ÷ static: the page's requests/s over the static "
             "file's; gain: as shipped over one process.", "",
             "| page | connections | " + " | ".join(
                 f"{k} req/s | ÷ static" for k in LIGHTTPD) +
             " | mod_cgi gain | mod_fastcgi gain |",
             "|---|---:|" + "---:|" * (2 * len(LIGHTTPD) + 2)]
    for page, byc in got.items():
        for conns, r in byc.items():
            lines.append(f"| {page} | {conns} | " + " | ".join(
                f"{r[k]['rps']:,.0f} | {r[k]['share']:.3f}" for k in LIGHTTPD)
                + f" | {r['mod_cgi']['gain']:.2f}× "
                f"| {r['mod_fastcgi']['gain']:.2f}× |")
    lines.append("")
    return lines


def plot(data, pages, out, results):
    """bench/fastcgi.png: requests/s of each setup, per page, one panel per
    number of connections."""
    for conns in CONNECTIONS:
        with open(out / f"serving-{conns}.dat", "w") as d:
            d.write("page " + " ".join(f'"{SETUPS[s]}"' for s in SETUPS)
                    + "\n")
            for page in pages:
                d.write(page + " " + " ".join(
                    f"{data['rates'][page][conns]['rps'][s]:.0f}"
                    for s in SETUPS) + "\n")
    subprocess.run(["gnuplot", "-e", f"out='{results / 'fastcgi.png'}'; "
                    f"data='{out}/serving-'", str(BENCH / "fastcgi.gp")],
                   check=True)


if __name__ == "__main__" and sys.argv[1:2] == ["share"]:
    # bench/serving.py share [BUILD]: the six setups, and the pairs alone
    # for the pages of ONLY (or every page), printed with the load average
    # before and after.
    _build = Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "build")
    _pages = os.environ.get("ONLY", "").split(",") if os.environ.get(
        "ONLY") else sorted(f.stem for f in (_build / "fcgi-bin").glob("*.fcgi"))
    _top = Path(tempfile.mkdtemp(prefix="bench-share-"))
    _top.chmod(0o755)
    _load = os.getloadavg()[0]
    _servers = Servers(_pages, _build, _top)
    try:
        start_all(_servers, _pages)
        _share = measure_share(_servers, _pages)
    finally:
        _servers.stop()
        shutil.rmtree(_top, ignore_errors=True)
    print("\n".join(share_report(_share)))
    print(f"\nload average {_load:.1f} before, {os.getloadavg()[0]:.1f} "
          "after")

if __name__ == "__main__" and sys.argv[1:2] == ["protocols"]:
    # bench/serving.py protocols [BUILD]: that part alone, printed.
    _top = Path(tempfile.mkdtemp(prefix="bench-protocols-"))
    try:
        _data = measure_protocols(
            Path(sys.argv[2] if len(sys.argv) > 2 else ROOT / "build"), _top)
    finally:
        shutil.rmtree(_top, ignore_errors=True)
    print("\n".join(protocols_report(_data)))
