// The action list in Chromium against the real dev service: where the list comes from (cache or
// service), how it is ranked, expanded, priced, filtered and drawn, and which headers each request
// carries.
import assert from "node:assert/strict";
import { test } from "node:test";

import { screenshot, usePages } from "./harness.mjs";
import { action, commands, openAndShow, panelSettled, payload, popover, rowKeys, rowTexts, seedCache } from "./popover_open.mjs";

const pages = usePages({ service: true });

async function fresh(options, setup) {
  await pages.service.reset();
  return popover(pages, options, setup);
}

async function serviceRequests(path) {
  return (await pages.service.requests()).filter((r) => r.path === path);
}

// The price requests one open sent, told by the device id its payload gave: a request that an
// earlier test's page sent just before it closed can reach a loaded service after this test's reset.
async function quotesFrom(deviceId) {
  return (await serviceRequests("/v1/credits/quote")).filter((r) => r.header("x-device-id") === deviceId);
}

// Until the service has seen n requests for path or 20 s have passed: on a loaded machine a request
// can take seconds to reach it. The caller asserts the count.
async function reached(path, n) {
  for (let i = 0; i < 400 && (await serviceRequests(path)).length < n; i++) await new Promise((r) => setTimeout(r, 50));
}

test("a cold open lists the service's actions, then prices them, with the signed-out headers", async () => {
  const { context, page, consoleErrors } = await fresh({}, () => {
    // Each request with what the page showed when it was sent: the listing before the reveal,
    // the price request after it, with the rows drawn.
    window.__order = [];
    const realFetch = window.fetch;
    window.fetch = (url, init) => {
      const shown = document.body.classList.contains("shown");
      window.__order.push(`${new URL(url).pathname} ${shown ? "shown" : "hidden"} ${document.querySelectorAll("#list li.item").length}`);
      return realFetch(url, init);
    };
  });
  // 😀 is one code point and two text units: the quote counts code points.
  await openAndShow(page, payload({ selectedText: "h😀 there" }));
  await page.waitForFunction(() => document.querySelector("#list .cost"));
  // The list's own requests (the footer's wallet probe also goes out after the reveal).
  assert.deepEqual(await page.evaluate(() => window.__order.filter((e) => !e.startsWith("/v1/wallet"))),
    ["/v1/actions hidden 0", "/v1/credits/quote shown 4"]);
  assert.deepEqual((await rowTexts(page)).map((r) => [r.name, r.cost]),
    [["Uppercase", "Free"], ["Count words", "1"], ["Words as a table", "1–3"], ["Words as a diagram", "1"]]);
  const [listing] = await serviceRequests("/v1/actions");
  assert.equal(listing.header("x-api-key"), "<redacted>");
  assert.equal(listing.header("authorization"), undefined);
  assert.equal(listing.header("x-device-id"), undefined);
  assert.equal(listing.header("x-korvana-local"), "0");
  assert.equal(listing.header("x-korvana-agents"), undefined);
  const [quote] = await serviceRequests("/v1/credits/quote");
  assert.deepEqual(JSON.parse(quote.body), { chars: 8 });
  assert.equal(quote.header("x-api-key"), "<redacted>");
  assert.equal(quote.header("x-device-id"), "dev-1");
  assert.equal(quote.header("content-type"), "application/json");
  // The answered list is the cache now.
  assert.deepEqual(await page.evaluate(() => readActionCache().map((a) => a.id)), ["uppercase", "word_count", "table", "diagram"]);
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test("signed in, requests carry only the token, the prefer-local flag and the installed agents", async () => {
  const { context, page } = await fresh();
  await pages.service.addAccount("tok-9");
  await page.evaluate(() => window.__korvanaMock.respond("agents_installed", () => ["claude", "codex"]));
  await openAndShow(page, payload({ apiToken: "tok-9", preferLocal: true }));
  await page.waitForFunction(() => localAgents.installed.length === 2);
  // The agents' answer reaches the requests sent after it: a forced refresh here.
  await page.evaluate(() => refreshActions(openState.gen, true));
  const listings = await serviceRequests("/v1/actions");
  assert.equal(listings.length, 2);
  for (const r of listings) {
    assert.equal(r.header("authorization"), "Bearer <redacted>");
    assert.equal(r.header("x-api-key"), undefined);
    assert.equal(r.header("x-korvana-local"), "1");
  }
  assert.equal(listings[0].header("x-korvana-agents"), undefined);
  assert.equal(listings[1].header("x-korvana-agents"), "claude,codex");
  const [quote] = await serviceRequests("/v1/credits/quote");
  assert.equal(quote.header("authorization"), "Bearer <redacted>");
  assert.equal(quote.header("x-device-id"), undefined);
  // The settings page may turn prefer-local off during the open; the next request says so.
  await page.evaluate(() => { ctx.preferLocal = false; return refreshActions(openState.gen, true); });
  assert.equal((await serviceRequests("/v1/actions"))[2].header("x-korvana-local"), "0");
  await context.close();
});

test("rows rank by pin, arrangement, allowed boost, usage bucket, then the service's order", async () => {
  const { context, page } = await fresh();
  const boost100 = [{ when: [{ signal: "question", is: true }], boost: 100 }];
  const list = [
    action("plain"),
    action("boosted", { hooks: boost100, auto_order: true }),
    action("boost-not-allowed", { hooks: boost100, auto_order: false }),
    action("arranged2", { sort_order: 2 }),
    action("arranged1", { sort_order: 1 }),
    action("zero", { sort_order: 0 }),
    action("pinned"),
    action("used-twice"),
    action("used-once"),
  ];
  await seedCache(page, list);
  await page.evaluate(() => {
    localStorage.setItem("korvana_pins_v1", JSON.stringify(["pinned"]));
    localStorage.setItem("korvana_usage_v1", JSON.stringify({ "used-twice": { count: 2, last: 1 }, "used-once": { count: 1, last: 9e12 } }));
  });
  await openAndShow(page, payload({ selectedText: "is it?" }));
  const expected = ["pinned", "zero", "arranged1", "arranged2", "boosted", "used-twice", "used-once", "plain", "boost-not-allowed"];
  assert.deepEqual(await rowKeys(page), expected);
  // The same text and storage give the same order; a third use crosses into the next bucket.
  await openAndShow(page, payload({ selectedText: "is it?" }));
  assert.deepEqual(await rowKeys(page), expected);
  await page.evaluate(() => recordUse("used-once"));
  await page.evaluate(() => recordUse("used-once"));
  await openAndShow(page, payload({ selectedText: "is it?" }));
  assert.deepEqual((await rowKeys(page)).slice(4, 8), ["boosted", "used-once", "used-twice", "plain"]);
  // Without the question the boost is gone: the boosted row falls back to its server place.
  await openAndShow(page, payload({ selectedText: "it is." }));
  assert.deepEqual((await rowKeys(page)).slice(4), ["used-once", "used-twice", "plain", "boosted", "boost-not-allowed"]);
  await context.close();
});

test("a fan-out field expands an action into a row per value, at most three by default", async () => {
  const { context, page } = await fresh();
  const fan = (extra) => ({ config_schema: [{ key: "lang", type: "text" }, { key: "to", type: "fanout", ...extra }] });
  await seedCache(page, [
    action("tr", { name: "Translate to", ...fan({}) }),
    action("two", { name: "Two", ...fan({ max_items: 2, default: ["x", "y", "z"] }) }),
    action("none", { name: "None", ...fan({ default: "fr" }) }),
  ]);
  const config = { tr: { to: ["fr", "de", "it", "es"] } };
  await openAndShow(page, payload({ actionConfig: config }));
  assert.deepEqual((await rowTexts(page)).map((r) => r.name),
    ["Translate to → fr", "Translate to → de", "Translate to → it", "Two → x", "Two → y", "None"]);
  assert.deepEqual(await rowKeys(page), ["tr#fr", "tr#de", "tr#it", "two#x", "two#y", "none"]);
  const variant = await page.evaluate(() => listState.filtered[1].variant);
  assert.deepEqual(variant, { key: "to", value: "de" });
  // A configuration that is a list reads as none: the defaults decide.
  await openAndShow(page, payload({ actionConfig: [config] }));
  assert.deepEqual(await rowKeys(page), ["tr", "two#x", "two#y", "none"]);
  await context.close();
});

test("a rule's veto hides a row at rest only; typing its pack name finds it", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [
    action("short-only", { pack_name: "Hidden Pack", hooks: [{ when: [{ signal: "chars", gte: 5 }], show: false }] }),
    action("other", { pack_name: "Visible" }),
  ]);
  await openAndShow(page, payload({ selectedText: "long enough" }));
  assert.deepEqual(await rowKeys(page), ["other"]);
  await page.focus("#filter");
  await page.keyboard.type("hidden p");
  assert.deepEqual(await rowKeys(page), ["short-only"]);
  await page.fill("#filter", "");
  await page.dispatchEvent("#filter", "input");
  assert.deepEqual(await rowKeys(page), ["other"]);
  await page.fill("#filter", "zzz");
  await page.dispatchEvent("#filter", "input");
  assert.deepEqual(await page.$$eval("#list li", (l) => l.map((n) => [n.className, n.textContent])), [["empty", "no matching actions"]]);
  await context.close();
});

