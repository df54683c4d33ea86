#!/usr/bin/python3
"""Measures the pages against their floors and their peers; bench/run runs it.

Every program answers the same small request (bench/request.env, 16
variables, and bench/request.body on standard input). Before anything is
timed, every implementation's response is checked against the page's, byte
for byte, so that the figures compare programs that do the same work.
Writes bench/results.md, bench/growth.png, bench/growth-request.png and the
raw data under build/bench.

The programs of a page: ours (the musl CGI program), glibc (the same page
on static glibc), floor and musl-floor (bench/floor.c, static glibc and
static musl: one write of the page's response), bare (bench/bare.c: the
same write and exit_group with no C library at all), shared (glibc, linked
dynamically) and the script peers.

  BUILD_DIR=DIR    the build tree to measure (default build/): its
                   cgi-bin/C, its bench-glibc/cgi-bin/C and
                   bench-shared/cgi-bin/C, and DIR/bench for the floors and
                   raw data
  ROUNDS=N, PER=N  rounds of bench/turns.c per page, starts of each
                   compiled program per round (default 200 and 10)
  PEER_ROUNDS=N, PEER_PER=N  the same for the scripts (20 and 5)
  RESULTS_DIR=DIR  where results.md and the plots go (default bench/), so
                   that a trial run leaves the committed results alone
  ONLY=P,Q         measure only these pages (and their growth), for a trial
  PARTS=A,B        what to measure: programs (the programs themselves, their
                   growth and requests/s through lighttpd against the floor),
                   servers (bench/serving.py: FastCGI, CGI and the
                   ceilings through lighttpd and nginx, the responders'
                   memory) and go (bench/go/peers.py: request-data against
                   the same job in Go); all three by default

results.md opens with the run's headline (bench/headline.py), which a run
that writes bench/results.md also writes into docs/performance.md.
"""

import json
import os
import re
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
BENCH = ROOT / "bench"
BUILD = Path(os.environ.get("BUILD_DIR", ROOT / "build")).resolve()
RESULTS = Path(os.environ.get("RESULTS_DIR", BENCH)).resolve()
OUT = BUILD / "bench"
PAGES_DIR = BUILD / "cgi-bin" / "C"
GLIBC_DIR = BUILD / "bench-glibc" / "cgi-bin" / "C"
SHARED_DIR = BUILD / "bench-shared" / "cgi-bin" / "C"

# The nine have script peers; the two request pages, which check every
# meta-variable and take multipart bodies apart, have none (a script that
# answered byte for byte alike would be a second implementation of them).
PEERED = ["query-mirror", "inbound-report", "body-mirror", "variable-dump",
          "greeting-page", "greeting-data", "name-form", "visit-second",
          "visit-clear"]
REQUEST_PAGES = ["request-page", "request-data"]
PAGES = PEERED + REQUEST_PAGES
# Through the servers every page is measured, visit-first too, which needs
# the name form's POST and has no floor.
SERVED = ["query-mirror", "inbound-report", "body-mirror", "variable-dump",
          "greeting-page", "greeting-data", "name-form", "visit-first",
          "visit-second", "visit-clear", "request-page", "request-data"]
if os.environ.get("ONLY"):
    PAGES = [p for p in PAGES if p in os.environ["ONLY"].split(",")]
    SERVED = [p for p in SERVED if p in os.environ["ONLY"].split(",")]
PARTS = os.environ.get("PARTS", "programs,servers,go").split(",")
BODY_PAGES = {"inbound-report", "body-mirror", *REQUEST_PAGES}
PEERS = {"python": "py", "perl": "pl", "sh": "sh"}
COMPILED = ["ours", "glibc", "floor", "musl-floor", "bare", "shared"]
# The layers of a start, side by side: the musl page, the glibc page, the
# two floors and the bare exec.
LAYERS = ["ours", "glibc", "floor", "musl-floor", "bare"]
VARIANTS = COMPILED + list(PEERS)


def variants(page):
    return COMPILED + (list(PEERS) if page in PEERED else [])


# Ours ÷ the bare exec: wall time at most (the stretch: 1.10×), requests/s
# through lighttpd at least; instructions per added variable at most, but
# for the pages whose work is every variable (they show or check each).
TARGETS = {"wall": 1.15, "stretch": 1.10, "rps": 0.95, "per_var": 10}
EVERY_VARIABLE = {"variable-dump", *REQUEST_PAGES}
ADDED = 1000  # variables added for the instructions per variable

