import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { applyPolicy, configuredPolicy, launch, openPage, startServer } from "./harness.mjs";

let browser, server, origin, policy, requests;

before(async () => {
  policy = configuredPolicy();
  ({ server, origin, requests } = await startServer(policy));
  browser = await launch();
});
after(async () => {
  await browser?.close();
  server?.close();
});

test("a page talks to the mock bridge: commands, answers, rejections and events", async () => {
  const { context, page } = await openPage(browser, `${origin}/tests/fixtures/echo.html`, () =>
    window.__korvanaMock.respond("get_settings", () => ({ theme: "light" })));
  await page.waitForFunction(() => document.getElementById("out").textContent !== "waiting");
  assert.equal(await page.textContent("#out"), "theme light");

  await page.evaluate(() => window.__korvanaMock.respond("log", () => { throw new Error("log is closed"); }));
  await page.click("#send");
  await page.waitForFunction(() => document.getElementById("out").textContent.startsWith("log failed"));
  assert.equal(await page.textContent("#out"), "log failed: log is closed");

  const reached = await page.evaluate(() => window.__korvanaMock.emit("korvana-open", { selectedText: "Hello" }));
  assert.equal(reached, 1);
  assert.equal(await page.textContent("#opened"), "Hello");

  const calls = await page.evaluate(() => window.__korvanaMock.calls);
  assert.deepEqual(calls.map((c) => c.command), ["get_settings", "log"]);
  assert.deepEqual(calls[1].args, { message: "ui: clicked" });
  await context.close();
});

test("pages are served under the native policy: inline script blocked, nonce style applied", async () => {
  const { context, page } = await openPage(browser, `${origin}/tests/fixtures/echo.html`);
  assert.equal(await page.evaluate(() => window.__inlineRan === true), false);
  assert.equal(await page.$eval("#out", (e) => getComputedStyle(e).color), "rgb(1, 2, 3)");
  const refused = await page.evaluate(async () => {
    try { await fetch("http://127.0.0.1:9/unlisted"); return false; } catch { return true; }
  });
  assert.equal(refused, true);
  await context.close();
});

test("the harness applies the policy as the native side does", () => {
  assert.match(policy, /^default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; /);
  const a = applyPolicy(policy, '<style nonce="__SHELL_STYLE_NONCE__"></style>');
  const b = applyPolicy(policy, '<style nonce="__SHELL_STYLE_NONCE__"></style>');
  const nonce = a.body.match(/nonce="(\d+)"/)[1];
  assert.ok(a.header.includes(`style-src 'self' 'unsafe-inline' 'nonce-${nonce}'`));
  assert.notEqual(a.body, b.body);
  assert.equal(applyPolicy(policy, "<p></p>").header, policy);
});

// What a page shows of its context: storage, permissions, media, viewport, clock and the mock.
async function surroundings(page) {
  return page.evaluate(async () => {
    const permission = async (name) => (await navigator.permissions.query({ name })).state;
    return {
      local: Object.keys(localStorage),
      session: Object.keys(sessionStorage),
      cookie: document.cookie,
      databases: (await indexedDB.databases()).map((d) => d.name),
      clipboard: [await permission("clipboard-read"), await permission("clipboard-write")],
      media: ["(prefers-color-scheme: dark)", "(prefers-reduced-motion: reduce)", "(forced-colors: active)", "print"]
        .map((q) => matchMedia(q).matches),
      size: [innerWidth, innerHeight, screen.width, screen.height, devicePixelRatio],
      language: navigator.language,
      zone: Intl.DateTimeFormat().resolvedOptions().timeZone,
      year: new Date().getUTCFullYear(),
      mock: typeof window.__korvanaMock,
      marked: window.__marked === true,
    };
  });
}

// A case that leaves behind all it can: storage of every kind, a permission, media and a viewport
// of its own, a responder, a held pointer.
async function messyCase(url) {
  const messy = await openPage(browser, url, () => { window.__marked = true; },
    { colorScheme: "light", reducedMotion: "reduce", viewport: { width: 500, height: 400 } });
  const { page } = messy;
  await messy.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin });
  await page.emulateMedia({ forcedColors: "active", media: "print" });
  await page.setViewportSize({ width: 510, height: 410 });
  await page.evaluate(async () => {
    localStorage.setItem("left", "1");
    sessionStorage.setItem("left", "1");
    document.cookie = "left=1; max-age=3600";
    await new Promise((ok, fail) => {
      const open = indexedDB.open("left", 1);
      open.onupgradeneeded = () => open.result.createObjectStore("s");
      open.onsuccess = () => { open.result.close(); ok(); };
      open.onerror = () => fail(open.error);
    });
    window.__korvanaMock.respond("get_settings", () => ({ theme: "left" }));
  });
  await page.mouse.move(50, 50);
  await page.mouse.down();
  await page.mouse.up();
  return messy;
}

test("a case after another on the kept page finds it as a new context would give it", async () => {
  const url = `${origin}/tests/fixtures/echo.html`;
  // While one case holds the kept page, another open gets a context of its own: what it shows is
  // what every case must find.
  const holder = await openPage(browser, url);
  const own = await openPage(browser, url);
  assert.notEqual(own.page, holder.page);
  const expected = await surroundings(own.page);
  await own.context.close();
  assert.equal(own.page.isClosed(), true);
  await holder.context.close();
  assert.equal(holder.page.isClosed(), false, "the kept page stays open between cases");
  assert.equal(holder.page.url(), "about:blank");

  const loadsBefore = requests.filter((p) => p.endsWith("/echo.js")).length;
  const dirty = await messyCase(url);
  assert.equal(dirty.page, holder.page, "the case runs on the kept page");
  await dirty.page.evaluate(() => console.error("from the dirty case"));
  await dirty.context.close();
  const next = await openPage(browser, url);
  assert.equal(next.page, holder.page);
  assert.deepEqual(await surroundings(next.page), expected);
  // The page answers its own way again, and each case hears only its own errors (the fixture's
  // blocked inline script is one).
  await next.page.waitForFunction(() => document.getElementById("out").textContent !== "waiting");
  assert.equal(await next.page.textContent("#out"), "theme null");
  assert.deepEqual(next.consoleErrors, own.consoleErrors);
  assert.deepEqual(dirty.consoleErrors, [...own.consoleErrors, "from the dirty case"]);
  // Each load asks the server again: nothing comes from a cache.
  assert.equal(requests.filter((p) => p.endsWith("/echo.js")).length - loadsBefore, 2);
  await next.context.close();

  // No bridge, a clock, another locale: each as its own context would give them.
  const plain = await openPage(browser, url, null, { bridge: false });
  assert.equal(plain.page, holder.page);
  assert.equal((await surroundings(plain.page)).mock, "undefined");
  await plain.context.close();
  const clocked = await openPage(browser, url, null, { clock: "2001-02-03T04:05:06Z", locale: "de-DE" });
  assert.notEqual(clocked.page, holder.page);
  assert.deepEqual(await surroundings(clocked.page), { ...expected, year: 2001, language: "de-DE" });
  await clocked.context.close();
  const after = await openPage(browser, url);
  assert.equal(after.page, holder.page);
  assert.equal((await surroundings(after.page)).year, expected.year);
  await after.context.close();
});