test("prices take their three forms and tooltips tell the range and the worst case", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("range"), action("free"), action("flat"), action("big"), action("unpriced"),
                         action("one"), action("onish"), action("gift")]);
  await pages.service.quoteScript({
    actions: [
      { id: "range", p50: 0, ceiling: 5 },
      { id: "free", p50: 0, ceiling: 0 },
      { id: "flat", credits: 3 },
      { id: "big", p50: 1200, p95: 2400, ceiling: 3000 },
      { id: "one", credits: 1 },
      { id: "onish", p50: 1, p95: 2, ceiling: 3 },
      { id: "gift", p50: 0 },
    ],
    balance: 2500,
  });
  await openAndShow(page, payload());
  await page.waitForFunction(() => document.querySelectorAll("#list .cost").length === 7);
  const rows = await rowTexts(page);
  assert.deepEqual(rows.map((r) => r.cost), ["0–5", "Free", "3", "1,200–3,000", null, "1", "1–3", "Free"]);
  // Free is said alone, in every language: no count meets the credit noun.
  assert.equal(rows[7].title, "Pack · by @ada · Free");
  // A count of one meets its noun in the singular.
  assert.equal(rows[5].title, "Pack · by @ada · 1 credit");
  assert.equal(rows[6].title, "Pack · by @ada · Typically 1 credit · 2 in the slow case · never above 3, the rest refunds · " +
    "Worst case, your balance would be 2,497");
  assert.equal(rows[2].title, "Pack · by @ada · 3 credits");
  assert.equal(rows[3].title, "Pack · by @ada · Typically 1,200 credits · 2,400 in the slow case · never above 3,000, " +
    "the rest refunds · Worst case, your balance would be 0");
  assert.equal(rows[0].title, "Pack · by @ada · Typically 0 credits · ? in the slow case · never above 5, the rest refunds · " +
    "Worst case, your balance would be 2,495");
  assert.equal(rows[4].title, "Pack · by @ada");
  assert.equal(await page.evaluate(() => accountState.creditBalance), 2500);
  // Typing never asks again.
  await page.focus("#filter");
  await page.keyboard.type("r");
  assert.equal((await serviceRequests("/v1/credits/quote")).length, 1);
  await openAndShow(page, payload({ appLang: "de" }));
  await page.waitForFunction(() => document.querySelectorAll("#list .cost").length === 7);
  assert.equal((await rowTexts(page))[7].title, "Pack · von @ada · Kostenlos");
  await context.close();
});

