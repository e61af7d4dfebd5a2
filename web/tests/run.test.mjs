// Running an action in the real popover page: the mock bridge stands in for the native side (it
// records every command and lets the test emit the run's events), the dev account service lists the
// actions and stores account-side keys.
import assert from "node:assert/strict";
import test from "node:test";
import { createRequire } from "node:module";
import { CLIENT_KEY, openPage, screenshot, usePages } from "./harness.mjs";
import { panelSettled } from "./popover_open.mjs";

const pages = usePages({ service: true });

const row = (id, extra = {}) => ({
  id, name: id, icon: "•", status: "active", plan: [{ venue: "server", artifact: "seg-" + id }], def_hash: "h-" + id,
  config_schema: [], hooks: [], sort_order: null, auto_order: false, ...extra,
});

const ACTIONS = [
  row("upper"),
  row("copyish", { primary_action: "copy" }),
  row("linky", { primary_action: "link" }),
  row("md", { render: "markdown", def_hash: null }),
  row("fan", { config_schema: [{ key: "lang", type: "fanout", default: ["de", "fr"] }] }),
  row("modelish", { needs_model: true }),
];

// The page, opened on a selection. run_pipeline stays pending (the run ends with its events) unless
// a test answers it otherwise.
async function openPopover(t, { selected = "hello brave new world", replaceable = true, actions = ACTIONS, options = {},
                                 payload = {}, setup } = {}) {
  await pages.service.reset();
  await pages.service.actionsScript({ actions });
  const opened = await openPage(pages.browser, pages.origin + "/index.html", setup || null,
    { viewport: { width: 560, height: 620 }, ...options });
  const { page } = opened;
  t.after(() => opened.context.close());
  await page.evaluate(() => window.__korvanaMock.respond("run_pipeline", () => new Promise(() => {})));
  await emitOpen(page, { selected, replaceable, payload });
  return opened;
}

async function emitOpen(page, { selected, replaceable, payload = {} }) {
  await page.evaluate(({ url, key, selected, replaceable, payload }) => {
    window.__korvanaMock.emit("korvana-open", {
      selectedText: selected, clipboardText: "user clip", hasSelection: selected.trim() !== "", deviceId: "dev-1",
      backendUrl: url, apiKey: key, apiToken: "", replaceable, theme: "dark", appLang: "en", actionConfig: {},
      preferLocal: false, monX: 0, monY: 0, monW: 0, monH: 0, ...payload,
    });
  }, { url: pages.service.url, key: CLIENT_KEY, selected, replaceable, payload });
  await page.waitForFunction(() => document.body.classList.contains("shown") && document.querySelectorAll("#list li.item").length > 0);
}

const calls = (page, command) => page.evaluate((c) => window.__korvanaMock.calls.filter((x) => !c || x.command === c), command);
const commands = async (page) => (await calls(page)).map((c) => c.command).filter((c) => c !== "log" && c !== "receipts_flush" && c !== "agents_installed");
const emit = (page, payload) => page.evaluate((p) => window.__korvanaMock.emit("korvana-pipeline", p), payload);
const state = (page) => page.evaluate(() => ({
  view, runId: runState.runId, preview: document.getElementById("preview").textContent,
  reading: document.body.classList.contains("reading"), ready: resultState.ready,
}));

// Tokens are drawn at the next frame: what the preview has drawn of the run so far, whether a frame
// or a drawing is still to come, and the wait for both.
const drawing = (page) => page.evaluate(() => {
  const d = resultState.drawing;
  return { text: document.getElementById("preview").textContent, queued: d.queued, pending: d.cancel !== null || d.job !== null };
});
const drawn = (page) => page.waitForFunction(() => !resultState.drawing || (resultState.drawing.cancel === null && resultState.drawing.job === null));

// Runs the shown row with that label by its digit; answers the run id the page took.
async function runByDigit(page, id) {
  const i = await page.evaluate((id) => listState.filtered.findIndex((r) => r.id === id || r.key === id), id);
  assert.ok(i >= 0 && i < 9, id);
  await page.keyboard.press(String(i + 1));
  await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "run_pipeline" && c.args.runId === runState.runId));
  return page.evaluate(() => runState.runId);
}

async function finish(page, runId, text, tokens = []) {
  for (const t of tokens) await emit(page, { ev: "token", runId, t });
  await emit(page, { ev: "done", runId, ...(text === undefined ? {} : { text }) });
}

test("a run sends its exact request right after a cancel", async (t) => {
  const { page } = await openPopover(t);
  const a = await runByDigit(page, "fan#fr");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => view === "menu");
  const b = await runByDigit(page, "md");
  const all = await commands(page);
  const runs = (await calls(page, "run_pipeline")).map((c) => c.args);
  assert.deepEqual(runs[0], { runId: a, actionId: "fan", label: "fan → fr", defHash: "h-fan", steps: ACTIONS[4].plan,
    input: "hello brave new world", config: { lang: "fr" } });
  assert.deepEqual(runs[1], { runId: b, actionId: "md", label: "md", defHash: null, steps: ACTIONS[3].plan,
    input: "hello brave new world", config: {} });
  for (let i = 0; i < all.length; i++) if (all[i] === "run_pipeline") assert.equal(all[i - 1], "pipeline_cancel");
  assert.notEqual(a, b);
  const logs = (await calls(page, "log")).map((c) => c.args.message);
  assert.ok(logs.includes("run fan → fr input_len=21 signedIn=false"), logs.join("\n"));
  assert.ok(logs.includes("pipeline md: 1 steps, input_len=21"));
});

test("only the owned run's events change the view", async (t) => {
  const { page } = await openPopover(t);
  const id = await runByDigit(page, "upper");
  await emit(page, { ev: "token", runId: "p999", t: "stranger" });
  await emit(page, { ev: "token", t: "no id" });
  await emit(page, { ev: "token", runId: id, t: 5 });
  assert.match((await state(page)).preview, /running on the server/);
  await emit(page, { ev: "token", runId: id, t: "HELLO " });
  await emit(page, { ev: "token", runId: id, t: "BRAVE" });
  await drawn(page);
  assert.equal((await state(page)).preview, "HELLO BRAVE");
  // The event's own text wins over what streamed.
  await emit(page, { ev: "done", runId: id, text: "FINAL" });
  let s = await state(page);
  assert.equal(s.preview, "FINAL");
  assert.equal(s.ready, true);
  // A status after the result is final changes nothing.
  await emit(page, { ev: "status", runId: id, venue: "client" });
  assert.equal((await state(page)).preview, "FINAL");
  // After going back, the same run's events are no longer owned.
  await page.keyboard.press("Escape");
  await emit(page, { ev: "token", runId: id, t: "late" });
  s = await state(page);
  assert.equal(s.view, "menu");
  // Without a text, the streamed text completes the run.
  const next = await runByDigit(page, "upper");
  await finish(page, next, undefined, ["streamed ", "only"]);
  assert.equal((await state(page)).preview, "streamed only");
  // A blank answer is the empty-response page.
  const third = await runByDigit(page, "upper");
  await finish(page, third, "  \n");
  assert.equal(await page.textContent("#error-msg"), "Empty response from the model.");
});

test("result mode: compact up to 280 characters and 4 lines on a replaceable source", async (t) => {
  const { page } = await openPopover(t);
  const rows = [
    ["x".repeat(280), true, false],
    ["x".repeat(281), true, true],
    ["a\nb\nc\nd", true, false],
    ["a\nb\nc\nd\ne", true, true],
    ["short", false, true],
  ];
  for (const [selected, replaceable, reading] of rows) {
    await emitOpen(page, { selected, replaceable });
    await runByDigit(page, "upper");
    assert.equal((await state(page)).reading, reading, JSON.stringify([selected.length, replaceable]));
  }
});

test("waiting lines turn slow at 4,500 ms; a superseded rejection shows nothing", async (t) => {
  const { page } = await openPopover(t, { options: { clock: "2026-01-01T00:00:00Z" } });
  await page.clock.runFor(1000);
  await runByDigit(page, "modelish");
  assert.equal((await state(page)).preview, "waiting for the model…");
  await page.clock.runFor(4499);
  assert.equal((await state(page)).preview, "waiting for the model…");
  await page.clock.runFor(1);
  assert.equal((await state(page)).preview, "the model is still warming up…");
  await page.keyboard.press("Escape");
  const id = await runByDigit(page, "upper");
  await emit(page, { ev: "status", runId: id, venue: "client" });
  assert.equal((await state(page)).preview, "running on this device…");
  await page.clock.runFor(4500);
  assert.equal((await state(page)).preview, "still working…");

  // A rejection of a run that a newer run replaced changes nothing; the current one's shows.
  await page.evaluate(() => {
    window.__rejects = [];
    window.__korvanaMock.respond("run_pipeline", () => new Promise((_, no) => window.__rejects.push(no)));
  });
  await page.keyboard.press("Escape");
  await runByDigit(page, "upper");
  // Another run from inside the result view replaces the first.
  await page.evaluate(() => runAction(resultState.lastRun.m, { noInstant: true }));
  await page.evaluate(() => window.__rejects[0]("bad steps: old"));
  await page.clock.runFor(10);
  assert.equal((await state(page)).view, "result");
  await page.evaluate(() => window.__rejects[window.__rejects.length - 1]("empty pipeline"));
  await page.clock.runFor(10);
  assert.equal((await state(page)).view, "error");
  assert.equal(await page.textContent("#error-msg"), "empty pipeline");
});

