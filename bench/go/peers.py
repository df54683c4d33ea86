"""request-data against what a user might run instead: the same job in Go
with its standard library (bench/go/main.go), served three ways, beside
our responder through nginx. bench/measure.py runs it (PARTS=go).

  ours          request-data.fcgi behind nginx's fastcgi_pass, with
                site/nginx-fastcgi.conf and the responder started as
                script/server and the tests start it
  go fcgi       the Go program as a net/http/fcgi responder, started by
                spawn-fcgi, behind a copy of that location in the same nginx
  go proxy      the Go program as a net/http server, behind proxy_pass in
                the same nginx (kept connections when the shipped FastCGI
                upstream keeps them)
  go http       the same net/http server, asked directly

wrk asks each for request-data with the bench's request, on 1 and on 8
connections, the four back to back in an order that turns from round to
round.

  GO_ROUNDS=N    rounds (default 15)
  GO_SECONDS=N   length of one wrk run (default 1)
  GO_MAXPROCS=N  the Go program's GOMAXPROCS (default 4; empty: Go's own
                 default, one per CPU). On a machine shared with other work,
                 4 answered 8 connections at 2 to 4 times the requests/s of 15
                 (the net/http server alone, wrk for 2 s, a few trials).
"""

import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

GO = Path(__file__).resolve().parent
BENCH = GO.parent
ROOT = BENCH.parent
sys.path.insert(0, str(BENCH))
sys.path.insert(0, str(ROOT / "tests" / "servers"))
import serving  # noqa: E402
import server  # noqa: E402

ROUNDS = int(os.environ.get("GO_ROUNDS", "15"))
SECONDS = int(os.environ.get("GO_SECONDS", "1"))
MAXPROCS = os.environ.get("GO_MAXPROCS", "4")
PAGE = "request-data"
QUERY = "name=Ann&lang=C"
SETUPS = {"ours": "ours: nginx fastcgi_pass, request-data.fcgi",
          "go-fcgi": "Go net/http/fcgi behind nginx fastcgi_pass",
          "go-proxy": "Go net/http behind nginx proxy_pass",
          "go-http": "Go net/http alone"}
PATHS = {"ours": f"/cgi-bin/C/{PAGE}.cgi", "go-fcgi": f"/go/{PAGE}-go.cgi",
         "go-proxy": f"/go-http/{PAGE}.cgi",
         "go-http": f"/cgi-bin/C/{PAGE}.cgi"}
# The members of request-data's document, in its order.
MEMBERS = ["meta", "headers", "other", "query", "cookies", "body", "client",
           "connection", "session_ended"]


def say(*args):
    print("bench:", *args, file=sys.stderr, flush=True)


def build(out):
    """The Go program, from bench/go with the standard library alone:
    GOPROXY=off, so that nothing is fetched, and its caches in the build
    tree."""
    env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin"),
           "HOME": str(out), "GOCACHE": str(out / "go-cache"),
           "GOPATH": str(out / "go-path"), "GOPROXY": "off",
           "GOFLAGS": "-mod=mod", "CGO_ENABLED": "0"}
    program = out / "request-data-go"
    subprocess.run(["go", "build", "-trimpath", "-o", str(program), "."],
                   cwd=GO, env=env, check=True)
    version = subprocess.run(["go", "version"], env=env, capture_output=True,
                             text=True, check=True).stdout.split()[2]
    return program, version


def go_locations(conf, top):
    """The shipped config with the Go peers beside our pages: a copy of its
    FastCGI location (and of request-data's upstream block, if it has one)
    for /go/request-data-go.cgi on the Go responder's socket, and a
    location that passes /go-http/ to the Go server, keeping connections
    as many as the FastCGI upstream keeps."""
    where = re.search(r"\n( *)location ~ \^/cgi-bin/C/\(\?<page>[^)]*\)"
                      r".*?\n\1}\n", conf, re.S)
    if not where:
        sys.exit("bench: no FastCGI location for the pages in "
                 "site/nginx-fastcgi.conf")
    fastcgi = re.sub(r"\(\?<page>[^)]*\)", f"(?<page>{PAGE}-go)",
                     where.group(0)).replace("/cgi-bin/C/", "/go/")
    upstream = re.search(rf"\n( *)upstream {PAGE} {{.*?\n\1}}\n", conf, re.S)
    keep = re.search(r"keepalive (\d+);", upstream.group(0)) \
        if upstream else None
    proxy = ["    location /go-http/ {",
             "      proxy_pass http://go-http/cgi-bin/C/;",
             "      proxy_http_version 1.1;",
             "      proxy_set_header Host $http_host;"]
    if keep:
        proxy.append('      proxy_set_header Connection "";')
    proxy = "\n".join(proxy + ["    }", ""])
    groups = ["  upstream go-http {", f"    server 127.0.0.1:{top['go']};"]
    if keep:
        groups.append(f"    keepalive {keep.group(1)};")
    groups = "\n".join(groups + ["  }", ""])
    if upstream:
        groups += upstream.group(0).replace(f"upstream {PAGE} ",
                                            f"upstream {PAGE}-go ").replace(
            f"{PAGE}.sock", f"{PAGE}-go.sock").lstrip("\n")
    conf = conf[:where.end()] + fastcgi.lstrip("\n") + proxy \
        + conf[where.end():]
    at = conf.index("\n  server {")
    return conf[:at + 1] + groups + conf[at + 1:]


