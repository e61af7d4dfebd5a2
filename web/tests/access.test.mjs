// The popover as a screen reader and a keyboard user meet it, in Chromium's accessibility tree: the
// list is a list box of options named by their actions, icon buttons are named by their words, one
// polite live region speaks a run's end, errors and copies, and the focus rests inside the page.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

import { openPage, usePages } from "./harness.mjs";
import { action, openAndShow, payload, popover, seedCache } from "./popover_open.mjs";

const pages = usePages({ service: true });
const { I18N } = createRequire(import.meta.url)("../i18n.js");

async function fresh() {
  await pages.service.reset();
  const opened = await popover(pages);
  await seedCache(opened.page, [action("fix", { pack_name: "Writing", author: "ada" }), action("b"), action("c")]);
  await opened.page.evaluate(() => window.__korvanaMock.respond("run_pipeline", () => new Promise(() => {})));
  const cdp = await opened.context.newCDPSession(opened.page);
  return { ...opened, cdp };
}

// The accessibility node of the element `selector` names: role, name, description and properties
// (a relation gives the ids it points to).
async function ax(cdp, selector) {
  let nodes;
  // The price answer draws the rows again: a node gone between the two calls is looked up anew.
  for (let attempt = 0; !nodes; attempt++) {
    const { root } = await cdp.send("DOM.getDocument", { depth: 0 });
    const { nodeId } = await cdp.send("DOM.querySelector", { nodeId: root.nodeId, selector });
    assert.ok(nodeId, selector);
    try {
      ({ nodes } = await cdp.send("Accessibility.getPartialAXTree", { nodeId, fetchRelatives: false }));
    } catch (e) {
      if (attempt >= 3) throw e;
    }
  }
  const n = nodes[0];
  const out = { role: n.role && n.role.value, name: n.name && n.name.value };
  if (n.description && n.description.value) out.description = n.description.value;
  for (const p of n.properties || []) {
    out[p.name] = p.value.relatedNodes ? p.value.relatedNodes.map((r) => r.idref) : p.value.value;
  }
  return out;
}

const focused = (page) => page.evaluate(() => document.activeElement === document.body ? "body" : document.activeElement.id);
const spoken = (page) => page.textContent("#announce");
const emit = (page, p) => page.evaluate((p) => window.__korvanaMock.emit("korvana-pipeline", p), p);
const runId = (page) => page.evaluate(() => runState.runId);

test("the list is a list box of options named by their actions, its highlight the active one", async () => {
  const { context, page, cdp } = await fresh();
  await pages.service.quoteScript({ actions: [{ id: "fix", p50: 3, p95: 8, ceiling: 12 }] });
  await page.evaluate(() => {
    localStorage.setItem("korvana_pins_v1", JSON.stringify(["fix"]));
    localStorage.setItem("korvana_instant_v1", JSON.stringify({ fix: true }));
  });
  for (const lang of ["en", "de"]) {
    const tr = I18N[lang];
    await openAndShow(page, payload({ appLang: lang }));
    await page.waitForSelector("#action-row-0 .cost");
    const list = await ax(cdp, "#list");
    assert.equal(list.role, "listbox", lang);
    assert.equal(list.name, tr.action_list, lang);
    const row = await ax(cdp, "#action-row-0");
    assert.equal(row.role, "option", lang);
    // A built-in action is named in the interface's language, with all its row shows: the price, the
    // flags in words (not their symbols) and the digit that runs it.
    assert.equal(row.name, `${tr.m_fix} 3–12 ${tr.flag_instant}, ${tr.flag_pinned} 1`, lang);
    assert.ok(row.description.startsWith(`Writing · ${tr.by_author.replace("{author}", "ada")} · `), lang);
    assert.equal(row.selected, true, lang);
    assert.equal((await ax(cdp, "#action-row-1")).selected, false, lang);
    const filter = await ax(cdp, "#filter");
    assert.equal(filter.role, "combobox", lang);
    assert.equal(filter.focused, true, lang);
    assert.deepEqual(filter.activedescendant, ["action-row-0"], lang);
  }
  // The arrows move the active option with the highlight; the Tab ring's stop takes its place.
  await page.keyboard.press("ArrowDown");
  assert.deepEqual((await ax(cdp, "#filter")).activedescendant, ["action-row-1"]);
  assert.deepEqual([(await ax(cdp, "#action-row-0")).selected, (await ax(cdp, "#action-row-1")).selected], [false, true]);
  await page.keyboard.press("Shift+Tab");
  assert.deepEqual((await ax(cdp, "#filter")).activedescendant, ["settings-btn"]);
  assert.equal((await ax(cdp, "#settings-btn")).name, I18N.de.settings);
  assert.equal(await focused(page), "filter");
  await page.keyboard.press("Tab");
  assert.deepEqual((await ax(cdp, "#filter")).activedescendant, ["action-row-1"]);
  await context.close();
});

