"""How long each server config lets a page go without output: PAGE_TIMEOUT
seconds when the server is given it, 30 as shipped when nothing sets it.
Read back from each server's own reading of the config; no server starts.

  limits_test.py

(nginx's configs take the value as a filled-in ${PAGE_TIMEOUT}, with
nothing of their own to read back.)
"""
import os
import re
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SITE = Path(__file__).resolve().parents[2] / "site"


def lighttpd(conf, timeout, state):
    """The read and write timeouts lighttpd -p shows, each page's."""
    env = {"PATH": os.environ["PATH"], "SITE_ROOT": state,
           "PAGES_DIR": state, "RESPONDERS_DIR": state, "HOST": "127.0.0.1",
           "PORT": "8080", "STATE_DIR": state}
    if timeout is not None:
        env["PAGE_TIMEOUT"] = timeout
    out = subprocess.run(["lighttpd", "-p", "-f", str(SITE / conf)], env=env,
                         capture_output=True, text=True, check=True).stdout
    return re.findall(r'"(?:read|write)-timeout"\s*=>\s*(\d+)', out)


def apache2(conf, timeout, state):
    """PAGE_TIMEOUT as apache2 defines it, from its dump of the run."""
    env = {"PATH": os.environ["PATH"], "SITE_ROOT": state,
           "PAGES_DIR": state, "HOST": "127.0.0.1", "PORT": "8080",
           "STATE_DIR": state}
    given = [] if timeout is None else ["-C", f"Define PAGE_TIMEOUT {timeout}"]
    out = subprocess.run(["apache2", "-f", str(SITE / conf), *given, "-t",
                          "-D", "DUMP_RUN_CFG"], env=env, capture_output=True,
                         text=True, check=True).stdout
    return re.findall(r"^Define: PAGE_TIMEOUT=(.*)$", out, re.M)


class Limits(unittest.TestCase):
    def test_given_or_shipped(self):
        for conf, read in [("lighttpd.conf", lighttpd),
                           ("lighttpd-fastcgi.conf", lighttpd),
                           ("apache2.conf", apache2),
                           ("apache2-fastcgi.conf", apache2)]:
            for timeout, want in [(None, "30"), ("5", "5")]:
                with self.subTest(conf=conf, PAGE_TIMEOUT=timeout), \
                        tempfile.TemporaryDirectory() as state:
                    self.assertEqual(set(read(conf, timeout, state)), {want})


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