// The buttons of a final result: which are shown, which leads (filled, "↵"), and Copy's label.
const buttons = (page) => page.evaluate(() => {
  const out = {};
  for (const id of ["retry-btn", "copy-close", "replace-btn", "share-result-btn"]) {
    const b = document.getElementById(id);
    if (b.classList.contains("hidden")) continue;
    out[id] = b.querySelector(".lbl").textContent + " " + b.querySelector("kbd").textContent +
      (b.classList.contains("is-primary") ? " lead" : "");
  }
  out.chip = document.getElementById("dest-chip").classList.contains("hidden") ? null : document.getElementById("dest-chip").textContent;
  return out;
});

test("the leading button follows the source and the action; the chip flips it", async (t) => {
  const { page } = await openPopover(t);
  const cases = [
    [true, "upper", { "retry-btn": "↻ R", "copy-close": "Copy C", "replace-btn": "Replace ↵ lead", "share-result-btn": "Share S", chip: "→ replaces selection" }],
    [true, "copyish", { "retry-btn": "↻ R", "copy-close": "Copy ↵ lead", "replace-btn": "Replace V", "share-result-btn": "Share S", chip: "→ replaces selection" }],
    [true, "linky", { "retry-btn": "↻ R", "copy-close": "Copy C", "replace-btn": "Replace V", "share-result-btn": "Share ↵ lead", chip: "→ replaces selection" }],
    [false, "upper", { "retry-btn": "↻ R", "copy-close": "Copy & close ↵ lead", "share-result-btn": "Share S", chip: null }],
    [false, "linky", { "retry-btn": "↻ R", "copy-close": "Copy & close C", "share-result-btn": "Share ↵ lead", chip: null }],
  ];
  for (const [replaceable, id, expected] of cases) {
    await emitOpen(page, { selected: "hello brave new world", replaceable });
    const run = await runByDigit(page, id);
    await finish(page, run, "HELLO");
    assert.deepEqual(await buttons(page), expected, `${id} replaceable=${replaceable}`);
  }
  // Flipping the destination on a copy-first action: Replace goes, Copy keeps the lead; back, Replace leads.
  await emitOpen(page, { selected: "hello", replaceable: true });
  await finish(page, await runByDigit(page, "copyish"), "HELLO");
  await page.click("#dest-chip");
  assert.deepEqual(await buttons(page), { "retry-btn": "↻ R", "copy-close": "Copy & close ↵ lead", "share-result-btn": "Share S", chip: "→ clipboard only" });
  await page.click("#dest-chip");
  assert.deepEqual(await buttons(page), { "retry-btn": "↻ R", "copy-close": "Copy C", "replace-btn": "Replace ↵ lead", "share-result-btn": "Share S", chip: "→ replaces selection" });
  assert.equal(await page.evaluate(() => document.querySelector(".kfocus") && document.querySelector(".kfocus").id), "replace-btn");
  await screenshot(page, "result-dark");
});

test("Copy and Replace deliver the payload; keys act only once the result is final", async (t) => {
  const { page } = await openPopover(t);
  let id = await runByDigit(page, "upper");
  await emit(page, { ev: "token", runId: id, t: "partial" });
  await page.keyboard.press("c");
  assert.deepEqual((await calls(page, "set_clipboard_result")).length, 0);
  await finish(page, id, "```bash\nls -la\n```");
  await page.keyboard.press("Enter");
  assert.deepEqual((await calls(page, "apply")).map((c) => c.args), [{ text: "ls -la" }]);
  await emitOpen(page, { selected: "hello", replaceable: true });
  id = await runByDigit(page, "upper");
  await finish(page, id, "Run:\n```bash\nls\n```");
  await page.keyboard.press("Control+c");
  assert.deepEqual((await calls(page, "set_clipboard_result")).map((c) => c.args), [{ text: "Run:\n```bash\nls\n```" }]);
});

// A result that is one empty fenced block delivers nothing: it is the empty-response page like any
// blank answer, so no key, no button and no instant apply can paste an empty text over the selection.
test("a result that delivers nothing is the empty-response page and pastes nothing", async (t) => {
  const { page } = await openPopover(t);
  for (const [text, instant] of [["```\n```", false], ["```\n```", true], ["~~~text\n\n~~~", true], ["````\n  \t\n````", false]]) {
    await page.evaluate((on) => localStorage.setItem("korvana_instant_v1", JSON.stringify(on ? { upper: true } : {})), instant);
    await emitOpen(page, { selected: "keep me", replaceable: true });
    const id = await runByDigit(page, "upper");
    await finish(page, id, text);
    const what = JSON.stringify(text) + (instant ? " instant" : "");
    for (const key of ["Enter", "v", "Control+v", "c"]) await page.keyboard.press(key);
    assert.deepEqual(await calls(page, "apply"), [], what);
    assert.deepEqual(await calls(page, "set_clipboard_result"), [], what);
    assert.equal((await state(page)).view, "error", what);
    assert.equal(await page.textContent("#error-msg"), "Empty response from the model.", what);
    assert.equal(await page.evaluate(() => resultState.ready), false, what);
  }
  // An incomplete stream that would deliver nothing offers nothing to copy either.
  await emitOpen(page, { selected: "keep me", replaceable: true });
  const id = await runByDigit(page, "upper");
  await emit(page, { ev: "token", runId: id, t: "```\n```" });
  await emit(page, { ev: "fail", runId: id, kind: "incomplete", code: null });
  assert.equal(await page.textContent("#error-msg"), "The result came through incomplete. Please try again.");
  await page.keyboard.press("Enter");
  assert.deepEqual(await calls(page, "set_clipboard_result"), []);
});

test("instant apply only from a fresh list run", async (t) => {
  const setup = () => localStorage.setItem("korvana_instant_v1", JSON.stringify({ upper: true }));
  const { page } = await openPopover(t, { setup });
  const id = await runByDigit(page, "upper");
  await finish(page, id, "HELLO");
  assert.deepEqual((await calls(page, "apply")).map((c) => c.args), [{ text: "HELLO" }]);
  assert.equal(await page.textContent("#result-hint"), "Replaced — Ctrl/⌘Z in your app undoes");
  // The same action re-run from the result view shows its result instead.
  await emitOpen(page, { selected: "hello", replaceable: true });
  await page.evaluate(() => localStorage.setItem("korvana_instant_v1", "{}"));
  const first = await runByDigit(page, "upper");
  await finish(page, first, "ONE");
  await page.evaluate(() => localStorage.setItem("korvana_instant_v1", JSON.stringify({ upper: true })));
  await page.keyboard.press("r");
  const second = await page.evaluate(() => runState.runId);
  assert.notEqual(second, first);
  await finish(page, second, "TWO");
  assert.equal((await calls(page, "apply")).length, 1);
  assert.equal((await state(page)).preview, "TWO");
});

// The native side refuses when the display cannot paste or has no clipboard: nothing is hidden, so
// the result stays with the refusal's reason, worded in the interface language from the reason's
// code; the native (English) text goes to the log only. The other way out still works.
test("a refused Replace, Copy or instant apply keeps the result and says why in the page's language", async (t) => {
  const noKeys = "cannot paste: no synthetic key presses (the X server has no XTEST)";
  const { page } = await openPopover(t, { payload: { appLang: "fr" } });
  await page.evaluate((message) => window.__korvanaMock.respond("apply", () => {
    throw { reason: "no_keys", message };
  }), noKeys);
  const hint = () => page.evaluate(() => ({
    text: document.getElementById("result-hint").textContent,
    shown: !document.getElementById("result-status").classList.contains("hidden"),
  }));
  const hintIs = (text) => page.waitForFunction((text) => document.getElementById("result-hint").textContent === text, text);
  await finish(page, await runByDigit(page, "upper"), "HELLO");
  await page.keyboard.press("v");
  await hintIs(I18N.fr.refused_no_keys);
  assert.deepEqual(await hint(), { text: I18N.fr.refused_no_keys, shown: true });
  let s = await state(page);
  assert.equal(s.view, "result");
  assert.equal(s.ready, true);
  assert.equal(s.preview, "HELLO");
  assert.equal(await page.evaluate(() => openState.completing), false);
  assert.equal(await page.isVisible("#replace-btn"), true);
  assert.ok((await calls(page, "log")).some((c) => c.args.message === "apply refused: " + noKeys));
  await screenshot(page, "result-refused-fr");

  // Copy still goes out. Refused in turn, each form of refusal reads from the table: a code it
  // lacks, a bare text (an older native side, the bridge's own errors) or a record without a
  // code read as the general refusal, never as the native words.
  const refusals = [
    [{ reason: "no_clipboard", message: "cannot copy: no clipboard (the X server has no XFIXES)" }, "refused_no_clipboard"],
    [{ reason: "no_display", message: "cannot copy: no X display" }, "refused_no_display"],
    [{ reason: "no_such_reason", message: "cannot copy: something new" }, "refused_other"],
    [{ reason: "constructor", message: "cannot copy: a prototype's name" }, "refused_other"],
    [{ message: "cannot copy: no code" }, "refused_other"],
    ["command set_clipboard_result failed", "refused_other"],
  ];
  for (const [refusal, key] of refusals) {
    await page.evaluate((refusal) => window.__korvanaMock.respond("set_clipboard_result", () => {
      throw typeof refusal === "string" ? new Error(refusal) : refusal;
    }), refusal);
    await page.evaluate(() => setHint(""));
    await page.keyboard.press("c");
    await hintIs(I18N.fr[key]);
    const native = typeof refusal === "string" ? refusal : refusal.message;
    assert.ok((await calls(page, "log")).some((c) => c.args.message === "set_clipboard_result refused: " + native), native);
  }
  assert.deepEqual((await calls(page, "set_clipboard_result")).map((c) => c.args), refusals.map(() => ({ text: "HELLO" })));
  assert.equal((await state(page)).preview, "HELLO");
  assert.equal((await calls(page, "dismiss")).length, 0);

  // An action that applies itself: refused, its result is offered as if it had not, here in German.
  await page.evaluate(() => localStorage.setItem("korvana_instant_v1", JSON.stringify({ upper: true })));
  await emitOpen(page, { selected: "hello", replaceable: true, payload: { appLang: "de" } });
  await finish(page, await runByDigit(page, "upper"), "AGAIN");
  await hintIs(I18N.de.refused_no_keys);
  s = await state(page);
  assert.equal(s.ready, true);
  assert.equal(s.preview, "AGAIN");
  assert.equal(await page.isVisible("#copy-close"), true);
  assert.equal(await page.isVisible("#replace-btn"), true);
  assert.equal((await calls(page, "apply")).length, 2);
  await screenshot(page, "result-refused-de");
});

