"""The recipes of docs/deploying.md, run as they stand.

  recipes_test.py DOC BUILD STATE NAME    runs recipe NAME
  recipes_test.py DOC BUILD STATE --blocks NAME...
                                          checks that every shell block
                                          of DOC is in a recipe, and that
                                          the recipes are these NAMEs

A shell block of the docs is marked with the recipes it belongs to
("```sh recipe=NAME,NAME"); the blocks of recipe=common come first in every
recipe. A recipe is its blocks joined in the order they stand, run by bash
as root, as the docs say, from a shell that has a HOME, a PATH and a
variable of its own. It runs in a scratch folder that stands for the
source folder (its site/, script/ and build/pages/ are links to this
source's site/, script/ and to BUILD), with the docs' folders
(/srv/cgi-pages, /etc/cgi-pages, /var/lib/cgi-pages, /etc/systemd/system)
moved into the scratch folder and their ports (8080, 8081, 8082, 8443)
made free loopback ports. Three kinds of line
are checked instead of run: the build (BUILD is built), apt-get install
(each package must be installed), and, in the systemd recipe, systemctl
(there is no systemd here), which records what it was asked.

A recipe that starts a server must serve the site as www-data: the home
page and a GET of every page answered 200, query-mirror showing its query,
every process it left running (but bash) that user's, and
variable-dump showing nothing of the calling shell's environment nor of
the server's own (but for Apache's PATH, which it passes on). A recipe
NAME-tls must also answer over HTTPS with HTTP/2 on its TLS port, with a
certificate that the authority it made vouches for. Its
processes are stopped by their process group, the session bash was
started in (STATE/NAME.json keeps its id, so a run that was cut short is
cleaned up by the next).
"""
import json
import os
import pwd
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[2]
DOC, BUILD, STATE = (Path(a) for a in sys.argv[1:4])
ARGS = sys.argv[4:]
del sys.argv[1:]

# The docs' places, and what stands for them in the scratch folder.
FOLDERS = {"/srv/cgi-pages": "prefix", "/etc/cgi-pages": "conf",
           "/var/lib/cgi-pages": "state", "/etc/systemd/system": "systemd"}
PORTS = ["8080", "8081", "8082", "8443"]
BUILD_LINE = "cmake --workflow --preset pages"
# What the calling shell has that no page may be handed.
CALLER_DIR = "/recipe-caller/bin"
CALLER_MARK = ("RECIPE_CALLER", "the shell that ran the recipe")
# The values the servers are started with: the configs read them, and no
# page is handed them (fcgiwrap would hand its own environment on).
SITE_VALUES = ["SITE_ROOT", "PAGES_DIR", "RESPONDERS_DIR", "HOST", "PORT",
               "STATE_DIR", "TLS_PORT", "TLS_CERT", "TLS_KEY"]
RUNS_TO_END = {"responder", "systemd"}


def blocks(doc):
    """Every fenced shell block of doc: (recipes it is marked with, text)."""
    found = []
    for m in re.finditer(r"^```sh([^\n]*)\n(.*?)^```$", doc.read_text(),
                         re.M | re.S):
        mark = re.fullmatch(r" recipe=([a-z0-9,-]+)", m.group(1))
        found.append((mark.group(1).split(",") if mark else [], m.group(2)))
    return found


def recipe(doc, name):
    return "".join(text for names, text in blocks(doc)
                   if "common" in names or name in names)


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def installed(package):
    out = subprocess.run(["dpkg-query", "-W", "-f", "${db:Status-Status}",
                          package], capture_output=True, text=True)
    return out.stdout == "installed"


def start_time(pid, dead_too=False):
    """When process pid started (which tells it from a later one of that
    id), or None when it is gone or, unless dead_too, has ended."""
    try:
        stat = Path(f"/proc/{pid}/stat").read_text()
    except FileNotFoundError:
        return None
    fields = stat.rsplit(")", 1)[1].split()
    return None if fields[0] == "Z" and not dead_too else fields[19]


def session(sid, started):
    """The processes of the session that bash (sid, started) leads, whether
    bash still runs or not: (pid, start time, process group) of each."""
    found = []
    for d in Path("/proc").iterdir():
        try:
            stat = (d / "stat").read_text()
        except (OSError, ValueError):
            continue
        fields = stat.rsplit(")", 1)[1].split()
        if (int(fields[3]) == sid and fields[0] != "Z"
                and int(fields[19]) >= int(started)):
            found.append((int(d.name), fields[19], int(fields[2])))
    return found


def stop(pid, started):
    """Ends the session that bash (pid, started) leads: TERM to each of its
    process groups, again every half second while any is left (lighttpd's
    processes, as they stop, may start a responder again in a group already
    told), then, for what is left of it after 10 s, KILL. The processes
    that needed KILL, by their command lines."""
    told = {}
    deadline = time.monotonic() + 10
    while members := session(pid, started):
        now = time.monotonic()
        if now > deadline:
            break
        for group in {g for _, _, g in members}:
            if now - told.get(group, -1.0) < 0.5:
                continue
            told[group] = now
            try:
                os.killpg(group, signal.SIGTERM)
            except ProcessLookupError:
                pass
        time.sleep(0.05)
    stubborn = []
    for p, _, _ in members:
        try:
            stubborn.append(Path(f"/proc/{p}/cmdline").read_bytes()
                            .replace(b"\0", b" ").decode().strip())
            os.kill(p, signal.SIGKILL)
        except (OSError, ProcessLookupError):
            pass
    return stubborn


