// The popover and the small windows by keyboard alone: every view is reached and left with keys
// (what the world does meanwhile, a run's events or the service's answers, comes from the mock
// bridge and the dev service), the focus is never on the page's body, and Tab and Shift+Tab walk
// each view's stops and wrap at both ends.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openPage, usePages } from "./harness.mjs";
import { commands } from "./popover_open.mjs";
import { popoverStates } from "./popover_states.mjs";

const pages = usePages({ service: true });
const { statesPage, openMenu } = popoverStates(pages);

// Where the keyboard is: the focused element, and the stop or row it names as its active descendant.
const where = (page) => page.evaluate(() => {
  const a = document.activeElement;
  if (!a || a === document.body) return "(the body)";
  const named = a.getAttribute("aria-activedescendant");
  return (a.id || a.tagName.toLowerCase() + ":" + a.type) + (named ? ">" + named : "");
});

async function press(page, key, what) {
  await page.keyboard.press(key);
  assert.notEqual(await where(page), "(the body)", `${what}: ${key} left the focus on the body`);
}

// Tab until the walk is back where it started (it must come back: the ring wraps), then Shift+Tab
// the same stops in reverse. Answers the stops met.
async function walkRing(page, what) {
  const start = await where(page);
  const seen = [];
  for (let i = 0; i < 20 && seen.at(-1) !== start; i++) {
    await press(page, "Tab", what);
    seen.push(await where(page));
  }
  assert.equal(seen.at(-1), start, `${what}: Tab did not come back to ${start}: ${seen.join(", ")}`);
  const back = [];
  for (let i = 0; i < seen.length; i++) {
    await press(page, "Shift+Tab", what);
    back.push(await where(page));
  }
  assert.deepEqual(back, [...seen.slice(0, -1).reverse(), start], `${what}: Shift+Tab`);
  return seen;
}

const inView = (page, v) => page.waitForFunction((v) => view === v, v);
const emit = (page, p) => page.evaluate((p) => window.__korvanaMock.emit("korvana-pipeline", { runId: runState.runId, ...p }), p);
const digitOf = (page, key) => page.evaluate((k) => String(listState.filtered.findIndex((r) => r.key === k) + 1), key);

// A digit runs the row; the run's answer (fail or done) comes from outside.
async function runByDigit(page, key, answers, what) {
  await press(page, await digitOf(page, key), what);
  await inView(page, "result");
  for (const a of answers) await emit(page, a);
}

async function stopsHold(page, what, ids) {
  const stops = (await walkRing(page, what)).join(" ");
  for (const id of ids) assert.ok(stops.includes(id), `${what}: no stop ${id} in ${stops}`);
}

async function backTo(page, key, v, what) {
  await press(page, key, what);
  await inView(page, v);
}