test("a late price answer of an earlier open never reaches the next open's rows", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("a")]);
  await pages.service.quoteScript({ hold: true, hold_ms: 30000, actions: [{ id: "a", credits: 7 }] });
  await openAndShow(page, payload({ selectedText: "first text" }));
  // The first open's quote is on its way; the next open has clipboard text only, so asks for none.
  await reached("/v1/credits/quote", 1);
  assert.equal((await serviceRequests("/v1/credits/quote")).length, 1);
  await openAndShow(page, payload({ selectedText: "", hasSelection: false, clipboardText: "second text" }));
  await pages.service.release();
  // Wait until the held answer has reached the page and been judged.
  await page.waitForFunction(() => performance.getEntriesByType("resource").some((e) => e.name.endsWith("/v1/credits/quote") && e.responseEnd > 0));
  await page.waitForTimeout(200);
  assert.deepEqual((await rowTexts(page)).map((r) => r.cost), [null]);
  assert.deepEqual(await page.evaluate(() => listState.quotes), {});
  assert.equal((await serviceRequests("/v1/credits/quote")).length, 1);
  await context.close();
});

test("pins, instant apply and the full pin list through the context menu", async () => {
  const { context, page } = await fresh();
  await seedCache(page, ["a", "b", "c", "d"].map((id) => action(id)));
  await openAndShow(page, payload());
  const menuItems = () => page.$$eval("#ctxmenu .ctx-item", (l) => l.map((n) => [n.textContent, n.classList.contains("disabled")]));
  const rightClick = async (name) => {
    await page.click(`#list li.item:has(.name:text-is("${name}"))`, { button: "right" });
    assert.equal(await page.$eval("#ctxmenu", (n) => n.classList.contains("hidden")), false);
  };
  for (const name of ["C", "A", "D"]) {
    await rightClick(name);
    assert.deepEqual(await menuItems(), [["Pin near the top", false], ["Instant apply: off → on", false]]);
    await page.click("#ctxmenu .ctx-item >> nth=0");
    assert.equal(await page.$eval("#ctxmenu", (n) => n.classList.contains("hidden")), true);
  }
  assert.deepEqual(await rowKeys(page), ["c", "a", "d", "b"]);
  assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem("korvana_pins_v1"))), ["c", "a", "d"]);
  assert.deepEqual(await page.$$eval("#list li.item", (l) => l.map((n) => n.classList.contains("pin-end"))), [false, false, true, false]);
  await rightClick("B");
  assert.deepEqual(await menuItems(), [["3 pinned already — unpin one first", true], ["Instant apply: off → on", false]]);
  assert.equal(await page.getAttribute("#ctxmenu .ctx-item >> nth=0", "aria-disabled"), "true");
  // Playwright will not click what says it is disabled: the click is forced, as a hand's would be.
  await page.click("#ctxmenu .ctx-item >> nth=0", { force: true });
  assert.deepEqual(await rowKeys(page), ["c", "a", "d", "b"], "the disabled item does nothing");
  await page.click("#ctxmenu .ctx-item >> nth=1");
  await rightClick("A");
  assert.deepEqual(await menuItems(), [["Unpin", false], ["Instant apply: off → on", false]]);
  await page.mouse.click(5, 5);
  assert.equal(await page.$eval("#ctxmenu", (n) => n.classList.contains("hidden")), true, "a click elsewhere closes it");
  const rows = await rowTexts(page);
  assert.deepEqual(rows.map((r) => r.flags), ["▪", "▪", "▪", "⚡"]);
  assert.match(rows[0].title, /Pinned \(right-click to change\)$/);
  assert.match(rows[3].title, /Instant apply is on — runs replace without asking \(right-click to change\)$/);
  await rightClick("B");
  assert.deepEqual(await menuItems(), [["3 pinned already — unpin one first", true], ["Instant apply: on → off", false]]);
  await context.close();
});

