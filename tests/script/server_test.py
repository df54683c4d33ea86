"""script/server refuses, in one line and before it builds anything, to
start where it cannot serve: on a port that is taken (PORT, or TLS_PORT
with TLS=1), from a state folder whose server still runs, or in a MODE or
TLS it does not know; a server that does not start is one line too, and
status 1. With MODE=fastcgi it serves the pages from their FastCGI
responders, built in build/pages and not in the tests' build, and Ctrl-C
or SIGTERM stops it with every responder, with status 0. With TLS=1 it
serves HTTPS with HTTP/2 beside plain HTTP, and the curl command it prints
to trust its authority works as printed; HOST=::1 serves over IPv6.

  server_test.py SOURCE_DIR TEST_BUILD_DIR
"""
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import time
import unittest
import urllib.request
from pathlib import Path

SOURCE = Path(sys.argv.pop(1))
# The build tree this test runs from, which serving must leave alone.
TEST_BUILD = Path(sys.argv.pop(1))
STATE = SOURCE / "build" / "pages" / "server"
sys.dont_write_bytecode = True
sys.path.insert(0, str(SOURCE / "tests" / "servers"))
import server as setup  # noqa: E402  (its process tree)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def run(port, **env):
    env = {"HOST": "127.0.0.1", **env}
    env = dict(os.environ, PORT=str(port), **env)
    p = subprocess.Popen([str(SOURCE / "script" / "server")], env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                         text=True)
    try:
        # Long enough to build the pages first, where they are not yet built.
        out, err = p.communicate(timeout=900)
    except subprocess.TimeoutExpired:
        # It serves where it should have refused: TERM stops it with its
        # server, which runs in a session of its own (a KILL would leave
        # that server running).
        p.terminate()
        p.communicate()
        raise
    return subprocess.CompletedProcess(p.args, p.returncode, out, err)


def session(sid):
    """The processes of session sid: a process started in it and every
    process started from that one, but for those that start a session of
    their own, however their parents ended."""
    return [(pid, setup.program(pid)) for pid, _ in setup.session(sid)]


