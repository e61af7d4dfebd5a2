// The settings page in Chromium with the mock bridge and the page clock: what it reads, draws and
// saves, the search, the keys, and that a copy older than the stored settings is never saved.
import assert from "node:assert/strict";
import { test } from "node:test";

import { screenshot, usePages } from "./harness.mjs";
import { action, commands, payload, popover, seedCache } from "./popover_open.mjs";

const pages = usePages();
const NOW = Date.UTC(2026, 11, 15, 15, 0, 0);

const STORED = { theme: "light", app_lang: "fr", autostart: false, action_config: { tone: { style: "warm" } },
                 model_mode: "provider", provider_base_url: "https://models.example/v1", local_agent: "",
                 prefer_local: false };

const ACTIONS = [
  action("tone", { name: "Tone", config_schema: [
    { key: "style", type: "select", label: "Style", default: "plain",
      options: [{ value: "plain", label: "Plain" }, { value: "warm", label: "Warm" }] },
    { key: "level", type: "range", label: "Level", min: 1, max: 9 },
    { key: "langs", type: "fanout", label: "Language", max_items: 3 },
    { key: "note", type: "textarea", placeholder: "A note" },
    { key: "who", label: "Name" },
  ] }),
  action("plain"),
];

// A revealed popover on the page clock, with the answers a test gives the native commands.
async function settings({ stored = STORED, agents = [], keys = [], options = {}, open: opening = {}, account = null } = {}) {
  const opened = await popover(pages, { clock: NOW, ...options });
  const { page } = opened;
  await seedCache(page, ACTIONS);
  if (account) await page.evaluate((a) => localStorage.setItem("korvana_account_v1", JSON.stringify(a)), account);
  await page.evaluate(([s, a, k]) => {
    const m = window.__korvanaMock;
    window.__stored = s;
    window.__keys = k;
    m.respond("get_settings", () => {
      if (window.__stored === "reject") throw new Error("unreadable");
      return window.__stored;
    });
    m.respond("agents_installed", () => a);
    m.respond("secret_list", () => window.__keys);
    m.respond("secret_delete", (args) => { window.__keys = window.__keys.filter((x) => x.name !== args.name); return null; });
  }, [stored, agents, keys]);
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload(opening));
  for (let i = 0; i < 200 && !(await page.evaluate(() => document.body.classList.contains("shown"))); i++) {
    await page.clock.runFor(20);
  }
  await open(page);
  return opened;
}

async function open(page) {
  await page.evaluate(() => openSettingsPage());
  await page.waitForFunction(() => view === "settings");
}

async function rows(page) {
  return page.$$eval("#settings-list li", (items) => items.map((li) => {
    if (li.classList.contains("empty")) return "(" + li.textContent + ")";
    const text = (cls) => (li.querySelector("." + cls) ? li.querySelector("." + cls).textContent : "");
    if (li.classList.contains("col") && li.querySelector(".desc")) return "note";
    // The lead cell (tick or icon) stays even when empty; an empty value is left out.
    const lead = li.querySelector(".tick") ? text("tick") : li.querySelector(".icon") ? text("icon") : null;
    const parts = [lead, text("name"), text("val")].filter((p, i) => p !== null && (i < 2 || p !== ""));
    return (li.classList.contains("selected") ? "> " : "") + parts.join(" | ").trim();
  }));
}

async function saves(page) {
  return commands(page, "set_settings");
}

async function type(page, selector, text) {
  await page.fill(selector, text);
}

test("the stored settings are read as the page knows them, odd values falling back to defaults", async () => {
  const { context, page } = await settings({ stored: { theme: "", app_lang: "pt", model_mode: "cloud", action_config: [1], prefer_local: 1 } });
  assert.deepEqual(await page.evaluate(() => settingsPage.copy), {
    theme: "dark", appLang: "en", autostart: true, actionConfig: {}, modelMode: "default", providerBaseUrl: "",
    localAgent: "", preferLocal: true });
  assert.deepEqual(await rows(page), [
    "> ◐ | Appearance | Dark", "⌘ | App language | English", "◆ | Model | Korvana default",
    "⏻ | Start Korvana when I sign in | On", "◇ | Action settings | 0 configured", "▤ | Receipts | Per-run ledger",
    "◉ | Sign in | Sign in for credits"]);
  assert.equal(await page.evaluate(() => document.querySelectorAll("select").length), 0);
  assert.equal(await page.evaluate(() => document.getElementById("settings-crumb").textContent), "Settings");
  await context.close();
});

