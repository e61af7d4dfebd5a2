// The popover page in Chromium under the native policy: its panels, the panel switch, the storage
// readers, the caption, the escaper, the chrome's texts and a load without the shell's bridge.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openPage, screenshot, usePages } from "./harness.mjs";

const pages = usePages();

const PANELS = ["menu", "result", "share", "error", "secret", "receipts", "wallet", "signin", "settings", "upgrade"];

async function popover(options, setup) {
  const opened = await openPage(pages.browser, `${pages.origin}/index.html`, setup, options);
  await opened.page.waitForFunction(() => typeof showView === "function" && typeof t === "function");
  return opened;
}

test("the page holds the ten panels in order with the context menu before upgrade, and shows only the menu", async () => {
  const { context, page, consoleErrors } = await popover();
  const order = await page.$$eval("#app > *", (nodes) => nodes.map((n) => n.id));
  assert.deepEqual(order, [...PANELS.slice(0, 9), "ctxmenu", "upgrade"]);
  const visible = await page.$$eval(".panel", (nodes) => nodes.filter((n) => getComputedStyle(n).display !== "none").map((n) => n.id));
  assert.deepEqual(visible, ["menu"]);
  assert.equal(await page.evaluate(() => view), "menu");
  assert.equal(await page.$eval("#ctxmenu", (n) => getComputedStyle(n).display), "none");
  const regions = await page.$$eval(".query", (nodes) => nodes.map((n) => n.dataset.dragRegion));
  assert.ok(regions.length >= 9);
  assert.ok(regions.every((r) => r === "deep"));
  // Every id that other parts of the page address exists exactly once.
  const ids = ["no-sel", "noselection-title", "noselection-msg", "filter", "menu-sub", "list", "update-strip", "update-text",
    "update-btn", "account", "account-left", "settings-btn", "back-btn", "result-label", "diff-btn", "dest-chip", "result-sub",
    "preview", "result-actions", "retry-btn", "copy-close", "replace-btn", "share-result-btn", "result-status", "result-hint",
    "share-preview", "share-link", "share-link-text", "share-warn", "share-err", "share-btn", "share-caption", "error-title",
    "error-msg", "error-actions", "error-retry", "error-keys", "secret-title", "secret-sub", "secret-msg", "secret-value",
    "secret-save", "secret-hint", "receipts-back", "receipts-title", "receipts-sub", "receipts-list", "receipts-hint",
    "wallet-back", "wallet-title", "wallet-sub", "wallet-body", "wallet-qr", "wallet-qr-path", "wallet-address", "wallet-copy",
    "wallet-redeem", "wallet-hint", "signin-title", "signin-msg", "signin-google", "signin-github", "signin-hint",
    "settings-back", "settings-filter", "settings-crumb", "settings-list", "settings-hint", "settings-note", "upgrade-title",
    "upgrade-msg", "upgrade-btn", "upgrade-hint"];
  const counts = await page.evaluate((list) => list.map((id) => document.querySelectorAll(`#${id}`).length), ids);
  assert.deepEqual(counts, ids.map(() => 1));
  assert.equal(await page.$eval("#secret-value", (n) => n.type), "password");
  // Loading sends nothing to the native side.
  assert.deepEqual(await page.evaluate(() => window.__korvanaMock.calls), []);
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

// At its start the page lays a markdown sample out once, so the first answer's end does not load
// the fonts: the sample must be laid out for real (in the result panel, shown for it) and leave nothing.
test("at its start the page lays out a markdown sample once and leaves no trace of it", async () => {
  const { context, page, consoleErrors } = await popover(undefined, () => {
    // What the preview holds each time the page reads its height, while it holds the sample.
    window.__sample = [];
    const height = Object.getOwnPropertyDescriptor(Element.prototype, "scrollHeight");
    Object.defineProperty(Element.prototype, "scrollHeight", { configurable: true, get() {
      if (this.id === "preview" && this.querySelector("table")) {
        window.__sample.push({ tags: [...new Set([...this.querySelectorAll("*")].map((n) => n.tagName))].sort(),
          height: this.getBoundingClientRect().height, panel: getComputedStyle(document.getElementById("result")).display });
      }
      return height.get.call(this);
    } });
  });
  await page.waitForFunction(() => window.__sample.length > 0);
  const focus = await page.evaluate(() => document.activeElement.id);
  await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 50)));
  const seen = await page.evaluate(() => window.__sample);
  assert.equal(seen.length, 1, JSON.stringify(seen));
  for (const tag of ["H1", "H2", "H3", "H4", "STRONG", "EM", "DEL", "CODE", "SPAN", "UL", "OL", "BLOCKQUOTE", "TABLE", "PRE", "HR"]) {
    assert.ok(seen[0].tags.includes(tag), tag + " in " + seen[0].tags);
  }
  assert.ok(seen[0].height > 100 && seen[0].panel !== "none", JSON.stringify(seen));
  const after = await page.evaluate(() => ({
    view, preview: document.getElementById("preview").innerHTML, md: document.getElementById("preview").classList.contains("md"),
    visible: [...document.querySelectorAll(".panel")].filter((n) => getComputedStyle(n).display !== "none").map((n) => n.id),
    focus: document.activeElement.id }));
  assert.deepEqual(after, { view: "menu", preview: "", md: false, visible: ["menu"], focus });
  assert.deepEqual(await page.evaluate(() => window.__korvanaMock.calls), []);
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test("showView keeps the floor height for the same panel and mode and resets it otherwise", async () => {
  const { context, page } = await popover();
  const cases = [
    // [from view, from reading, to view, to reading, floor kept]
    ["menu", false, "menu", false, true],
    ["result", true, "result", true, true],
    ["result", false, "result", true, false],
    ["result", true, "result", false, false],
    ["menu", false, "result", false, false],
    ["error", false, "menu", false, false],
  ];
  for (const [from, fromReading, to, toReading, kept] of cases) {
    const got = await page.evaluate(async ([a, ar, b, br]) => {
      await showView(a, ar);
      layoutState.floorH = 180;
      // The floor as showView leaves it, before its layout pass (which sets its own in grow mode).
      const pass = showView(b, br);
      const floor = layoutState.floorH;
      const grow = layoutState.layoutPending && layoutState.layoutPending.grow;
      await pass;
      const shown = [...document.querySelectorAll(".panel")].filter((p) => !p.classList.contains("hidden")).map((p) => p.id);
      return { floor, grow, view, reading: document.body.classList.contains("reading"), shown };
    }, [from, fromReading, to, toReading]);
    assert.equal(got.floor, kept ? 180 : 0, `${from}/${fromReading} → ${to}/${toReading}`);
    assert.equal(got.grow, kept, `grow ${from}/${fromReading} → ${to}/${toReading}`);
    assert.equal(got.view, to);
    assert.equal(got.reading, toReading);
    assert.deepEqual(got.shown, [to]);
  }
  await context.close();
});

test("each storage reader falls back to its default on a missing or ill-shaped value", async () => {
  const { context, page } = await popover();
  const cases = [
    // [key, stored text or null, reader, expected]
    ["korvana_pins_v1", JSON.stringify(["a", "b", "c", "d", "e"]), "readPins", ["a", "b", "c"]],
    ["korvana_pins_v1", JSON.stringify({ a: 1 }), "readPins", []],
    ["korvana_pins_v1", null, "readPins", []],
    ["korvana_instant_v1", JSON.stringify(["x"]), "readInstant", {}],
    ["korvana_instant_v1", JSON.stringify({ "a|b": true }), "readInstant", { "a|b": true }],
    ["korvana_diff_v1", "{not json", "readDiffPrefs", {}],
    ["korvana_diff_v1", "null", "readDiffPrefs", {}],
    ["korvana_usage_v1", "7", "readUsage", {}],
    ["korvana_usage_v1", JSON.stringify({ k: { count: 2, last: 5 } }), "readUsage", { k: { count: 2, last: 5 } }],
    ["korvana_actions_v1", JSON.stringify({ id: "a" }), "readActionCache", []],
    ["korvana_actions_v1", JSON.stringify([{ id: "a" }]), "readActionCache", [{ id: "a" }]],
    ["korvana_actions_at_v1", "1700000000000", "readActionsAt", 1700000000000],
    ["korvana_actions_at_v1", "soon", "readActionsAt", null],
    ["korvana_account_v1", JSON.stringify([1]), "readAccountCache", null],
    ["korvana_account_v1", JSON.stringify({ email: "a@b.c" }), "readAccountCache", { email: "a@b.c" }],
    ["korvana_share_intro_v1", "1", "readShareIntroSeen", true],
    ["korvana_share_intro_v1", "", "readShareIntroSeen", false],
    ["korvana_share_intro_v1", null, "readShareIntroSeen", false],
  ];
  for (const [key, text, reader, expected] of cases) {
    const got = await page.evaluate(([k, v, r]) => {
      if (v === null) localStorage.removeItem(k); else localStorage.setItem(k, v);
      return window[r]();
    }, [key, text, reader]);
    assert.deepEqual(got, expected, `${reader} of ${text}`);
  }
  await context.close();
});

test("a storage that throws gives every reader its default, ignores writes and raises no error", async () => {
  const { context, page, consoleErrors } = await popover({ storage: "throwing" });
  const got = await page.evaluate(() => {
    saveJson("korvana_pins_v1", ["a"]);
    return [readPins(), readInstant(), readDiffPrefs(), readUsage(), readActionCache(), readActionsAt(), readAccountCache(),
            readShareIntroSeen(), document.documentElement.classList.contains("theme-light")];
  });
  assert.deepEqual(got, [[], {}, {}, {}, [], null, null, false, false]);
  assert.equal(await page.evaluate(() => view), "menu");
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test("contextLine names the clipboard or the selection and its destination, in the interface language", async () => {
  // The browser's locale is German: the counts still follow the interface language, English here.
  const { context, page } = await popover({ locale: "de-DE" });
  const cases = [
    // [context, withDest, expected]
    [{ hasSelection: false, selectedText: "", clipboardText: "x".repeat(2849) }, true, "2,849 characters from clipboard"],
    [{ hasSelection: false, selectedText: "", clipboardText: "   " }, true, ""],
    [{ hasSelection: false, selectedText: "", clipboardText: "" }, true, ""],
    [{ hasSelection: true, selectedText: "hello world!", clipboardText: "clip", replaceable: true }, true,
      "12 characters selected · → replaces selection"],
    [{ hasSelection: true, selectedText: "hello world!", clipboardText: "", replaceable: false }, true,
      "12 characters selected · → clipboard only"],
    [{ hasSelection: true, selectedText: "hello world!", clipboardText: "", replaceable: true }, false, "12 characters selected"],
    [{ hasSelection: true, selectedText: "y".repeat(1234), clipboardText: "", replaceable: false }, false, "1,234 characters selected"],
    [{ hasSelection: true, selectedText: "y", clipboardText: "", replaceable: false }, false, "1 character selected"],
    [{ hasSelection: false, selectedText: "", clipboardText: "z" }, true, "1 character from clipboard"],
    // A blank selection counts as none: the clipboard is the input.
    [{ hasSelection: true, selectedText: "  ", clipboardText: "abc" }, true, "3 characters from clipboard"],
  ];
  for (const [c, withDest, expected] of cases) {
    const got = await page.evaluate(([c, w]) => {
      ctx = Object.assign({}, ctx, c);
      return contextLine(w);
    }, [c, withDest]);
    assert.equal(got, expected, JSON.stringify(c));
  }
  await context.close();

  // An en-US browser (a C or POSIX process locale) with the interface in German, then French.
  const other = await popover({ locale: "en-US" });
  const lines = await other.page.evaluate(() => {
    const line = (lang, c) => {
      setLang(lang);
      ctx = Object.assign({}, ctx, { hasSelection: false, selectedText: "", replaceable: false }, c);
      return contextLine();
    };
    return [line("de", { clipboardText: "x".repeat(2849) }), line("fr", { clipboardText: "x" }),
            line("fr", { hasSelection: true, selectedText: "x".repeat(2849) })];
  });
  assert.deepEqual(lines, ["2.849 Zeichen aus der Zwischenablage", "1 caractère du presse-papiers",
                           "2\u202f849 caractères sélectionnés · → presse-papiers uniquement"]);
  await other.context.close();
});

test("escapeHtml replaces the five markup characters and turns a missing value into nothing", async () => {
  const { context, page } = await popover();
  const got = await page.evaluate(() => [escapeHtml(`<b a="1">Tom & Jerry's</b>`), escapeHtml(null), escapeHtml(undefined),
                                         escapeHtml(42), escapeHtml("&amp;")]);
  assert.deepEqual(got, ["&lt;b a=&quot;1&quot;&gt;Tom &amp; Jerry&#39;s&lt;/b&gt;", "", "", "42", "&amp;amp;"]);
  await context.close();
});

test("the chrome's texts follow the language, and a page text from outside stays text", async () => {
  const { context, page } = await popover();
  const read = () => page.evaluate(() => ({
    placeholder: els.filter.placeholder,
    settings: els.settingsBtn.title,
    back: els.backBtn.getAttribute("aria-label"),
    errorTitle: els.errorTitle.textContent,
    errorKeys: els.errorKeys.textContent,
    google: els.signinGoogle.textContent,
    noSel: els.noselectionTitle.textContent,
    sub: els.menuSub.textContent,
  }));
  const en = await read();
  assert.deepEqual(en, { placeholder: "Run an action…", settings: "Settings", back: "Back to actions", errorTitle: "⚠ Something went wrong",
                         errorKeys: "Esc to go back", google: "Continue with Google", noSel: "No text selected", sub: "" });
  await page.evaluate(() => {
    setLang("fr");
    ctx = Object.assign({}, ctx, { hasSelection: true, selectedText: "<b>x</b>", replaceable: true });
    applyStaticI18n();
  });
  const fr = await read();
  assert.equal(fr.errorKeys, "Échap pour revenir");
  assert.equal(fr.settings, "Paramètres");
  assert.equal(fr.errorTitle, "⚠ " + (await page.evaluate(() => t("heads_up"))));
  assert.equal(fr.placeholder, await page.evaluate(() => t("filter_placeholder")));
  assert.ok(fr.sub.startsWith("8 "), fr.sub);
  assert.equal(await page.$eval("#menu-sub", (n) => n.children.length), 0);
  await context.close();
});

test("backToMenu forgets the run, cancels it and returns to the list with the filter focused", async () => {
  const { context, page } = await popover();
  await page.evaluate(() => {
    els.filter.value = "fix";
    runState.runId = "p7";
    resultState.ready = true;
    showView("result", true);
  });
  await page.click("#back-btn");
  await page.waitForFunction(() => document.activeElement === els.filter);
  const got = await page.evaluate(() => ({ view, pipeRunId: runState.runId, resultReady: resultState.ready, filter: els.filter.value,
                                           reading: document.body.classList.contains("reading"),
                                           calls: window.__korvanaMock.calls.map((c) => c.command) }));
  assert.deepEqual(got, { view: "menu", pipeRunId: null, resultReady: false, filter: "fix", reading: false,
                          calls: ["pipeline_cancel"] });
  // A failing cancel is ignored.
  await page.evaluate(() => { window.__korvanaMock.respond("pipeline_cancel", () => { throw new Error("gone"); }); });
  await page.evaluate(() => backToMenu());
  assert.equal(await page.evaluate(() => view), "menu");
  await context.close();
});

test("rlog sends the log command and ignores its failure", async () => {
  const { context, page, consoleErrors } = await popover();
  await page.evaluate(() => {
    window.__korvanaMock.respond("log", () => { throw new Error("closed"); });
    rlog("open: hasSelection=false");
  });
  await page.waitForTimeout(50);
  assert.deepEqual(await page.evaluate(() => window.__korvanaMock.calls), [{ command: "log", args: { message: "open: hasSelection=false" } }]);
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test("without the shell's bridge the page loads, its commands resolve to nothing and nothing fails", async () => {
  const { context, page, consoleErrors } = await popover({ bridge: false });
  const got = await page.evaluate(async () => {
    const answer = await invoke("get_settings");
    const unlisten = await listen("korvana-open", () => {});
    rlog("nobody hears this");
    backToMenu();
    return { bridge: typeof window.korvana, answer: answer === undefined, unlisten: typeof unlisten, view,
             menuHidden: els.menu.classList.contains("hidden") };
  });
  assert.deepEqual(got, { bridge: "undefined", answer: true, unlisten: "function", view: "menu", menuHidden: false });
  await page.waitForTimeout(50);
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test("screenshots: the menu panel revealed, in both themes", async () => {
  for (const theme of ["dark", "light"]) {
    const { context, page } = await popover({ colorScheme: theme }, `localStorage.setItem("korvana.theme", "${theme}")`);
    await page.evaluate(() => {
      ctx = Object.assign({}, ctx, { hasSelection: true, selectedText: "x".repeat(1234), replaceable: true });
      applyStaticI18n();
      els.list.innerHTML = '<li class="item selected"><span class="icon">✎</span><span class="name">Fix grammar</span>' +
        '<span class="cost">Free</span><span class="num">1</span></li>' +
        '<li class="item"><span class="icon">☰</span><span class="name">Give me the gist</span><span class="num">2</span></li>';
      els.accountLeft.textContent = "Sign in for credits";
      document.body.classList.add("shown");
    });
    await page.waitForFunction(() => getComputedStyle(document.getElementById("app")).opacity === "1");
    await page.waitForTimeout(300);
    const bg = await page.$eval("#menu", (n) => getComputedStyle(n).backgroundColor);
    assert.equal(bg, theme === "dark" ? "rgba(26, 26, 32, 0.99)" : "rgba(249, 249, 252, 0.99)");
    await screenshot(page, `chromium-menu-${theme}`);
    await context.close();
  }
});
