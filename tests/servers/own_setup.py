"""A setup of a test's own: a -fastcgi setup of server.py that the test
starts from a build, in a folder of its own, and stops itself, for a test
that changes how it runs or ends it."""
import sys
import unittest
import warnings
from pathlib import Path

import server


class OwnSetup(unittest.TestCase):
    """NAME started from BUILD, its record in STATE, for the class's tests
    (a subclass sets these and PAGE): self.client speaks to it (client.py,
    imported once the setup runs, as it reads the setup's record),
    self.info is that record and self.exe PAGE's responder program."""

    NAME = BUILD = STATE = PAGE = None

    @classmethod
    def setUpClass(cls):
        # server.start leaves the server's processes running, as it should.
        warnings.simplefilter("ignore", ResourceWarning)
        cls.STATE.mkdir(parents=True, exist_ok=True)
        cls.record = cls.STATE / f"{cls.NAME}.json"
        if server.start(cls.NAME, cls.BUILD, cls.record) != 0:
            raise RuntimeError(f"{cls.NAME} did not start")
        # client.py finds the server from its command line, as the other
        # tests start it.
        sys.argv[1:] = [cls.NAME, str(cls.STATE)]
        import client
        cls.client = client
        cls.info = client.INFO
        cls.exe = str(Path(cls.info["top"]) / "site" / "fcgi-bin" /
                      f"{cls.PAGE}.fcgi")

    @classmethod
    def tearDownClass(cls):
        server.stop(cls.record)

    def responders(self):
        """The page's responders, {pid: id of what started it}: the
        processes of the setup that run PAGE.fcgi and start none of it
        (the --workers master does)."""
        own = [pid for pid, _ in server.tree(p for p, _ in self.info["pids"])
               if server.program(pid) == self.exe]
        parents = {server.parent(pid) for pid in own}
        return {pid: server.parent(pid) for pid in own if pid not in parents}