for (const [lang, theme] of [["en", "dark"], ["de", "light"]]) {
  test(`every popover view by keyboard alone: ${lang}, ${theme}`, async () => {
    const { context, page } = await statesPage(lang, theme);
    await pages.service.post("/_test/wallet/*", { address: "0x51a3c0ffee0000000000000000000000000b0b42", redeemable: "0" });
    await openMenu(page);
    await page.waitForFunction(() => accountState.walletReady);

    // The list: its ring, the row's menu, the wallet through the footer's account line.
    assert.equal(await where(page), "filter>action-row-0");
    await stopsHold(page, "menu", ["account-left", "settings-btn"]);
    await press(page, "ArrowDown", "menu");
    await press(page, "ContextMenu", "menu");
    assert.match(await where(page), /^ctxmenu>ctx-item-\d$/);
    await backTo(page, "Escape", "menu", "row menu");
    assert.equal(await where(page), "filter>action-row-1");
    while ((await where(page)) !== "filter>account-left") await press(page, "Tab", "menu");
    await backTo(page, "Enter", "wallet", "menu");
    // The wallet asks the service again on entry; Copy is a stop once the address is back.
    await page.waitForFunction(() => !walletPage.busy && !document.getElementById("wallet-copy").disabled);
    await walkRing(page, "wallet");
    await backTo(page, "Escape", "menu", "wallet");

    // Settings and every page below it, back with Escape; the receipts and the sign-in page from there.
    await press(page, "Shift+Tab", "menu");
    await backTo(page, "Enter", "settings", "menu");
    await walkRing(page, "settings root");
    // The root's row of that text key, reached by the arrows from the first row.
    const root = async (key) => {
      const row = await page.evaluate((k) => settingsPage.rows.findIndex((r) => r.name === t(k)), key);
      assert.ok(row >= 0, key);
      for (let i = 0; i < row; i++) await press(page, "ArrowDown", key);
      await press(page, "Enter", key);
    };
    const onPage = () => page.evaluate(() => settingsPage.page);
    for (const [key, sub] of [["appearance", "theme"], ["app_language", "lang"], ["model", "model"], ["keys_title", "keys"]]) {
      await root(key);
      assert.equal(await onPage(), sub);
      await walkRing(page, `settings ${sub}`);
      if (sub === "keys") {
        await press(page, "Enter", sub);
        assert.equal(await onPage(), "key:0");
        await walkRing(page, "settings key");
        await press(page, "Escape", "key");
      }
      await press(page, "Escape", sub);
      assert.equal(await onPage(), "root");
    }
    await root("action_settings");
    await press(page, "Enter", "actions");
    assert.match(await onPage(), /^action:/);
    const fields = await walkRing(page, "settings action");
    assert.ok(fields.some((s) => s.startsWith("input:range")), fields.join(" "));
    await press(page, "Escape", "action");
    await press(page, "Escape", "actions");
    await root("receipts_title");
    await inView(page, "receipts");
    await walkRing(page, "receipts");
    await press(page, "Enter", "receipts");
    await page.waitForFunction(() => receiptsPage.detail !== null);
    await walkRing(page, "receipt detail");
    await press(page, "Escape", "receipt detail");
    await backTo(page, "Escape", "settings", "receipts");
    await root("sign_in");
    await inView(page, "signin");
    await stopsHold(page, "signin", ["signin-google", "signin-github"]);
    await backTo(page, "Escape", "menu", "signin");

    // A result, its share panel, an error, the key prompt, spent free credits, an audio result.
    await runByDigit(page, "fix", [{ ev: "token", t: "Thanks" }, { ev: "done", text: "Thanks for the draft." }], "result");
    await stopsHold(page, "result", ["back-btn", "retry-btn", "share-result"]);
    await press(page, "s", "result");
    await inView(page, "share");
    await page.waitForFunction(() => shareState.current && shareState.current.phase === "ready");
    await walkRing(page, "share");
    await backTo(page, "Escape", "menu", "share");
    for (const [fail, v, ids] of [
      [{ ev: "fail", kind: "offline", message: "eth0 down" }, "error", ["error-retry"]],
      [{ ev: "fail", kind: "secret_missing", host: "api.translations.example.test", name: "TRANSLATE_API_KEY" }, "secret", ["secret-save"]],
      [{ ev: "fail", kind: "out_of_glint" }, "signin", ["signin-wallet"]],
    ]) {
      await runByDigit(page, "fix", [fail], v);
      await inView(page, v);
      await stopsHold(page, v, ids);
      await backTo(page, "Escape", "menu", v);
    }
    const wav = Buffer.alloc(44 + 1600);
    wav.write("RIFF", 0); wav.writeUInt32LE(36 + 1600, 4); wav.write("WAVE", 8); wav.write("fmt ", 12);
    wav.writeUInt32LE(16, 16); wav.writeUInt16LE(1, 20); wav.writeUInt16LE(1, 22); wav.writeUInt32LE(8000, 24);
    wav.writeUInt32LE(16000, 28); wav.writeUInt16LE(2, 32); wav.writeUInt16LE(16, 34); wav.write("data", 36); wav.writeUInt32LE(1600, 40);
    await runByDigit(page, "summarize", [{ ev: "done", audio: { mime: "audio/wav", b64: wav.toString("base64") } }], "audio");
    await page.waitForFunction(() => document.getElementById("audio-toggle") !== null);
    await stopsHold(page, "audio result", ["audio-toggle", "retry-btn"]);
    await backTo(page, "Escape", "menu", "audio result");

    // Signed in and out of credits: the upgrade page.
    await pages.service.addAccount("tok-walk");
    await openMenu(page, { apiToken: "tok-walk" });
    await runByDigit(page, "fix", [{ ev: "fail", kind: "out_of_glint", needed: 1200, available: 35 }], "upgrade");
    await inView(page, "upgrade");
    await stopsHold(page, "upgrade", ["upgrade-btn"]);
    await backTo(page, "Escape", "menu", "upgrade");

    // Escape on the list closes the popover.
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "dismiss"));
    assert.equal((await commands(page, "dismiss")).length, 1);
    await context.close();
  });
}

// The diagnostics and feedback windows keep Tab inside: it wraps at both ends.
test("the diagnostics and feedback windows: Tab wraps, the focus never leaves for the body", async () => {
  for (const [file, first] of [["diag.html", "trigger"], ["feedback.html", "name"]]) {
    const { context, page } = await openPage(pages.browser, `${pages.origin}/${file}`);
    if (file === "feedback.html") await page.fill("#body", "it froze");
    await page.focus("#" + first);
    const stops = await walkRing(page, file);
    assert.equal(new Set(stops).size, stops.length, `${file}: ${stops.join(", ")}`);
    assert.ok(stops.length >= 5, `${file}: ${stops.join(", ")}`);
    await context.close();
  }
});
