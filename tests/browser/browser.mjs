// What the browser tests share: the server they test and a fresh headless
// chromium, Debian's own, driven by playwright-core.
//
//   const { name, base, shots, context, page, dialogs, close, came } =
//     await open(process.argv.slice(2));   // NAME STATE SHOTS [https]
//
// NAME's address is read from STATE/NAME.json (written by the servers'
// start fixture); SHOTS is made for the screenshots. With "https" the
// test runs against the setup's HTTPS address, where the browser speaks
// HTTP/2, and trusts the setup's certificate alone (see below). Every
// dialog a page opens is dismissed and its message kept in dialogs.
// came() checks that the page shown, and every request it made since it
// loaded, came over the protocol the address speaks (h2, or http/1.1 for
// plain HTTP). close() ends the browser and removes its profile. launch()
// starts such a browser alone, for a page that needs no server.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { createHash, X509Certificate } from "node:crypto";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

// The hash by which chromium is told to take one certificate's key, that
// of the server's certificate, as trusted: the SHA-256 of its
// SubjectPublicKeyInfo, in base64.
function spkiHash(pem) {
  const key = new X509Certificate(pem).publicKey.export({ type: "spki", format: "der" });
  return createHash("sha256").update(key).digest("base64");
}

// A fresh headless chromium, the one that comes with the system, never one
// of playwright's own, in a profile of its own: options go to playwright,
// args to chromium after ours. close() ends it and removes the profile.
export async function launch(options = {}, args = []) {
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"])
    .toString().trim();
  const profile = mkdtempSync(join(tmpdir(), "site-chromium-"));
  // However the run ends, short of SIGKILL: a failure or a Ctrl-C (which
  // playwright answers by closing the browser and exiting) skips close().
  process.on("exit", () => rmSync(profile, { recursive: true, force: true }));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    ...options,
    args: ["--headless", "--disable-gpu", "--no-first-run",
           "--disable-background-networking", "--disable-component-update",
           "--disable-sync", ...args],
  });
  async function close() {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  return { context, close };
}

export async function open([name, state, shots, scheme = "http"]) {
  const info = JSON.parse(readFileSync(join(state, `${name}.json`)));
  const https = scheme === "https";
  const base = https ? info.tls_url : info.url;
  const protocol = https ? "h2" : "http/1.1";
  mkdirSync(shots, { recursive: true });
  // Not --ignore-certificate-errors: chromium refuses every other
  // certificate as it would (refusesOthers shows it). curl, which the
  // inspector's commands run, trusts the setup's authority.
  const trust = https ? [`--ignore-certificate-errors-spki-list=${spkiHash(readFileSync(info.cert))}`] : [];
  if (https) process.env.CURL_CA_BUNDLE = info.ca;

  const { context, close } = await launch(
    { viewport: { width: 800, height: 560 } }, ["--disable-quic", ...trust]);

  // Whatever a hostile value could run would open a dialog.
  const dialogs = [];
  context.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });
  const page = context.pages()[0] ?? await context.newPage();

  async function came() {
    // What came from the browser's cache (nothing transferred) has no
    // protocol; the pages, which the browser may not keep, always come
    // from the server.
    const seen = await page.evaluate(() =>
      [...performance.getEntriesByType("navigation"),
       ...performance.getEntriesByType("resource")]
        .filter((e) => e.transferSize > 0).map((e) => [e.name, e.nextHopProtocol]));
    assert.ok(seen.length > 0);
    for (const [url, p] of seen) assert.equal(p, protocol, url);
  }

  return { name, base, https, shots, context, page, dialogs, close, came };
}

// Whether the browser refuses a certificate that is not the setup's, as
// it should: an HTTPS server of its own on loopback, with a key and a
// self-signed certificate made for it, for the same address.
export async function refusesOthers(page) {
  const { createServer } = await import("node:https");
  const dir = mkdtempSync(join(tmpdir(), "other-cert-"));
  try {
    execFileSync("openssl", ["req", "-x509", "-newkey", "ec", "-pkeyopt",
      "ec_paramgen_curve:P-256", "-nodes", "-keyout", join(dir, "key.pem"),
      "-out", join(dir, "cert.pem"), "-days", "1", "-subj", "/CN=localhost",
      "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"], { stdio: "ignore" });
    const server = createServer({ key: readFileSync(join(dir, "key.pem")),
                                  cert: readFileSync(join(dir, "cert.pem")) },
                                (req, res) => res.end("not refused"));
    await new Promise((done) => server.listen(0, "127.0.0.1", done));
    try {
      await assert.rejects(page.goto(`https://127.0.0.1:${server.address().port}/`),
                           /ERR_CERT_AUTHORITY_INVALID/);
    } finally {
      server.close();
    }
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