test("changes less than 400 ms apart make one save of the whole copy, 400 ms after the last", async () => {
  const { context, page } = await settings();
  await page.evaluate(() => goSettings("action:tone"));
  for (let i = 0; i < 5; i++) {
    await page.$eval("#settings-list input[type=range]", (el, v) => {
      el.value = String(v);
      el.dispatchEvent(new Event("input", { bubbles: true }));
    }, 2 + i);
    await page.clock.runFor(100);
  }
  assert.equal((await saves(page)).length, 0);
  await page.clock.runFor(299);
  assert.equal((await saves(page)).length, 0);
  await page.clock.runFor(2);
  const sent = await saves(page);
  assert.equal(sent.length, 1);
  assert.deepEqual(sent[0].args, {
    theme: "light", appLang: "fr", actionConfig: { tone: { style: "warm", level: 6 } }, autostart: false,
    modelMode: "provider", providerBaseUrl: "https://models.example/v1", localAgent: "", preferLocal: false });
  // The open context follows at once.
  assert.deepEqual(await page.evaluate(() => ctx.actionConfig), { tone: { style: "warm", level: 6 } });
  await context.close();
});

test("fields: fan-out slots saved trimmed without repeats, length limits, the select page", async () => {
  const { context, page } = await settings();
  await page.evaluate(() => goSettings("action:tone"));
  assert.deepEqual(await rows(page), ["> | Style | Warm", "Level", "Language 1", "Language 2", "Language 3", "note", "Name"]);
  const slots = await page.$$("#settings-list input[data-fanout]");
  await slots[0].fill("  de ");
  await slots[1].fill("de");
  await slots[2].fill("   ");
  await page.clock.runFor(401);
  const [save] = (await saves(page)).slice(-1);
  assert.deepEqual(save.args.actionConfig.tone.langs, ["de"]);
  assert.deepEqual(await page.$$eval("#settings-list input[type=text]", (els) => els.map((e) => e.maxLength)), [40, 40, 40, 200]);
  // The fan-out rows of the picker follow the configuration at once.
  assert.ok(await page.evaluate(() => listState.actions.some((r) => r.key === "tone#de")));

  // The select field opens its own page of choices and returns to the action's page.
  await page.evaluate(() => goSettings("action:tone"));
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => settingsPage.page), "field:tone:style");
  assert.deepEqual(await rows(page), ["| Plain", "> ✓ | Warm"]);
  assert.equal(await page.evaluate(() => document.getElementById("settings-crumb").textContent), "Tone › Style");
  await page.keyboard.press("ArrowUp");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => settingsPage.page), "action:tone");
  assert.equal((await rows(page))[0], "> | Style | Plain");
  // Escape walks back: action → actions → root → the list.
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => settingsPage.page), "actions");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => settingsPage.page), "root");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => view), "menu");
  await context.close();
});

test("each choice page opens on its current value, so Enter keeps it", async () => {
  const { context, page } = await settings({ stored: { ...STORED, app_lang: "de" }, agents: ["alpha", "beta"] });
  const marks = () => page.$$eval("#settings-list li.item", (items) => ({
    selected: items.findIndex((li) => li.classList.contains("selected")),
    ticked: items.findIndex((li) => li.querySelector(".tick") && li.querySelector(".tick").textContent === "✓"),
  }));
  for (const [name, ticked] of [["lang", 4], ["theme", 1], ["model", 1], ["field:tone:style", 1]]) {
    await page.evaluate((p) => goSettings(p), name);
    assert.deepEqual(await marks(), { selected: ticked, ticked }, name);
    // A screen reader is told the highlighted row too.
    assert.equal(await page.getAttribute("#settings-filter", "aria-activedescendant"), `settings-row-${ticked}`, name);
  }
  // From the root by keys alone: the language row, its page, Enter: still German.
  await page.evaluate(() => goSettings("root"));
  for (const key of ["ArrowDown", "Enter", "Enter"]) await page.keyboard.press(key);
  assert.deepEqual(await page.evaluate(() => [settingsPage.page, settingsPage.copy.appLang, CUR_LANG]), ["root", "de", "de"]);
  await context.close();
});

