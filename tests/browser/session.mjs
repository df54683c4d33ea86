// The cookie session in a real browser: Debian's chromium, headless, driven
// by playwright-core, against one running server.
//
//   node session.mjs NAME STATE SHOTS [https]
//
// NAME's address is read from STATE/NAME.json (written by the servers'
// start fixture); screenshots of each step go to SHOTS/. With https, the
// same over HTTPS and HTTP/2 (browser.mjs), and a certificate that is not
// the setup's refused.
import assert from "node:assert/strict";
import { join } from "node:path";
import { open, refusesOthers } from "./browser.mjs";

const { name, base, https, shots, context, page, dialogs, close, came } =
  await open(process.argv.slice(2));

// The session pages are short: their shots hold the page's content only.
let step = 0;
async function shot(what, whole = false) {
  step += 1;
  const path = join(shots, `${String(step).padStart(2, "0")}-${what}.png`);
  const bottom = await page.evaluate(() => Math.max(
    ...[...document.body.children].map((e) => e.getBoundingClientRect().bottom)));
  await page.screenshot(whole ? { path } : {
    path, clip: { x: 0, y: 0, width: 800, height: Math.ceil(bottom) + 12 } });
}

async function cookieCell() {
  return page.locator("td").nth(1).textContent();
}

async function sessionCookies() {
  const all = await context.cookies(`${base}/cgi-bin/C/`);
  return Object.fromEntries(all.map((c) => [c.name, c.value]));
}

async function noScriptRan() {
  assert.deepEqual(dialogs, []);
  assert.equal(await page.evaluate(() => window.hostile), undefined);
}

async function submitName(text) {
  await page.goto(`${base}/cgi-bin/C/name-form.cgi`);
  await page.fill("input[name=username]", text);
  await Promise.all([page.waitForURL("**/visit-first.cgi"),
                     page.click("input[type=submit]")]);
}

try {
  // The home page leads to the form.
  const home = await page.goto(`${base}/`);
  assert.equal(home.status(), 200);
  await came();
  await shot("home", true);
  await Promise.all([page.waitForURL("**/name-form.cgi"),
                     page.click("a >> text=name-form")]);
  await page.fill("input[name=username]", "Ann Lee");
  await shot("name-form");

  // Submitting starts the session.
  await Promise.all([page.waitForURL("**/visit-first.cgi"),
                     page.click("input[type=submit]")]);
  assert.match(await page.textContent("p"), /^Hello, Ann Lee!/);
  assert.deepEqual(await sessionCookies(), { username: "Ann+Lee" });
  await came();
  await shot("visit-first");

  await page.click("text=Session Page 2");
  assert.equal(await cookieCell(), "username=Ann+Lee");
  await came();
  await shot("page-2");

  // Ending it leaves the nameless marker, and page 2 shows None.
  await Promise.all([page.waitForURL("**/visit-clear.cgi?"),
                     page.click("text=Destroy Session")]);
  assert.equal(await page.textContent("h1"), "C Session Destroyed");
  assert.deepEqual(await sessionCookies(), { username: "Ann+Lee", "": "destroyed" });
  await came();
  await shot("destroyed");
  await page.click("text=Back to Page 2");
  assert.equal(await cookieCell(), "None");
  await shot("page-2-ended");
  await page.click("text=Session Page 1");
  assert.match(await page.textContent("p"), /^No session/);

  // A new name starts a new session: the marker is gone.
  await submitName("Bob");
  assert.match(await page.textContent("p"), /^Hello, Bob!/);
  assert.deepEqual(await sessionCookies(), { username: "Bob" });
  await page.click("text=Session Page 2");
  assert.equal(await cookieCell(), "username=Bob");
  await shot("new-session");
  await page.click("text=Session Page 1");
  assert.match(await page.textContent("p"), /^Welcome back, Bob!/);

  // A form of another site (the same server, named otherwise) posts a name:
  // the browser says where the form came from, and no cookie is set.
  const elsewhere = base.replace("127.0.0.1", "localhost");
  await page.goto(`${elsewhere}/`);
  await Promise.all([
    page.waitForURL(`${base}/cgi-bin/C/visit-first.cgi`),
    page.evaluate((action) => {
      const form = Object.assign(document.createElement("form"),
                                 { method: "post", action });
      form.append(Object.assign(document.createElement("input"),
                                { name: "username", value: "Mallory" }));
      document.body.append(form);
      form.submit();
    }, `${base}/cgi-bin/C/visit-first.cgi`)]);
  assert.match(await page.textContent("p"), /^This form was sent from another site/);
  assert.deepEqual(await sessionCookies(), { username: "Bob" });
  await shot("cross-site");

  // Hostile values are text wherever they come from.
  const hostile = `<img src=x onerror="window.hostile=1;alert(1)"><script>window.hostile=2;alert(2)</script>'"&`;

  // ... in the body: the name form, and a raw text/plain body.
  await submitName(hostile);
  assert.equal(await page.textContent("p"),
               `Hello, ${hostile}! Your browser now keeps your name in a cookie.`);
  assert.equal(await page.locator("img, script").count(), 0);
  await shot("hostile-name");
  await noScriptRan();
  await page.click("text=Session Page 2");
  assert.match(await cookieCell(), /^username=%3Cimg\+src%3Dx/);
  await page.goto(`${base}/`);
  await page.fill("textarea[name=text]", hostile);
  await Promise.all([page.waitForURL("**/body-mirror.cgi"),
                     page.click("input[value='POST text to body-mirror']")]);
  assert.ok((await page.textContent("body")).includes(`Message Body: text=${hostile}`));
  assert.equal(await page.locator("img, script").count(), 0);
  await noScriptRan();

  // ... in the query.
  await page.goto(`${base}/cgi-bin/C/query-mirror.cgi?q=${hostile}`);
  assert.equal(await page.locator("img, script").count(), 0);
  await noScriptRan();

  // ... in the cookie, set raw by a script of the site.
  await page.evaluate(() => {
    document.cookie = "username=<b>bold</b><img src=x onerror=alert(3)>; path=/cgi-bin/C";
  });
  await page.goto(`${base}/cgi-bin/C/visit-second.cgi`);
  assert.equal(await cookieCell(), "username=<b>bold</b><img src=x onerror=alert(3)>");
  await page.goto(`${base}/cgi-bin/C/visit-first.cgi`);
  assert.match(await page.textContent("p"), /^Welcome back, <b>bold<\/b><img src=x/);
  assert.equal(await page.locator("b, img").count(), 0);
  await shot("hostile-cookie");
  await noScriptRan();
  if (https) await refusesOthers(page);
  console.log(`browser session through ${name}: passed, screenshots in ${shots}`);
} finally {
  await close();
}
