"""HTTPS, HTTP/2 and IPv6 through one running setup.

  tls_test.py NAME STATE    NAME's addresses, its TLS port and its
                            authority are read from STATE/NAME.json, which
                            server.py start wrote

What is checked is what the setup's own TLS and its second loopback give:
a handshake that the local authority vouches for on both loopbacks, by
address and by name, TLS 1.2 and 1.3 and nothing older, HTTP/2 chosen by
ALPN, a page over HTTP/2 and over HTTP/1.1 with TLS, and, over ::1, the
addresses each server hands the page.
"""
import json
import socket
import ssl
import subprocess
import sys
import unittest
import warnings
from urllib.parse import urlsplit

sys.dont_write_bytecode = True
from client import C, INFO, NAME

SERVER = NAME.split("-")[0]
# TLS 1.0 and 1.1 are offered on purpose, to be refused.
warnings.filterwarnings("ignore", "ssl.TLSVersion.TLSv1", DeprecationWarning)
LOOPBACKS = ["127.0.0.1", "::1"]

# SERVER_ADDR and SERVER_NAME of a request to [::1]:PORT with
# "Host: [::1]:PORT", as each server passes them: lighttpd writes the
# address in brackets, as in a URL; nginx's SERVER_NAME is its config's
# server_name, HOST (127.0.0.1 unless the setup was started with HOST=::1),
# not the Host header's.
IPV6 = {"lighttpd": ("[::1]", "[::1]"), "apache2": ("::1", "[::1]"),
        "nginx": ("::1", urlsplit(INFO["url"]).netloc.rpartition(":")[0])}


# The TLS variables each server hands a page (Apache's with SSLOptions
# +StdEnvVars, as apache2-tls.conf sets it; nginx's as its configs name
# them, where fastcgi_params alone pass HTTPS), and the one only Apache
# adds over HTTP/2.
TLS_VARIABLES = {"lighttpd": {"SSL_PROTOCOL", "SSL_CIPHER"},
                 "apache2": {"SSL_PROTOCOL", "SSL_CIPHER", "SSL_SESSION_ID"},
                 "nginx": {"SSL_PROTOCOL", "SSL_CIPHER", "SSL_CLIENT_VERIFY"}}
H2_VARIABLES = {"lighttpd": set(), "apache2": {"HTTP2"}, "nginx": set()}


def handshake(host, name=None, alpn=("h2", "http/1.1"), versions=None):
    """(TLS version, ALPN protocol) of a handshake with host's TLS port,
    verified against the setup's authority for name (host itself when
    None)."""
    ctx = ssl.create_default_context(cafile=INFO["ca"])
    if versions:
        # Old versions need the lowest security level to be offered at all.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version, ctx.maximum_version = versions
    ctx.set_alpn_protocols(list(alpn))
    with socket.create_connection((host, INFO["tls_port"]), timeout=10) as s:
        with ctx.wrap_socket(s, server_hostname=name or host) as t:
            return t.version(), t.selected_alpn_protocol()


def curl(url, *args):
    """(HTTP version, status, body) of a request by curl, which trusts the
    setup's authority alone."""
    out = subprocess.run(["curl", "-sS", "-g", "--max-time", "30",
                          "--cacert", INFO["ca"], "-o", "-",
                          "-w", "\n%{http_version} %{http_code}", *args, url],
                         capture_output=True, check=True)
    body, _, last = out.stdout.rpartition(b"\n")
    version, status = last.decode().split()
    return version, int(status), body


def variables(body):
    """request-data's document as {name: value}: its CGI variables and the
    server's own."""
    data = json.loads(body)
    found = {k: v["value"] for k, v in data["meta"].items()}
    found.update((o["variable"], o["value"]) for o in data["other"])
    return found


