"""The site through one nginx in front of several backends, which
upstream.py start started.

  upstream_test.py STATE [unittest arguments]

What is checked is what the front adds or could break: that the requests
spread over every backend, that a page sees through the front what it sees
from a backend alone (but for what a proxy must change), that the browser's
session holds while its requests land on different backends, and that no
GET fails while a backend is stopped and started again under load.

Which backend answered what is read from the backends' access logs, which
lighttpd writes out a little later: a request straight to each backend,
with a token of its own, marks where a test's requests begin and end.
"""
import http.client
import json
import os
import re
import subprocess
import sys
import tempfile
import time
import unittest
import uuid
from pathlib import Path
from urllib.parse import urlsplit

sys.dont_write_bytecode = True
from upstream import NAME, save, start_backend, stop_backend  # noqa: E402
from server import start_time  # noqa: E402

STATE = Path(sys.argv.pop(1))
RECORD = STATE / f"{NAME}.json"
INFO = json.loads(RECORD.read_text())
FRONT = urlsplit(INFO["url"]).netloc
C = "/cgi-bin/C/"
CHECK_LUA = Path(__file__).resolve().parents[1] / "load" / "check.lua"


def request(netloc, method, target, headers=(), body=None):
    """(status, headers, body) of one request on a connection of its own.
    The headers go out in the order given, with nothing added but the
    body's Content-Length, or Transfer-Encoding for a body given as a list
    of pieces (sent chunked). That one comes second, after Host, where
    nginx puts it: a backend alone gets the headers in the order it gets
    them through the front."""
    host, port = netloc.split(":")
    conn = http.client.HTTPConnection(host, int(port), timeout=30)
    if isinstance(body, list):
        framing = [("Transfer-Encoding", "chunked")]
    else:
        framing = [("Content-Length", str(len(body)))] if body else []
    headers = list(headers)
    try:
        conn.putrequest(method, target, skip_host=True,
                        skip_accept_encoding=True)
        for n, v in headers[:1] + framing + headers[1:]:
            conn.putheader(n, v)
        conn.endheaders()
        if isinstance(body, list):
            for piece in body:
                conn.send(b"%x\r\n%s\r\n" % (len(piece), piece))
            conn.send(b"0\r\n\r\n")
        elif body:
            conn.send(body)
        r = conn.getresponse()
        return r.status, r.headers, r.read()
    finally:
        conn.close()


def get(netloc, target):
    return request(netloc, "GET", target, [("Host", netloc)])


def mark(backend):
    token = uuid.uuid4().hex
    status, _, _ = get(urlsplit(backend["url"]).netloc, f"/?mark={token}")
    assert status == 200, f"{backend['url']} answers {status}"
    return token


def logged(backend, first, last):
    """The request lines the backend logged between its marks first and
    last; waits for lighttpd to write last out."""
    deadline = time.monotonic() + 30
    while True:
        try:
            lines = Path(backend["access_log"]).read_text().splitlines()
        except FileNotFoundError:
            lines = []
        ends = [i for i, line in enumerate(lines)
                if f"mark={first} " in line or f"mark={last} " in line]
        if len(ends) == 2:
            return lines[ends[0] + 1:ends[1]]
        assert time.monotonic() < deadline, \
            f"{backend['url']} did not log its marks: {lines[-5:]}"
        time.sleep(0.2)


def per_backend(action):
    """Runs action() and gives the request lines each backend logged
    meanwhile, in the backends' order."""
    backends = INFO["backends"]
    first = [mark(b) for b in backends]
    action()
    last = [mark(b) for b in backends]
    return [logged(b, f, l) for b, f, l in zip(backends, first, last)]


