// Screenshots of the server comparison's page, as Debian's chromium shows
// it, driven by playwright-core as the browser tests drive it:
//
//   node compare_shots.mjs PAGE DIR   writes DIR/servers-1300.png and
//                                     DIR/servers-400.png
//
// Each is the window at that width, scrolled down to what changes with the
// protocol, under the protocol switch, which stays in view.
import { execFileSync } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { chromium } from "playwright-core";

const [file, dir] = process.argv.slice(2);
const executablePath = execFileSync("sh", ["-c", "command -v chromium"])
  .toString().trim();
const profile = mkdtempSync(join(tmpdir(), "site-chromium-"));
process.on("exit", () => rmSync(profile, { recursive: true, force: true }));
const context = await chromium.launchPersistentContext(profile, {
  executablePath,
  headless: true,
  args: ["--headless", "--disable-gpu", "--no-first-run",
         "--disable-background-networking", "--disable-component-update",
         "--disable-sync"],
});
const page = context.pages()[0] ?? await context.newPage();
for (const [width, height] of [[1300, 900], [400, 860]]) {
  await page.setViewportSize({ width, height });
  await page.goto(pathToFileURL(resolve(file)).href);
  await page.evaluate(() => {
    const nav = document.querySelector("nav").getBoundingClientRect().height;
    const top = document.querySelector("#changes").getBoundingClientRect().top;
    window.scrollTo(0, top + window.scrollY - nav - 8);
  });
  await page.screenshot({ path: join(dir, `servers-${width}.png`) });
}
await context.close();
