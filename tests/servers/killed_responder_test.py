"""A FastCGI responder that dies under load: the setup must start another
and lose no request but the one the dead one had in hand. It is stopped
first, for a moment, as a responder busy with a slow request is: the
requests that come meanwhile must go to the others, not wait for it (a
server that gives each responder a socket of its own queues them on the
dead one's socket, and loses them with it).

  killed_responder_test.py NAME BUILD STATE   NAME is one of the -fastcgi
                                              setups of server.py, started
                                              here from BUILD, in a folder
                                              of its own under STATE, and
                                              stopped here too

The setup is one of this test's own, not the servers' fixture: the test
ends it, to see that nothing of it stays behind.
"""
import os
import re
import signal
import sys
import threading
import time
import unittest
from pathlib import Path

# No __pycache__ beside the sources for the shared modules.
sys.dont_write_bytecode = True
import server
from own_setup import OwnSetup

NAME, BUILD, STATE = sys.argv[1], sys.argv[2], Path(sys.argv[3]) / "killed"
del sys.argv[1:]
PAGE = "query-mirror"
CLIENTS = 16
# How long the responder is stopped before it is killed.
STOPPED = 0.5
# The page's workers on its one socket: lighttpd's config names them, for
# the others server.py does.
WORKERS = int(re.search(r'--workers (\d+)', (server.SITE / f"{NAME}.conf")
                        .read_text()).group(1)
              if NAME == "lighttpd-fastcgi" else server.WORKERS)


class KilledResponder(OwnSetup):
    NAME, BUILD, STATE, PAGE = NAME, BUILD, STATE, PAGE

    def test_kill_under_load(self):
        deadline = time.monotonic() + 5
        while len(before := self.responders()) < WORKERS:
            self.assertLess(time.monotonic(), deadline, before)
            time.sleep(0.05)
        self.assertEqual(len(before), WORKERS, before)
        ends = []  # (started, ended, None or what went wrong)
        stop = threading.Event()

        def load(n):
            for i in range(1_000_000):
                if stop.is_set():
                    return
                query = f"client={n}&request={i}"
                started = time.monotonic()
                try:
                    r = self.client.get(self.client.C + PAGE + ".cgi?" + query)
                    wrong = (None if r.status == 200 and
                             b"Raw query string: " + query.encode().replace(
                                 b"&", b"&amp;") in r.body
                             else f"{r.status}: {r.body[:200]!r}")
                except (OSError, AssertionError, IndexError, ValueError) as e:
                    wrong = repr(e)
                ends.append((started, time.monotonic(), wrong))

        threads = [threading.Thread(target=load, args=(n,))
                   for n in range(CLIENTS)]
        for t in threads:
            t.start()
        try:
            time.sleep(1)
            victim, starter = next(iter(before.items()))
            os.kill(victim, signal.SIGSTOP)
            time.sleep(STOPPED)
            os.kill(victim, signal.SIGKILL)
            # It ends a moment after the signal: until it has exited and
            # its socket has closed, the server may still hand it a
            # request, which fails with it.
            while server.start_time(victim) is not None:
                time.sleep(0.001)
            killed = time.monotonic()
            # Another in its place, from what started the dead one.
            deadline = time.monotonic() + 10
            while True:
                now = self.responders()
                new = set(now) - set(before)
                if new or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            self.assertEqual(len(new), 1, f"before {before}, now {now}")
            self.assertEqual(now[new.pop()], starter)
            self.assertNotIn(victim, now)
            time.sleep(1)  # and the new one answers its share
        finally:
            stop.set()
            for t in threads:
                t.join()

        failed = [(s, e, w) for s, e, w in ends if w]
        print(f"{NAME}: {len(ends)} requests, {len(failed)} failed: "
              f"{[w for _, _, w in failed]}", file=sys.stderr)
        self.assertGreater(len([e for s, e, w in ends if s > killed]),
                           CLIENTS, "too few requests after the kill")
        # Only the request the responder had in hand may fail.
        for started, ended, wrong in failed:
            self.assertLess(started, killed, wrong)
        self.assertLessEqual(len(failed), 1, [w for _, _, w in failed])

        # Stopped, the setup leaves nothing behind: none of its processes,
        # and nothing that runs a program of its installed copy.
        setup = server.tree(p for p, _ in self.info["pids"])
        server.stop(self.record)
        top = self.info["top"] + "/"
        deadline = time.monotonic() + 5
        while True:
            left = [(pid, server.program(pid)) for pid, started in setup
                    if server.start_time(pid) == started]
            left += [(pid, exe) for pid, exe in (
                (int(d.name), server.program(d.name))
                for d in Path("/proc").iterdir() if d.name.isdigit())
                if exe and exe.startswith(top) and pid not in dict(setup)]
            if not left or time.monotonic() > deadline:
                break
            time.sleep(0.05)
        self.assertEqual(left, [])


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