test("a result: words for the icon buttons, its end spoken, the focus on the panel", async () => {
  const { context, page, cdp } = await fresh();
  await openAndShow(page, payload({ selectedText: "the cat sat" }));
  await page.keyboard.press("1");
  await page.waitForFunction(() => view === "result");
  // Waiting: nothing spoken yet, and the focus left the hidden list's field for the panel.
  assert.equal(await spoken(page), "");
  assert.equal(await focused(page), "result");
  await emit(page, { ev: "token", runId: await runId(page), t: "the dog" });
  await emit(page, { ev: "done", runId: await runId(page), text: "the dog sat" });
  const names = {};
  for (const id of ["back-btn", "diff-btn", "dest-chip", "retry-btn", "copy-close", "replace-btn", "share-result-btn"]) {
    const n = await ax(cdp, "#" + id);
    names[id] = [n.role, n.name, n.keyshortcuts ?? null];
  }
  assert.deepEqual(names, {
    "back-btn": ["button", "Back to actions", null],
    "diff-btn": ["button", "Show changes vs your original (D)", null],
    "dest-chip": ["button", "→ replaces selection", null],
    "retry-btn": ["button", "Retry R", "R"],
    "copy-close": ["button", "Copy", "C"],
    "replace-btn": ["button", "Replace", "Enter"],
    "share-result-btn": ["button", "Share", "S"],
  });
  const region = await ax(cdp, "#announce");
  assert.equal(region.role, "status");
  assert.equal(region.live, "polite");
  // The region says the answer is there and how long it is; it never reads the answer out.
  assert.equal(await spoken(page), "Result ready · 11 characters");
  const panel = await ax(cdp, "#result");
  assert.equal(panel.role, "group");
  assert.equal(panel.name, I18N.en.m_fix);
  assert.equal(await focused(page), "result");
  // Tab walks the ring on the panel, which names the stop; the keys still reach the page.
  await page.keyboard.press("Tab");
  assert.deepEqual((await ax(cdp, "#result")).activedescendant, ["back-btn"]);
  assert.equal(await focused(page), "result");
  await page.keyboard.press("Shift+Tab");
  assert.equal((await ax(cdp, "#result")).activedescendant, undefined);
  await page.keyboard.press("d");
  assert.equal(await page.evaluate(() => resultState.diffOn), true);
  // A run from inside the result empties the region, so the same words are spoken again; a long
  // answer is told by its length alone.
  await page.keyboard.press("r");
  assert.equal(await spoken(page), "");
  await emit(page, { ev: "done", runId: await runId(page), text: "the dog sat" });
  assert.equal(await spoken(page), "Result ready · 11 characters");
  await page.keyboard.press("r");
  await emit(page, { ev: "done", runId: await runId(page), text: "word ".repeat(61468) });
  assert.equal(await spoken(page), "Result ready · 307,340 characters");
  await page.keyboard.press("c");
  assert.deepEqual(await page.evaluate(() => window.__korvanaMock.calls.filter((c) => c.command === "set_clipboard_result").length), 1);
  await context.close();
});

