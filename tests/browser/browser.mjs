// What the browser tests share: the server they test and a fresh headless
// chromium, Debian's own, driven by playwright-core.
//
//   const { name, base, shots, context, page, dialogs, close } =
//     await open(process.argv.slice(2));   // NAME STATE SHOTS
//
// NAME's address is read from STATE/NAME.json (written by the servers'
// start fixture); SHOTS is made for the screenshots. Every dialog a page
// opens is dismissed and its message kept in dialogs. close() ends the
// browser and removes its profile.
import { execFileSync } from "node:child_process";
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { chromium } from "playwright-core";

export async function open([name, state, shots]) {
  const base = JSON.parse(readFileSync(join(state, `${name}.json`))).url;
  mkdirSync(shots, { recursive: true });

  // The browser that comes with the system, never one of playwright's own.
  const executablePath = execFileSync("sh", ["-c", "command -v chromium"])
    .toString().trim();
  const profile = mkdtempSync(join(tmpdir(), "site-chromium-"));
  // However the test ends, short of SIGKILL: a failure or a Ctrl-C (which
  // playwright answers by closing the browser and exiting) skips close().
  process.on("exit", () => rmSync(profile, { recursive: true, force: true }));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    viewport: { width: 800, height: 560 },
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update",
           "--disable-sync"],
  });

  // Whatever a hostile value could run would open a dialog.
  const dialogs = [];
  context.on("dialog", (d) => { dialogs.push(d.message()); d.dismiss(); });
  const page = context.pages()[0] ?? await context.newPage();

  async function close() {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  }
  return { name, base, shots, context, page, dialogs, close };
}