test("changes view: the word cap, the per-row preference, right-to-left", async (t) => {
  const words = (n) => Array.from({ length: n }, (_, i) => "w" + i).join(" ");
  const { page } = await openPopover(t, { selected: words(800) });
  let id = await runByDigit(page, "fan#de");
  await finish(page, id, words(800));
  assert.equal(await page.isVisible("#diff-btn"), true);
  await emitOpen(page, { selected: words(800), replaceable: true });
  id = await runByDigit(page, "fan#de");
  await finish(page, id, words(801));
  assert.equal(await page.isVisible("#diff-btn"), false);
  await page.keyboard.press("d");
  assert.equal(await page.evaluate(() => resultState.diffOn), false);

  await emitOpen(page, { selected: "the cat sat", replaceable: true });
  id = await runByDigit(page, "fan#de");
  await finish(page, id, "the dog sat");
  await page.keyboard.press("d");
  assert.equal(await page.innerHTML("#preview"), 'the <del class="diff-del">cat</del> <ins class="diff-ins">dog</ins> sat');
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("korvana_diff_v1"))), { "fan#de": true });
  // The other fan-out row of the same action opens plain; this one opens on its changes.
  await emitOpen(page, { selected: "the cat sat", replaceable: true });
  id = await runByDigit(page, "fan#fr");
  await finish(page, id, "the dog sat");
  assert.equal(await page.innerHTML("#preview"), "the dog sat");
  await emitOpen(page, { selected: "the cat sat", replaceable: true });
  id = await runByDigit(page, "fan#de");
  await finish(page, id, "the dog sat");
  assert.equal(await page.evaluate(() => resultState.diffOn), true);
  await page.keyboard.press("d");
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("korvana_diff_v1"))), {});
  // Right-to-left, in the result and in the changes view.
  await emitOpen(page, { selected: "שלום עולם", replaceable: true });
  id = await runByDigit(page, "fan#de");
  await finish(page, id, "שלום לכולם");
  assert.equal(await page.getAttribute("#preview", "dir"), "rtl");
  await page.keyboard.press("d");
  assert.equal(await page.getAttribute("#preview", "dir"), "rtl");
  await screenshot(page, "changes-dark");
});

// A right-to-left answer is laid out right-to-left while it streams (the rule the finished text is
// drawn by, applied as it grows), so nothing jumps at its end; its list markers and its quote's rule
// stand on its right, inside the preview; a table wider than the preview scrolls by the arrows, in
// either direction.
test("right-to-left and wide answers: their direction while streaming, lists and quotes inside, tables by the arrows", async (t) => {
  const { page } = await openPopover(t, { selected: "שלום עולם" });
  const dir = () => page.evaluate(() => getComputedStyle(document.getElementById("preview")).direction);
  // The box of the n-th character of the preview's text.
  const charBox = (n) => page.evaluate((n) => {
    const walk = document.createTreeWalker(document.getElementById("preview"), NodeFilter.SHOW_TEXT);
    for (let node = walk.nextNode(); node; node = walk.nextNode()) {
      if (n < node.length) {
        const range = document.createRange();
        range.setStart(node, n);
        range.setEnd(node, n + 1);
        const r = range.getBoundingClientRect();
        return [Math.round(r.left), Math.round(r.top)];
      }
      n -= node.length;
    }
    return null;
  }, n);
  let id = await runByDigit(page, "upper");
  // Tokens are drawn at the next turn of the drawing.
  await emit(page, { ev: "token", runId: id, t: "OK: " });
  await drawn(page);
  assert.equal(await dir(), "ltr");
  await emit(page, { ev: "token", runId: id, t: "שלום לכולם, " });
  await drawn(page);
  assert.equal(await dir(), "rtl");
  await emit(page, { ev: "token", runId: id, t: "מה שלומכם היום?" });
  await drawn(page);
  const streamed = await charBox(6);
  await emit(page, { ev: "done", runId: id, text: "OK: שלום לכולם, מה שלומכם היום?" });
  assert.equal(await dir(), "rtl");
  // Across, where a wrong direction shows; the line's height is not this test's.
  assert.ok(Math.abs((await charBox(6))[0] - streamed[0]) <= 1, "the text stayed where it streamed");

  const cells = (row) => "| " + Array.from({ length: 8 }, (_, i) => `${row}${i + 1} תא ארוך למדי`).join(" | ") + " |";
  // The first header is short, so where its cell puts it shows.
  const table = [cells("כותרת").replace(/^\| [^|]+/, "| א "), "|" + "---|".repeat(8), cells("שורה")].join("\n");
  const markdown = ["- פריט ראשון", "- פריט שני", "", "1. אחד", "2. שניים", "", "> ציטוט קצר", "", table].join("\n");
  await page.keyboard.press("Escape");
  id = await runByDigit(page, "md");
  await finish(page, id, markdown);
  const shape = () => page.evaluate(() => {
    const p = document.getElementById("preview");
    const inner = p.getBoundingClientRect().right - parseFloat(getComputedStyle(p).paddingRight) - p.offsetWidth + p.clientWidth;
    const wrap = p.querySelector(".md-table-wrap");
    const th = p.querySelector("th");
    const range = document.createRange();
    range.selectNodeContents(th);
    const quote = getComputedStyle(p.querySelector("blockquote"));
    return {
      // Room for each item's marker between the item and the preview's inner right edge.
      markerRoom: Math.min(...Array.from(p.querySelectorAll("li"), (li) => Math.round(inner - li.getBoundingClientRect().right))),
      rule: [quote.borderRightWidth, quote.borderLeftWidth],
      headerEnd: Math.round(th.getBoundingClientRect().right - range.getBoundingClientRect().right),
      wide: wrap.scrollWidth > wrap.clientWidth + 100, focusable: wrap.tabIndex === 0, scrolled: Math.round(wrap.scrollLeft),
    };
  });
  let s = await shape();
  assert.ok(s.markerRoom >= 12, JSON.stringify(s));
  assert.deepEqual(s.rule, ["2px", "0px"]);
  assert.ok(s.headerEnd <= 10, JSON.stringify(s));
  assert.deepEqual([s.wide, s.focusable, s.scrolled], [true, true, 0]);
  await screenshot(page, "result-rtl-markdown-dark");
  await page.keyboard.press("ArrowLeft");
  await page.keyboard.press("ArrowLeft");
  s = await shape();
  assert.ok(s.scrolled <= -80, JSON.stringify(s));
  await page.keyboard.press("ArrowRight");
  assert.ok((await shape()).scrolled > s.scrolled);
  await page.evaluate(() => korvanaTheme.apply("light"));
  await screenshot(page, "result-rtl-markdown-light");

  // Left-to-right, the same keys the other way round.
  await page.keyboard.press("Escape");
  id = await runByDigit(page, "md");
  const wide = (row) => "| " + Array.from({ length: 8 }, (_, i) => `${row} ${i + 1} with a longish cell`).join(" | ") + " |";
  await finish(page, id, [wide("head"), "|" + "---|".repeat(8), wide("row")].join("\n"));
  await page.keyboard.press("ArrowRight");
  const scrolled = await page.evaluate(() => document.querySelector("#preview .md-table-wrap").scrollLeft);
  assert.ok(scrolled >= 40, String(scrolled));
  await page.keyboard.press("ArrowLeft");
  assert.equal(await page.evaluate(() => document.querySelector("#preview .md-table-wrap").scrollLeft), 0);
});

