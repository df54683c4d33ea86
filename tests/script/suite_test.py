"""What script/test's suite counts on.

  suite_test.py SOURCE_DIR BUILD_DIR Labels
      every test of BUILD_DIR has one label for what it runs, which the
      presets choose tests by (tests/CMakeLists.txt lists them)
  suite_test.py SOURCE_DIR BUILD_DIR Interrupted
      a ctest stopped half-way, by Ctrl-C, by TERM or by KILL, leaves none
      of the servers its fixtures started running
"""
import json
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest
from pathlib import Path

SOURCE = Path(sys.argv.pop(1))
BUILD = Path(sys.argv.pop(1))
sys.dont_write_bytecode = True
sys.path.insert(0, str(SOURCE / "tests" / "servers"))
import server  # noqa: E402  (its process records)

KINDS = {"unit", "cgi", "fastcgi", "server", "browser", "memcheck", "fuzz",
         "docs"}


class Labels(unittest.TestCase):
    def test_one_kind_each(self):
        listing = json.loads(subprocess.run(
            ["ctest", "--show-only=json-v1"], cwd=BUILD, check=True,
            capture_output=True, text=True).stdout)
        for test in listing["tests"]:
            labels = next((p["value"] for p in test.get("properties", [])
                           if p["name"] == "LABELS"), [])
            with self.subTest(test=test["name"]):
                self.assertEqual(len(KINDS.intersection(labels)), 1, labels)


# A suite of its own for ctest to run: the fixtures of two setups (the
# FastCGI lighttpd, whose responders lighttpd starts itself, and the nginx
# in front of lighttpd backends), a test that holds them until it is
# stopped, and the cleanups that an interrupted ctest never runs.
SUITE = """
add_test(lighttpd {python} {servers}/server.py start lighttpd-fastcgi {build} {state})
add_test(upstream {python} {upstream}/upstream.py start {build} {state} 2)
set_tests_properties(lighttpd upstream PROPERTIES FIXTURES_SETUP up)
add_test(hold sh -c "touch {state}/held && exec sleep 600")
set_tests_properties(hold PROPERTIES FIXTURES_REQUIRED up)
add_test(lighttpd-stop {python} {servers}/server.py stop lighttpd-fastcgi {state})
add_test(upstream-stop {python} {upstream}/upstream.py stop {state})
set_tests_properties(lighttpd-stop upstream-stop PROPERTIES FIXTURES_CLEANUP up)
"""


class Interrupted(unittest.TestCase):
    def leaders(self, state):
        """The processes that state's records hold (each leads a session of
        its own, keepers too)."""
        return [pid for record in state.glob("*.json")
                for pid in (lambda info: info["pids"] + [info["keeper"]])(
                    json.loads(record.read_text()))]

    def running(self, leaders):
        """Every process that leaders started, or that runs in one of their
        sessions however its parent ended: (pid, start time)."""
        found = server.tree(p for p, _ in leaders)
        for pid, started in leaders:
            if server.start_time(pid) in (started, None):
                found += server.session(pid)
        return sorted(set(found))

    def test_leaves_no_server(self):
        # (how ctest is stopped, the signal, whether to its process group)
        for how, sig, group in [("Ctrl-C", signal.SIGINT, True),
                                ("TERM", signal.SIGTERM, False),
                                ("a CI's time limit", signal.SIGKILL, True)]:
            with self.subTest(how), tempfile.TemporaryDirectory() as d:
                state = Path(d) / "state"
                state.mkdir()
                (Path(d) / "CTestTestfile.cmake").write_text(SUITE.format(
                    python=sys.executable, build=BUILD, state=state,
                    servers=SOURCE / "tests" / "servers",
                    upstream=SOURCE / "tests" / "upstream"))
                # A process group of its own, as a terminal's foreground
                # job: Ctrl-C signals the whole group.
                ctest = subprocess.Popen(
                    ["ctest", "--output-on-failure"], cwd=d,
                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                    start_new_session=True)
                try:
                    deadline = time.monotonic() + 60
                    while not (state / "held").exists():
                        if ctest.poll() is not None:
                            self.fail(ctest.stdout.read().decode())
                        self.assertLess(time.monotonic(), deadline)
                        time.sleep(0.05)
                    leaders = self.leaders(state)
                    running = self.running(leaders)
                    programs = {server.program(p) for p, _ in running}
                    self.assertIn("/usr/sbin/lighttpd", programs)
                    self.assertIn("/usr/sbin/nginx", programs)
                    if group:
                        os.killpg(ctest.pid, sig)
                    else:
                        os.kill(ctest.pid, sig)
                    ctest.wait(timeout=30)
                    deadline = time.monotonic() + 20
                    while left := self.running(leaders) + [
                            (p, t) for p, t in running
                            if server.start_time(p) == t]:
                        if time.monotonic() > deadline:
                            what = ", ".join(f"{p} {server.program(p)}"
                                             for p, _ in left)
                            server.signal_each(left, signal.SIGKILL)
                            self.fail(f"left running: {what}")
                        time.sleep(0.05)
                    self.assertEqual(list(state.glob("*.json")), [])
                finally:
                    # The held test, which a TERM to ctest alone leaves.
                    try:
                        os.killpg(ctest.pid, signal.SIGKILL)
                    except ProcessLookupError:
                        pass
                    ctest.wait()
                    ctest.stdout.close()
                    for record in state.glob("*.json"):
                        server.stop(record, logs=lambda info: [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:])