class Refuses(unittest.TestCase):
    def check(self, p, says, built=False):
        self.assertEqual(p.returncode, 1)
        if not built:
            self.assertEqual(p.stdout, "")
        self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
        self.assertTrue(p.stderr.startswith("server: "), p.stderr)
        self.assertIn(says, p.stderr)
        self.assertNotIn("Serving", p.stdout + p.stderr)

    def test_busy_port(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            self.check(run(port), f"127.0.0.1:{port} is already in use")

    def test_busy_tls_port(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            self.check(run(free_port(), TLS="1", TLS_PORT=str(port)),
                       f"127.0.0.1:{port} is already in use; choose another "
                       f"port, e.g. TLS_PORT={port + 1}")

    def test_unknown_mode(self):
        for name, value in (("MODE", "fcgi"), ("MODE", "CGI"),
                            ("MODE", "fastcgi "), ("TLS", "yes"),
                            ("TLS", "on")):
            with self.subTest(name=name, value=value):
                self.check(run(free_port(), **{name: value}),
                           f'{name} is')
                self.check(run(free_port(), **{name: value}),
                           f'not "{value}"')

    def test_server_of_this_checkout(self):
        port = free_port()
        state = STATE / str(port)
        state.mkdir(parents=True)
        try:
            # This test's own process stands for the running server.
            (state / "lighttpd.pid").write_text(f"{os.getpid()}\n")
            self.check(run(port),
                       f"already runs from build/pages/server/{port}")
        finally:
            shutil.rmtree(state)

    def test_server_that_does_not_start(self):
        # No name under .invalid resolves (RFC 6761).
        port = free_port()
        p = run(port, HOST="no-such-host.invalid")
        self.check(p, "getaddrinfo failed", built=True)
        self.assertIn(f"build/pages/server/{port}/lighttpd.out", p.stderr)


class FastCGI(unittest.TestCase):
    """MODE=fastcgi: a page answered by its responder under
    build/pages/fcgi-bin, the tests' build left as it was, and after the
    stop neither lighttpd nor a responder left: none of the processes that
    served, nor any other of lighttpd's session, which is its own."""

    def end(self, processes):
        """Ends what a failed stop left, by process id."""
        for pid, started in processes:
            if setup.start_time(pid) == started:
                try:
                    os.kill(pid, signal.SIGKILL)
                except ProcessLookupError:  # it ended since
                    pass

    def test_serve_and_stop(self):
        responders = str(SOURCE / "build" / "pages" / "fcgi-bin") + "/"
        cache = TEST_BUILD / "CMakeCache.txt"
        before = cache.read_bytes(), cache.stat().st_mtime_ns
        # Ctrl-C more than once: a stop that races with the responders
        # shows only now and then.
        ctrl_c = ("Ctrl-C", lambda p: os.killpg(p.pid, signal.SIGINT))
        stops = [ctrl_c, ctrl_c, ctrl_c,
                 ("SIGTERM", lambda p: os.kill(p.pid, signal.SIGTERM))]
        for n, (how, stop) in enumerate(stops):
            with self.subTest(stop=how, n=n):
                port = free_port()
                env = dict(os.environ, HOST="127.0.0.1", PORT=str(port),
                           MODE="fastcgi")
                # A process group of its own, as a terminal's foreground
                # job: Ctrl-C signals the whole group.
                p = subprocess.Popen([str(SOURCE / "script" / "server")],
                                     env=env, stdout=subprocess.PIPE,
                                     stderr=subprocess.STDOUT, text=True,
                                     start_new_session=True)
                try:
                    out = ""
                    for line in p.stdout:  # building may take a while
                        out += line
                        if line.startswith("Serving the site at"):
                            break
                    self.assertIn(f"Serving the site at http://127.0.0.1:"
                                  f"{port}/", out)
                    with urllib.request.urlopen(
                            f"http://127.0.0.1:{port}/cgi-bin/C/"
                            "greeting-data.cgi", timeout=10) as r:
                        self.assertEqual(json.load(r)["heading"], "Hello, C!")
                    running = setup.tree([p.pid])
                    self.addCleanup(self.end, running)
                    pages = [pid for pid, _ in running
                             if (setup.program(pid) or "").startswith(
                                 responders)]
                    self.assertGreaterEqual(len(pages), 12, running)
                    lighttpd = [pid for pid, _ in running
                                if setup.parent(pid) == p.pid]
                    self.assertEqual(len(lighttpd), 1, running)
                    stop(p)
                    self.assertEqual(p.wait(timeout=20), 0)
                finally:
                    # What a failed check left: TERM stops the script with
                    # its server (a KILL would leave lighttpd, in a session
                    # of its own, running).
                    if p.poll() is None:
                        p.terminate()
                        try:
                            p.wait(timeout=20)
                        except subprocess.TimeoutExpired:
                            os.killpg(p.pid, signal.SIGKILL)
                            p.wait()
                    p.stdout.close()
                deadline = time.monotonic() + 5
                while left := [(pid, setup.program(pid))
                               for pid, started in running
                               if setup.start_time(pid) == started
                               ] + session(lighttpd[0]):
                    if time.monotonic() > deadline:
                        for pid, _ in left:
                            try:
                                os.kill(pid, signal.SIGKILL)
                            except ProcessLookupError:
                                pass
                        self.fail(f"left running: {left}")
                    time.sleep(0.05)
        self.assertEqual((cache.read_bytes(), cache.stat().st_mtime_ns),
                         before, "serving changed the tests' build")



class Serves(unittest.TestCase):
    """TLS=1, in both modes, and HOST=::1: each address it prints answers,
    HTTPS with HTTP/2, through the curl command it prints, and SIGTERM
    stops it with status 0 and nothing of lighttpd's left."""

    def serve(self, **env):
        """Starts script/server with env on free ports until it says it
        serves; the process and all it printed up to then."""
        port = setup.free_port()
        env = dict(os.environ, PORT=str(port), **env)
        p = subprocess.Popen([str(SOURCE / "script" / "server")], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                             text=True, start_new_session=True, cwd=SOURCE)
        self.addCleanup(self.stop, p)
        out = ""
        for line in p.stdout:  # building may take a while
            out += line
            if line.startswith("Error log"):
                break
        return p, port, out

    def stop(self, p):
        if p.poll() is None:
            running = setup.tree([p.pid])
            p.terminate()
            self.assertEqual(p.wait(timeout=20), 0)
            deadline = time.monotonic() + 5
            while [pid for pid, started in running
                   if setup.start_time(pid) == started]:
                self.assertLess(time.monotonic(), deadline,
                                "left running after the stop")
                time.sleep(0.05)
        p.stdout.close()

    def test_tls_and_ipv6(self):
        for mode, host, tls in (("cgi", "127.0.0.1", "1"),
                                ("fastcgi", "127.0.0.1", "1"),
                                ("cgi", "::1", "0"),
                                ("fastcgi", "::1", "1")):
            with self.subTest(mode=mode, host=host, tls=tls):
                tls_port = setup.free_port()
                p, port, out = self.serve(MODE=mode, HOST=host, TLS=tls,
                                          TLS_PORT=str(tls_port))
                at = f"[{host}]" if ":" in host else host
                self.assertIn(f"Serving the site at http://{at}:{port}/\n",
                              out)
                with urllib.request.urlopen(
                        f"http://{at}:{port}/cgi-bin/C/greeting-data.cgi",
                        timeout=10) as r:
                    self.assertEqual(json.load(r)["heading"], "Hello, C!")
                if tls == "0":
                    self.assertNotIn("https:", out)
                    continue
                url = f"https://{at}:{tls_port}/"
                self.assertIn(f" at {url}\n", out)
                # The command as printed, run from the checkout.
                advice = [line.split() for line in out.splitlines()
                          if line.strip().startswith("curl --cacert")]
                self.assertEqual(len(advice), 1, out)
                self.assertEqual(advice[0][-1], url)
                got = subprocess.run(
                    advice[0][:-1] + ["-sS", "-w", "\n%{http_version}",
                                      url + "cgi-bin/C/greeting-data.cgi"],
                    cwd=SOURCE, capture_output=True, text=True, check=True)
                body, _, version = got.stdout.rpartition("\n")
                self.assertEqual(version, "2")
                self.assertEqual(json.loads(body)["heading"], "Hello, C!")
                self.stop(p)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