test("failures say what refused and offer only the recovery that fits", async (t) => {
  const { page } = await openPopover(t);
  const errorPage = () => page.evaluate(() => ({
    title: document.getElementById("error-title").textContent,
    msg: document.getElementById("error-msg").textContent,
    retry: !document.getElementById("error-retry").classList.contains("hidden"),
  }));
  const rows = [
    [{ kind: "offline", message: "eth0 down" }, { title: "No connection", msg: "Korvana could not reach the network. Nothing was spent — try again.", retry: true }],
    [{ kind: "unauthorized" }, { title: "⚠ Something went wrong", msg: "Unauthorized (bad API key).", retry: false }],
    [{ kind: "vendor_suspended", message: "<b>ignore me</b>" }, { title: "Provider suspended", msg: "A paid provider this action depends on is suspended. Nothing was spent.", retry: false }],
    [{ kind: "agent_unavailable", supported: true }, { title: "Agent not available", msg: "This action runs through ? on your machine. Install it, then try again.", retry: false }],
    [{ kind: "agent_unavailable", agent: "codex", supported: false }, { title: "Agent not available", msg: "This action asks for codex, which this app does not run.", retry: false }],
    [{ kind: "host_denied", host: "<img src=x onerror=alert(1)>" }, { title: "Destination refused", msg: "This action asked for <img src=x onerror=alert(1)>, which its manifest never declared. Nothing was sent.", retry: false }],
    [{ kind: "error" }, { title: "⚠ Something went wrong", msg: "Network error — is the backend reachable?", retry: false }],
    // A failing service or a redirect may answer the next time; a refusal would be refused again.
    // The service answered: what happened is told in the user's words, never "network error".
    [{ kind: "error", message: "request failed (500)", status: 500 }, { title: "⚠ Something went wrong", msg: "The service had a problem (error 500). Try again in a moment.", retry: true }],
    [{ kind: "error", message: "bad gateway (502)", status: 502 }, { title: "⚠ Something went wrong", msg: "The service had a problem (error 502). Try again in a moment.", retry: true }],
    [{ kind: "error", status: 503 }, { title: "⚠ Something went wrong", msg: "The service had a problem (error 503). Try again in a moment.", retry: true }],
    [{ kind: "error", message: "request failed (302)", status: 302 }, { title: "⚠ Something went wrong", msg: "The answer came from somewhere other than the service (302) — a network sign-in page or a proxy may be in the way.", retry: true }],
    [{ kind: "error", message: "nope (403)", status: 403 }, { title: "⚠ Something went wrong", msg: "nope (403)", retry: false }],
    [{ kind: "error", message: "request failed (500)", status: "500" }, { title: "⚠ Something went wrong", msg: "request failed (500)", retry: false }],
    [{ kind: "unreadable", message: "stream line is not valid UTF-8" }, { title: "⚠ Something went wrong", msg: "The server's answer could not be read. Please try again.", retry: true }],
    [{ kind: "something_new", message: "odd" }, { title: "⚠ Something went wrong", msg: "odd", retry: false }],
  ];
  for (const [failure, expected] of rows) {
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => view === "menu");
    const id = await runByDigit(page, "upper");
    await emit(page, { ev: "fail", runId: id, ...failure });
    assert.deepEqual(await errorPage(page), expected, failure.kind);
    assert.equal(await page.evaluate(() => document.querySelectorAll("#error img").length), 0);
  }
  // Tab on a page with one stop moves nothing.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => keyState.kfocus), 0);
  // Offline's Try again re-runs without instant apply.
  await page.keyboard.press("Escape");
  const id = await runByDigit(page, "upper");
  await emit(page, { ev: "fail", runId: id, kind: "offline" });
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  const again = await page.evaluate(() => runState.runId);
  assert.notEqual(again, id);
  assert.equal((await state(page)).view, "result");
  await screenshot(page, "error-dark");
});

test("a stream gone quiet says it still waits, then keeps its text; an unreadable one never blames the network", async (t) => {
  const { page } = await openPopover(t, { options: { clock: "2026-01-01T00:00:00Z" } });
  await page.clock.runFor(1000);
  let id = await runByDigit(page, "upper");
  await emit(page, { ev: "token", runId: id, t: "ONE " });
  await page.clock.runFor(4000);
  await emit(page, { ev: "token", runId: id, t: "TWO " });
  // Each token starts the quiet time again.
  await page.clock.runFor(4499);
  assert.equal(await page.evaluate(() => document.getElementById("result-status").classList.contains("hidden")), true);
  await page.clock.runFor(1);
  assert.equal(await page.textContent("#result-hint"), "Still waiting for the rest of the answer…");
  assert.match((await state(page)).preview, /^ONE TWO/);
  // It comes after all: the hint goes with the next token.
  await emit(page, { ev: "token", runId: id, t: "THREE" });
  assert.equal(await page.textContent("#result-hint"), "");
  await page.clock.runFor(4500);
  assert.equal(await page.textContent("#result-hint"), "Still waiting for the rest of the answer…");
  // The service lets go: the text stays, for Copy.
  await emit(page, { ev: "fail", runId: id, kind: "incomplete", code: null });
  assert.equal((await state(page)).view, "result");
  assert.deepEqual(await buttons(page), { "retry-btn": "↻ R", "copy-close": "Copy & close ↵ lead", chip: null });
  assert.equal(await page.textContent("#result-hint"), "Incomplete result — try again · Esc back");
  await page.clock.runFor(10000);
  assert.equal(await page.textContent("#result-hint"), "Incomplete result — try again · Esc back");

  // An answer that turned unreadable after some text keeps that text too.
  await page.keyboard.press("Escape");
  id = await runByDigit(page, "upper");
  await emit(page, { ev: "token", runId: id, t: "half" });
  await emit(page, { ev: "fail", runId: id, kind: "unreadable", message: "stream line is not valid UTF-8" });
  assert.equal((await state(page)).view, "result");
  assert.equal((await state(page)).preview, "half");
  assert.deepEqual(await buttons(page), { "retry-btn": "↻ R", "copy-close": "Copy & close ↵ lead", chip: null });
  await page.keyboard.press("Enter");
  assert.deepEqual((await calls(page, "set_clipboard_result")).map((c) => c.args), [{ text: "half" }]);
  // A waiting line that never got a token is not a quiet stream.
  await emitOpen(page, { selected: "hello", replaceable: true });
  id = await runByDigit(page, "upper");
  await page.clock.runFor(20000);
  assert.equal(await page.textContent("#result-hint"), "");
});

test("an incomplete stream keeps what arrived, for Copy and Retry only", async (t) => {
  const { page } = await openPopover(t);
  let id = await runByDigit(page, "upper");
  await emit(page, { ev: "token", runId: id, t: "half an ans" });
  await emit(page, { ev: "fail", runId: id, kind: "incomplete", code: "out_of_glint" });
  assert.deepEqual(await buttons(page), { "retry-btn": "↻ R", "copy-close": "Copy & close ↵ lead", chip: null });
  assert.equal(await page.textContent("#result-hint"), "Out of credits part-way — copy what arrived, or top up and retry · Esc back");
  await page.keyboard.press("v");
  assert.equal((await calls(page, "apply")).length, 0);
  await page.keyboard.press("Enter");
  assert.deepEqual((await calls(page, "set_clipboard_result")).map((c) => c.args), [{ text: "half an ans" }]);
  await emitOpen(page, { selected: "hello", replaceable: true });
  id = await runByDigit(page, "upper");
  await emit(page, { ev: "token", runId: id, t: "x" });
  await emit(page, { ev: "fail", runId: id, kind: "incomplete", code: null });
  assert.equal(await page.textContent("#result-hint"), "Incomplete result — try again · Esc back");
  await page.keyboard.press("Escape");
  id = await runByDigit(page, "upper");
  await emit(page, { ev: "fail", runId: id, kind: "incomplete" });
  assert.equal(await page.textContent("#error-msg"), "The result came through incomplete. Please try again.");
});