ROUNDS = int(os.environ.get("ROUNDS", "200"))
PER = int(os.environ.get("PER", "10"))
PEER_ROUNDS = int(os.environ.get("PEER_ROUNDS", "20"))
PEER_PER = int(os.environ.get("PEER_PER", "5"))
WRK_SECONDS = int(os.environ.get("WRK_SECONDS", "1"))
WRK_ROUNDS = int(os.environ.get("WRK_ROUNDS", "15"))

# The warnings of the project's own code, for the bench's small C programs.
CFLAGS = ["-O2", "-std=c17", "-Wall", "-Wextra", "-Wpedantic", "-Wshadow",
          "-Wconversion", "-Wsign-conversion", "-Wcast-align", "-Werror"]

ENV = dict(line.split("=", 1)
           for line in (BENCH / "request.env").read_text().splitlines())
BODY = BENCH / "request.body"
DATE = re.compile(rb"[A-Z][a-z]{2} [A-Z][a-z]{2} [ 1-3][0-9] "
                  rb"[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}")


def say(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def program(page, variant):
    if variant == "ours":
        return PAGES_DIR / f"{page}.cgi"
    if variant == "glibc":
        return GLIBC_DIR / f"{page}.cgi"
    if variant == "floor":
        return OUT / "floor" / f"{page}.cgi"
    if variant == "musl-floor":
        return OUT / "musl-floor" / f"{page}.cgi"
    if variant == "bare":
        return OUT / "bare" / f"{page}.cgi"
    if variant == "shared":
        return SHARED_DIR / f"{page}.cgi"
    return BENCH / "peers" / variant / f"{page}.{PEERS[variant]}"


def run(cmd, env, stdin=None):
    with open(stdin or os.devnull, "rb") as f:
        return subprocess.run([str(c) for c in cmd], env=env, stdin=f,
                              capture_output=True, check=False)


def same_response(page, env, stdin, variants):
    """Runs each variant once; fails loudly unless all answer alike."""
    ref = run([program(page, "ours")], env, stdin)
    for v in variants:
        got = run([program(page, v)], env, stdin)
        a, b = (DATE.sub(b"DATE", r.stdout) for r in (ref, got))
        if (a, ref.stderr, ref.returncode) != (b, got.stderr,
                                               got.returncode):
            (OUT / "mismatch.ours").write_bytes(ref.stdout + ref.stderr)
            (OUT / f"mismatch.{v}").write_bytes(got.stdout + got.stderr)
            sys.exit(f"bench: {page}: {v} answers differently from ours "
                     f"(exit {got.returncode}); see {OUT}/mismatch.*")
    return ref


def build_floors():
    """One floor and one bare exec per page, holding the page's own response
    to the request (for the greeting pages, as of now: the bare exec has no
    clock and no zone, and writes the date it was built with)."""
    (OUT / "floor").mkdir(parents=True, exist_ok=True)
    (OUT / "bare").mkdir(parents=True, exist_ok=True)
    (OUT / "musl-floor").mkdir(parents=True, exist_ok=True)
    cc = os.environ.get("CC", "gcc")
    for page in PAGES:
        resp = same_response(page, ENV, BODY, [])
        if resp.returncode != 0:
            sys.exit(f"bench: {page} exits {resp.returncode}")
        header = OUT / "floor" / f"{page}.h"
        header.write_text("static unsigned char response[] = {" +
                          ",".join(str(b) for b in resp.stdout) + "};\n")
        flags = [f'-DRESPONSE="{header}"']
        date = DATE.search(resp.stdout)
        if date:
            flags.append(f"-DDATE_AT={date.start()}")
        subprocess.run([cc, *CFLAGS, "-static", *flags, "-o",
                        str(program(page, "floor")), str(BENCH / "floor.c")],
                       check=True)
        subprocess.run(["musl-gcc", *CFLAGS, "-static", *flags, "-o",
                        str(program(page, "musl-floor")),
                        str(BENCH / "floor.c")], check=True)
        subprocess.run([cc, *CFLAGS, "-static", "-nostdlib", "-no-pie",
                        "-fno-pie", "-fno-stack-protector",
                        "-fno-asynchronous-unwind-tables", flags[0], "-o",
                        str(program(page, "bare")), str(BENCH / "bare.c")],
                       check=True)
    subprocess.run([cc, *CFLAGS, "-o", str(OUT / "turns"),
                    str(BENCH / "turns.c")], check=True)


def instructions(cmd, env, stdin=BODY):
    """Instructions from exec to exit, children included (callgrind)."""
    with tempfile.TemporaryDirectory() as tmp:
        r = run(["valgrind", "--tool=callgrind", "--trace-children=yes",
                 f"--callgrind-out-file={tmp}/cg.%p", *cmd], env, stdin)
        if r.returncode != 0:
            sys.exit(f"bench: callgrind {cmd}: {r.stderr.decode()[-500:]}")
        total = 0
        for f in Path(tmp).iterdir():
            m = re.search(r"^totals: (\d+)", f.read_text(), re.M)
            total += int(m.group(1)) if m else 0
        return total


def trace(cmd, env, stdin=BODY):
    """System calls of one start and its peak resident set in KiB (VmHWM at
    its exit: wait4's maximum would hold the starting process's too)."""
    r = run([OUT / "turns", "--trace", stdin, *cmd], env)
    if r.returncode != 0:
        sys.exit(f"bench: turns --trace {cmd}: {r.stderr.decode()}")
    calls, hwm = map(int, r.stdout.split())
    return calls, hwm


def turns(programs, rounds, per, env=ENV, stdin=BODY):
    """Starts the programs in turns (bench/turns.c), spawn to wait. For each:
    the median of its round medians in seconds, the median page faults of a
    start, and its round medians, for ratios round by round."""
    r = subprocess.run([str(OUT / "turns"), str(rounds), str(per), str(stdin),
                        *map(str, programs)], env=env, capture_output=True,
                       text=True)
    if r.returncode != 0:
        sys.exit(f"bench: turns {programs}: {r.stderr[-500:]}")
    times = [[] for _ in programs]
    faults = [[] for _ in programs]
    for line in r.stdout.splitlines():
        _, i, t, f = map(int, line.split())
        times[int(i)].append(t / 1e9)
        faults[int(i)].append(f)
    return [{"wall": statistics.median(t), "faults": statistics.median(f),
             "rounds": t} for t, f in zip(times, faults)]


def per_round(a, b):
    """The median of a's round medians divided by b's, round by round."""
    return statistics.median(x / y for x, y in zip(a["rounds"], b["rounds"]))


def measure_pages():
    rows = {}
    for page in PAGES:
        say("measuring", page)
        vs = variants(page)
        same_response(page, ENV, BODY, vs[1:])
        peers = [v for v in vs if v in PEERS]
        t = dict(zip(COMPILED, turns([program(page, v) for v in COMPILED],
                                     ROUNDS, PER)))
        if peers:
            # The floor again, among the scripts, for their ratios.
            got = turns([program(page, v) for v in ["floor", *peers]],
                        PEER_ROUNDS, PEER_PER)
            t.update(zip(peers, got[1:]))
            for v, g in zip(peers, got[1:]):
                g["x_floor"] = per_round(g, got[0])
        for v in COMPILED:
            t[v]["x_bare"] = per_round(t[v], t["bare"])
            t[v]["x_floor"] = per_round(t[v], t["floor"])
        rows[page] = {}
        for v in vs:
            calls, hwm = trace([program(page, v)], ENV)
            rows[page][v] = {
                "instr": instructions([program(page, v)], ENV),
                "wall": t[v]["wall"], "x_bare": t[v].get("x_bare"),
                "x_floor": t[v]["x_floor"], "faults": t[v]["faults"],
                "calls": calls, "rss": hwm, "rounds": t[v]["rounds"],
                "size": program(page, v).stat().st_size}
    return rows


def measure_per_variable(rows):
    """Instructions per added variable, for the layers of each page: the
    bench's environment with ADDED request headers more. (valgrind starts
    the program with the variables in an order of its own, which puts them
    among the request's.)"""
    more = {f"HTTP_X_FIELD_{i}": f"value-{i}" for i in range(ADDED)}
    for page in PAGES:
        say("per variable", page)
        for v in LAYERS:
            n = instructions([program(page, v)], {**more, **ENV})
            rows[page][v]["per_var"] = (n - rows[page][v]["instr"]) / ADDED


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def start_lighttpd(pages_dir):
    state = OUT / "lighttpd" / "state"
    www = OUT / "lighttpd" / "www"
    state.mkdir(parents=True, exist_ok=True)
    www.mkdir(parents=True, exist_ok=True)
    (www / "index.html").write_text("<html></html>\n")
    port = free_port()
    env = {"SITE_ROOT": str(www), "PAGES_DIR": str(pages_dir),
           "HOST": "127.0.0.1", "PORT": str(port), "STATE_DIR": str(state),
           "PATH": "/usr/sbin:/usr/bin:/bin"}
    # In a session of its own: lighttpd's master ends its workers
    # (server.max-worker) by signalling its whole process group.
    proc = subprocess.Popen(["lighttpd", "-D", "-f",
                             str(ROOT / "site" / "lighttpd.conf")], env=env,
                            start_new_session=True)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), 0.1).close()
            return proc, port
        except OSError:
            time.sleep(0.05)
    proc.kill()
    sys.exit(f"bench: lighttpd did not listen on {port}")