class Spread(unittest.TestCase):
    def test_every_backend_gets_some(self):
        page = C + "greeting-data.cgi"
        statuses = []

        def send():
            host, port = FRONT.split(":")
            conn = http.client.HTTPConnection(host, int(port), timeout=30)
            for i in range(300):
                conn.request("GET", f"{page}?n={i}")
                r = conn.getresponse()
                r.read()
                statuses.append(r.status)
            conn.close()

        lines = per_backend(send)
        self.assertEqual(statuses, [200] * 300)
        counts = [len(ls) for ls in lines]
        self.assertTrue(all(c > 0 for c in counts), counts)
        self.assertEqual(sum(counts), 300, counts)
        # Each request reached one backend once, with its own query.
        seen = sorted(int(re.search(r"\?n=(\d+) ", line)[1])
                      for ls in lines for line in ls)
        self.assertEqual(seen, list(range(300)))


# Requests to request-data: name, method, query, headers, body (bytes, or a
# list of pieces to send chunked).
TEXT = ("first line\r\nsecond, with <b>markup</b> & \u00e9\n" * 2000).encode()
CASES = [
    ("query and cookie", "GET", "?q=1&b=%41&c=d%20e+f&=x&",
     [("Cookie", "username=Ann+Lee; theme=dark; destroyed"),
      ("X-Forwarded-For", "203.0.113.7")], None),
    ("form", "POST", "?x=1",
     [("Content-Type", "application/x-www-form-urlencoded")],
     b"username=Ann+Lee&note=%3Cb%3E\nsecond line"),
    ("chunked", "POST", "",
     [("Content-Type", "text/plain; charset=utf-8")],
     [TEXT[i:i + 30000] for i in range(0, len(TEXT), 30000)]),
    ("put", "PUT", "?id=7", [("Content-Type", "application/json")],
     b'{"a": [1, 2]}'),
    ("delete", "DELETE", "?id=7", [], None),
]
# What the proxy adds, and the client's port, which differs between any
# two connections.
PROXY_HEADERS = {"HTTP_X_FORWARDED_FOR", "HTTP_X_REAL_IP"}


def apart(doc):
    """The request-data document without what must differ between the
    front and a backend alone, and those parts."""
    doc = json.loads(doc)
    proxy = {h["variable"]: h["value"] for h in doc["headers"]
             if h["variable"] in PROXY_HEADERS}
    doc["headers"] = [h for h in doc["headers"]
                      if h["variable"] not in PROXY_HEADERS]
    doc["other"] = [v for v in doc["other"] if v["variable"] != "REMOTE_PORT"]
    proxy["forwarded"] = doc["client"].pop("forwarded")
    doc["client"].pop("port")
    return doc, proxy


class Through(unittest.TestCase):
    def test_same_as_a_backend_alone(self):
        ports = {b["port"]: urlsplit(b["url"]).netloc for b in INFO["backends"]}
        for name, method, query, headers, body in CASES:
            with self.subTest(case=name):
                target = C + "request-data.cgi" + query
                head = [("Host", FRONT), ("Accept-Encoding", "identity"),
                        *headers]
                status, got_headers, got = request(FRONT, method, target,
                                                   head, body)
                self.assertEqual(status, 200, got[:300])
                sent = b"".join(body) if isinstance(body, list) else body
                self.assertEqual(json.loads(got)["body"]["length"],
                                 len(sent or b""))
                # The same request, Host and all, to the backend that
                # answered.
                backend = ports[int(json.loads(got)["meta"]["SERVER_PORT"]
                                    ["value"])]
                status, alone_headers, alone = request(backend, method,
                                                       target, head, body)
                self.assertEqual(status, 200, alone[:300])
                self.assertEqual(got_headers["Content-Type"],
                                 alone_headers["Content-Type"])
                got, proxy = apart(got)
                alone, direct = apart(alone)
                self.assertEqual(got, alone)
                # The client's address, after what the client claimed.
                claimed = dict(headers).get("X-Forwarded-For")
                self.assertEqual(proxy["HTTP_X_FORWARDED_FOR"],
                                 f"{claimed}, 127.0.0.1" if claimed
                                 else "127.0.0.1")
                self.assertEqual(proxy["HTTP_X_REAL_IP"], "127.0.0.1")
                self.assertEqual(direct.get("HTTP_X_FORWARDED_FOR"), claimed)

    def test_host_when_the_client_sent_none(self):
        host, port = FRONT.split(":")
        conn = http.client.HTTPConnection(host, int(port), timeout=30)
        conn._http_vsn, conn._http_vsn_str = 10, "HTTP/1.0"
        conn.putrequest("GET", C + "request-data.cgi", skip_host=True,
                        skip_accept_encoding=True)
        conn.endheaders()
        r = conn.getresponse()
        body = r.read()
        self.assertEqual(r.status, 200, body[:300])
        self.assertEqual(json.loads(body)["headers"][0],
                         {"name": "Host", "variable": "HTTP_HOST",
                          "value": FRONT})

    def test_proxy_header_is_dropped(self):
        status, _, body = request(FRONT, "GET", C + "request-data.cgi",
                                  [("Host", FRONT), ("Proxy", "evil:1")])
        self.assertEqual(status, 200)
        self.assertNotIn("HTTP_PROXY", [h["variable"] for h in
                                        json.loads(body)["headers"]])