test("a missing key: the device store's refusal, then the re-run", async (t) => {
  const { page } = await openPopover(t);
  const id = await runByDigit(page, "upper");
  await emit(page, { ev: "fail", runId: id, kind: "secret_missing", host: "<b>api.example</b>", name: "KEY<i>" });
  await page.waitForFunction(() => view === "secret" && document.activeElement === document.getElementById("secret-value"));
  assert.equal(await page.textContent("#secret-sub"), "KEY<i> · <b>api.example</b>");
  assert.equal(await page.evaluate(() => document.querySelectorAll("#secret b, #secret i").length), 0);
  await screenshot(page, "secret-dark");
  // A blank value does nothing.
  await page.keyboard.type("   ");
  await page.keyboard.press("Enter");
  assert.equal((await calls(page, "secret_set")).length, 0);
  await page.evaluate(() => window.__korvanaMock.respond("secret_set", () => { throw new Error("value must not contain line breaks"); }));
  await page.fill("#secret-value", " sk-1 ");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("secret-msg").textContent.startsWith("Could not"));
  assert.equal(await page.textContent("#secret-msg"), "Could not store the key — it must be on one line");
  assert.equal(await page.inputValue("#secret-value"), " sk-1 ");
  // A keyring that refuses the write (locked): its reason is shown and announced, the key stays typed, nothing runs.
  const locked = "the keyring did not take it, nothing was changed: credential store write failed: Cannot create an item in a locked collection";
  await page.evaluate((text) => window.__korvanaMock.respond("secret_set", () => { throw new Error(text); }), locked);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("secret-msg").textContent.includes("keyring"));
  const said = "Could not store the key — the system keyring did not accept it, so nothing was changed";
  assert.equal(await page.textContent("#secret-msg"), said);
  assert.equal(await page.textContent("#announce"), said);
  assert.equal(await page.inputValue("#secret-value"), " sk-1 ");
  assert.equal(await page.evaluate(() => view), "secret");
  assert.equal((await calls(page, "run_pipeline")).length, 1);
  await screenshot(page, "secret-keyring-refused-dark");
  await page.evaluate(() => window.__korvanaMock.respond("secret_set", () => null));
  // Tab to Save keeps the caret in the field; Enter there saves too.
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement.id), "secret-value");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => view === "result");
  assert.deepEqual((await calls(page, "secret_set")).map((c) => c.args).pop(), { host: "<b>api.example</b>", name: "KEY<i>", value: " sk-1 " });
  assert.equal(await page.inputValue("#secret-value"), "");
  const runs = await calls(page, "run_pipeline");
  assert.equal(runs.length, 2);
});

test("a missing key in the account store: body in key order, untrimmed; a 500 keeps the field", async (t) => {
  const { page } = await openPopover(t);
  await page.evaluate(() => openSecretPrompt({ host: "api.example", name: "PROVIDER_API_KEY", server: true }));
  assert.equal(await page.textContent("#secret-hint"), "Never displayed again · Esc back");
  await pages.service.post("/_test/secrets-script", { status: 500 });
  await page.fill("#secret-value", "  sk live  ");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => document.getElementById("secret-msg").textContent.startsWith("Could not"));
  assert.equal(await page.textContent("#secret-msg"), "Could not store the key — the service did not store it (error 500)");
  assert.equal(await page.inputValue("#secret-value"), "  sk live  ");
  await pages.service.post("/_test/secrets-script", {});
  await page.click("#secret-save");
  await page.waitForFunction(() => view === "menu");
  const posts = (await pages.service.requests()).filter((r) => r.path === "/v1/secrets");
  assert.equal(posts.length, 2);
  assert.equal(posts[1].body, '{"host":"api.example","name":"PROVIDER_API_KEY","value":"  sk live  "}');
  assert.equal(posts[1].header("x-device-id"), "dev-1");
  // A hidden page keeps no typed key.
  await page.evaluate(() => openSecretPrompt({ host: "h", name: "n" }));
  await page.fill("#secret-value", "typed");
  await page.evaluate(() => window.__korvanaMock.emit("korvana-hidden"));
  assert.equal(await page.inputValue("#secret-value"), "");
  assert.equal(await page.evaluate(() => secretState.need), null);
});

// A refusal inside a translated sentence is translated too: the stores' own English goes to the log.
test("a key's refusal and a failing service are said in the interface's language", async (t) => {
  const { page } = await openPopover(t, { payload: { appLang: "de" } });
  const lead = "Schlüssel konnte nicht gespeichert werden — ";
  const device = [
    ["value must not contain line breaks", "er muss in einer Zeile stehen"],
    ["value must not be empty", "er ist leer"],
    ["host must be a bare hostname — no scheme, no port, no path", "die Aktion hat ihn unter einem Namen oder einer Adresse angefordert, die sich nicht speichern lassen"],
    ["name must be non-empty and brace-free", "die Aktion hat ihn unter einem Namen oder einer Adresse angefordert, die sich nicht speichern lassen"],
    ["the stored secrets could not be read, nothing was changed: no keyring", "die schon auf diesem Gerät gespeicherten Schlüssel ließen sich nicht lesen, daher wurde nichts geändert"],
    ["the stored secrets are unreadable, nothing was changed", "die schon auf diesem Gerät gespeicherten Schlüssel ließen sich nicht lesen, daher wurde nichts geändert"],
    ["the keyring did not take it, nothing was changed: locked", "der Schlüsselbund des Systems hat ihn nicht angenommen, daher wurde nichts geändert"],
    ["something new", "etwas auf diesem Gerät hat ihn abgelehnt — das Diagnoseprotokoll nennt den Grund"],
  ];
  const refused = async (expected, what) => {
    await page.fill("#secret-value", "sk-1");
    await page.evaluate(() => { document.getElementById("secret-msg").textContent = ""; });
    await page.click("#secret-save");
    await page.waitForFunction(() => document.getElementById("secret-msg").textContent !== "" && !document.getElementById("secret-save").disabled);
    assert.equal(await page.textContent("#secret-msg"), lead + expected, what);
  };
  await page.evaluate(() => openSecretPrompt({ host: "api.example", name: "KEY" }));
  for (const [native, expected] of device) {
    await page.evaluate((text) => window.__korvanaMock.respond("secret_set", () => { throw new Error(text); }), native);
    await refused(expected, native);
  }
  // The account store: its status, or no answer at all.
  await page.evaluate(() => openSecretPrompt({ host: "api.example", name: "PROVIDER_API_KEY", server: true }));
  await pages.service.post("/_test/secrets-script", { status: 503 });
  await refused("der Dienst hat ihn nicht gespeichert (Fehler 503)", "503");
  const url = await page.evaluate(() => ctx.backendUrl);
  await page.evaluate(() => { ctx.backendUrl = "http://127.0.0.1:9"; });
  await refused("der Dienst ist nicht erreichbar", "unreachable");
  // What the stores said is in the log.
  const logged = (await calls(page, "log")).map((c) => JSON.stringify(c.args));
  assert.ok(logged.some((l) => l.includes("value must not contain line breaks")), logged.join("\n"));

  // A failing service's run, in German too.
  await page.evaluate((u) => { ctx.backendUrl = u; backToMenu(); }, url);
  for (const [failure, expected] of [
    [{ kind: "error", message: "request failed (500)", status: 500 }, "Der Dienst hatte ein Problem (Fehler 500). Versuch es gleich noch einmal."],
    [{ kind: "error", message: "request failed (307)", status: 307 }, "Die Antwort kam nicht vom Dienst (307) — vielleicht steht eine Anmeldeseite des Netzwerks oder ein Proxy dazwischen."],
  ]) {
    if (await page.evaluate(() => view !== "menu")) await page.keyboard.press("Escape");
    const id = await runByDigit(page, "upper");
    await emit(page, { ev: "fail", runId: id, ...failure });
    assert.equal(await page.textContent("#error-msg"), expected, String(failure.status));
    assert.equal(await page.textContent("#error-title"), "⚠ Etwas ist schiefgelaufen");
  }
});

// A one-line header text draws whole: the same pixels as with its overflow let out. A clipped
// underscore once made "DEMO_KEY" read "DEMO KEY" on the key page.
async function drawsWhole(page, selector) {
  // Two pictures of a panel the reveal is still scaling differ whatever they show.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
  const box = await page.locator(selector).boundingBox();
  const clip = { x: Math.floor(box.x), y: Math.floor(box.y) - 4, width: Math.ceil(box.width), height: Math.ceil(box.height) + 8 };
  const styled = await page.screenshot({ clip });
  await page.evaluate((s) => { document.querySelector(s).style.overflow = "visible"; }, selector);
  const free = await page.screenshot({ clip });
  await page.evaluate((s) => { document.querySelector(s).style.overflow = ""; }, selector);
  return styled.equals(free);
}

test("names with underscores and descenders show whole in the headers", async (t) => {
  const { page } = await openPopover(t, { selected: "a_b_c gjpqy", actions: [row("snake_case_gjpqy")] });
  const id = await runByDigit(page, "snake_case_gjpqy");
  await finish(page, id, "done_text");
  const clipped = [];
  for (const selector of ["#result-label", "#result-sub"]) if (!(await drawsWhole(page, selector))) clipped.push(selector);
  await page.evaluate(() => openSecretPrompt({ host: "api_gw.example.test", name: "DEMO_KEY_gjpqy" }));
  await page.waitForFunction(() => view === "secret");
  for (const selector of ["#secret-title", "#secret-sub"]) if (!(await drawsWhole(page, selector))) clipped.push(selector);
  assert.deepEqual(clipped, []);
});

