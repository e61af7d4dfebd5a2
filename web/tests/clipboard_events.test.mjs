// What the native side tells the popover of the user's clipboard after the open, in the real page
// with the mock bridge and the dev service's listing: a selection a slow program copied late, and
// a Replace whose result could not be put on the clipboard.
import assert from "node:assert/strict";
import test from "node:test";
import { createRequire } from "node:module";
import { CLIENT_KEY, openPage, screenshot, usePages } from "./harness.mjs";

const { I18N } = createRequire(import.meta.url)("../i18n.js");
const pages = usePages({ service: true });

const row = (id, extra = {}) => ({
  id, name: id, icon: "•", status: "active", plan: [{ venue: "server", artifact: "seg-" + id }], def_hash: "h-" + id,
  config_schema: [], hooks: [], sort_order: null, auto_order: false, ...extra,
});
const ACTIONS = [row("upper"), row("lower")];

async function openPopover(t, payload = {}) {
  await pages.service.reset();
  await pages.service.actionsScript({ actions: ACTIONS });
  const opened = await openPage(pages.browser, pages.origin + "/index.html", null, { viewport: { width: 560, height: 620 } });
  const { page } = opened;
  t.after(() => opened.context.close());
  await page.evaluate(() => window.__korvanaMock.respond("run_pipeline", () => new Promise(() => {})));
  await page.evaluate(({ url, key, payload }) => {
    window.__korvanaMock.emit("korvana-open", {
      selectedText: "", clipboardText: "user clip", hasSelection: false, deviceId: "dev-late", backendUrl: url,
      apiKey: key, apiToken: "", replaceable: true, theme: "dark", appLang: "en", actionConfig: {}, preferLocal: false,
      monX: 0, monY: 0, monW: 0, monH: 0, ...payload,
    });
  }, { url: pages.service.url, key: CLIENT_KEY, payload });
  // The listing has come (an open with nothing to act on lists none of it).
  await page.waitForFunction(() => document.body.classList.contains("shown") && Array.isArray(listState.rawActions) &&
    listState.rawActions.length > 0);
  return opened;
}

const calls = (page, command) => page.evaluate((c) => window.__korvanaMock.calls.filter((x) => x.command === c), command);
const emit = (page, event, payload) => page.evaluate(([e, p]) => window.__korvanaMock.emit(e, p), [event, payload]);
const caption = (page) => page.$eval("#menu-sub", (n) => n.textContent);

async function runFirst(page) {
  await page.keyboard.press("1");
  await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "run_pipeline" && c.args.runId === runState.runId));
  return page.evaluate(() => runState.runId);
}

test("a selection copied late takes the input over until a run has begun", async (t) => {
  const { page } = await openPopover(t);
  assert.equal(await caption(page), "9 characters from clipboard");
  await emit(page, "korvana-selection", { selectedText: "brave", hasSelection: true });
  await page.waitForFunction(() => document.getElementById("menu-sub").textContent.startsWith("5 characters selected"));
  assert.equal(await caption(page), "5 characters selected · → replaces selection");
  // The late selection is what the next run works on, and what is priced.
  const id = await runFirst(page);
  assert.equal((await calls(page, "run_pipeline")).at(-1).args.input, "brave");
  // Once a run has its input, a later word of the native side changes nothing on screen.
  await emit(page, "korvana-selection", { selectedText: "other words", hasSelection: true });
  await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "log" &&
    c.args.message === "late selection after a run began: kept as it is"));
  assert.equal(await page.evaluate(() => ctx.selectedText), "brave");
  assert.equal(await page.evaluate(() => runState.runId), id);
  // A blank late copy is no selection: the clipboard stays the input.
  const second = await openPopover(t);
  await emit(second.page, "korvana-selection", { selectedText: " \n ", hasSelection: false });
  await second.page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "log" && c.args.message.startsWith("late selection: hasSelection=false")));
  assert.equal(await caption(second.page), "9 characters from clipboard");
});

test("a selection copied late over an image brings the list up with the filter to type in", async (t) => {
  // Nothing to act on at the open: an image on the clipboard and no selection.
  const { page } = await openPopover(t, { clipboardText: "", clipboardImage: true, clipboardImagePixels: 64000 });
  assert.equal(await page.evaluate(() => document.getElementById("menu").classList.contains("empty")), true);
  await emit(page, "korvana-selection", { selectedText: "brave", hasSelection: true });
  await page.waitForFunction(() => !document.getElementById("menu").classList.contains("empty"));
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === "filter");
  await page.keyboard.type("low");
  await page.waitForFunction(() => document.getElementById("filter").value === "low");
  await page.waitForFunction(() => document.querySelectorAll("#list li.item").length === 1);
  assert.deepEqual(await page.evaluate(() => listState.filtered.map((r) => r.id)), ["lower"]);
});

test("a Replace that could not be written comes back with the result, Copy leading, in the page's language", async (t) => {
  const { page } = await openPopover(t, { selectedText: "hello", hasSelection: true, appLang: "de" });
  const id = await runFirst(page);
  await emit(page, "korvana-pipeline", { ev: "done", runId: id, text: "HELLO" });
  await page.waitForFunction(() => resultState.ready);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "apply"));
  await emit(page, "korvana-hidden", null);
  await page.waitForFunction(() => !document.body.classList.contains("shown"));
  await emit(page, "korvana-paste-failed", { reason: "clipboard_write", message: "the result could not be put on the clipboard: gone" });
  await page.waitForFunction(() => document.body.classList.contains("shown"));
  const got = await page.evaluate(() => ({
    view,
    preview: document.getElementById("preview").textContent,
    hint: document.getElementById("result-hint").textContent,
    announced: document.getElementById("announce") ? document.getElementById("announce").textContent : null,
    replace: !document.getElementById("replace-btn").classList.contains("hidden"),
    completing: openState.completing,
  }));
  assert.deepEqual(got, {
    view: "result", preview: "HELLO", hint: I18N.de.refused_clipboard_write, announced: I18N.de.refused_clipboard_write,
    replace: false, completing: false,
  });
  await page.waitForFunction(() => document.querySelector(".kfocus") && document.querySelector(".kfocus").id === "copy-close");
  // Copy is what Enter presses now.
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "set_clipboard_result"));
  assert.deepEqual((await calls(page, "set_clipboard_result")).map((c) => c.args), [{ text: "HELLO" }]);
  assert.equal((await calls(page, "apply")).length, 1);
  await screenshot(page, "result-not-pasted-de");
});
