// Link sharing in Chromium against the real dev service: the hold for secret-looking text, the
// preview cap, the first and later shares, revocation of documents nobody confirmed, failures.
import assert from "node:assert/strict";
import { test } from "node:test";

import { screenshot, usePages } from "./harness.mjs";
import { action, commands, openAndShow, payload, popover, seedCache } from "./popover_open.mjs";

const pages = usePages({ service: true });
const PEM = "-----BEGIN " + "PRIVATE KEY-----\nMIIB\n";

async function fresh({ sharedBefore = false, clipboard = true, theme = "dark", ...options } = {}) {
  await pages.service.reset();
  const opened = await popover(pages, options);
  if (clipboard) await opened.context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: pages.origin });
  await seedCache(opened.page, [action("upper")]);
  await opened.page.evaluate((seen) => {
    if (seen) localStorage.setItem("korvana_share_intro_v1", "1");
    else localStorage.removeItem("korvana_share_intro_v1");
  }, sharedBefore);
  await openAndShow(opened.page, payload({ theme }));
  return opened;
}

const shares = async () => (await (await fetch(pages.service.url + "/_test/shares")).json());
const deletes = async () => (await pages.service.requests()).filter((r) => r.method === "DELETE");
const panel = (page) => page.evaluate(() => ({
  phase: share ? share.phase : null,
  link: document.getElementById("share-link-text").textContent,
  button: document.getElementById("share-btn").textContent,
  warn: !document.getElementById("share-warn").classList.contains("hidden"),
  caption: document.getElementById("share-caption").textContent,
}));

async function until(fn, what) {
  for (let i = 0; i < 400; i++) {
    if (await fn()) return;
    await new Promise((r) => setTimeout(r, 25));
  }
  throw new Error("timed out waiting for " + what);
}

test("secret-looking text is held: nothing is sent before the press, which uploads and closes", async () => {
  const { context, page } = await fresh({ sharedBefore: true });
  await page.evaluate((t) => openSharePanel("notes\n" + t, "keys.md"), PEM);
  await page.waitForTimeout(300);
  assert.deepEqual(await shares(), []);
  const p = await panel(page);
  assert.equal(p.phase, "hold");
  assert.equal(p.button, "Share");
  assert.equal(p.warn, true);
  assert.equal(await page.textContent("#share-warn"), "Looks like a secret — share anyway?");
  await page.keyboard.press("Enter");
  await until(async () => (await commands(page, "set_clipboard_result")).length === 1, "the press");
  const [doc] = await shares();
  assert.equal(doc.filename, "keys.md");
  const [set] = await commands(page, "set_clipboard_result");
  assert.equal(set.args.text, pages.service.url + "/s/" + doc.id);
  assert.equal(await (await fetch(set.args.text)).text(), "notes\n" + PEM);
  await context.close();
});

test("a first share waits for the press with nothing on the clipboard; a later one pre-copies and closes", async () => {
  const { context, page } = await fresh();
  await page.evaluate(() => navigator.clipboard.writeText("user clip"));
  const text = "x".repeat(30000);
  await page.evaluate((t) => openSharePanel(t), text);
  await page.waitForFunction(() => share && share.phase === "ready");
  let p = await panel(page);
  assert.equal(p.button, "Copy link");
  assert.equal(p.caption, "30,000 · Anyone with the link can read this · expires in 90 days");
  assert.match(p.link, /^✦ 127\.0\.0\.1:\d+\/s\/[0-9a-f]{4}…[0-9a-f]{4}$/);
  assert.equal((await page.textContent("#share-preview")).length, 20000);
  const [doc] = await shares();
  assert.equal(doc.text.length, 30000);
  assert.equal(doc.filename, "note.md");
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), "user clip");
  assert.equal((await commands(page, "burst")).length, 0);
  await page.click("#share-btn");
  await until(async () => (await commands(page, "set_clipboard_result")).length === 1, "the press");
  assert.equal(await page.evaluate(() => localStorage.getItem("korvana_share_intro_v1")), "1");
  await context.close();

  // Later: the link is pre-copied, the panel veils and closes itself, the document stays.
  const later = await fresh({ sharedBefore: true });
  await later.page.evaluate(() => openSharePanel("hello"));
  await until(async () => (await commands(later.page, "dismiss")).length === 1, "the automatic close");
  const [second] = await shares();
  assert.equal(await later.page.evaluate(() => navigator.clipboard.readText()), pages.service.url + "/s/" + second.id);
  p = await panel(later.page);
  assert.equal(p.button, "Copied");
  assert.equal(p.caption, "5 chars · public · 90 days");
  assert.deepEqual(await deletes(), []);
  await later.context.close();
});

