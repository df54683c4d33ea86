// The home page's inspector and request-page in a real browser: Debian's
// chromium, headless, driven by playwright-core, against one running server.
//
//   node inspector.mjs NAME STATE SHOTS [https]
//
// NAME's address is read from STATE/NAME.json (written by the servers'
// start fixture); screenshots go to SHOTS/. With https, the same over
// HTTPS and HTTP/2 (browser.mjs).
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { open } from "./browser.mjs";

const { name, base, https, shots, context, page, dialogs, close, came } =
  await open(process.argv.slice(2));
// The status as the inspector shows it: HTTP/2 has no reason phrase.
const OK = https ? "200" : "200 OK";

// Markup, both quotes and a script URL: text wherever they go.
const hostile = "<img src=x onerror=alert(1)>\"quotes' and `javascript:alert(1)`";
// As request-page writes it in its HTML.
const htmlHostile = "&lt;img src=x onerror=alert(1)&gt;&quot;quotes&#39; and `javascript:alert(1)`";

const PAGE = `${base}/cgi-bin/C/request-page.cgi`;
const DATA = `${base}/cgi-bin/C/request-data.cgi`;

async function noScriptRan() {
  assert.deepEqual(dialogs, []);
  assert.equal(await page.locator("img, script[src]").count(), 0);
}

// Clicks what sends the inspector's request and returns the reply as the
// inspector shows it, with the curl command it showed for the request.
async function send(what) {
  const command = await page.textContent("#inspect-curl");
  await page.click(what);
  await page.waitForFunction(() =>
    /^(\d{3}\b|Failed)/.test(document.getElementById("inspect-status").textContent));
  const reply = { command };
  for (const part of ["status", "response-headers", "response-body"]) {
    reply[part] = await page.textContent(`#inspect-${part}`);
  }
  assert.equal(await page.locator("#inspect-response-body *").count(), 0);
  return reply;
}

// Fills the inspector's fields and sends.
async function inspect({ path, method, query = "", headers = "", type = "", body = "" }) {
  await page.selectOption("#inspect-page", `/cgi-bin/C/${path}`);
  await page.selectOption("#inspect-method", method);
  await page.fill("#inspect-query", query);
  await page.fill("#inspect-headers", headers);
  const bodyless = method === "GET" || method === "HEAD";
  assert.equal(await page.isVisible("#inspect-bodyless"), bodyless);
  assert.equal(await page.isDisabled("#inspect-body"), bodyless);
  if (!bodyless) {
    await page.fill("#inspect-type", type);
    await page.fill("#inspect-body", body);
  }
  return send("#inspect input[type=submit]");
}

// What request-data says the program was handed, in the parts the
// inspector sets.
function handed(doc) {
  return {
    method: doc.meta.REQUEST_METHOD.value,
    query: doc.meta.QUERY_STRING.value,
    type: doc.meta.CONTENT_TYPE.value,
    length: doc.meta.CONTENT_LENGTH.value,
    headers: doc.headers.filter((h) => h.variable.startsWith("HTTP_X_")),
    body: doc.body.text,
  };
}

// The reply to the inspector's curl command, run by a shell.
function curl(command) {
  const out = execFileSync("sh", ["-c", command], { stdio: ["ignore", "pipe", "pipe"] })
    .toString();
  const end = out.indexOf("\r\n\r\n");
  return { status: out.slice(0, out.indexOf("\r\n")), body: out.slice(end + 4) };
}