// By keyboard the menu opens beside the highlighted row, holds the focus and names its highlighted
// item; the arrows skip what cannot be chosen, and every way out gives the focus back to the filter.
test("the row's menu by the menu key or Shift+F10: arrows, Enter or Space, and back to the list", async () => {
  const { context, page } = await fresh();
  await page.evaluate(() => localStorage.setItem("korvana_pins_v1", JSON.stringify(["a", "b", "c"])));
  await seedCache(page, ["a", "b", "c", "d"].map((id) => action(id)));
  await openAndShow(page, payload());
  const menu = () => page.evaluate(() => {
    const m = document.getElementById("ctxmenu");
    const active = m.querySelector(".ctx-item.active");
    const open = !m.classList.contains("hidden");
    return { open, focus: document.activeElement.id || document.activeElement.tagName,
             active: open && active ? active.textContent : null, named: open && m.getAttribute("aria-activedescendant") === active.id };
  });
  const instant = () => page.evaluate(() => JSON.parse(localStorage.getItem("korvana_instant_v1") || "{}"));
  // The fourth row: its pin item is disabled (three pinned), so the instant item is highlighted.
  await page.keyboard.press("ArrowUp");
  for (const [opener, chooser] of [["ContextMenu", "Enter"], ["Shift+F10", " "]]) {
    assert.equal(await page.evaluate(() => listState.filtered[listState.sel].key), "d");
    await page.keyboard.press(opener);
    const on = Boolean((await instant()).d);
    const item = `Instant apply: ${on ? "on → off" : "off → on"}`;
    assert.deepEqual(await menu(), { open: true, focus: "ctxmenu", active: item, named: true }, opener);
    // The arrows wrap over the disabled item and move nothing in the list.
    await page.keyboard.press("ArrowDown");
    await page.keyboard.press("ArrowUp");
    assert.deepEqual(await menu(), { open: true, focus: "ctxmenu", active: item, named: true }, opener);
    assert.equal(await page.evaluate(() => listState.sel), 3, opener);
    await page.keyboard.press(chooser);
    assert.equal(Boolean((await instant()).d), !on, opener);
    assert.deepEqual(await menu(), { open: false, focus: "filter", active: null, named: false }, opener);
    assert.equal(await page.getAttribute("#filter", "aria-activedescendant"), "action-row-3", opener);
  }
  // An unpinned row's menu opens on its pin item; Escape, Tab and the menu key again close it, and
  // nothing was run.
  await page.keyboard.press("ArrowDown");
  for (const closer of ["Escape", "Tab", "ContextMenu"]) {
    await page.keyboard.press("Shift+F10");
    assert.equal((await menu()).active, "Unpin", closer);
    await page.keyboard.press(closer);
    assert.equal((await menu()).open, false, closer);
    assert.equal((await menu()).focus, "filter", closer);
    if (closer === "Tab") await page.keyboard.press("Shift+Tab");
  }
  assert.deepEqual(await page.evaluate(() => [view, JSON.parse(localStorage.getItem("korvana_pins_v1"))]), ["menu", ["a", "b", "c"]]);
  // The platform may deliver the key as a context menu event at the filter instead: the same menu.
  assert.equal(await page.evaluate(() => !document.getElementById("filter").dispatchEvent(
    new MouseEvent("contextmenu", { bubbles: true, cancelable: true, button: 0 }))), true);
  assert.deepEqual(await menu(), { open: true, focus: "ctxmenu", active: "Unpin", named: true });
  await context.close();
});

// A fast hand presses the menu key while the panel is still being revealed, after the list is drawn:
// the menu that opens keeps the focus the open would otherwise hand to the filter.
test("the row's menu opened by key during the reveal keeps the focus", async () => {
  const { context, page } = await fresh();
  await seedCache(page, ["a", "b"].map((id) => action(id)));
  await page.evaluate(() => {
    const log = rlog;
    rlog = (message) => {
      log(message);
      if (String(message).startsWith("open:")) {
        (document.activeElement || document.body).dispatchEvent(new KeyboardEvent("keydown", { key: "ContextMenu", bubbles: true, cancelable: true }));
      }
    };
  });
  await openAndShow(page, payload());
  await page.evaluate(() => new Promise((done) => setTimeout(done, 50)));
  assert.deepEqual(await page.evaluate(() => [document.getElementById("ctxmenu").classList.contains("hidden"), document.activeElement.id]),
    [false, "ctxmenu"]);
  await page.keyboard.press("Escape");
  assert.deepEqual(await page.evaluate(() => [document.getElementById("ctxmenu").classList.contains("hidden"), document.activeElement.id, view]),
    [true, "filter", "menu"]);
  await context.close();
});