test("keys on the list: digits, arrows, Tab rings", async (t) => {
  const { page } = await openPopover(t);
  const selected = () => page.evaluate(() => listState.sel);
  await page.keyboard.press("ArrowUp");
  assert.equal(await selected(), (await page.evaluate(() => listState.filtered.length)) - 1);
  await page.keyboard.press("ArrowDown");
  assert.equal(await selected(), 0);
  // Shift+Tab from rest wraps to the settings button and dims the list; the arrows then leave it be.
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.querySelector(".kfocus").id), "settings-btn");
  assert.equal(await page.evaluate(() => document.body.classList.contains("k-off-list")), true);
  await page.keyboard.press("ArrowDown");
  assert.equal(await selected(), 0);
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => keyState.kfocus), 0);
  // With text in the filter a digit is typed; Ctrl+digit still runs.
  await page.keyboard.type("u");
  await page.keyboard.press("1");
  assert.equal(await page.inputValue("#filter"), "u1");
  assert.equal((await calls(page, "run_pipeline")).length, 0);
  await page.fill("#filter", "");
  await page.keyboard.type("up");
  await page.keyboard.press("Control+1");
  await page.waitForFunction(() => view === "result");
  assert.equal((await calls(page, "run_pipeline"))[0].args.actionId, "upper");
  // The result's ring: rest, back, (changes), (chip), Retry, Copy, Replace, Share.
  await finish(page, await page.evaluate(() => runState.runId), "HELLO");
  const ring = [];
  for (let i = 0; i < 7; i++) {
    await page.keyboard.press("Tab");
    ring.push(await page.evaluate(() => (document.querySelector(".kfocus") || { id: "rest" }).id));
  }
  assert.deepEqual(ring, ["back-btn", "diff-btn", "dest-chip", "retry-btn", "copy-close", "replace-btn", "share-result-btn"]);
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => keyState.kfocus), 0);
  // Escape on the list closes with the focus given back.
  await page.keyboard.press("Escape");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "dismiss"));
  assert.deepEqual((await calls(page, "dismiss")).map((c) => c.args), [{ restoreFocus: true }]);
});

// A short generated WAV clip: 0.3 s of a 440 Hz tone, 8 kHz mono 16-bit.
function wavBase64(seconds = 0.3) {
  const rate = 8000;
  const n = Math.round(rate * seconds);
  const buf = Buffer.alloc(44 + n * 2);
  buf.write("RIFF", 0); buf.writeUInt32LE(36 + n * 2, 4); buf.write("WAVE", 8); buf.write("fmt ", 12);
  buf.writeUInt32LE(16, 16); buf.writeUInt16LE(1, 20); buf.writeUInt16LE(1, 22); buf.writeUInt32LE(rate, 24);
  buf.writeUInt32LE(rate * 2, 28); buf.writeUInt16LE(2, 32); buf.writeUInt16LE(16, 34); buf.write("data", 36);
  buf.writeUInt32LE(n * 2, 40);
  for (let i = 0; i < n; i++) buf.writeInt16LE(Math.round(8000 * Math.sin((2 * Math.PI * 440 * i) / rate)), 44 + i * 2);
  return buf.toString("base64");
}

test("an audio result plays, pauses, replays after its end; only R acts", async (t) => {
  const { page } = await openPopover(t);
  const id = await runByDigit(page, "upper");
  await emit(page, { ev: "token", runId: id, t: "ignored" });
  // A long clip for the pause, so it cannot end by itself on a slow machine first.
  await emit(page, { ev: "done", runId: id, audio: { mime: "audio/wav", b64: wavBase64(30) } });
  await page.waitForFunction(() => document.getElementById("audio-toggle") !== null);
  const player = () => page.evaluate(() => ({
    playing: document.getElementById("audio-toggle").textContent === "⏸",
    time: document.getElementById("audio-time").textContent,
    buttons: ["copy-close", "replace-btn", "share-result-btn", "retry-btn"].filter((b) => !document.getElementById(b).classList.contains("hidden")),
    hint: document.getElementById("result-hint").textContent,
  }));
  const p = await player();
  assert.equal(p.playing, true);
  assert.deepEqual(p.buttons, ["retry-btn"]);
  assert.equal(p.hint, "Space: play/pause · R to retry · Esc back");
  assert.match(p.time, / \/ 0:30$/);
  await page.keyboard.press(" ");
  assert.equal((await player()).playing, false);
  for (const key of ["Enter", "c", "d", "v", "s"]) await page.keyboard.press(key);
  assert.equal((await calls(page, "apply")).length + (await calls(page, "set_clipboard_result")).length, 0);
  assert.equal((await calls(page, "run_pipeline")).length, 1);
  await page.keyboard.press(" ");
  assert.equal((await player()).playing, true);
  // R re-runs; a short clip plays to its end, and Space then plays it from the start.
  await page.keyboard.press("r");
  const second = await page.evaluate(() => runState.runId);
  assert.notEqual(second, id);
  assert.equal(await page.evaluate(() => document.getElementById("preview").classList.contains("audio")), false);
  await emit(page, { ev: "done", runId: second, audio: { mime: "audio/wav", b64: wavBase64(0.3) } });
  await page.waitForFunction(() => document.getElementById("audio-toggle") !== null);
  await page.waitForFunction(() => document.getElementById("audio-toggle").textContent === "▶", null, { timeout: 20000 });
  assert.equal((await player()).time, "0:00 / 0:00");
  // The short clip may end again before a read after the key comes on a busy machine: the toggle's
  // pause sign is recorded the moment it shows.
  await page.evaluate(() => {
    window.__replayed = false;
    new MutationObserver(() => {
      if (document.getElementById("audio-toggle")?.textContent === "⏸") window.__replayed = true;
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.keyboard.press(" ");
  await page.waitForFunction(() => window.__replayed, null, { timeout: 20000 });
  await page.keyboard.press("r");
  // A later text result shows Copy again.
  await finish(page, await page.evaluate(() => runState.runId), "TEXT");
  assert.equal(await page.isVisible("#copy-close"), true);
});

test("a markdown result draws its table and diagram, and logs the drawing", async (t) => {
  const { page } = await openPopover(t);
  const id = await runByDigit(page, "md");
  await finish(page, id, "| a | b |\n|---|--:|\n| 1 | 2 |\n\n```mermaid\nflowchart LR\n  A --> B\n```");
  await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "log" && c.args.message === "mermaid: drew 1"),
    null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => document.querySelectorAll("#preview table td").length), 2);
  await page.keyboard.press("c");
  assert.equal((await calls(page, "set_clipboard_result"))[0].args.text.startsWith("| a | b |"), true);
  await screenshot(page, "table-diagram-dark");
});

// ---- every text from the table, in every language ---------------------------------------------
const { I18N } = createRequire(import.meta.url)("../i18n.js");

// The texts a user can see or hear in the visible panel: its visible text nodes, and the title,
// aria-label and placeholder of its visible elements.
const shownTexts = (page) => page.evaluate(() => {
  const panel = document.getElementById(view);
  const seen = (el) => el.getClientRects().length > 0;
  const out = [];
  const walker = document.createTreeWalker(panel, NodeFilter.SHOW_TEXT);
  for (let n = walker.nextNode(); n; n = walker.nextNode()) {
    if (n.data.trim() !== "" && seen(n.parentElement)) out.push(n.data.trim());
  }
  for (const el of [panel, ...panel.querySelectorAll("*")]) {
    if (!seen(el)) continue;
    for (const a of ["title", "aria-label", "placeholder"]) if (el.getAttribute(a)) out.push(el.getAttribute(a));
  }
  return out;
});

// No shown text is the English text of a key whose translation reads otherwise.
function englishLeft(lang, texts) {
  const english = new Map(Object.keys(I18N.en).filter((k) => I18N[lang][k] !== I18N.en[k]).map((k) => [I18N.en[k], k]));
  return texts.filter((s) => english.has(s) || english.has(s.replace(/^⚠ /, ""))).map((s) => `${s} (${english.get(s.replace(/^⚠ /, ""))})`);
}

test("a finished run in French and in German shows the table's words on every button", async (t) => {
  const { page } = await openPopover(t);
  for (const lang of ["fr", "de"]) {
    const tr = I18N[lang];
    await emitOpen(page, { selected: "hello brave new world", replaceable: true, payload: { appLang: lang } });
    await finish(page, await runByDigit(page, "upper"), "HELLO BRAVE NEW WORLD");
    assert.deepEqual(await buttons(page), {
      "retry-btn": "↻ R", "copy-close": `${tr.result_copy} C`, "replace-btn": `${tr.result_replace} ↵ lead`,
      "share-result-btn": `${tr.share_action_label} S`, chip: tr.dest_replace,
    }, lang);
    assert.deepEqual(await page.evaluate(() => ["retry-btn", "diff-btn", "back-btn"].map((id) => {
      const b = document.getElementById(id);
      return [b.title, b.getAttribute("aria-label")];
    })), [[tr.result_retry, tr.result_retry + " R"], [tr.diff_btn_title, tr.diff_btn_title], [tr.back_to_actions, tr.back_to_actions]]);
    assert.deepEqual(englishLeft(lang, await shownTexts(page)), [], `${lang}: result`);
    await screenshot(page, `result-${lang}-dark`);
    // Copy without Replace, and the flipped chip.
    await page.click("#dest-chip");
    assert.deepEqual(await buttons(page), {
      "retry-btn": "↻ R", "copy-close": `${tr.result_copy_close} ↵ lead`, "share-result-btn": `${tr.share_action_label} S`,
      chip: tr.dest_clipboard,
    }, lang);
  }
});

test("the other panels in French and in German show no English text of the table", async (t) => {
  const { page } = await openPopover(t);
  const panels = [
    ["menu", () => backToMenu()],
    ["error", () => showFailure("offline")],
    ["error", () => showFailure("vendor_suspended")],
    ["secret", () => openSecretPrompt({ host: "api.example", name: "KEY" })],
    ["secret", () => openSecretPrompt({ host: "api.example", name: "KEY", server: true })],
    ["signin", () => korvanaSignIn()],
    ["signin", () => showSignIn("limit")],
    ["upgrade", () => showOutOfCredits({ needed: 5, available: 1 })],
    ["share", () => openSharePanel("key AKIAABCDEFGHIJKLMNOP", "note.md")],
  ];
  for (const lang of ["fr", "de"]) {
    await emitOpen(page, { selected: "hello brave new world", replaceable: true, payload: { appLang: lang } });
    // A run on screen, so the failures that offer one show their Retry.
    await runByDigit(page, "upper");
    for (const [name, show] of panels) {
      await page.evaluate(show);
      await page.waitForFunction((v) => view === v, name);
      assert.deepEqual(englishLeft(lang, await shownTexts(page)), [], `${lang}: ${name} (${show})`);
    }
  }
});

// ---- the result's scroll keys ------------------------------------------------------------------
test("the result scrolls by its keys from the first token: arrows, pages, Home and End", async (t) => {
  const { page } = await openPopover(t);
  const long = Array.from({ length: 300 }, (_, i) => "line " + i).join("\n");
  // Preview height → an arrow's step and a page's step: 18% and 90% of it, at least 40 and 80 pixels.
  for (const [height, arrow, pageStep] of [[240, 43, 216], [100, 40, 90], [60, 40, 80]]) {
    await emitOpen(page, { selected: "hello brave new world", replaceable: true });
    const id = await runByDigit(page, "upper");
    const fix = (h) => page.evaluate((h) => {
      const p = document.getElementById("preview");
      for (const k of ["height", "minHeight", "maxHeight"]) p.style[k] = h + "px";
      p.style.height = h + (h - p.clientHeight) + "px";
      p.style.minHeight = p.style.maxHeight = p.style.height;
      return p.clientHeight;
    }, h);
    const top = () => page.evaluate(() => document.getElementById("preview").scrollTop);
    // Live while it streams.
    await emit(page, { ev: "token", runId: id, t: long });
    await drawn(page);
    assert.equal(await fix(height), height);
    await page.keyboard.press("Home");
    assert.equal(await top(), 0, `streaming, ${height} px`);
    await page.keyboard.press("ArrowDown");
    assert.equal(await top(), arrow, `streaming, ${height} px`);
    await emit(page, { ev: "done", runId: id, text: long });
    assert.equal(await fix(height), height);
    const focusBefore = await page.evaluate(() => [document.activeElement.id, keyState.kfocus]);
    const steps = [
      ["ArrowDown", arrow], ["ArrowDown", 2 * arrow], ["ArrowUp", arrow], ["PageDown", arrow + pageStep],
      ["PageUp", arrow], ["End", "bottom"], ["Home", 0],
    ];
    for (const [key, want] of steps) {
      await page.keyboard.press(key);
      const expected = want === "bottom" ? await page.evaluate(() => {
        const p = document.getElementById("preview");
        return p.scrollHeight - p.clientHeight;
      }) : want;
      assert.equal(await top(), expected, `${key}, ${height} px`);
    }
    // Only the text moved: the focus and the ring stayed, and nothing was pressed.
    assert.deepEqual(await page.evaluate(() => [document.activeElement.id, keyState.kfocus]), focusBefore);
    assert.equal((await state(page)).view, "result");
  }
  assert.equal((await calls(page, "set_clipboard_result")).length + (await calls(page, "apply")).length, 0);
});

// ---- rows without steps, and an action that is gone ---------------------------------------------
test("a row without steps publishes its input when it ends in a link, else refreshes the list", async (t) => {
  const listed = [...ACTIONS, row("note", { plan: [], primary_action: "link" }), row("stale", { plan: [] })];
  const { page } = await openPopover(t, { actions: listed });
  const listings = async () => (await pages.service.requests()).filter((r) => r.method === "GET" && r.path === "/v1/actions").length;

  // Ends in a link: the input goes to the link panel verbatim, no run.
  const i = await page.evaluate(() => listState.filtered.findIndex((r) => r.id === "note"));
  await page.keyboard.press(String(i + 1));
  await page.waitForFunction(() => view === "share");
  assert.equal(await page.evaluate(() => shareState.current.text), "hello brave new world");
  await page.waitForFunction(() => shareState.current && shareState.current.uploaded);
  const published = (await pages.service.requests()).filter((r) => r.method === "POST" && r.path === "/v1/artifacts");
  assert.equal(published.length, 1);
  assert.equal(published[0].body, "hello brave new world");
  assert.equal((await calls(page, "run_pipeline")).length, 0);
  const logs = () => calls(page, "log").then((l) => l.map((c) => c.args.message));
  assert.ok((await logs()).includes("run note: no steps, ends in a link — publishing verbatim"));

  // No steps otherwise, and a run refused as gone: the same page, and the list asked for again at
  // once, whatever the cache's age, and redrawn from the answer.
  const cases = [
    ["stale", async () => { await page.keyboard.press(String((await page.evaluate(() => listState.filtered.findIndex((r) => r.id === "stale"))) + 1)); }, "no steps"],
    ["upper", async () => emit(page, { ev: "fail", runId: await runByDigit(page, "upper"), kind: "action_gone" }), "gone"],
  ];
  for (const [id, trigger, what] of cases) {
    await page.keyboard.press("Escape");
    await page.waitForFunction(() => view === "menu");
    const before = await listings();
    await pages.service.actionsScript({ actions: listed.filter((a) => a.id !== id) });
    await trigger();
    await page.waitForFunction(() => view === "error");
    assert.equal(await page.textContent("#error-msg"), "This action is no longer available — your list has been refreshed.", what);
    assert.equal(await page.isVisible("#error-retry"), false, what);
    await page.waitForFunction((id) => !listState.rawActions.some((a) => a.id === id), id);
    assert.equal(await listings(), before + 1, what);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate((id) => listState.filtered.some((r) => r.id === id), id), false, what);
  }
  assert.equal((await calls(page, "run_pipeline")).length, 1);
  assert.ok((await logs()).includes("run stale: no plan — refreshing the list"));
});