// The Tab ring of the action's page is the search field, Back, then its controls: Esc from inside
// one steps back to a page where the keys work at once.
test("Escape from inside a field leaves the page it lands on live for the keys", async () => {
  const { context, page } = await settings();
  const focused = () => page.evaluate(() => document.activeElement === document.body ? "body" : document.activeElement.id ||
                                            document.activeElement.tagName + ":" + document.activeElement.type);
  for (const [tabs, control] of [[2, "INPUT:range"], [3, "INPUT:text"], [6, "TEXTAREA:textarea"]]) {
    await page.evaluate(() => goSettings("actions"));
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => settingsPage.page), "action:tone");
    for (let i = 0; i < tabs; i++) await page.keyboard.press("Tab");
    assert.equal(await focused(), control);
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => settingsPage.page), "actions", control);
    assert.equal(await focused(), "settings-filter", control);
    assert.equal(await page.getAttribute("#settings-filter", "aria-activedescendant"), "settings-row-0", control);
    // Enter opens the highlighted row again, and Tab starts from the search field.
    await page.keyboard.press("Enter");
    assert.equal(await page.evaluate(() => settingsPage.page), "action:tone", control);
    await page.keyboard.press("Tab");
    assert.equal(await page.getAttribute("#settings-filter", "aria-activedescendant"), "settings-back", control);
  }
  await context.close();
});

test("search shows at most 12 hits across pages; a hit keeps its own behaviour", async () => {
  const { context, page } = await settings({ agents: ["claude", "codex"] });
  await type(page, "#settings-filter", "dark");
  assert.deepEqual(await rows(page), ["> | Appearance › Dark"]);
  assert.equal(await page.evaluate(() => document.getElementById("settings-crumb").textContent), "Settings");
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => settingsPage.page), "root");
  assert.equal(await page.$eval("#settings-filter", (e) => e.value), "");
  assert.equal(await page.evaluate(() => ctx.theme), "dark");
  assert.equal(await page.evaluate(() => document.documentElement.classList.contains("light")), false);

  await type(page, "#settings-filter", "e");
  assert.equal((await rows(page)).length, 12);
  // A toggle hit stores and redraws the hits with the new value.
  await type(page, "#settings-filter", "run locally");
  assert.deepEqual(await rows(page), ["> ⌂ | Model › Run locally when possible | Off"]);
  await page.keyboard.press("Enter");
  assert.deepEqual(await rows(page), ["> ⌂ | Model › Run locally when possible | On"]);
  assert.equal(await page.evaluate(() => serviceHeaders("device", true, false)["x-korvana-local"]), "1");
  // Escape with text clears it and stays on the page.
  await page.keyboard.press("Escape");
  assert.equal(await page.$eval("#settings-filter", (e) => e.value), "");
  assert.equal(await page.evaluate(() => view), "settings");
  await type(page, "#settings-filter", "zzz");
  assert.deepEqual(await rows(page), ["(No matching setting)"]);
  await context.close();
});

test("the model page: agents, the provider's key through the secret prompt, rows the arrows skip", async () => {
  const { context, page } = await settings({ stored: { ...STORED, model_mode: "local" }, agents: ["claude"] });
  await page.evaluate(() => goSettings("model"));
  // One agent: no agent rows. The page opens on the current mode.
  assert.deepEqual(await rows(page), ["| Korvana default | Billed in credits", "| My provider | OpenAI-compatible endpoint",
    "> ✓ | My local agent | claude", "⌂ | Run locally when possible | Off", "note"]);
  await context.close();

  const two = await settings({ stored: { ...STORED, model_mode: "local" }, agents: ["claude", "codex"] });
  await two.page.evaluate(() => goSettings("model"));
  assert.deepEqual((await rows(two.page)).slice(3, 5), ["✓ | claude", "| codex"]);
  // The arrows wrap and step over the note.
  for (let i = 0; i < 3; i++) await two.page.keyboard.press("ArrowUp");
  assert.equal((await rows(two.page))[5], "> ⌂ | Run locally when possible | Off");
  await two.page.keyboard.press("ArrowDown");
  assert.equal((await rows(two.page))[0], "> | Korvana default | Billed in credits");
  await two.context.close();

  const none = await settings({ stored: { ...STORED, model_mode: "local" }, agents: [] });
  await none.page.evaluate(() => goSettings("model"));
  assert.equal((await rows(none.page))[2], "| My local agent | None installed");
  assert.equal(await none.page.evaluate(() => settingsPage.copy.modelMode), "local");
  await none.context.close();

  const provider = await settings();
  await provider.page.evaluate(() => {
    window.__prompts = [];
    window.openSecretPrompt = (info) => window.__prompts.push({ host: info.host, name: info.name, server: info.server });
    goSettings("model");
  });
  assert.equal(await provider.page.$eval("#settings-list input[type=text]", (e) => e.value), "https://models.example/v1");
  await provider.page.evaluate(() => settingsPage.rows.find((r) => r.name === "API key").run());
  assert.deepEqual(await provider.page.evaluate(() => window.__prompts),
    [{ host: "models.example", name: "PROVIDER_API_KEY", server: true }]);
  await provider.page.fill("#settings-list input[type=text]", "not a url");
  await provider.page.evaluate(() => settingsPage.rows.find((r) => r.name === "API key").run());
  assert.equal(await provider.page.evaluate(() => window.__prompts.length), 1);
  await provider.page.clock.runFor(401);
  assert.equal((await saves(provider.page)).slice(-1)[0].args.providerBaseUrl, "not a url");
  await provider.context.close();
});

