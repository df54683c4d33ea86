"""script/server refuses, in one line and before it builds anything, to
start where it cannot serve: on a port that is taken, from a state folder
whose server still runs, or in a MODE it does not know. With MODE=fastcgi
it serves the pages from their FastCGI responders, built in build/pages
and not in the tests' build, and Ctrl-C or SIGTERM stops it with every
responder.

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
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port), **env)
    return subprocess.run([str(SOURCE / "script" / "server")], env=env,
                          capture_output=True, text=True, timeout=60)


class Refuses(unittest.TestCase):
    def check(self, p, says):
        self.assertNotEqual(p.returncode, 0)
        self.assertEqual(p.stdout, "")
        self.assertEqual(len(p.stderr.splitlines()), 1, p.stderr)
        self.assertIn(says, p.stderr)
        self.assertNotIn("Serving", p.stderr)

    def test_busy_port(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            self.check(run(port), f"127.0.0.1:{port} is already in use")

    def test_unknown_mode(self):
        for mode in ("fcgi", "CGI", "fastcgi "):
            with self.subTest(mode=mode):
                self.check(run(free_port(), MODE=mode),
                           f'not "{mode}"')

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


class FastCGI(unittest.TestCase):
    """MODE=fastcgi: a page answered by its responder under
    build/pages/fcgi-bin, the tests' build left as it was, and after the
    stop neither lighttpd nor a responder left."""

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
        stops = [("Ctrl-C", lambda p: os.killpg(p.pid, signal.SIGINT)),
                 ("SIGTERM", lambda p: os.kill(p.pid, signal.SIGTERM))]
        for how, stop in stops:
            with self.subTest(stop=how):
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
                    stop(p)
                    self.assertEqual(p.wait(timeout=20), 0)
                finally:
                    if p.poll() is None:
                        os.killpg(p.pid, signal.SIGKILL)
                        p.wait()
                    p.stdout.close()
                deadline = time.monotonic() + 5
                while left := [(pid, setup.program(pid))
                               for pid, started in running
                               if setup.start_time(pid) == started]:
                    self.assertLess(time.monotonic(), deadline, left)
                    time.sleep(0.05)
        self.assertEqual((cache.read_bytes(), cache.stat().st_mtime_ns),
                         before, "serving changed the tests' build")


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
