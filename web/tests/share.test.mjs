// Link sharing in Chromium against the real dev service: the hold for secret-looking text, the
// preview cap, the first and later shares, revocation of documents nobody confirmed, failures.
import assert from "node:assert/strict";
import { test } from "node:test";

import { CLIENT_KEY, screenshot, usePages } from "./harness.mjs";
import { MONITOR, action, commands, openAndShow, payload, popover, seedCache } from "./popover_open.mjs";

const pages = usePages({ service: true });
const PEM = "-----BEGIN " + "PRIVATE KEY-----\nMIIB\n";

async function fresh({ sharedBefore = false, clipboard = true, theme = "dark", setup, ...options } = {}) {
  await pages.service.reset();
  const opened = await popover(pages, options, setup);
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
  phase: shareState.current ? shareState.current.phase : null,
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
  await page.waitForFunction(() => shareState.current && shareState.current.phase === "ready");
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
    ["blur", async (page) => page.evaluate(() => { openState.openedAt = 0; onWindowBlur(); }), 1],
    ["hidden", async (page) => page.evaluate(() => window.__korvanaMock.emit("korvana-hidden")), 1],
    ["O", async (page) => page.keyboard.press("o"), 0],
    ["press", async (page) => page.click("#share-btn"), 0],
  ];
  for (const [what, leave, expected] of cases) {
    const { context, page } = await fresh();
    await page.evaluate(() => openSharePanel("draft"));
    await page.waitForFunction(() => shareState.current && shareState.current.phase === "ready");
    await leave(page);
    if (what === "O") {
      await until(async () => (await commands(page, "open_external")).length === 1, "open_external");
      await page.evaluate(() => { openState.openedAt = 0; onWindowBlur(); });
    }
    // A take-down can take seconds to reach the service on a loaded machine; then a while for a
    // second one, or for one where none belongs.
    if (expected) await until(async () => (await deletes()).length >= expected, `${what}: the take-down`);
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
  await page.waitForFunction(() => shareState.current && shareState.current.phase === "error");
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
  await refused.page.waitForFunction(() => shareState.current && shareState.current.phase === "ready");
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
  await page.waitForFunction(() => shareState.current && shareState.current.phase === "ready");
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
    await opened.page.evaluate(() => { shareState.current = null; openSharePanel("# Notes\nA result worth sharing."); });
    await opened.page.waitForFunction(() => shareState.current && shareState.current.phase === "ready");
    await opened.page.waitForTimeout(300);
    await screenshot(opened.page, `share-ready-${colorScheme}`);
    await opened.context.close();
  }
});


// In every load of the page (a reload is the program's next start): one monitor, and what the native
// side's action_fetch_info answers, with the token the test left under "test-native-token".
const nativeSide = `(() => {
  const m = window.__korvanaMock;
  m.respond("window.currentMonitor", () => (${JSON.stringify(MONITOR)}));
  m.respond("window.monitorFromPoint", () => (${JSON.stringify(MONITOR)}));
  m.respond("action_fetch_info", () => ({ apiKey: ${JSON.stringify(CLIENT_KEY)},
    apiToken: localStorage.getItem("test-native-token") || "", backendUrl: "" }));
})();`;
const kept = (page) => page.evaluate(() => JSON.parse(localStorage.getItem("korvana_share_takedown_v1") || "[]"));
const isPublic = async (id) => (await fetch(pages.service.url + "/s/" + id)).status === 200;
const logged = async (page, text) => (await commands(page, "log")).some((c) => c.args.message === text);
const ready = (page, text) => page.evaluate((t) => openSharePanel(t), text)
  .then(() => page.waitForFunction(() => shareState.current && shareState.current.phase === "ready"));

test("a take-down that fails is kept, and asked for again at the next open and the next start", async () => {
  const { context, page } = await fresh({ setup: nativeSide });
  await pages.service.post("/_test/takedown-script", { status: 503 });
  await ready(page, "draft one");
  const [doc] = await shares();
  const refused = page.waitForResponse((r) => r.request().method() === "DELETE");
  await page.keyboard.press("Escape");
  assert.equal((await refused).status(), 503);
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));  // the page has read the answer
  assert.equal(await isPublic(doc.id), true);

  // The next open asks again; the service answers now.
  await pages.service.post("/_test/takedown-script", {});
  await openAndShow(page, payload());
  await until(async () => !(await isPublic(doc.id)), "the retry at the next open");
  assert.equal((await deletes()).length, 2);
  assert.ok(await logged(page, "share: take-down failed 503; kept for a retry"));
  await until(async () => (await kept(page)).length === 0, "the list emptied");

  // Failed again, then the program ends and starts: the start asks again, before any open.
  await pages.service.post("/_test/takedown-script", { status: 500 });
  await ready(page, "draft two");
  await page.keyboard.press("Escape");
  await until(() => logged(page, "share: take-down failed 500; kept for a retry"), "the second failure");
  // Kept as the device's, with nothing more than the owner it must be deleted as.
  const second = (await shares())[1];
  assert.deepEqual((await kept(page)).map(({ id, owner, device, backend }) => ({ id, owner, device, backend })),
    [{ id: second.id, owner: "device", device: "dev-1", backend: pages.service.url }]);
  await pages.service.post("/_test/takedown-script", {});
  await page.reload();
  await until(async () => !(await isPublic(second.id)), "the retry at the start");
  await until(async () => (await kept(page)).length === 0, "the list emptied after the start");
  assert.ok(await logged(page, "share: retried 1 take-down, 1 done"));
  await context.close();
});