test("keys: the row only once one is stored, names printed as text, removing the last lands on the root", async () => {
  const { context, page } = await settings({ keys: [{ host: "api.example", name: "<b>TOKEN</b>" }] });
  assert.ok((await rows(page)).includes("⚿ | Keys | 1 stored"));
  await page.evaluate(() => goSettings("keys"));
  assert.deepEqual(await rows(page), ["> ⚿ | <b>TOKEN</b> | api.example", "note"]);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#settings-list b").length), 0);
  await page.keyboard.press("Enter");
  assert.equal(await page.evaluate(() => document.getElementById("settings-crumb").textContent), "Keys › <b>TOKEN</b>");
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => settingsPage.page === "root");
  assert.deepEqual((await commands(page, "secret_delete")).map((c) => c.args), [{ host: "api.example", name: "<b>TOKEN</b>" }]);
  assert.ok(!(await rows(page)).some((r) => r.includes("Keys")));
  await context.close();
});

test("signing out draws the signed-out rows at once; the highlight stays on a row that exists", async () => {
  const { context, page } = await settings({
    open: { apiToken: "tok-1", backendUrl: "http://127.0.0.1:9" }, account: { name: "Ada" },
  });
  await page.waitForFunction(() => accountState.record !== null);
  await open(page);
  let shown = await rows(page);
  assert.ok(shown.includes("◉ | Account | Ada") && shown.includes("◇ | Manage actions | on the web"), shown.join("\n"));
  await page.keyboard.press("ArrowUp");
  assert.equal((await rows(page)).at(-1), "> ◌ | Sign out");
  await page.keyboard.press("Enter");
  shown = await rows(page);
  assert.equal((await commands(page, "sign_out")).length, 1);
  assert.ok(!shown.some((r) => /Account|Manage actions|Sign out/.test(r)), shown.join("\n"));
  assert.equal(shown.at(-1), "> ◉ | Sign in | Sign in for credits");
  assert.equal(shown.filter((r) => r.startsWith("> ")).length, 1);
  // A second Enter acts on the row the user sees: it asks to sign in and signs out nothing more.
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => view === "signin");
  assert.equal((await commands(page, "sign_out")).length, 1);
  await context.close();
});

test("a pending save goes out before the page reads the stored settings again", async () => {
  const { context, page } = await settings();
  await page.evaluate(() => settingsPage.rows.find((r) => r.kind === "toggle").run());
  // The account sync wrote a newer action configuration meanwhile.
  await page.evaluate(() => { window.__stored = { ...window.__stored, action_config: { tone: { style: "plain" } } }; });
  await open(page);
  const calls = await page.evaluate(() => window.__korvanaMock.calls.map((c) => c.command)
    .filter((c) => c === "set_settings" || c === "get_settings"));
  assert.deepEqual(calls.slice(-2), ["set_settings", "get_settings"]);
  assert.deepEqual(await page.evaluate(() => settingsPage.copy.actionConfig), { tone: { style: "plain" } });
  // The next change saves over the record just read, not over the page's older copy.
  await page.evaluate(() => settingsPage.rows.find((r) => r.kind === "toggle").run());
  await page.clock.runFor(401);
  assert.deepEqual((await saves(page)).slice(-1)[0].args.actionConfig, { tone: { style: "plain" } });
  await context.close();
});