// What each view keeps of an open, as its state object and its panel hold it.
const openLeftovers = (page) => page.evaluate(() => ({
  view,
  result: (({ lastRun, lastResult, ready, destClipboard, diffOn, diffAvailable }) =>
    ({ lastRun, lastResult, ready, destClipboard, diffOn, diffAvailable }))(resultState),
  runId: runState.runId,
  list: { quotes: listState.quotes, hoverArmed: listState.hoverArmed, sel: listState.sel, filter: els.filter.value },
  secret: { need: secretState.need, typed: els.secretValue.value },
  signIn: { signingIn: accountState.signingIn, pendingRun: accountState.pendingRun },
  completing: openState.completing,
  kfocus: keyState.kfocus,
  movedByUser: layoutState.movedByUser,
}));

test("a new open starts every view again: nothing the last one left acts on the next", async (t) => {
  const { page } = await openPopover(t);
  const clean = {
    view: "menu",
    result: { lastRun: null, lastResult: null, ready: false, destClipboard: false, diffOn: false, diffAvailable: false },
    runId: null,
    list: { quotes: {}, hoverArmed: false, sel: 0, filter: "" },
    secret: { need: null, typed: "" },
    signIn: { signingIn: false, pendingRun: null },
    completing: false,
    kfocus: 0,
    movedByUser: false,
  };
  // Every view used as the user would: prices in, the window dragged, a filter typed and a row
  // hovered, a run finished with its changes view, destination and Copy, a key asked for and typed,
  // a sign-in under way for a held run, and the ring off rest.
  await page.waitForFunction(() => Object.keys(listState.quotes).length > 0);
  await panelSettled(page);
  const centre = (selector) => page.$eval(selector, (n) => { const r = n.getBoundingClientRect(); return { x: r.x + r.width / 2, y: r.y + r.height / 2 }; });
  const sub = await centre("#menu-sub");
  await page.mouse.move(sub.x, sub.y);
  await page.mouse.down();
  await page.mouse.up();
  await page.fill("#filter", "e");
  const second = await centre("#list li.item >> nth=1");
  await page.mouse.move(second.x, second.y);
  await page.keyboard.press("Control+1");
  await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "run_pipeline"));
  await finish(page, await page.evaluate(() => runState.runId), "HELLO BRAVE NEW WORLD");
  await page.keyboard.press("d");
  await page.click("#dest-chip");
  await page.keyboard.press("c");
  await page.evaluate(() => openSecretPrompt({ host: "api.example.test", name: "API_KEY" }));
  await page.fill("#secret-value", "typed key");
  await page.evaluate(() => {
    window.__korvanaMock.respond("sign_in", () => new Promise(() => {}));
    signInForRun(listState.filtered[0]);
  });
  await page.click("#signin-google");
  await page.keyboard.press("Tab");
  const left = await openLeftovers(page);
  for (const key of Object.keys(clean)) assert.notDeepEqual(left[key], clean[key], `${key} is left by the first open`);

  // The next open's prices are held, so its list shows none yet.
  await pages.service.quoteScript({ hold: true, hold_ms: 30000 });
  await emitOpen(page, { selected: "another text", replaceable: true });
  assert.deepEqual(await openLeftovers(page), clean);
  await pages.service.release();
});