class Session(unittest.TestCase):
    """tests/browser/session.mjs, unchanged, against the front."""

    def test_flow_across_backends(self):
        def flow():
            subprocess.run([os.environ["NODE"], os.environ["SESSION_MJS"],
                            NAME, str(STATE), os.environ["SHOTS"]],
                           check=True, timeout=150)

        lines = per_backend(flow)
        pages = [[line for line in ls if C in line] for ls in lines]
        self.assertGreater(sum(1 for ls in pages if ls), 1,
                           f"the flow's requests per backend: {pages}")
        # Among them the session's own pages.
        self.assertTrue(any("visit-second.cgi" in line for ls in pages
                            for line in ls))


class Restart(unittest.TestCase):
    """wrk on a GET page through the front while one backend is stopped
    and started again: no request fails."""

    def test_no_get_fails(self):
        page = INFO["url"] + C + "name-form.cgi"
        status, _, expected = get(FRONT, C + "name-form.cgi")
        self.assertEqual(status, 200)
        victim = INFO["backends"][1]
        port = str(victim["port"])
        front_log = Path(INFO["error_log"])
        log_before = front_log.read_text() if front_log.exists() else ""
        with tempfile.TemporaryDirectory() as work:
            (Path(work) / "expected").write_bytes(expected)
            wrk = subprocess.Popen(
                ["wrk", "-t", "2", "-c", "8", "-d", "8s", "--timeout", "10s",
                 "-s", str(CHECK_LUA), page, "--",
                 str(Path(work) / "expected"), "GET", "-", ""],
                stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
            try:
                time.sleep(2)
                pid = victim["pid"]
                stop_backend(victim)
                self.assertIsNone(start_time(pid[0]), "the backend still runs")
                time.sleep(1)
                self.assertTrue(start_backend(Path(INFO["top"]), victim),
                                "the backend did not start again")
                save(RECORD, INFO)
                out, _ = wrk.communicate(timeout=60)
            finally:
                if wrk.poll() is None:
                    wrk.kill()
                    wrk.wait()
        result = re.search(r"^result (.*)$", out, re.M)
        self.assertTrue(result, out)
        f = dict(kv.split("=") for kv in result[1].split())
        self.assertGreater(int(f["requests"]), 0, out)
        self.assertEqual(f["checked"], f["requests"], out)
        for k in ("differed", "not_200", "connect", "read", "write",
                  "timeout"):
            self.assertEqual(f[k], "0", f"{k}: {out}")
        self.assertNotIn("Non-2xx", out)
        # The front did find the backend gone, and went on without it.
        news = front_log.read_text()[len(log_before):]
        self.assertIn(f"127.0.0.1:{port}", news,
                      "the front never tried the stopped backend")

        # Once its failure has timed out, the backend gets requests again.
        deadline = time.monotonic() + 30
        while True:
            lines = per_backend(lambda: [get(FRONT, C + "name-form.cgi")
                                         for _ in range(30)])
            if any(C in line for line in lines[1]):
                break
            self.assertLess(time.monotonic(), deadline,
                            "the started backend gets no requests")
            time.sleep(1)
        print(f"wrk through the front: {result[1]}")


if __name__ == "__main__":
    unittest.main()