test("markup in a name, icon, pack or author is printed as text", async () => {
  const { context, page, consoleErrors } = await fresh({}, () => { window.__pwned = 0; });
  await seedCache(page, [action("x", {
    name: "<b>bold</b> & co", icon: "<img src=x onerror=__pwned++>", pack_name: "<i>pack</i>", author: "\"><script>__pwned++</script>",
  })]);
  await openAndShow(page, payload());
  const row = (await rowTexts(page))[0];
  assert.equal(row.name, "<b>bold</b> & co");
  assert.equal(await page.$eval("#list .icon", (n) => n.textContent), "<img src=x onerror=__pwned++>");
  assert.equal(row.title, "<i>pack</i> · by @\"><script>__pwned++</script>");
  assert.equal(await page.$$eval("#list b, #list i, #list img, #list script", (l) => l.length), 0);
  await page.focus("#filter");
  await page.keyboard.type("<i>");
  assert.deepEqual(await rowKeys(page), ["x"]);
  assert.equal(await page.evaluate(() => window.__pwned), 0);
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test("the cache: fresh sends nothing, stale or future refreshes after the reveal, an empty answer replaces it", async () => {
  // On a clock of its own, held still: the held refresh must not reach its 5 s limit while a busy
  // machine delays the test's release.
  const { context, page } = await fresh({ clock: "2026-12-15T12:00:00Z" });
  const now = await page.evaluate(() => Date.now());
  const cached = [action("cached")];
  const rows = [
    // [what, stored time, listing requests]
    ["fresh", "now", 0],
    ["a future time is stale", now + 3_600_000, 1],
    ["older than 15 minutes", now - 16 * 60_000, 1],
    ["not a number", "soon", 1],
  ];
  for (const [what, at, requests] of rows) {
    await pages.service.reset();
    // Held, so the rows can be seen before the refresh lands.
    await pages.service.actionsScript({ hold: true, hold_ms: 30000 });
    await seedCache(page, cached, at);
    await openAndShow(page, payload());
    assert.deepEqual(await rowKeys(page), ["cached"], `${what}: drawn from the cache`);
    await pages.service.release();
    if (requests) {
      // The answer changed the list in place.
      await page.waitForFunction(() => listState.filtered.length === 4);
      assert.deepEqual(await rowKeys(page), ["uppercase", "word_count", "table", "diagram"], what);
    } else {
      await page.waitForTimeout(300);
    }
    assert.equal((await serviceRequests("/v1/actions")).length, requests, what);
  }
  // An answered empty listing is an account without actions: the cache empties too.
  await pages.service.reset();
  await pages.service.actionsScript({ actions: [] });
  await seedCache(page, cached, 1);
  await openAndShow(page, payload());
  await page.waitForFunction(() => document.querySelector("#list li.empty"));
  assert.equal(await page.$eval("#list li.empty", (n) => n.textContent), "No actions yet — add packs from the dashboard.");
  assert.equal(await page.evaluate(() => localStorage.getItem("korvana_actions_v1")), "[]");
  // A failed listing never clears the cache.
  await pages.service.actionsScript({ status: 503, body: "down" });
  await seedCache(page, cached, 1);
  await openAndShow(page, payload());
  await page.waitForTimeout(300);
  assert.deepEqual(await rowKeys(page), ["cached"]);
  assert.deepEqual(await page.evaluate(() => readActionCache().map((a) => a.id)), ["cached"]);
  await context.close();
});

test("only records with a text id are used, from the service and from the cache", async () => {
  const { context, page } = await fresh();
  const odd = [null, 7, "x", { id: "" }, { id: 5 }, { name: "no id" }, { id: "p", status: "pending" }, action("ok")];
  await pages.service.actionsScript({ actions: odd });
  await openAndShow(page, payload());
  assert.deepEqual(await rowKeys(page), ["ok"]);
  assert.deepEqual(await page.evaluate(() => readActionCache()), [{ id: "ok", name: "OK", icon: "•", plan: [{ venue: "server" }],
    pack_name: "Pack", author: "ada" }]);
  // A cache written by an older build with such records still opens.
  await seedCache(page, odd);
  await openAndShow(page, payload());
  assert.deepEqual(await rowKeys(page), ["ok"]);
  await context.close();
});

test("a listing that never answers is given up after 5 s and the cache stays", async () => {
  const { context, page } = await fresh({ clock: "2026-12-15T12:00:00Z" }, () => {
    window.__aborted = 0;
    const realFetch = window.fetch;
    window.fetch = (...args) => realFetch(...args).catch((e) => {
      if (e && e.name === "AbortError") window.__aborted++;
      throw e;
    });
  });
  await pages.service.actionsScript({ hold: true, hold_ms: 60000, actions: [] });
  const at = await page.evaluate(() => Date.now() - 20 * 60_000);
  await seedCache(page, [action("kept")], at);
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload());
  await page.waitForFunction(() => document.body.classList.contains("shown"));
  await reached("/v1/actions", 1);
  assert.equal((await serviceRequests("/v1/actions")).length, 1);
  await context.clock.runFor(4999);
  await page.waitForTimeout(200);
  assert.equal(await page.evaluate(() => window.__aborted), 0);
  await context.clock.runFor(2);
  await page.waitForFunction(() => window.__aborted === 1);
  // Had the request lived on, this answer (an empty list) would replace the cache.
  await pages.service.release();
  await page.waitForTimeout(300);
  assert.deepEqual(await page.evaluate(() => readActionCache().map((a) => a.id)), ["kept"]);
  assert.equal(await page.evaluate(() => readActionsAt()), at);
  assert.deepEqual(await rowKeys(page), ["kept"]);
  // On a cold cache the same failure says so.
  await pages.service.reset();
  await pages.service.actionsScript({ hold: true, hold_ms: 60000, actions: [] });
  await page.evaluate(() => { localStorage.clear(); });
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload());
  await reached("/v1/actions", 1);
  assert.equal(await page.evaluate(() => document.body.classList.contains("shown")), false, "the cold open waits");
  await context.clock.runFor(5001);
  await page.waitForFunction(() => document.body.classList.contains("shown"));
  assert.equal(await page.evaluate(() => window.__aborted), 2);
  assert.equal(await page.$eval("#list li.empty", (n) => n.textContent), "couldn't load actions");
  await pages.service.release();
  await context.close();
});

test("an open over clipboard text lists everything, focuses the filter and asks no price", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("a"), action("b")]);
  await openAndShow(page, payload({ selectedText: "", hasSelection: false, clipboardText: "from the clipboard",
    deviceId: "dev-clipboard" }));
  await page.waitForFunction(() => document.activeElement === els.filter);
  assert.deepEqual(await rowKeys(page), ["a", "b"]);
  assert.equal(await page.$eval("#menu-sub", (n) => n.textContent), "18 characters from clipboard");
  await page.evaluate(() => new Promise((r) => setTimeout(r, 300)));
  assert.equal((await quotesFrom("dev-clipboard")).length, 0);
  await context.close();
});