class Handshake(unittest.TestCase):
    def test_each_loopback_and_name(self):
        for host in LOOPBACKS:
            for name in (host, "localhost"):
                with self.subTest(host=host, name=name):
                    version, protocol = handshake(host, name)
                    self.assertIn(version, ("TLSv1.2", "TLSv1.3"))
                    self.assertEqual(protocol, "h2")
                    self.assertEqual(
                        handshake(host, name, alpn=["http/1.1"])[1],
                        "http/1.1")

    def test_versions(self):
        v = ssl.TLSVersion
        self.assertEqual(handshake("127.0.0.1", versions=(v.TLSv1_2,
                                                          v.TLSv1_2))[0],
                         "TLSv1.2")
        self.assertEqual(handshake("127.0.0.1", versions=(v.TLSv1_3,
                                                          v.TLSv1_3))[0],
                         "TLSv1.3")
        for old in (v.TLSv1, v.TLSv1_1):
            with self.subTest(version=old.name):
                # The server's refusal, a protocol_version alert: not a
                # client that could not offer the version.
                with self.assertRaisesRegex(ssl.SSLError,
                                            "ALERT_PROTOCOL_VERSION"):
                    handshake("127.0.0.1", versions=(old, old))

    def test_other_authority_refused(self):
        ctx = ssl.create_default_context()  # the system's authorities alone
        with socket.create_connection(("127.0.0.1", INFO["tls_port"]),
                                      timeout=10) as s:
            with self.assertRaises(ssl.SSLCertVerificationError):
                ctx.wrap_socket(s, server_hostname="localhost")


class Pages(unittest.TestCase):
    def test_over_tls(self):
        for url in (INFO["tls_url"], INFO["tls_url6"]):
            for http, want in (("--http2", "2"), ("--http1.1", "1.1")):
                with self.subTest(url=url, http=http):
                    version, status, body = curl(
                        url + C + "request-data.cgi?a=1", http)
                    self.assertEqual((version, status), (want, 200), body)
                    got = variables(body)
                    self.assertEqual(got["HTTPS"], "on")
                    self.assertEqual(got["REQUEST_SCHEME"], "https")
                    self.assertEqual(got["SERVER_PROTOCOL"],
                                     "HTTP/2.0" if want == "2"
                                     else "HTTP/1.1")
                    self.assertEqual(got["SERVER_PORT"],
                                     str(INFO["tls_port"]))
                    self.assertEqual(got["QUERY_STRING"], "a=1")
                    ssl_vars = {n for n in got if n.startswith("SSL_")}
                    self.assertLessEqual(TLS_VARIABLES[SERVER], ssl_vars)
                    if not TLS_VARIABLES[SERVER]:
                        self.assertEqual(ssl_vars, set())
                    self.assertIn(got.get("SSL_PROTOCOL", "TLSv1.3"),
                                  ("TLSv1.2", "TLSv1.3"))
                    h2 = H2_VARIABLES[SERVER] if want == "2" else set()
                    self.assertEqual(h2 & set(got), h2)
                    version, status, body = curl(
                        url + C + "body-mirror.cgi", http,
                        "--data-binary", "a=b")
                    self.assertEqual((version, status), (want, 200))
                    self.assertIn(b"a=b", body)

    def test_ipv6_addresses(self):
        addr, name = IPV6[SERVER]
        for url in (INFO["url6"], INFO["tls_url6"]):
            with self.subTest(url=url):
                _, status, body = curl(url + C + "request-data.cgi")
                self.assertEqual(status, 200, body)
                got = variables(body)
                self.assertEqual(got["REMOTE_ADDR"], "::1")
                self.assertEqual(got["SERVER_ADDR"], addr)
                self.assertEqual(got["SERVER_NAME"], name)
                self.assertEqual(got["SERVER_PORT"],
                                 str(urlsplit(url).port))

    def test_plain_http_unchanged(self):
        # Plain HTTP on PORT, on both loopbacks, as before TLS was added.
        for url in (INFO["url"], INFO["url6"]):
            with self.subTest(url=url):
                version, status, body = curl(url + C + "request-data.cgi")
                self.assertEqual((version, status), ("1.1", 200))
                self.assertNotIn("HTTPS", variables(body))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