// Where the ring starts with a text field, the field keeps the real focus and names the ring's stop.
test("the key prompt and the settings page name their ring's stop on the field that holds the focus", async () => {
  const { context, page, cdp } = await fresh();
  await openAndShow(page, payload());
  await page.evaluate(() => openSecretPrompt({ host: "api.example", name: "KEY" }));
  await page.waitForFunction(() => document.activeElement === document.getElementById("secret-value"));
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "secret-value");
  assert.deepEqual((await ax(cdp, "#secret-value")).activedescendant, ["secret-save"]);
  await page.keyboard.press("Tab");
  assert.equal((await ax(cdp, "#secret-value")).activedescendant, undefined);
  await page.keyboard.press("Escape");
  await page.evaluate(() => openSettingsPage());
  await page.waitForFunction(() => view === "settings" && document.activeElement === document.getElementById("settings-filter"));
  assert.deepEqual((await ax(cdp, "#settings-filter")).activedescendant, ["settings-row-0"]);
  await page.keyboard.press("ArrowDown");
  assert.deepEqual((await ax(cdp, "#settings-filter")).activedescendant, ["settings-row-1"]);
  await page.keyboard.press("Tab");
  assert.deepEqual((await ax(cdp, "#settings-filter")).activedescendant, ["settings-back"]);
  await context.close();
});

test("errors, the incomplete result and a copy are spoken; the focus stays in the page", async () => {
  const { context, page } = await fresh();
  await openAndShow(page, payload({ appLang: "fr" }));
  const fr = I18N.fr;
  const cases = [
    [{ kind: "offline" }, "error", fr.fail_offline_msg],
    [{ kind: "error", message: "the service is resting" }, "error", "the service is resting"],
    [{ kind: "incomplete", code: null, partial: "half" }, "result", fr.hint_result_incomplete],
    [{ kind: "unauthorized" }, "error", fr.err_unauthorized],
  ];
  for (const [failure, to, words] of cases) {
    if (await page.evaluate(() => view !== "menu")) await page.keyboard.press("Escape");
    await page.waitForFunction(() => view === "menu");
    await page.keyboard.press("1");
    await page.waitForFunction(() => view === "result");
    if (failure.partial) await emit(page, { ev: "token", runId: await runId(page), t: failure.partial });
    await emit(page, { ev: "fail", runId: await runId(page), ...failure });
    await page.waitForFunction((v) => view === v, to);
    assert.equal(await spoken(page), words, failure.kind);
    await page.waitForTimeout(20);
    assert.equal(await focused(page), to, failure.kind);
  }
  // The offline page's Retry is pressed from the ring on the panel.
  await page.keyboard.press("Escape");
  await page.keyboard.press("1");
  await emit(page, { ev: "fail", runId: await runId(page), kind: "offline" });
  const before = await runId(page);
  await page.keyboard.press("Tab");
  assert.equal(await focused(page), "error");
  await page.keyboard.press("Enter");
  assert.notEqual(await runId(page), before);
  // The self-closing end of a share says what is on the clipboard.
  await page.evaluate(() => finishAndClose());
  assert.equal(await spoken(page), fr.url_copied);
  await context.close();
});

test("every page says which language it speaks: the popover its interface language, at each open and change", async () => {
  const { context, page } = await fresh();
  const lang = () => page.evaluate(() => document.documentElement.lang);
  await openAndShow(page, payload({ appLang: "de" }));
  assert.equal(await lang(), "de");
  await page.evaluate(() => window.__korvanaMock.respond("get_settings", () => ({ app_lang: "de" })));
  await page.evaluate(() => openSettingsPage());
  await page.waitForFunction(() => view === "settings");
  await page.evaluate(() => goSettings("lang"));
  await page.click("#settings-list li:has-text('Français')");
  assert.equal(await lang(), "fr");
  // A language the table lacks is English, and so is what the page says.
  await openAndShow(page, payload({ appLang: "pt" }));
  assert.equal(await lang(), "en");
  await context.close();
  // The other windows are English by design, and say so.
  for (const file of ["diag.html", "feedback.html", "burst.html"]) {
    const other = await openPage(pages.browser, `${pages.origin}/${file}`);
    assert.equal(await other.page.evaluate(() => document.documentElement.lang), "en", file);
    await other.context.close();
  }
});