test("clipboard text that comes after the open fills the menu it opened without", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("a"), action("b")]);
  await openAndShow(page, payload({ selectedText: "", hasSelection: false, clipboardText: "" }));
  assert.equal(await page.$eval("#menu", (n) => n.classList.contains("empty")), true);
  await page.evaluate(() => window.__korvanaMock.emit("korvana-clipboard",
    { clipboardText: "from the clipboard", clipboardImage: false, clipboardImagePixels: 0 }));
  await page.waitForFunction(() => !document.getElementById("menu").classList.contains("empty"));
  assert.deepEqual(await rowKeys(page), ["a", "b"]);
  assert.equal(await page.$eval("#menu-sub", (n) => n.textContent), "18 characters from clipboard");
  await context.close();
});

test("an open with no text at all shows the no-selection note and the footer", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("a")]);
  await openAndShow(page, payload({ selectedText: "", hasSelection: false, clipboardText: "   ", deviceId: "dev-no-text" }));
  assert.equal(await page.$eval("#menu", (n) => n.classList.contains("empty")), true);
  assert.equal(await page.$eval("#no-sel", (n) => getComputedStyle(n).display), "block");
  assert.equal(await page.$eval("#menu > .query", (n) => getComputedStyle(n).display), "none");
  assert.equal(await page.$eval("#noselection-title", (n) => n.textContent), "No text selected");
  assert.equal(await page.$eval("#account", (n) => getComputedStyle(n).display !== "none"), true);
  assert.equal(await page.evaluate(() => listState.actions.length), 0);
  await page.waitForTimeout(300);
  assert.equal((await quotesFrom("dev-no-text")).length, 0);
  await context.close();
});

test("the payload is read with its defaults", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("a")]);
  const rows = [
    // [payload fields, expected ctx fields]
    [{ backendUrl: "https://svc.test/" }, { backendUrl: "https://svc.test" }],
    [{ backendUrl: "" }, { backendUrl: pages.service.url }],
    [{ backendUrl: 5 }, { backendUrl: pages.service.url }],
    [{ actionConfig: [1] }, { actionConfig: {} }],
    [{ actionConfig: null }, { actionConfig: {} }],
    [{ clipboardText: 5, clipboardImagePixels: "9", updateVersion: 2, theme: "", appLang: undefined, monW: "1" },
      { clipboardText: "", clipboardImagePixels: 0, updateVersion: null, theme: "dark", appLang: "en", monW: 0 }],
    [{ clipboardImage: 1, hasSelection: "yes", preferLocal: 0, updateVersion: "0.7.0" },
      { clipboardImage: true, hasSelection: true, preferLocal: false, updateVersion: "0.7.0" }],
  ];
  for (const [fields, want] of rows) {
    await openAndShow(page, payload(fields));
    const got = await page.evaluate((keys) => Object.fromEntries(keys.map((k) => [k, ctx[k]])), Object.keys(want));
    assert.deepEqual(got, want, JSON.stringify(fields));
  }
  // A missing payload is an empty one.
  await page.evaluate(() => window.__korvanaMock.emit("korvana-open"));
  await page.waitForFunction(() => document.body.classList.contains("shown"));
  assert.equal(await page.evaluate(() => ctx.backendUrl), pages.service.url);
  await context.close();
});

test("opens that overlap at the monitor wait or a held listing: the later one wins alone", async () => {
  // On a clock of its own, held still: on a busy machine the held listings could otherwise reach
  // their 5 s limit while the test waits for the second one, and the winner, left with an empty
  // list, would ask for a third.
  const { context, page } = await fresh({ clock: "2026-12-15T12:00:00Z" });
  // Chromium's HTTP cache holds a second GET of a URL until the first one's answer is in, so the
  // second open's listing would only leave the browser when the first one's gives up (its 5 s limit).
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  await cdp.send("Network.setCacheDisabled", { cacheDisabled: true });
  await pages.service.actionsScript({ hold: true, hold_ms: 60000 });
  const shownCount = () => page.evaluate(() => window.__reveals);
  await page.evaluate(() => {
    window.__reveals = 0;
    new MutationObserver(() => {
      const now = document.body.classList.contains("shown");
      if (now && !window.__wasShown) window.__reveals++;
      window.__wasShown = now;
    }).observe(document.body, { attributes: true, attributeFilter: ["class"] });
    // The first open's monitor lookup waits until the test lets it go.
    window.__gate = null;
    const m = window.__korvanaMock;
    const mon = { position: { x: 0, y: 0 }, size: { width: 1280, height: 800 }, workArea: { position: { x: 0, y: 0 }, size: { width: 1280, height: 800 } }, scaleFactor: 1 };
    m.respond("window.monitorFromPoint", (a) => (a.x === 111 ? new Promise((r) => { window.__gate = () => r(mon); }) : mon));
  });
  // At the monitor wait.
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload({ selectedText: "first", selX: 111, selY: 0, selW: 0, selH: 0 }));
  await page.waitForFunction(() => window.__gate);
  await seedCache(page, [action("a")]);
  await openAndShow(page, payload({ selectedText: "second" }));
  await page.evaluate(() => window.__gate());
  // The winner's price request, then a while for the first open to do anything it wrongly would.
  await reached("/v1/credits/quote", 1);
  await page.waitForTimeout(300);
  assert.equal(await shownCount(), 1);
  assert.equal(await page.evaluate(() => ctx.selectedText), "second");
  assert.equal((await commands(page, "agents_installed")).length, 1, "the first open starts no background work");
  // Told apart by their texts' lengths ("first" 5, "second" 6): on a loaded machine the service can
  // log a price request of the case before (its "hello world", 11) after this case's reset.
  const ownQuotes = (await serviceRequests("/v1/credits/quote")).map((r) => JSON.parse(r.body).chars).filter((n) => n === 5 || n === 6);
  assert.deepEqual(ownQuotes, [6], "only the second open asks for prices");
  // At a held cold listing: both opens wait for the service.
  await page.evaluate(() => { localStorage.clear(); window.__reveals = 0; window.__wasShown = false; document.body.classList.remove("shown"); });
  await pages.service.reset();
  await pages.service.actionsScript({ hold: true, hold_ms: 60000, actions: [action("late")] });
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload({ selectedText: "third" }));
  // Generous waits: on a loaded machine a request can take seconds to reach the service.
  await reached("/v1/actions", 1);
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload({ selectedText: "fourth" }));
  await reached("/v1/actions", 2);
  assert.equal((await serviceRequests("/v1/actions")).length, 2, "both opens wait on the held listing");
  await pages.service.release();
  await page.waitForFunction(() => document.body.classList.contains("shown"));
  await reached("/v1/credits/quote", 1);
  await page.waitForTimeout(300);
  assert.equal(await shownCount(), 1);
  assert.equal(await page.evaluate(() => ctx.selectedText), "fourth");
  assert.deepEqual(await rowKeys(page), ["late"]);
  assert.equal((await commands(page, "agents_installed")).length, 2, "one per winning open");
  const quotes = (await serviceRequests("/v1/credits/quote")).map((r) => JSON.parse(r.body).chars);
  assert.deepEqual(quotes, [6], "only the fourth open asks for prices");
  await cdp.detach();
  await context.close();
});