try {
  const home = await page.goto(`${base}/`);
  assert.equal(home.status(), 200);

  // As it opens, the inspector holds a PUT to request-page, ready to send.
  const put = await send("#inspect input[type=submit]");
  assert.equal(put.command,
               `curl -i -X PUT -H 'X-Test: 1' -H 'Content-Type: text/plain' --data-raw 'a b' '${PAGE}?a=1'`);
  assert.equal(put.status, OK);
  assert.match(put["response-headers"], /^content-type: text\/html; charset=utf-8$/m);
  assert.match(put["response-headers"], /^cache-control: no-cache$/m);
  // request-page's HTML as text, not as elements of the home page.
  for (const html of ["<h1>What the server handed this program</h1>",
                      '<td data-label="Value"><code>PUT</code></td>',
                      '<td data-label="Header">X-Test</td>',
                      '<pre id="body-text">a b</pre>']) {
    assert.ok(put["response-body"].includes(html), html);
  }
  // The home page, and the inspector's request.
  await came();
  const area = await page.evaluate(() => {
    const top = [...document.querySelectorAll("h2")].find((h) => h.textContent === "Inspector");
    const bottom = document.getElementById("inspect-response-body");
    return { y: top.getBoundingClientRect().top + scrollY - 8,
             bottom: bottom.getBoundingClientRect().top + scrollY + 200 };
  });
  await page.screenshot({ path: join(shots, "inspector.png"), fullPage: true,
                          clip: { x: 0, y: area.y, width: 800, height: area.bottom - area.y } });

  // Each request as the inspector sends it and as its curl command does:
  // the program must be handed the same.
  const cases = [
    { method: "PUT", query: "a=1&b=two", headers: "X-Test: 1", type: "text/plain",
      body: "a b\nsecond",
      curl: `curl -i -X PUT -H 'X-Test: 1' -H 'Content-Type: text/plain' --data-raw 'a b\nsecond' '${DATA}?a=1&b=two'` },
    { method: "POST", query: hostile, headers: `X-Test: ${hostile}`, type: hostile, body: hostile,
      curl: "curl -i" +
            " -H 'X-Test: <img src=x onerror=alert(1)>\"quotes'\\'' and `javascript:alert(1)`'" +
            " -H 'Content-Type: <img src=x onerror=alert(1)>\"quotes'\\'' and `javascript:alert(1)`'" +
            " --data-raw '<img src=x onerror=alert(1)>\"quotes'\\'' and `javascript:alert(1)`'" +
            ` '${DATA}?%3Cimg%20src=x%20onerror=alert(1)%3E%22quotes%27%20and%20\`javascript:alert(1)\`'` },
    // A "#" stays in the query, brackets are no curl pattern, a header
    // without a value is sent empty, and no content type is no header.
    { method: "DELETE", query: "#top[1]", headers: "X-Empty:\nnot a header", type: "", body: "",
      curl: `curl -i -X DELETE -g -H 'X-Empty;' -H 'Content-Type:' --data-raw '' '${DATA}?%23top[1]'` },
    { method: "GET", query: "?q=1", headers: "X-Test: it's",
      curl: `curl -i -H 'X-Test: it'\\''s' '${DATA}?q=1'` },
  ];
  for (const c of cases) {
    const sent = await inspect({ path: "request-data.cgi", ...c });
    assert.equal(sent.command, c.curl);
    assert.equal(sent.status, OK);
    assert.match(sent["response-headers"], /^content-type: application\/json$/m);
    const browser = handed(JSON.parse(sent["response-body"]));
    assert.equal(browser.method, c.method);
    assert.equal(browser.body, c.body ?? "");
    assert.deepEqual(browser, handed(JSON.parse(curl(c.curl).body)), c.method);
    await noScriptRan();
  }
  assert.equal(await page.textContent("#inspect-notes"), "");
  await page.fill("#inspect-headers", "X-Test: 1\nnot a header\nHost: example.org");
  assert.equal(await page.textContent("#inspect-notes"),
               'Left out, not "Name: value": not a header\n' +
               "The browser does not let a script set Host; curl sends it.");
  const head = await inspect({ path: "request-data.cgi", method: "HEAD" });
  assert.equal(head.command, `curl -I '${DATA}'`);
  assert.equal(head.status, OK);
  assert.match(head["response-headers"], /^content-type: application\/json$/m);
  // No body after HEAD on any setup: the page writes its header block
  // alone. (Apache's mod_proxy_fcgi under mod_http2 passed on the part of
  // a whole answer past its first 8 KiB, request-data's being larger.)
  assert.equal(head["response-body"], "");
  assert.match(curl(head.command).status, /^HTTP\/(1\.1|2) 200 /);

  // Hostile values in every field reach request-page, which writes them
  // escaped: the inspector shows that HTML as text.
  const shown = await inspect({ path: "request-page.cgi", method: "POST", query: hostile,
                                headers: `X-Test: ${hostile}`, type: hostile, body: hostile });
  assert.equal(shown.status, OK);
  assert.ok(shown["response-body"].includes(`<code>${htmlHostile}</code>`));
  assert.ok(shown["response-body"].includes(`<pre id="body-text">${htmlHostile}</pre>`));
  await noScriptRan();

  // The X-Forwarded-For example fills the inspector and sends.
  const forwarded = await send("#try-forwarded");
  assert.equal(await page.textContent("#inspect-curl"),
               `curl -i -H 'X-Forwarded-For: 203.0.113.7' '${PAGE}'`);
  assert.ok(forwarded["response-body"].includes("<code>203.0.113.7</code>"));

  // The broken escape sent as a form body, which no server rewrites:
  // request-page marks it, whichever server this is.
  const escape = await send("#try-bad-escape");
  assert.equal(await page.textContent("#inspect-curl"),
               `curl -i -H 'Content-Type: application/x-www-form-urlencoded' --data-raw 'a=1&bad=%zz' '${PAGE}'`);
  assert.ok(escape["response-body"].includes(
    "<code>bad=%zz</code> <span class=\"bad\">malformed: a % without two hex digits"));

  // request-page with hostile values in each of its sections, each marked
  // with where it went: they are text, and the page (which has no script)
  // gains no element. A cookie's value holds no space.
  const cookie = `${hostile}_cookie`.replaceAll(" ", "_");
  await page.setExtraHTTPHeaders({ "X-Test": `${hostile} header` });
  await context.addCookies([{ name: "hostile", value: cookie, url: base }]);
  async function shownAsText(...texts) {
    assert.deepEqual(dialogs, []);
    assert.equal(await page.locator("img, script").count(), 0);
    const text = await page.innerText("body");
    for (const t of [`${hostile} header`, cookie, ...texts]) assert.ok(text.includes(t), t);
  }
  await page.goto(`${PAGE}?q=${encodeURIComponent(`${hostile} query`)}`);
  await shownAsText(`${hostile} query`);
  await page.goto(`${base}/`);
  await page.fill("form[action$='request-page.cgi'] input[name=note]", `${hostile} form`);
  await Promise.all([page.waitForURL(PAGE), page.click("input[value='POST the form']")]);
  await shownAsText(`${hostile} form`);
  await page.goto(`${base}/`);
  await page.evaluate((text) => {
    const caption = document.querySelector("input[name=caption]");
    caption.name = `${text} part`;
    caption.value = `${text} value`;
  }, hostile);
  await page.setInputFiles("input[name=file]", {
    name: `${hostile} file`, mimeType: "text/plain", buffer: Buffer.from(`${hostile} content`) });
  await Promise.all([page.waitForURL(PAGE), page.click("input[value=Upload]")]);
  // Chromium writes a quote of a part's name or file name as %22.
  const named = hostile.replace('"', "%22");
  await shownAsText(`${named} part`, `${hostile} value`, `${named} file`, `${hostile} content`);
  await page.setExtraHTTPHeaders({});
  await context.clearCookies();

  await page.goto(`${PAGE}?a=1&a=2&name=Ann+Lee&x=%3Cb%3E&bad=%zz`);
  // Its top: the heading and the table of CGI variables.
  await page.screenshot({ path: join(shots, "request-page.png"),
                          clip: { x: 0, y: 0, width: 800, height: 1000 }, fullPage: true });

  // On a phone's width the home page does not scroll sideways, even with a
  // long reply and a long command in the inspector.
  await page.setViewportSize({ width: 360, height: 640 });
  await page.goto(`${base}/`);
  await page.fill("#inspect-query", "x".repeat(400));
  assert.equal((await send("#inspect input[type=submit]")).status, OK);
  assert.ok(await page.evaluate(() =>
    document.documentElement.scrollWidth <= window.innerWidth));
  await page.evaluate(() => scrollTo(0, 0));
  await page.screenshot({ path: join(shots, "home-phone.png") });
  await noScriptRan();

  // The site's icon, served as an image a browser takes: fetched by the
  // page, as the browser fetches it, and over the same protocol.
  const icon = await page.evaluate(async (url) => {
    const reply = await fetch(url);
    return { status: reply.status, type: reply.headers.get("content-type") };
  }, `${base}/favicon.svg`);
  assert.equal(icon.status, 200);
  assert.match(icon.type, /^image\/svg\+xml/);
  await came();
  console.log(`inspector through ${name}: passed, screenshots in ${shots}`);
} finally {
  await close();
}
