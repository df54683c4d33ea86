"""How long each server config lets a page go without output, and a client
without sending: PAGE_TIMEOUT and CLIENT_TIMEOUT seconds when the server is
given them, 30 and 10 as shipped when nothing sets them. Read back from
each server's own reading of the config; no server starts.

  limits_test.py

(nginx's configs take the values as a filled-in ${PAGE_TIMEOUT} and
${CLIENT_TIMEOUT}, with nothing of their own to read back.)
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SITE = Path(__file__).resolve().parents[2] / "site"


def lighttpd(conf, name, timeout, state):
    """The timeouts lighttpd -p shows for name: each page's read and write
    timeouts for PAGE_TIMEOUT, server.max-read-idle for CLIENT_TIMEOUT."""
    env = {"PATH": os.environ["PATH"], "SITE_ROOT": state,
           "PAGES_DIR": state, "RESPONDERS_DIR": state, "HOST": "127.0.0.1",
           "PORT": "8080", "STATE_DIR": state}
    if timeout is not None:
        env[name] = timeout
    out = subprocess.run(["lighttpd", "-p", "-f", str(SITE / conf)], env=env,
                         capture_output=True, text=True, check=True).stdout
    if name == "CLIENT_TIMEOUT":
        return re.findall(r"server\.max-read-idle\s*=\s*(\d+)", out)
    return re.findall(r'"(?:read|write)-timeout"\s*=>\s*(\d+)', out)


def apache2(conf, name, timeout, state):
    """name as apache2 defines it, from its dump of the run."""
    env = {"PATH": os.environ["PATH"], "SITE_ROOT": state,
           "PAGES_DIR": state, "HOST": "127.0.0.1", "PORT": "8080",
           "STATE_DIR": state}
    given = [] if timeout is None else ["-C", f"Define {name} {timeout}"]
    out = subprocess.run(["apache2", "-f", str(SITE / conf), *given, "-t",
                          "-D", "DUMP_RUN_CFG"], env=env, capture_output=True,
                         text=True, check=True).stdout
    return re.findall(rf"^Define: {name}=(.*)$", out, re.M)


class Limits(unittest.TestCase):
    def test_given_or_shipped(self):
        for conf, read in [("lighttpd.conf", lighttpd),
                           ("lighttpd-fastcgi.conf", lighttpd),
                           ("apache2.conf", apache2),
                           ("apache2-fastcgi.conf", apache2)]:
            for name, timeout, want in [("PAGE_TIMEOUT", None, "30"),
                                        ("PAGE_TIMEOUT", "5", "5"),
                                        ("CLIENT_TIMEOUT", None, "10"),
                                        ("CLIENT_TIMEOUT", "3", "3")]:
                with self.subTest(conf=conf, name=name, value=timeout), \
                        tempfile.TemporaryDirectory() as state:
                    self.assertEqual(set(read(conf, name, timeout, state)),
                                     {want})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
