// Screenshots of the server comparison's page, as Debian's chromium shows
// it, launched as the browser tests launch it:
//
//   node compare_shots.mjs PAGE DIR   writes DIR/servers-1300.png and
//                                     DIR/servers-400.png
//
// Each is the window at that width, scrolled down to what changes with the
// protocol, under the protocol switch, which stays in view.
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { launch } from "../browser/browser.mjs";

const [file, dir] = process.argv.slice(2);
const { context, close } = await launch();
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
await close();