def requests_per_second(port, page, name):
    url = f"http://127.0.0.1:{port}/cgi-bin/C/{name}?name=Ann&lang=C"
    cmd = ["wrk", "-t1", "-c1", f"-d{WRK_SECONDS}s",
           "-H", "Cookie: username=Ann"]
    if page in BODY_PAGES:
        cmd += ["-s", str(BENCH / "post.lua")]
    r = subprocess.run([*cmd, url], capture_output=True, text=True,
                       check=True)
    if "Non-2xx" in r.stdout or "Socket errors" in r.stdout:
        sys.exit(f"bench: wrk {page}: failures\n{r.stdout}")
    return float(re.search(r"Requests/sec:\s+([\d.]+)", r.stdout).group(1))


SERVED_LAYERS = ["ours", "bare", "glibc"]


def measure_server():
    """Requests/s through one lighttpd that serves each page, its bare exec
    and its glibc program side by side (NAME.cgi, NAME.bare.cgi and
    NAME.glibc.cgi), taking turns: the server's own cost per request, its
    fork of the CGI child above all, is the same for all, and so is whatever
    else the machine does meanwhile. One connection asks one request after
    the other, so that each figure is the inverse of a request's time
    through the server; with several at once the CGI children only compete
    with each other for the server."""
    served = OUT / "lighttpd" / "cgi-bin"
    shutil.rmtree(served, ignore_errors=True)
    served.mkdir(parents=True)
    names = {"ours": "{}.cgi", "bare": "{}.bare.cgi", "glibc": "{}.glibc.cgi"}
    for page in PAGES:
        for v in SERVED_LAYERS:
            shutil.copy2(program(page, v), served / names[v].format(page))
    proc, port = start_lighttpd(served)
    try:
        got = {p: {v: [] for v in SERVED_LAYERS} for p in PAGES}
        for n in range(WRK_ROUNDS):
            say(f"lighttpd round {n + 1} of {WRK_ROUNDS}")
            for page in PAGES:
                k = n % len(SERVED_LAYERS)
                for v in SERVED_LAYERS[k:] + SERVED_LAYERS[:k]:
                    got[page][v].append(requests_per_second(
                        port, page, names[v].format(page)))
        # Each round's programs ran back to back: their ratios are spared
        # the drift between rounds.
        return {p: {**{v: statistics.median(r) for v, r in vs.items()},
                    **{f"{v}_x_bare": statistics.median(
                        o / b for o, b in zip(r, vs["bare"]))
                       for v, r in vs.items()}}
                for p, vs in got.items()}
    finally:
        proc.send_signal(signal.SIGTERM)
        proc.wait(timeout=10)


