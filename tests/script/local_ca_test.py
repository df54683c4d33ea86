"""script/local-ca makes an authority and a certificate for loopback once,
keeps them on later runs, makes the certificate again when it is about to
end, keeps its keys to its own user, and vouches for localhost,
127.0.0.1 and ::1 alone: a certificate its key signs for any other name
fails verification.

  local_ca_test.py SOURCE_DIR
"""
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import unittest
from pathlib import Path

SOURCE = Path(sys.argv.pop(1))
LOCAL_CA = SOURCE / "script" / "local-ca"


def make(folder):
    out = subprocess.run([str(LOCAL_CA), str(folder)], check=True,
                         capture_output=True, text=True)
    return out.stdout.split()


def openssl(*args, check=True):
    return subprocess.run(["openssl", *args], check=check,
                          capture_output=True, text=True)


def sign(folder, subject_alt_name, days=30):
    """A certificate for subject_alt_name signed by the authority's key in
    folder, as anyone who has that key could make one."""
    key, csr, ext = (folder / n for n in ("other.key", "other.csr",
                                          "other.ext"))
    cert = folder / "other.pem"
    openssl("req", "-new", "-newkey", "ec", "-pkeyopt",
            "ec_paramgen_curve:P-256", "-nodes", "-keyout", str(key),
            "-out", str(csr), "-subj", "/CN=other")
    ext.write_text(f"subjectAltName={subject_alt_name}\n"
                   "extendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", str(csr), "-CA", str(folder / "ca.pem"),
            "-CAkey", str(folder / "ca.key"), "-CAcreateserial", "-days",
            str(days), "-extfile", str(ext), "-out", str(cert))
    return cert


def verify(folder, cert):
    return openssl("verify", "-CAfile", str(folder / "ca.pem"), str(cert),
                   check=False)


class LocalCa(unittest.TestCase):
    def setUp(self):
        self.folder = Path(tempfile.mkdtemp(prefix="local-ca-"))
        self.addCleanup(shutil.rmtree, self.folder)
        self.paths = make(self.folder)

    def test_made_once(self):
        self.assertEqual(self.paths, [str(self.folder / n) for n in (
            "ca.pem", "ca.key", "localhost.pem", "localhost.key")])
        before = {p: Path(p).read_bytes() for p in self.paths}
        self.assertEqual(make(self.folder), self.paths)
        self.assertEqual({p: Path(p).read_bytes() for p in self.paths},
                         before)
        for key in ("ca.key", "localhost.key"):
            mode = stat.S_IMODE(os.stat(self.folder / key).st_mode)
            self.assertEqual(mode, 0o600, key)

    def test_certificate(self):
        leaf = self.folder / "localhost.pem"
        self.assertEqual(verify(self.folder, leaf).returncode, 0)
        names = openssl("x509", "-in", str(leaf), "-noout", "-ext",
                        "subjectAltName").stdout
        self.assertIn("DNS:localhost, IP Address:127.0.0.1, "
                      "IP Address:0:0:0:0:0:0:0:1", names)

    def test_vouches_for_loopback_alone(self):
        for names, vouched in [("DNS:localhost", True),
                               ("IP:127.0.0.1", True), ("IP:::1", True),
                               ("DNS:example.org", False),
                               ("DNS:localhost.example.org", False),
                               ("IP:10.0.0.1", False),
                               ("DNS:localhost,DNS:example.org", False)]:
            with self.subTest(names=names):
                got = verify(self.folder, sign(self.folder, names))
                self.assertEqual(got.returncode == 0, vouched,
                                 got.stdout + got.stderr)
                if not vouched:
                    self.assertIn("permitted subtree violation",
                                  got.stdout + got.stderr)

    def test_made_again_before_it_ends(self):
        leaf, key = self.folder / "localhost.pem", self.folder / "localhost.key"
        # One that ends tomorrow, in place of the one made.
        soon = sign(self.folder, "DNS:localhost", days=1)
        soon.rename(leaf)
        (self.folder / "other.key").rename(key)
        ending = leaf.read_bytes()
        make(self.folder)
        self.assertNotEqual(leaf.read_bytes(), ending)
        self.assertEqual(openssl("x509", "-in", str(leaf), "-noout",
                                 "-checkend", str(30 * 86400)).returncode, 0)
        self.assertEqual(verify(self.folder, leaf).returncode, 0)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