test("an unconfirmed document is deleted on Escape, a blur, a hide and a late landing; never after O or a press", async () => {
  const cases = [
    ["Escape", async (page) => page.keyboard.press("Escape"), 1],
    ["blur", async (page) => page.evaluate(() => { openedAt = 0; onWindowBlur(); }), 1],
    ["hidden", async (page) => page.evaluate(() => window.__korvanaMock.emit("korvana-hidden")), 1],
    ["O", async (page) => page.keyboard.press("o"), 0],
    ["press", async (page) => page.click("#share-btn"), 0],
  ];
  for (const [what, leave, expected] of cases) {
    const { context, page } = await fresh();
    await page.evaluate(() => openSharePanel("draft"));
    await page.waitForFunction(() => share && share.phase === "ready");
    await leave(page);
    if (what === "O") {
      await until(async () => (await commands(page, "open_external")).length === 1, "open_external");
      await page.evaluate(() => { openedAt = 0; onWindowBlur(); });
    }
    await page.waitForTimeout(400);
    const gone = await deletes();
    assert.equal(gone.length, expected, what);
    if (expected) {
      const [doc] = await shares();
      assert.equal(doc.revoked, true, what);
      assert.equal((await fetch(pages.service.url + "/s/" + doc.id)).status, 404, what);
    }
    await context.close();
  }

  // The upload lands after the panel was left: it is taken down at once.
  const { context, page } = await fresh();
  await pages.service.post("/_test/share-script", { delay_ms: 800 });
  await page.evaluate(() => openSharePanel("late"));
  await page.keyboard.press("Escape");
  await until(async () => (await deletes()).length === 1, "the late revocation");
  assert.equal((await shares())[0].revoked, true);
  await context.close();
});

test("a failed publish offers Retry and R; a refused clipboard keeps the panel for the press", async () => {
  const { context, page } = await fresh({ sharedBefore: true });
  await pages.service.post("/_test/share-script", { status: 503 });
  await page.evaluate(() => openSharePanel("retry me"));
  await page.waitForFunction(() => share && share.phase === "error");
  assert.equal((await panel(page)).button, "Retry");
  assert.equal(await page.textContent("#share-err"), "Couldn't publish");
  const logs = (await commands(page, "log")).map((c) => c.args.message);
  assert.ok(logs.includes("share: publish failed 503"), logs.join("\n"));
  await pages.service.post("/_test/share-script", {});
  await page.keyboard.press("r");
  await until(async () => (await shares()).length === 1, "the retry");
  await context.close();

  const refused = await fresh({ sharedBefore: true, clipboard: false });
  await refused.page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    document.execCommand = () => false;
    openSharePanel("no clipboard");
  });
  await refused.page.waitForFunction(() => share && share.phase === "ready");
  await refused.page.waitForTimeout(300);
  assert.equal((await commands(refused.page, "dismiss")).length, 0);
  const rlogs = (await commands(refused.page, "log")).map((c) => c.args.message);
  assert.ok(rlogs.includes("share: pre-copy refused; the button still works"), rlogs.join("\n"));
  await refused.page.click("#share-btn");
  await until(async () => (await commands(refused.page, "set_clipboard_result")).length === 1, "the press");
  await refused.context.close();
});

test("signed in, the document belongs to the account; how the panel looks", async () => {
  const { context, page } = await fresh();
  await pages.service.addAccount("tok-s");
  await page.evaluate(() => { ctx.apiToken = "tok-s"; openSharePanel("mine"); });
  await page.waitForFunction(() => share && share.phase === "ready");
  const [doc] = await shares();
  assert.equal(doc.owner, "account:tok-s");
  const [post] = (await pages.service.requests()).filter((r) => r.path === "/v1/artifacts");
  assert.equal(post.header("authorization"), "Bearer <redacted>");
  assert.equal(post.header("x-api-key"), undefined);
  assert.equal(post.header("content-type"), "text/plain;charset=UTF-8");
  await context.close();
  for (const colorScheme of ["dark", "light"]) {
    const opened = await fresh({ colorScheme, theme: colorScheme, viewport: { width: 400, height: 260 } });
    await opened.page.evaluate((t) => openSharePanel("# Notes\n" + t), PEM);
    await opened.page.waitForTimeout(300);
    await screenshot(opened.page, `share-hold-${colorScheme}`);
    await opened.page.evaluate(() => { share = null; openSharePanel("# Notes\nA result worth sharing."); });
    await opened.page.waitForFunction(() => share && share.phase === "ready");
    await opened.page.waitForTimeout(300);
    await screenshot(opened.page, `share-ready-${colorScheme}`);
    await opened.context.close();
  }
});