test("a program that ends with the panel open takes its document down at the next start; a kept one stays", async () => {
  const { context, page } = await fresh({ setup: nativeSide });
  await ready(page, "left open");
  const [open] = await shares();
  await page.reload();
  await until(async () => !(await isPublic(open.id)), "the take-down at the start");

  // Kept by the press (a first share), by opening it with O, by the automatic close (a later share).
  await openAndShow(page, payload());
  await ready(page, "kept by the press");
  await page.click("#share-btn");
  await until(async () => (await commands(page, "set_clipboard_result")).length === 1, "the press");
  await openAndShow(page, payload());
  await page.evaluate(() => localStorage.removeItem("korvana_share_intro_v1"));
  await ready(page, "kept by opening it");
  await page.keyboard.press("o");
  await until(async () => (await commands(page, "open_external")).length === 1, "open_external");
  await page.evaluate(() => { openState.openedAt = 0; onWindowBlur(); });
  await openAndShow(page, payload());
  await ready(page, "kept by the automatic close");
  await until(async () => (await commands(page, "dismiss")).length === 2, "the automatic close");
  assert.deepEqual(await kept(page), []);
  await page.reload();
  await openAndShow(page, payload());
  await page.waitForTimeout(400);
  assert.deepEqual((await shares()).map((d) => [d.text, d.revoked]), [["left open", true], ["kept by the press", false],
    ["kept by opening it", false], ["kept by the automatic close", false]]);
  assert.equal((await deletes()).length, 1);
  await context.close();
});

test("a take-down is asked for as the document's owner: the device with its key, the account only with a token", async () => {
  const { context, page } = await fresh({ setup: nativeSide });
  await pages.service.addAccount("tok-a");
  await pages.service.post("/_test/takedown-script", { status: 503 });
  // One document of this device, one of the signed-in account, both left unconfirmed.
  await ready(page, "the device's");
  await page.keyboard.press("Escape");
  await until(() => logged(page, "share: take-down failed 503; kept for a retry"), "the device's failed take-down");
  await openAndShow(page, payload({ apiToken: "tok-a" }));
  await ready(page, "the account's");
  await page.keyboard.press("Escape");
  const [device, account] = await shares();
  // The open asked again for the device's (as the device, though signed in); Escape for the account's.
  const asked = async (doc) => (await deletes()).filter((r) => r.path === "/v1/artifacts/" + doc.id);
  await until(async () => (await asked(device)).length === 2 && (await asked(account)).length === 1, "the failed take-downs");
  assert.deepEqual((await asked(device)).map((r) => [r.header("x-device-id"), r.header("authorization")]),
    [["dev-1", undefined], ["dev-1", undefined]]);
  assert.deepEqual([device.owner, account.owner], ["device:dev-1", "account:tok-a"]);
  const list = await kept(page);
  assert.deepEqual(list.map((e) => e.owner), ["device", "account"]);
  assert.ok(!JSON.stringify(list).includes("tok-a") && !JSON.stringify(list).includes(CLIENT_KEY), "no token or key is stored");
  await pages.service.post("/_test/takedown-script", {});

  // Signed out at the next open: the device's document goes, the account's waits for a token.
  await openAndShow(page, payload());
  await until(async () => !(await isPublic(device.id)), "the device's take-down");
  await page.waitForTimeout(300);
  assert.equal(await isPublic(account.id), true);
  assert.deepEqual((await kept(page)).map((e) => e.id), [account.id]);
  // Signed in at the next start: the native side's token takes it down.
  await page.evaluate(() => localStorage.setItem("test-native-token", "tok-a"));
  await page.reload();
  await until(async () => !(await isPublic(account.id)), "the account's take-down at the start");
  const last = (await deletes()).at(-1);
  assert.equal(last.header("authorization"), "Bearer <redacted>");
  assert.deepEqual(await kept(page), []);
  await context.close();
});