QUERY_SIZES = [1024, 2048, 4096, 8192, 16384, 32768, 65536, 131000]
FIELD_COUNTS = [10, 100, 1000, 10000, 100000]
ENV_COUNTS = [10, 100, 1000, 10000]
# The request pages' body, from 1 KiB to 64 MiB: a 64 KiB part of it is
# shown, the rest only read and counted.
BODY_SIZES = [1 << k for k in range(10, 27, 2)]
GROWERS = ["ours"] + list(PEERS)


def query_of_size(n):
    """Fields like the request's own, k1=v1&k2=v2..., cut to n bytes."""
    parts, size, i = [], 0, 0
    while size < n:
        parts.append(f"k{i}=v{i}")
        size += len(parts[-1]) + 1
        i += 1
    return "&".join(parts)[:n]


def env_of_count(n):
    env = dict(list(ENV.items())[:n])
    for i in range(len(env), n):
        env[f"HTTP_X_FIELD_{i}"] = f"value-{i}"
    return env


def body_of_size(n):
    """The request's form body grown to n bytes: fields like k1=v1 over
    64 KiB, that block repeated (the request pages show no more)."""
    block = (query_of_size(65535) + "&").encode()
    return (block * (n // len(block) + 1))[:n]


def env_bytes(env):
    return sum(len(k) + len(v) + 2 for k, v in env.items())


def measure_growth():
    # (page, unit, n, environment, body file, input bytes)
    series = []
    for n in QUERY_SIZES:
        series.append(("query-mirror", "bytes", n,
                       {**ENV, "QUERY_STRING": query_of_size(n)}, BODY, n))
    for n in FIELD_COUNTS:
        series.append(("query-mirror", "fields", n,
                       {**ENV, "QUERY_STRING": "&" * (n - 1)}, BODY, n - 1))
    for n in ENV_COUNTS:
        env = env_of_count(n)
        series.append(("variable-dump", "entries", n, env, BODY,
                       env_bytes(env)))
    bodies = OUT / "growth"
    bodies.mkdir(parents=True, exist_ok=True)
    for n in BODY_SIZES:
        (bodies / f"body-{n}").write_bytes(body_of_size(n))
    for page in REQUEST_PAGES:
        for n in BODY_SIZES:
            series.append((page, "body bytes", n,
                           {**ENV, "CONTENT_LENGTH": str(n)},
                           bodies / f"body-{n}", n))
        for n in ENV_COUNTS:
            env = env_of_count(n)
            series.append((page, "variables", n, env, BODY, env_bytes(env)))
    rows = []
    for page, unit, n, env, body, size in series:
        if page not in PAGES:
            continue
        say(f"growth {page} {n} {unit}")
        growers = [v for v in variants(page) if v in GROWERS]
        same_response(page, env, body, growers[1:])
        rows.append({"page": page, "unit": unit, "n": n, "bytes": size,
                     "instr": {v: instructions([program(page, v)], env, body)
                               for v in growers}})
    shutil.rmtree(bodies)
    return rows


def listed(names):
    names = list(names)
    return ", ".join(names[:-1]) + " and " + names[-1] if len(names) > 1 \
        else "".join(names)


def ratio(a, b):
    return f"{a / b:.2f}×"


def mark(ok):
    return "yes" if ok else "**no**"


def per_byte(growth):
    """For each row, the instructions each program added since the row
    before in its series, per input byte added; "–" for a series' first."""
    out, prev = [], None
    for g in growth:
        same = prev and (prev["page"], prev["unit"]) == (g["page"], g["unit"])
        cells = {}
        for v, n in g["instr"].items():
            if same:
                x = (n - prev["instr"][v]) / (g["bytes"] - prev["bytes"])
                cells[v] = f"{x:.1f}" if abs(x) >= 1 else f"{x:.3f}"
            else:
                cells[v] = "–"
        out.append(cells)
        prev = g
    return out


def noise(rows):
    """How far the round medians of the bare exec spread over a page's
    measuring: the fastest and slowest round against the median, the widest
    of all pages."""
    lo, hi = 1.0, 1.0
    for r in rows.values():
        b = r["bare"]
        lo = min(lo, min(b["rounds"]) / b["wall"])
        hi = max(hi, max(b["rounds"]) / b["wall"])
    return lo, hi


def program_results(rows, server, growth, spread):
    lines = [f"Made by `bench/run` on {time.strftime('%Y-%m-%d')}, "
             f"{os.cpu_count()} CPUs, `{os.uname().release}`. Wall time: "
             f"`bench/turns.c`, spawn to wait, {ROUNDS} rounds of {PER} "
             f"starts of each compiled program ({PEER_ROUNDS} of {PEER_PER} "
             "for the scripts), one start of each after the other in an order "
             "shuffled for each pass; a "
             "figure is the median of its round medians and a ratio the "
             "median of the rounds' ratios. Every program has the bench's "
             "16 variables and its body on standard input. The bare exec's "
             f"round medians spread from {spread[0]:.2f}× to "
             f"{spread[1]:.2f}× of their median within a page's measuring. "
             f"wrk: {WRK_ROUNDS} rounds of {WRK_SECONDS} s per program, 1 "
             "connection, the programs of a page from one lighttpd in turns, "
             "the median round, and the ratio the median of the rounds' "
             "ratios. Instructions: callgrind; system calls and peak "
             "resident set (VmHWM at exit): `bench/turns.c --trace`; page "
             "faults: wait4's, minor and major, median of a start.", "",
             "## Each page against the bare exec", "",
             "ours: the page's CGI program (musl, static). bare: "
             "`bench/bare.c`, no C library, `_start` writes the page's "
             "response with one write and calls exit_group (for the greeting "
             "pages it writes the date it was built with: it has neither "
             "clock nor zone, so their ratios include reading both). "
             f"Targets: wall time ≤ {TARGETS['wall']:.2f}× the bare exec "
             f"(stretch ≤ {TARGETS['stretch']:.2f}×), requests/s through "
             f"lighttpd ≥ {TARGETS['rps']:.2f}× the bare exec's, ≤ "
             f"{TARGETS['per_var']} instructions per added variable, but "
             "for "
             f"{listed(sorted(EVERY_VARIABLE))}, whose work is every "
             "variable.", "",
             "| page | wall µs | × bare | stretch | req/s | × bare "
             "| instr./variable | targets met |",
             "|---|---:|---:|:---:|---:|---:|---:|:---:|"]
    for page in PAGES:
        o, s = rows[page]["ours"], server[page]
        per_ok = page in EVERY_VARIABLE or o["per_var"] <= TARGETS["per_var"]
        ok = (o["x_bare"] <= TARGETS["wall"] and per_ok
              and s["ours_x_bare"] >= TARGETS["rps"])
        lines.append(
            f"| {page} | {o['wall'] * 1e6:.0f} | {o['x_bare']:.2f}× "
            f"| {mark(o['x_bare'] <= TARGETS['stretch'])} "
            f"| {s['ours']:,.0f} | {s['ours_x_bare']:.2f}× "
            f"| {o['per_var']:.1f} | {mark(ok)} |")
    lines += ["", "## What each layer of a start costs", "",
              "Per start, for each page: its musl program, its glibc program "
              "(the same source on static glibc), the floors "
              "(`bench/floor.c` on static glibc and on static musl: one write "
              "of the same bytes from main; the greeting floors take the "
              "clock and the zone) and the bare exec. The bare exec is the "
              "kernel's part (exec, one write, exit); a floor − bare is its C "
              "library's start; glibc − floor and ours − musl-floor are the "
              "page's own work on each.", "",
              "| page | program | wall µs | × bare | instructions "
              "| instr./variable | page faults | system calls "
              "| peak RSS KiB | size KiB | lighttpd req/s |",
              "|---|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"]
    for page in PAGES:
        for v in LAYERS:
            r = rows[page][v]
            rps = (f"{server[page][v]:,.0f}" if v in server[page] else "–")
            lines.append(
                f"| {page if v == 'ours' else ''} | {v} "
                f"| {r['wall'] * 1e6:.0f} | {r['x_bare']:.2f}× "
                f"| {r['instr']:,} | {r['per_var']:.1f} | {r['faults']:.0f} "
                f"| {r['calls']} | {r['rss']} | {r['size'] / 1024:.0f} "
                f"| {rps} |")
    lines += ["", "Instructions per variable: what a start adds per "
              f"variable with {ADDED:,} request headers (HTTP_X_FIELD_N) "
              "more than the bench's 16 variables, callgrind against "
              "callgrind. valgrind hands a program its environment in an "
              "order of its own (with a few variables of its own), which "
              "puts the added ones among the request's: a lookup walks past "
              "some of them, as it would past a real request's headers."]
    lines += ["", "## The peers, as multiples of the glibc floor", "",
              "shared: the same page linked against the shared C++ runtime "
              "and glibc; python, perl, sh: bench/peers/, the same page as a "
              "script (sh counts the programs it starts, e.g. date and sed, "
              "in its instructions, not in its peak RSS, which is the "
              "shell's own); "
              f"{listed(REQUEST_PAGES)} have no scripts.",
              "", "| page | instructions: ours | glibc | shared | python "
              "| perl | sh | wall: ours | glibc | shared | python | perl | sh "
              "| peak RSS: ours | glibc | shared | python | perl | sh |",
              "|---|" + "---:|" * 18]
    for page in PAGES:
        r = rows[page]
        f = r["floor"]
        cells = []
        for k in ["instr", "wall", "rss"]:
            for v in ["ours", "glibc", "shared", *PEERS]:
                if v not in r:
                    cells.append("–")
                elif k == "wall":
                    cells.append(f"{r[v]['x_floor']:.2f}×")
                else:
                    cells.append(ratio(r[v][k], f[k]))
        lines.append(f"| {page} | " + " | ".join(cells) + " |")
    lines += ["", "## Growth with the input", "",
              "Instructions (callgrind) against the input: query-mirror's "
              "QUERY_STRING by bytes (fields like k1=v1, up to just under the "
              "128 KiB a single environment string may hold) and by fields "
              "(empty ones, each costing one diagnostic line: 100,000 fields "
              "fit in one string only so), variable-dump by environment "
              "entries. Per byte: the instructions added since the previous "
              "row, divided by the input bytes added; a flat column is linear "
              "growth.", "",
              "| page | input | bytes | ours | python | perl | sh "
              "| ours per byte | python | perl | sh | ours ahead |",
              "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|:---:|"]
    for g, per in zip(growth, per_byte(growth)):
        if g["page"] not in PEERED:
            continue
        i = g["instr"]
        ahead = all(i["ours"] < i[v] for v in PEERS)
        lines.append(f"| {g['page']} | {g['n']:,} {g['unit']} "
                     f"| {g['bytes']:,} | "
                     + " | ".join(f"{i[v]:,}" for v in GROWERS) + " | "
                     + " | ".join(per[v] for v in GROWERS)
                     + f" | {mark(ahead)} |")
    lines += ["", "![cost against input size](growth.png)", "",
              f"{listed(REQUEST_PAGES)} by the body "
              f"({BODY_SIZES[0] // 1024} KiB to {BODY_SIZES[-1] >> 20} MiB "
              "of form fields like k1=v1&k2=v2, with its CONTENT_LENGTH "
              "and the request's form type; the first 64 KiB are shown and taken apart, "
              "the rest only read and counted, so past 64 KiB a byte costs "
              "its read alone) and by environment entries (as variable-dump, "
              "the added ones request headers, HTTP_X_FIELD_N). Per byte as "
              "above.", "",
              "| page | input | bytes | instructions | per byte |",
              "|---|---:|---:|---:|---:|"]
    for g, per in zip(growth, per_byte(growth)):
        if g["page"] in REQUEST_PAGES:
            lines.append(f"| {g['page']} | {g['n']:,} {g['unit']} "
                         f"| {g['bytes']:,} | {g['instr']['ours']:,} "
                         f"| {per['ours']} |")
    lines += ["", "![the request pages' cost against input size]"
              "(growth-request.png)"]
    return lines


def plot(growth):
    """The growth plots whose pages were all measured; returns their paths."""
    # One row per size: its input bytes, then each program's instructions.
    def write(name, keep, columns):
        with open(OUT / name, "w") as d:
            for g in growth:
                if keep(g):
                    d.write(f"{g['bytes']} " + " ".join(
                        str(g["instr"][v]) for v in columns) + "\n")
    drawn = []
    for unit in ["bytes", "fields", "entries"]:
        write(f"growth-{unit}.dat",
              lambda g: g["page"] in PEERED and g["unit"] == unit, GROWERS)
    for page in REQUEST_PAGES:
        for unit, slug in [("body bytes", "body"), ("variables", "variables")]:
            write(f"growth-{page}-{slug}.dat",
                  lambda g: (g["page"], g["unit"]) == (page, unit), ["ours"])
    for gp, png, pages in [("growth.gp", "growth.png", ["query-mirror",
                                                         "variable-dump"]),
                           ("growth-request.gp", "growth-request.png",
                            REQUEST_PAGES)]:
        if all(any(g["page"] == p for g in growth) for p in pages):
            subprocess.run(["gnuplot", "-e", f"out='{RESULTS / png}'; "
                            f"data='{OUT}/growth-'", str(BENCH / gp)],
                           check=True)
            drawn.append(RESULTS / png)
    return drawn


# Requests beside the bench's own, for the check that the peers answer as
# the pages do: (page, variables to change, None to unset; body).
EDGES = [
    ("query-mirror", {"QUERY_STRING": ""}, b""),
    ("query-mirror", {"QUERY_STRING": "=1=2&a==1&&a%20b=c+d&ab<cd>e'f=\"&\n"
                      "long-name-here=v;w&a&a=&=1"}, b""),
    ("query-mirror", {"QUERY_STRING": query_of_size(4096)}, b""),
    ("inbound-report", {"REQUEST_METHOD": "PUT", "CONTENT_LENGTH": None},
     b"a<b&c\nsecond line\n"),
    ("body-mirror", {"CONTENT_LENGTH": "2000"}, b"x" * 2000),
    ("body-mirror", {"CONTENT_LENGTH": "5"}, b""),
    ("variable-dump", {"X": "a=1 & <b> \"c\" 'd'"}, b""),
    ("greeting-page", {"REMOTE_ADDR": "::1<&>"}, b""),
    ("greeting-data", {"REMOTE_ADDR": "\"\\\x01\x1f\t\x7f"}, b""),
    ("visit-second", {"HTTP_COOKIE": None}, b""),
    ("visit-second", {"HTTP_COOKIE": ""}, b""),
    ("visit-second", {"HTTP_COOKIE": "a=1; undestroyed"}, b""),
    ("visit-second", {"HTTP_COOKIE": "a=<1>; b=\"2\"&'"}, b""),
]


def check():
    """Every peer answers the bench's request and the edge requests alike."""
    OUT.mkdir(parents=True, exist_ok=True)
    with tempfile.TemporaryDirectory() as tmp:
        for n, (page, change, body) in enumerate(
                [(p, {}, BODY.read_bytes()) for p in PEERED] + EDGES):
            env = {**ENV, **change}
            env = {k: v for k, v in env.items() if v is not None}
            stdin = Path(tmp) / f"body{n}"
            stdin.write_bytes(body)
            same_response(page, env, stdin, list(PEERS))
    print(f"bench: the peers answer {len(PEERED) + len(EDGES)} requests as "
          "the pages do")


def main():
    global PAGES_DIR, OUT
    if sys.argv[1:2] == ["check"]:
        if len(sys.argv) > 2:
            # A mismatch is kept in the bench folder of that build tree.
            PAGES_DIR = Path(sys.argv[2])
            OUT = PAGES_DIR.parent.parent / "bench"
        check()
        return
    OUT.mkdir(parents=True, exist_ok=True)
    RESULTS.mkdir(parents=True, exist_ok=True)
    sys.dont_write_bytecode = True  # no __pycache__ in the source tree
    import headline
    load = os.getloadavg()[0]
    lines, raw = [], {}
    if "programs" in PARTS:
        build_floors()
        rows = measure_pages()
        measure_per_variable(rows)
        server = measure_server()
        growth = measure_growth()
        lines += program_results(rows, server, growth, noise(rows))
        raw.update(pages=rows, server=server, growth=growth)
    if "servers" in PARTS:
        import serving
        served = serving.measure(SERVED, BUILD, OUT, ENV, BODY.read_bytes())
        lines += ["", *serving.report(served, SERVED)]
        lines += serving.protocols_report(served["protocols"])
        raw["servers"] = served
    if "go" in PARTS and "request-data" in SERVED:
        sys.path.insert(0, str(BENCH / "go"))
        import peers
        raw["go"] = peers.measure(BUILD, OUT)
        lines += ["", *peers.report(raw["go"])]
    json.dump(raw, open(OUT / "results.json", "w"), indent=1)
    head = headline.block(raw, (load, os.getloadavg()[0]), PEERED,
                          REQUEST_PAGES)
    (RESULTS / "results.md").write_text("\n".join(
        ["# Performance of the pages", "", *head, ""]) + "\n"
        + "\n".join(lines).lstrip("\n") + "\n")
    if RESULTS == BENCH:
        headline.write(ROOT / "docs" / "performance.md", head)
    drawn = plot(growth) if "programs" in PARTS else []
    if "servers" in PARTS:
        serving.plot(served, SERVED, OUT, RESULTS)
        drawn.append(RESULTS / "fastcgi.png")
    say("wrote", RESULTS / "results.md",
        *(["and", ", ".join(p.name for p in drawn)] if drawn else []))


if __name__ == "__main__":
    main()