// ---- fast and long answers -----------------------------------------------------------------------

// Tokens come faster than frames: their handlers only queue the text, each turn of the drawing draws a
// bounded part of it, Escape between two turns leaves at once and the rest is never drawn.
test("a flood of tokens is drawn a part per turn and Escape acts between two turns", async (t) => {
  const { page } = await openPopover(t, { options: { clock: "2026-01-01T00:00:00Z" } });
  // 300,000 characters in 3,000 tokens, with surrogate pairs that the frames' slices fall among.
  const piece = "token 😀 a ".repeat(10);
  const flood = (id) => page.evaluate(({ id, piece }) => {
    const p = document.getElementById("preview");
    const before = p.textContent;
    for (let i = 0; i < 3000; i++) window.__korvanaMock.emit("korvana-pipeline", { ev: "token", runId: id, t: piece });
    return p.textContent === before;
  }, { id, piece });
  const whole = piece.repeat(3000);

  let id = await runByDigit(page, "upper");
  assert.equal(await flood(id), true, "the token handlers drew the text themselves");
  // The clock moves a millisecond at a time until a turn has drawn, twice.
  const turns = [];
  for (let i = 0; i < 2; i++) {
    const before = turns.length > 0 ? turns.at(-1).text : "";
    let now = await drawing(page);
    for (let ms = 0; ms < 100 && (now.text === before || now.text.startsWith("running")); ms++) {
      await page.clock.runFor(1);
      now = await drawing(page);
    }
    turns.push(now);
  }
  for (const [i, f] of turns.entries()) {
    assert.ok(f.text.length > (i === 0 ? 0 : turns[0].text.length), `turn ${i} drew nothing`);
    assert.ok(f.text.length < whole.length && f.pending, `turn ${i} drew all at once`);
    assert.ok(whole.startsWith(f.text), `turn ${i} drew other text`);
  }
  await page.keyboard.press("Escape");
  assert.equal((await state(page)).view, "menu");
  await page.clock.runFor(500);
  assert.deepEqual(await page.evaluate(() => [resultState.drawing.queued, resultState.drawing.cancel]), [0, null]);

  // Left alone, the frames draw it all, exactly.
  id = await runByDigit(page, "upper");
  await flood(id);
  for (let i = 0; i < 1000 && (await drawing(page)).pending; i++) await page.clock.runFor(4);
  const last = await drawing(page);
  assert.equal(last.pending, false);
  assert.ok(last.text === whole, "the drawn text differs from the streamed one");
  assert.equal(await page.evaluate(() => runState.streamed.length), whole.length);
});

// A text a few times longer than the view holds, streamed in part and then finished: the view holds
// its start (never half a surrogate pair), the status bar says so, and Copy and Replace deliver all.
test("a result past what the view holds shows its start, says so, and Copy and Replace take all of it", async (t) => {
  const { page } = await openPopover(t);
  let text = "";
  for (let i = 0; text.length < 999_999 - 60; i++) text += `line ${i} ` + "x".repeat(40) + "\n";
  text = text.padEnd(999_999, "y") + "😀";
  for (let i = 0; text.length < 1_500_000; i++) text += `more ${i} ` + "z".repeat(40) + "\n";
  const id = await runByDigit(page, "upper");
  for (const part of [text.slice(0, 200_000), text.slice(200_000, 1_200_000)]) await emit(page, { ev: "token", runId: id, t: part });
  await drawn(page);
  // As read (innerText): a long stream's blocks end without their line break in textContent.
  const read = () => page.evaluate(() => document.getElementById("preview").innerText);
  assert.ok(await read() === text.slice(0, 999_999), "the stream drew another text than the view's part");
  await emit(page, { ev: "done", runId: id, text });
  await drawn(page);
  const shown = await page.evaluate(() => ({
    text: document.getElementById("preview").innerText,
    caret: document.querySelectorAll("#preview .caret").length,
    long: document.getElementById("result-long").textContent,
    status: !document.getElementById("result-status").classList.contains("hidden"),
  }));
  assert.ok(shown.text === text.slice(0, 999_999), "the finished view holds another text than the answer's start");
  assert.equal(shown.caret, 0);
  assert.equal(shown.long, `Long answer: only the first 999,999 of its ${text.length.toLocaleString("en-US")} characters are shown here. ` +
    "Copy and Replace take the whole text.");
  assert.equal(shown.status, true);
  await screenshot(page, "result-long-dark");
  await page.evaluate(() => window.korvanaTheme.apply("light"));
  await screenshot(page, "result-long-light");
  await page.evaluate(() => window.korvanaTheme.apply("dark"));
  await page.keyboard.press("c");
  await page.keyboard.press("Enter");
  const delivered = await page.evaluate(() => window.__korvanaMock.calls.filter((c) => c.command === "set_clipboard_result" || c.command === "apply").map((c) => c.args.text.length));
  assert.deepEqual(delivered, [text.length, text.length]);
  // A short answer after it says nothing of length.
  await emitOpen(page, { selected: "hello", replaceable: true });
  await finish(page, await runByDigit(page, "upper"), "SHORT");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("result-long").textContent,
    document.getElementById("result-status").classList.contains("hidden")]), ["", true]);
});

// A long markdown answer is drawn block by block over frames; drawn, it is render's markup exactly,
// and its diagram, at the end, is drawn once the text is.
test("a long markdown result is drawn over frames into the same markup, its diagram last", async (t) => {
  const { page } = await openPopover(t);
  const unit = "## Part\n\nSome **bold** and `code` in a paragraph.\n\n- one\n- two\n\n| a | b |\n|---|--:|\n| 1 | 2 |\n\n```js\nlet x = 1;\n```\n\n";
  const text = unit.repeat(Math.ceil(200_000 / unit.length)) + "```mermaid\nflowchart LR\n  A --> B\n```\n";
  const id = await runByDigit(page, "md");
  const atOnce = await page.evaluate(({ id, text }) => {
    window.__korvanaMock.emit("korvana-pipeline", { ev: "done", runId: id, text });
    return document.querySelectorAll("#preview > .md-chunk > *").length;
  }, { id, text });
  await drawn(page);
  await page.waitForFunction(() => document.querySelector("#preview .mermaid-box svg"));
  const same = await page.evaluate((text) => {
    // The blocks of each frame's slice sit in a box of their own (div.md-chunk).
    const p = document.createElement("div");
    for (const chunk of document.getElementById("preview").children) {
      if (!chunk.classList.contains("md-chunk")) return { equal: false, blocks: 0, undrawn: 0, stray: chunk.outerHTML.slice(0, 80) };
      p.insertAdjacentHTML("beforeend", chunk.innerHTML);
    }
    for (const el of p.querySelectorAll(".mermaid-box, .mermaid-note")) el.remove();
    const want = document.createElement("div");
    want.innerHTML = window.Markdown.render(text);
    // What scrolls sideways takes the focus, as the page makes it.
    for (const el of want.querySelectorAll(".md-table-wrap, pre")) el.tabIndex = 0;
    for (const el of want.querySelectorAll("pre[data-mermaid]")) el.remove();
    return { equal: p.innerHTML === want.innerHTML, blocks: want.children.length, undrawn: p.querySelectorAll("pre[data-mermaid]").length };
  }, text);
  assert.equal(same.equal, true, "the drawn markup differs from render's " + (same.stray || ""));
  assert.equal(same.undrawn, 0);
  assert.ok(atOnce > 0 && atOnce < same.blocks, `${atOnce} of ${same.blocks} blocks drawn at once`);
  // Drawn, the text's first and last blocks keep no margin outside them; the blocks between do.
  const margins = () => page.evaluate(() => {
    const blocks = document.querySelectorAll("#preview > .md-chunk > *");
    const m = (el) => el ? [getComputedStyle(el).marginTop, getComputedStyle(el).marginBottom] : null;
    return { first: m(blocks[0]), last: m(blocks[blocks.length - 1]), inner: m([...blocks].find((b, i) => i > 0 && b.tagName === "P")),
             ends: [...document.querySelectorAll("#preview > .md-chunk")].map((c) => c.classList.contains("md-end")).lastIndexOf(true),
             chunks: document.querySelectorAll("#preview > .md-chunk").length };
  });
  const long = await margins();
  assert.equal(long.ends, long.chunks - 1, "the last chunk is not the one marked as the end");
  assert.equal(long.first[0], "0px");
  assert.equal(long.last[1], "0px");
  assert.ok(parseFloat(long.inner[0]) > 0 && parseFloat(long.inner[1]) > 0, JSON.stringify(long.inner));
  await page.evaluate(() => renderPreviewFinal("Just *one* paragraph.", "markdown"));
  const short = await margins();
  assert.deepEqual([short.chunks, short.first, short.last], [1, ["0px", "0px"], ["0px", "0px"]]);
});