test("an open overtaken during its last layout neither reveals nor starts its work", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("a"), action("b"), action("c")]);
  await page.evaluate(() => {
    // Every size request waits for the test while the gate is closed.
    window.__held = [];
    window.__gateClosed = true;
    window.__korvanaMock.respond("window.setSize", () => (window.__gateClosed ? new Promise((r) => window.__held.push(r)) : null));
    window.__reveals = 0;
    new MutationObserver(() => { if (document.body.classList.contains("shown")) window.__reveals++; })
      .observe(document.body, { attributes: true, attributeFilter: ["class"] });
  });
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload({ selectedText: "first" }));
  // The first layout's size request, let go; then the second layout (the real list) waits.
  await page.waitForFunction(() => window.__held.length === 1);
  await page.evaluate(() => window.__held.shift()());
  await page.waitForFunction(() => window.__held.length === 1 && listState.actions.length === 3);
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload({ selectedText: "second" }));
  await page.evaluate(() => { window.__gateClosed = false; for (const r of window.__held.splice(0)) r(); });
  await page.waitForFunction(() => document.body.classList.contains("shown"));
  await reached("/v1/credits/quote", 1);
  await page.waitForTimeout(300);
  assert.equal(await page.evaluate(() => window.__reveals), 1);
  assert.equal((await commands(page, "agents_installed")).length, 1);
  const quotes = (await serviceRequests("/v1/credits/quote")).map((r) => JSON.parse(r.body).chars);
  assert.deepEqual(quotes, [6]);
  await context.close();
});

test("the tray's settings item ends on the settings page in either order", async () => {
  const { context, page } = await fresh();
  // Stands in for the settings page, which its own script defines once the page has loaded.
  await page.evaluate(() => {
    window.__settingsOpened = 0;
    window.openSettingsPage = () => { window.__settingsOpened++; };
  });
  await seedCache(page, [action("a")]);
  // Hidden: the request waits for the next open.
  await page.evaluate(() => window.__korvanaMock.emit("korvana-show-settings"));
  assert.equal(await page.evaluate(() => window.__settingsOpened), 0);
  await openAndShow(page, payload());
  assert.equal(await page.evaluate(() => window.__settingsOpened), 1);
  // It was consumed: the next open stays on the list.
  await openAndShow(page, payload());
  assert.equal(await page.evaluate(() => window.__settingsOpened), 1);
  // Shown: at once.
  await page.evaluate(() => window.__korvanaMock.emit("korvana-show-settings"));
  assert.equal(await page.evaluate(() => window.__settingsOpened), 2);
  // Hidden by the native side, the page forgets its reveal and the request waits again.
  await page.evaluate(() => window.__korvanaMock.emit("korvana-hidden"));
  assert.equal(await page.evaluate(() => document.body.classList.contains("shown")), false);
  await page.evaluate(() => window.__korvanaMock.emit("korvana-show-settings"));
  assert.equal(await page.evaluate(() => window.__settingsOpened), 2);
  await openAndShow(page, payload());
  assert.equal(await page.evaluate(() => window.__settingsOpened), 3);
  await context.close();
});

test("a row click runs it through the run path when the page has one", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("a"), action("b")]);
  await openAndShow(page, payload());
  await page.evaluate(() => { window.__ran = []; window.runAction = (row) => window.__ran.push(row.key); });
  await page.click("#list li.item >> nth=1");
  assert.deepEqual(await page.evaluate(() => window.__ran), ["b"]);
  await context.close();
});

