"""script/server refuses, in one line and before it builds anything, to
start where it cannot serve: on a port that is taken, or from a state
folder whose server still runs.

  server_test.py SOURCE_DIR
"""
import os
import shutil
import socket
import subprocess
import sys
import unittest
from pathlib import Path

SOURCE = Path(sys.argv.pop(1))


def run(port):
    env = dict(os.environ, HOST="127.0.0.1", PORT=str(port))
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

    def test_server_of_this_checkout(self):
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        state = SOURCE / "build" / "server" / str(port)
        state.mkdir(parents=True)
        try:
            # This test's own process stands for the running server.
            (state / "lighttpd.pid").write_text(f"{os.getpid()}\n")
            self.check(run(port), f"already runs from build/server/{port}")
        finally:
            shutil.rmtree(state)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