def start(servers, program, build_dir):
    """The four setups in servers (a serving.Servers): the Go server on a
    port of its own, the Go responder and ours on sockets, and nginx."""
    state = servers.state("nginx-go")
    www = servers.top / "www"
    www.mkdir()
    (www / "index.html").write_text("<html></html>\n")
    ports = servers.ports
    ports["go-http"] = server.free_port()
    ports["ours"] = server.free_port()
    ports["go-fcgi"] = ports["go-proxy"] = ports["ours"]
    go = {"GOMAXPROCS": MAXPROCS} if MAXPROCS else {}
    servers.launch([program, "-http", f"127.0.0.1:{ports['go-http']}"], go)
    env = {"SITE_ROOT": str(www), "HOST": "127.0.0.1",
           "RESPONDERS_DIR": str(build_dir / "fcgi-bin"),
           "PORT": str(ports["ours"]), "STATE_DIR": str(state),
           "PAGE_TIMEOUT": "30", "CLIENT_TIMEOUT": "10"}
    # Ours as the tests start it, that page alone.
    for argv, extra in server.responders(env):
        if Path(argv[argv.index("--") + 1]).stem == PAGE:
            servers.launch(argv[:2] + ["-M", "0666"] + argv[2:], extra)
    sockets = [state / f"{PAGE}.sock", state / f"{PAGE}-go.sock"]
    servers.launch(["spawn-fcgi", "-n", "-s", sockets[1], "-M", "0666", "--",
                    program, "-fcgi"], go)
    conf = state / "nginx.conf"
    conf.write_text(go_locations(server.fill(serving.SITE /
                                             "nginx-fastcgi.conf", env),
                                 {"go": ports["go-http"]}))
    servers.launch(["nginx", "-c", conf, "-e", state / "error.log"])
    servers.wait(sockets)


def check(ports, top):
    """Each setup answers request-data's job: 200, JSON, the document's
    members in its order, and for the bench's request the same meta names
    and states of the request's own variables, query, cookies, body and
    session as ours. The rest is each server's own (its variables, the
    client's port) and differs."""
    got = {}
    for setup in SETUPS:
        status, ctype, body = serving.fetch(ports[setup], PAGE,
                                            f"{PATHS[setup]}?{QUERY}")
        (top / f"answer.{setup}.json").write_bytes(body)
        if status != 200 or ctype.split(";")[0] != "application/json":
            sys.exit(f"bench: {SETUPS[setup]}: {status} {ctype}")
        try:
            got[setup] = json.loads(body), len(body)
        except ValueError:
            sys.exit(f"bench: {SETUPS[setup]} answers no JSON")
    ours = got["ours"][0]

    def same_job(d):
        meta = {k: d["meta"][k]["value"] for k in
                ["CONTENT_LENGTH", "CONTENT_TYPE", "QUERY_STRING",
                 "REQUEST_METHOD", "SERVER_PROTOCOL"]}
        return (list(d), list(d["meta"]), meta, d["query"], d["cookies"],
                {k: d["body"][k] for k in ["length", "content_length",
                                           "content_type", "text", "form",
                                           "parts"]}, d["session_ended"])
    for setup, (d, _) in got.items():
        if list(d) != MEMBERS or same_job(d) != same_job(ours):
            sys.exit(f"bench: {SETUPS[setup]} does not answer as "
                     f"request-data does (see answer.{setup}.json)")
    return {s: n for s, (_, n) in got.items()}


def wrk(port, setup, conns):
    cmd = ["wrk", f"-t{min(conns, serving.THREADS)}", f"-c{conns}",
           f"-d{SECONDS}s", "--latency", "-H", f"Cookie: {serving.COOKIE}",
           "-s", str(BENCH / "post.lua"),
           f"http://127.0.0.1:{port}{PATHS[setup]}?{QUERY}"]
    return serving.wrk_figures(cmd, SETUPS[setup])