test("while the stored settings are unreadable a change applies but is not saved; once read it is laid over them", async () => {
  const { context, page } = await settings({ stored: "reject" });
  await page.evaluate(() => goSettings("action:tone"));
  await page.fill("#settings-list li:last-child input", "Ada");
  await page.clock.runFor(401);
  assert.equal((await saves(page)).length, 0);
  const logs = (await commands(page, "log")).map((c) => c.args.message);
  assert.ok(logs.some((m) => m.startsWith("settings: change kept on the page but not saved")), logs.join("\n"));
  assert.deepEqual(await page.evaluate(() => ctx.actionConfig), { tone: { who: "Ada" } });
  // Readable again: the next save sends what is stored, with only the field changed here laid over it.
  await page.evaluate(() => { window.__stored = { theme: "light", app_lang: "de", action_config: { tone: { style: "warm" }, other: { x: 1 } } }; });
  await page.fill("#settings-list li:last-child input", "Ada L.");
  await page.clock.runFor(401);
  const [save] = await saves(page);
  assert.deepEqual(save.args, { theme: "light", appLang: "de", actionConfig: { tone: { style: "warm", who: "Ada L." }, other: { x: 1 } },
    autostart: true, modelMode: "default", providerBaseUrl: "", localAgent: "", preferLocal: false });
  await context.close();
});

test("a save the native side refuses puts the row back at its stored value and says so in the page's language", async () => {
  const { context, page } = await settings({ stored: { ...STORED, app_lang: "de" } });
  await page.evaluate(() => {
    window.__korvanaMock.respond("set_settings", () => {
      if (window.__refuse) throw new Error("settings not saved: cannot create a file beside settings.json: No space left on device");
      return null;
    });
    window.__refuse = true;
    ctx.appLang = "de";  // as the open payload of a German user says
    setLang("de");
  });
  const note = () => page.$eval("#settings-note", (el) => el.textContent);
  const toggle = async () => {
    const i = await page.evaluate(() => settingsPage.rows.findIndex((r) => r.kind === "toggle"));
    await page.click(`#settings-list li:nth-child(${i + 1})`);
  };
  const autostartRow = async () => (await rows(page)).find((r) => r.includes("⏻"));
  await toggle();
  assert.match(await autostartRow(), /\| An$/);
  await page.clock.runFor(401);
  await page.waitForFunction(() => settingsPage.refused && !settingsPage.copy.autostart);
  const sent = await saves(page);
  assert.equal(sent.length, 1);
  assert.equal(sent[0].args.autostart, true);
  // Back at the stored Off, and the note no longer says the change applies.
  assert.match(await autostartRow(), /\| Aus$/);
  assert.equal(await note(), "Änderung nicht gespeichert — die Einstellung bleibt unverändert");
  const logs = (await commands(page, "log")).map((c) => c.args.message);
  assert.ok(logs.some((m) => m.startsWith("settings: change not saved — settings not saved: cannot create")), logs.join("\n"));
  // A theme that was not kept goes back too.
  await page.evaluate(() => goSettings("theme"));
  await page.evaluate(() => settingsPage.rows[0].run());
  assert.equal(await page.evaluate(() => ctx.theme), "dark");
  await page.clock.runFor(401);
  await page.waitForFunction(() => ctx.theme === "light");
  assert.equal(await page.evaluate(() => settingsPage.copy.theme), "light");

  // Once the folder takes files again, the next change is saved and the note is the usual one.
  await page.evaluate(() => { window.__refuse = false; goSettings("root"); });
  await toggle();
  await page.clock.runFor(401);
  await page.waitForFunction(() => !settingsPage.refused);
  assert.match(await autostartRow(), /\| An$/);
  assert.equal(await note(), "Änderungen gelten sofort");
  await context.close();
});

test("how the pages look", async () => {
  for (const colorScheme of ["dark", "light"]) {
    const opened = await popover(pages, { colorScheme, viewport: { width: 400, height: 420 } });
    await seedCache(opened.page, ACTIONS);
    await opened.page.evaluate((theme) => {
      window.__korvanaMock.respond("get_settings", () => ({ theme, app_lang: "en", action_config: { tone: { langs: ["de", "fr"] } } }));
      window.__korvanaMock.respond("secret_list", () => [{ host: "api.example", name: "API_KEY" }]);
      window.__korvanaMock.emit("korvana-open", { selectedText: "hello", hasSelection: true, deviceId: "d", theme });
    }, colorScheme);
    await opened.page.waitForFunction(() => document.body.classList.contains("shown"));
    await open(opened.page);
    await opened.page.waitForTimeout(300);
    await screenshot(opened.page, `settings-root-${colorScheme}`);
    await opened.page.evaluate(() => goSettings("action:tone"));
    await opened.page.waitForTimeout(300);
    await screenshot(opened.page, `settings-action-${colorScheme}`);
    await opened.context.close();
  }
});