test("screenshots: prices, flags, pins, the context menu and the empty states in both themes", async () => {
  for (const theme of ["dark", "light"]) {
    const { context, page } = await fresh({ colorScheme: theme });
    await seedCache(page, [action("fix", { icon: "✎" }), action("gist", { icon: "≡" }), action("tr", { name: "Translate to", icon: "⇄",
      config_schema: [{ key: "to", type: "fanout", default: ["French", "German"] }] }), action("plain", { icon: "•" })]);
    await page.evaluate(() => {
      localStorage.setItem("korvana_pins_v1", JSON.stringify(["gist"]));
      localStorage.setItem("korvana_instant_v1", JSON.stringify({ fix: true }));
    });
    await pages.service.quoteScript({ actions: [{ id: "fix", p50: 0 }, { id: "gist", p50: 2, p95: 4, ceiling: 6 }, { id: "tr", credits: 3 }], balance: 40 });
    await openAndShow(page, payload({ theme, selectedText: "A sentence to rewrite, twice over." }));
    await page.waitForFunction(() => document.querySelectorAll("#list .cost").length === 4);
    assert.equal(await page.evaluate(() => document.documentElement.classList.contains("theme-light")), theme === "light");
    await screenshot(page, `menu-prices-${theme}`);
    await page.click("#list li.item >> nth=2", { button: "right" });
    await screenshot(page, `menu-ctxmenu-${theme}`);
    await page.mouse.click(5, 5);
    await page.fill("#filter", "nothing like it");
    await page.dispatchEvent("#filter", "input");
    await screenshot(page, `menu-no-match-${theme}`);
    await openAndShow(page, payload({ theme, selectedText: "", hasSelection: false }));
    await screenshot(page, `menu-no-text-${theme}`);
    await context.close();
  }
});

test("the context menu closes when a row runs or the view changes", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("a"), action("b"), action("c")]);
  const menuShown = () => page.$eval("#ctxmenu", (n) => !n.classList.contains("hidden"));
  const runs = () => page.evaluate(() => window.__korvanaMock.calls.filter((c) => c.command === "run_pipeline").map((c) => c.args.actionId));
  const changes = [
    ["a digit runs another row", async () => page.keyboard.press("2"), "result"],
    ["Enter runs the highlighted row", async () => page.keyboard.press("Enter"), "result"],
    ["the settings button, from the keyboard", async () => {
      await page.keyboard.press("Shift+Tab");
      await page.keyboard.press("Enter");
    }, "settings"],
    ["a view opened by the page itself", async () => page.evaluate(() => korvanaSignIn()), "signin"],
  ];
  for (const [what, change, to] of changes) {
    await openAndShow(page, payload());
    await page.click("#list li.item >> nth=0", { button: "right" });
    assert.equal(await menuShown(), true, what);
    await change();
    await page.waitForFunction((v) => view === v, to);
    assert.equal(await menuShown(), false, what);
  }
  // The menu's items acted on no row, and the runs went to the rows pressed.
  assert.deepEqual(await runs(), ["b", "a"]);
  assert.equal(await page.evaluate(() => localStorage.getItem("korvana_pins_v1")), null);
  await context.close();
});

test("a row under a resting pointer takes the highlight only once the pointer moves", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("a"), action("b"), action("c")]);
  await openAndShow(page, payload());
  // The rows as drawn once the prices have landed (the answer, with its balance, draws the list
  // again) and the panel is at rest.
  await page.waitForFunction(() => accountState.creditBalance !== null && document.querySelectorAll("#list li.item").length === 3);
  await panelSettled(page);
  const rowBox = (i) => page.evaluate((i) => {
    const r = document.querySelectorAll("#list li.item")[i].getBoundingClientRect();
    return { x: r.x, y: r.y, width: r.width, height: r.height };
  }, i);
  const first = await rowBox(0);
  const box = await rowBox(1);
  await page.mouse.move(first.x + first.width / 2, first.y + first.height / 2);
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  assert.equal(await page.evaluate(() => listState.sel), 1, "a moving pointer highlights the row it enters");
  // The next open lists the rows again under the pointer, which does not move; the web view tells
  // the row under it that the pointer entered, as WebKit does at a reveal.
  await openAndShow(page, payload());
  await panelSettled(page);
  await page.evaluate(() => document.querySelectorAll("#list li.item")[1].dispatchEvent(new MouseEvent("mouseenter")));
  const highlighted = () => page.evaluate(() => [listState.sel, [...document.querySelectorAll("#list li.item")].findIndex((li) => li.classList.contains("selected"))]);
  assert.deepEqual(await highlighted(), [0, 0]);
  // Once it moves, the next row it enters takes the highlight.
  await page.mouse.move(box.x + box.width / 2 + 2, box.y + box.height / 2);
  await page.mouse.move(box.x + box.width / 2 + 2, box.y + box.height * 1.5);
  assert.deepEqual(await highlighted(), [2, 2]);
  await context.close();
});

test("Enter on a ring stop goes no further: the settings button opens the settings page and it stays there", async () => {
  const { context, page } = await fresh();
  await seedCache(page, [action("a"), action("b")]);
  await openAndShow(page, payload());
  // A handler registered after every one of the page's own, as the panels' handlers are.
  await page.evaluate(() => {
    window.__later = [];
    document.addEventListener("keydown", (e) => window.__later.push(e.key));
  });
  await page.keyboard.press("Shift+Tab");
  assert.equal(await page.evaluate(() => document.querySelector(".kfocus").id), "settings-btn");
  await page.evaluate(() => { window.__later = []; });
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => view === "settings");
  await page.waitForTimeout(200);
  assert.deepEqual(await page.evaluate(() => [view, settingsPage.page, settingsPage.sel]), ["settings", "root", 0]);
  assert.deepEqual(await page.evaluate(() => window.__later), []);
  assert.equal((await commands(page, "run_pipeline")).length, 0);
  // Enter at rest is no ring press: it goes on to later handlers (the settings page's own acts on it).
  await page.keyboard.press("Enter");
  assert.deepEqual(await page.evaluate(() => window.__later), ["Enter"]);
  await context.close();
});