def measure(build_dir, out):
    """{"go": version, "bytes": {setup: answer bytes}, "rates": {conns:
    {"rps", "p99", "ratio"}}, "rounds", "seconds"}."""
    shutil.rmtree(out / "go-peers", ignore_errors=True)
    program, version = build(out)
    # Socket paths must be short, and nginx's workers must reach them.
    top = Path(tempfile.mkdtemp(prefix="bench-go-"))
    top.chmod(0o755)
    servers = serving.Servers([PAGE], build_dir, top)
    try:
        try:
            start(servers, program, build_dir)
            sizes = check(servers.ports, top)
            got = serving.in_turns(
                "Go peers", [PAGE], lambda c: list(SETUPS),
                lambda setup, p, conns: wrk(servers.ports[setup], setup,
                                            conns), ROUNDS)[PAGE]
        finally:
            servers.stop()
    except BaseException:
        say(f"the servers' logs and answers are kept in {out / 'go-peers'}")
        shutil.copytree(top, out / "go-peers", ignore_dangling_symlinks=True,
                        ignore=shutil.ignore_patterns("*.sock*"))
        raise
    finally:
        shutil.rmtree(top, ignore_errors=True)
    rates = {}
    for conns, by in got.items():
        rps = {s: [r for r, _ in v] for s, v in by.items()}
        rates[conns] = {
            "rps": {s: statistics.median(v) for s, v in rps.items()},
            "p99": {s: statistics.median(p for _, p in v)
                    for s, v in by.items()},
            # ours ÷ each peer, round by round.
            "ratio": {s: statistics.median(a / b for a, b in
                                           zip(rps["ours"], rps[s]))
                      for s in SETUPS if s != "ours"}}
    return {"go": version, "bytes": sizes, "rates": rates, "rounds": ROUNDS,
            "seconds": SECONDS, "maxprocs": MAXPROCS or str(os.cpu_count())}


def report(data):
    """The Go peers' part of results.md."""
    lines = ["## request-data against Go", "",
             f"Made by `bench/go/peers.py` (run by `bench/run`): "
             f"{data['rounds']} rounds of wrk, {data['seconds']} s per run, "
             "request-data with the bench's request (`bench/post.lua`: the "
             "form `name=Ann&lang=C` posted to `?name=Ann&lang=C` with the "
             "cookie `username=Ann`) on 1 and on 8 connections (up to 4 wrk "
             "threads), the four setups back to back in an order that turns "
             "from round to round; figures are the median round, ratios the "
             "median of the rounds' ratios.", "",
             "- **ours**: `request-data.fcgi` behind nginx's `fastcgi_pass`, "
             "with `site/nginx-fastcgi.conf` and the responder started by "
             "spawn-fcgi as `script/server` and the tests start it.",
             f"- **Go fcgi**: `bench/go/main.go` ({data['go']}, the standard "
             "library alone, `GOMAXPROCS` "
             f"{data['maxprocs']}) as a `net/http/fcgi` responder started "
             "by spawn-fcgi, one process that takes every connection, "
             "behind a copy of the shipped FastCGI location in the same "
             "nginx.",
             "- **Go proxy**: the same program as a `net/http` server "
             "behind `proxy_pass` in the same nginx, its connections kept "
             "as the shipped FastCGI upstream keeps them (one connection "
             "per request when it keeps none).",
             "- **Go http**: the same `net/http` server asked directly; "
             "wrk's connections are kept.", "",
             "The Go program writes the same document for the bench's "
             "request: the same members and meta-variables, their states "
             "and verdicts, the query, cookie, body and form, checked before "
             "measuring. It differs where net/http hands it less than the "
             "server's variables: it rebuilds the meta-variables from the "
             "parsed request (behind FastCGI with the parameters "
             "`net/http/fcgi` leaves it; served alone, it has no "
             "`GATEWAY_INTERFACE`, which it marks absent), lists the headers "
             "and the server's own variables sorted by name (Go's maps keep "
             "no order), leaves out the 1 MiB budget of request-data's "
             "limits (it keeps the row limits and the 64 KiB of body), and "
             "writes compact JSON (encoding/json), where request-data writes "
             "a line per entry. Answer bytes of the bench's request, header "
             "lines aside: " + ", ".join(
                 f"{SETUPS[s].split(':')[0]} {n:,}"
                 for s, n in data["bytes"].items()) + ".", "",
             "| connections | " + " | ".join(
                 f"{SETUPS[s].split(':')[0]} req/s | p99 ms" for s in SETUPS)
             + " | ours ÷ Go fcgi | ours ÷ Go proxy | ours ÷ Go http |",
             "|---:|" + "---:|" * (2 * len(SETUPS) + 3)]
    for conns, r in data["rates"].items():
        lines.append(f"| {conns} | " + " | ".join(
            f"{r['rps'][s]:,.0f} | {r['p99'][s]:.2f}" for s in SETUPS)
            + " | " + " | ".join(f"{r['ratio'][s]:.2f}×"
                                 for s in SETUPS if s != "ours") + " |")
    return lines + [""]
