import assert from "node:assert/strict";
import { after, before, test } from "node:test";

import { applyPolicy, configuredPolicy, launch, openPage, startServer } from "./harness.mjs";

let browser, server, origin, policy;

before(async () => {
  policy = configuredPolicy();
  ({ server, origin } = await startServer(policy));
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