def stop_recorded(record):
    if record.exists():
        info = json.loads(record.read_text())
        stop(*info["pid"])
        shutil.rmtree(info["top"], ignore_errors=True)
        record.unlink()


def get(url):
    """(status, body) of a GET; status None when nothing answered."""
    try:
        with urllib.request.urlopen(url, timeout=5) as r:
            return r.status, r.read().decode(errors="replace")
    except urllib.error.HTTPError as e:
        return e.code, ""
    except OSError:
        return None, ""


def dumped(body):
    """variable-dump's page as {name: value}."""
    return dict(m.groups() for m in re.finditer(
        r"^(?:<br/>)?([A-Za-z_][A-Za-z0-9_]*)=(.*)$", body, re.M))


class Recipe(unittest.TestCase):
    name = None

    def setUp(self):
        if os.geteuid() != 0:
            self.skipTest("the recipes run as root")
        STATE.mkdir(parents=True, exist_ok=True)
        self.record = STATE / f"{self.name}.json"
        stop_recorded(self.record)
        self.top = Path(tempfile.mkdtemp(prefix=f"recipe-{self.name}-"))
        self.top.chmod(0o755)  # the servers' user reads the site under it
        self.addCleanup(shutil.rmtree, self.top, ignore_errors=True)
        src = self.top / "src"
        (src / "build").mkdir(parents=True)
        (src / "site").symlink_to(SOURCE / "site")
        (src / "script").symlink_to(SOURCE / "script")
        (src / "build" / "pages").symlink_to(BUILD.resolve())
        self.src = src
        # A folder the docs take to be there on a systemd machine.
        (self.top / "systemd").mkdir()
        self.pages = sorted(f.stem for f in (BUILD / "fcgi-bin").glob("*.fcgi"))
        self.ports = {p: str(free_port()) for p in PORTS}
        self.log = self.top / "output.log"

    def script(self):
        """The recipe as it runs here, and the packages it installs."""
        text = recipe(DOC, self.name)
        self.assertTrue(text.strip(), f"docs/deploying.md has no {self.name}")
        for place in ["PREFIX=/srv/cgi-pages", "CONF=/etc/cgi-pages",
                      "STATE_DIR=/var/lib/cgi-pages", "PORT=8080"]:
            # Each place of the docs is moved by its name (FOLDERS): one
            # the docs change to must be added there, or the recipe would
            # write to it.
            self.assertIn(place, text, "the docs' places changed")
        self.assertIn(BUILD_LINE, text)
        packages, lines = [], []
        for line in text.splitlines():
            if line.startswith(BUILD_LINE):
                continue
            if line.startswith("apt-get install "):
                packages += line.split()[2:]
                continue
            lines.append(line)
        text = "\n".join(lines) + "\n"
        for folder, here in FOLDERS.items():
            text = text.replace(folder, str(self.top / here))
        for port, here in self.ports.items():
            text = re.sub(rf"\b{port}\b", here, text)
        return text, packages

    def run_recipe(self, before=""):
        text, packages = self.script()
        missing = [p for p in packages if not installed(p)]
        self.assertEqual(missing, [], "the recipe installs these")
        (self.top / "recipe.sh").write_text(before + text)
        env = dict(os.environ, HOME=pwd.getpwuid(0).pw_dir,
                   PATH=CALLER_DIR + ":" + os.environ.get("PATH", "/usr/bin"))
        env[CALLER_MARK[0]] = CALLER_MARK[1]
        with open(self.log, "wb") as log:
            p = subprocess.Popen(
                ["bash", "-e", "-o", "pipefail", str(self.top / "recipe.sh")],
                cwd=self.src, env=env, stdin=subprocess.DEVNULL, stdout=log,
                stderr=subprocess.STDOUT, start_new_session=True)
        self.started = started = start_time(p.pid, dead_too=True)
        self.record.write_text(json.dumps({"pid": [p.pid, started],
                                           "top": str(self.top)}))
        self.addCleanup(self.record.unlink, missing_ok=True)
        self.addCleanup(self.stopped, p.pid, started)
        return p

    def stopped(self, pid, started):
        self.assertEqual(stop(pid, started), [],
                         "left running after TERM to the recipe's group")

    def output(self):
        out = self.log.read_text(errors="replace")
        for f in sorted((self.top / "state").rglob("error.log")):
            out += f"\n--- {f.relative_to(self.top)}:\n" + f.read_text(
                errors="replace")[-3000:]
        return out

    def wait(self, p, base, paths):
        """Until every path answers 200, while the recipe runs."""
        deadline = time.monotonic() + 30
        waiting = list(paths)
        while waiting:
            if p.poll() is not None:
                self.fail(f"the recipe ended ({p.returncode}):\n"
                          + self.output())
            if time.monotonic() > deadline:
                self.fail(f"no 200 from {waiting}:\n" + self.output())
            waiting = [w for w in waiting if get(base + w)[0] != 200]
            time.sleep(0.1)

    def test_serves(self):
        p = self.run_recipe()
        base = f"http://127.0.0.1:{self.ports['8080']}"
        self.assertIn("variable-dump", self.pages)
        self.wait(p, base,
                  ["/"] + [f"/cgi-bin/C/{page}.cgi" for page in self.pages])
        _, home = get(base + "/")
        self.assertIn("<title>C CGI pages</title>", home)
        _, body = get(base + "/cgi-bin/C/query-mirror.cgi?a=1&b=2")
        self.assertIn("Raw query string: a=1&amp;b=2", body)
        _, body = get(base + "/cgi-bin/C/variable-dump.cgi")
        variables = dumped(body)
        self.assertIn("SCRIPT_NAME", variables, body)
        for name in ["HOME", CALLER_MARK[0], *SITE_VALUES]:
            self.assertNotIn(name, variables)
        self.assertNotIn(CALLER_DIR, variables.get("PATH", ""))
        if self.name.endswith("-tls"):
            self.check_https()
        # Every process the recipe started, but the shell and its
        # subshells (a function started with &), is the servers' user's.
        www = pwd.getpwnam("www-data").pw_uid
        bash = os.path.realpath(shutil.which("bash"))
        for pid, _, _ in session(p.pid, self.started):
            if os.path.realpath(f"/proc/{pid}/exe") != bash:
                uid = int(re.search(r"^Uid:\s+(\d+)", Path(
                    f"/proc/{pid}/status").read_text(), re.M).group(1))
                self.assertEqual(uid, www, Path(f"/proc/{pid}/cmdline")
                                 .read_bytes().replace(b"\0", b" "))

    def check_https(self):
        """HTTPS with HTTP/2 on the TLS port, the certificate vouched for
        by the authority the recipe made, and plain HTTP beside it."""
        url = f"https://127.0.0.1:{self.ports['8443']}/cgi-bin/C/query-mirror.cgi?a=1"
        out = subprocess.run(
            ["curl", "-sS", "--http2", "--max-time", "10", "--cacert",
             str(self.top / "conf" / "tls" / "ca.pem"), "-w",
             "\n%{http_version} %{http_code}", url],
            capture_output=True, text=True)
        self.assertEqual(out.returncode, 0, out.stderr + self.output())
        body, _, last = out.stdout.rpartition("\n")
        self.assertEqual(last, "2 200")
        self.assertIn("Raw query string: a=1", body)

    def test_runs_to_end(self):
        # systemctl is not run: it records what it was asked.
        calls = self.top / "systemctl.log"
        shim = f"systemctl() {{ echo \"$*\" >> {calls}; }}\n"
        p = self.run_recipe(shim if self.name == "systemd" else "")
        try:
            p.wait(timeout=60)
        except subprocess.TimeoutExpired:
            self.fail("the recipe did not end:\n" + self.output())
        self.assertEqual(p.returncode, 0, self.output())
        if self.name == "responder":
            self.assertIn("Raw query string: a=1&amp;b=2", self.output())
            return
        prefix = self.top / "prefix"
        self.assertEqual(calls.read_text().splitlines(),
                         ["daemon-reload"] + [
                             f"enable --now cgi-page@{page}.socket"
                             for page in self.pages])
        units = self.top / "systemd"
        service = (units / "cgi-page@.service").read_text()
        start = re.search(r"^ExecStart=(\S+)", service, re.M).group(1)
        self.assertEqual(start, f"{prefix}/fcgi-bin/%i.fcgi")
        if shutil.which("systemd-analyze") is None:
            return
        # Among what it checks: that each ExecStart is an executable file.
        instances = [str(units / f"cgi-page@{page}.{kind}")
                     for page in self.pages
                     for kind in ("socket", "service")]
        out = subprocess.run(["systemd-analyze", "verify", *instances],
                             capture_output=True, text=True)
        self.assertEqual((out.returncode, out.stderr), (0, ""))


class Blocks(unittest.TestCase):
    def test_every_block_is_run(self):
        found = blocks(DOC)
        self.assertTrue(found)
        for names, text in found:
            self.assertTrue(names, "a shell block in no recipe:\n" + text)
        self.assertEqual(sorted({n for names, _ in found for n in names}),
                         sorted(["common"] + ARGS[1:]))


def main():
    if ARGS[0] == "--blocks":
        suite = unittest.defaultTestLoader.loadTestsFromTestCase(Blocks)
    else:
        Recipe.name = ARGS[0]
        suite = unittest.TestSuite([Recipe(
            "test_runs_to_end" if ARGS[0] in RUNS_TO_END else "test_serves")])
    # Cut short (ctest's timeout, Ctrl-C): the cleanups still run.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda *_: sys.exit(1))
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if result.wasSuccessful() and result.skipped:
        return 77
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
