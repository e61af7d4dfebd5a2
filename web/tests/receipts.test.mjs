// The receipts page in Chromium with the mock bridge: how each run's total and lines are named and
// counted, glint and credits kept apart, times in a fixed zone, and the page's keys.
import assert from "node:assert/strict";
import { test } from "node:test";

import { screenshot, usePages } from "./harness.mjs";
import { action, openAndShow, payload, popover, seedCache } from "./popover_open.mjs";

const pages = usePages();
// 15 December 2026, 15:00 UTC: "today" for the page's clock.
const NOW = Date.UTC(2026, 11, 15, 15, 0, 0);
const TODAY_1405 = Date.UTC(2026, 11, 15, 14, 5, 30) / 1000;
const YESTERDAY = Date.UTC(2026, 11, 14, 23, 59, 0) / 1000;

const RUNS = [
  { label: "Measured", action_id: "m", ts: TODAY_1405, venue: "client", settlement: "measured",
    lines: [{ kind: "developer_priced", detail: "2 calls", glint: 1200 }, { kind: "quantum", glint: 3 }],
    total_glint: 1203, server_receipts: [] },
  { action_id: "two-receipts", ts: YESTERDAY, venue: "server", settlement: "settled", lines: [],
    server_receipts: [
      { total_credits: 3, lines: [{ kind: "llm", credits: 3, meta: { key_source: "treasury" } }] },
      { total_credits: null, credits: 2, lines: [{ kind: "output", detail: "<b>bold</b>", credits: 2, meta: { key_source: "guild" } }] },
    ] },
  { label: "No total", ts: 0, venue: "server", settlement: "settled", lines: "none",
    server_receipts: [{ total_credits: "7" }] },
  { label: "Mixed", ts: TODAY_1405, venue: "mixed", settlement: "settled",
    lines: [{ kind: "fetch", glint: 40 }, { kind: "invoke" }], total_glint: 1234,
    server_receipts: [{ credits: 1500, lines: [{ kind: "llm", credits: 1500 }] }] },
  { ts: "yesterday" },
];

async function receipts(answer, options = {}) {
  const opened = await popover(pages, { clock: NOW, timezoneId: "UTC", ...options });
  await opened.page.evaluate((a) => {
    window.__settingsOpened = 0;
    window.openSettingsPage = () => { window.__settingsOpened++; };
    window.__korvanaMock.respond("receipts_list", () => {
      if (a === "reject") throw new Error("no history");
      return a;
    });
  }, answer);
  await opened.page.evaluate(() => openReceiptsPanel());
  await opened.page.waitForFunction(() => view === "receipts");
  return opened;
}

async function shown(page) {
  return page.evaluate(() => ({
    title: document.getElementById("receipts-title").textContent,
    sub: document.getElementById("receipts-sub").textContent,
    hint: document.getElementById("receipts-hint").textContent,
    rows: Array.from(document.querySelectorAll("#receipts-list li")).map((li) =>
      li.classList.contains("empty") || li.classList.contains("col")
        ? [li.className, li.textContent]
        : [li.className, li.querySelector(".name").textContent, li.querySelector(".val").textContent]),
  }));
}

test("the list names each run, its time and its total, newest first as the history gave them", async () => {
  const { context, page, consoleErrors } = await receipts(RUNS);
  assert.deepEqual(await shown(page), {
    title: "Receipts",
    sub: "",
    hint: "↑↓ to move · Enter for the lines · Esc back",
    rows: [
      ["item selected", "Measured", "02:05 PM · Free · this device"],
      ["item", "two-receipts", "Dec 14 · 5 credits"],
      ["item", "No total", "Billed on the server"],
      ["item", "Mixed", "02:05 PM · 1,500 credits"],
      ["item", "?", "Billed on the server"],
    ],
  });
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test("each detail lists its lines in their own unit, then the totals and the server note", async () => {
  const { context, page } = await receipts(RUNS);
  const detail = async (i) => {
    await page.evaluate((n) => document.querySelectorAll("#receipts-list li.item")[n].click(), i);
    const s = await shown(page);
    await page.keyboard.press("Escape");
    return s;
  };
  assert.deepEqual(await detail(0), {
    title: "Measured", sub: "02:05 PM · on this device · Free · this device", hint: "Esc back to the list",
    rows: [
      ["item static", "the author's price 2 calls", "1,200 glint"],
      ["item static", "quantum", "3 glint"],
      ["item static total", "Total", "1,203 glint"],
    ],
  });
  // Markup in a detail or a key source is text; an unknown source prints as sent.
  assert.deepEqual((await detail(1)).rows, [
    ["item static", "llm · fronted by Korvana", "3 credits"],
    ["item static", "output streamed <b>bold</b> · guild", "2 credits"],
    ["item static total", "Total", "5 credits"],
    ["item static col", "A server segment ran; its signed receipt is the record of what was billed."],
  ]);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#receipts-list b").length), 0);
  // No numeric total: no credits total, but the note; lines that are no array count as none.
  const noTotal = await detail(2);
  assert.equal(noTotal.sub, "on the server · Billed on the server");
  assert.deepEqual(noTotal.rows, [
    ["item static col", "A server segment ran; its signed receipt is the record of what was billed."],
  ]);
  // Mixed: local lines with the stored glint total (not recomputed), then the server's, then credits.
  const mixed = await detail(3);
  assert.equal(mixed.sub, "02:05 PM · on the server and this device · 1,500 credits");
  assert.deepEqual(mixed.rows, [
    ["item static", "fetch", "40 glint"],
    ["item static", "invoked action", "0 glint"],
    ["item static total", "Total", "1,234 glint"],
    ["item static", "llm", "1,500 credits"],
    ["item static total", "Total", "1,500 credits"],
    ["item static col", "A server segment ran; its signed receipt is the record of what was billed."],
  ]);
  assert.deepEqual(await detail(4), { title: "?", sub: "Billed on the server", hint: "Esc back to the list", rows: [] });
  await context.close();
});

test("arrows wrap, Enter opens, Escape steps back to the list and then to the settings page", async () => {
  const { context, page } = await receipts(RUNS);
  const selected = () => page.evaluate(() =>
    Array.from(document.querySelectorAll("#receipts-list li.item")).findIndex((li) => li.classList.contains("selected")));
  await page.keyboard.press("ArrowUp");
  assert.equal(await selected(), 4);
  await page.keyboard.press("ArrowDown");
  assert.equal(await selected(), 0);
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  assert.equal((await shown(page)).title, "two-receipts");
  // In the detail the arrows and Enter do nothing.
  await page.keyboard.press("ArrowDown");
  await page.keyboard.press("Enter");
  assert.equal((await shown(page)).title, "two-receipts");
  await page.keyboard.press("Escape");
  assert.equal((await shown(page)).title, "Receipts");
  assert.equal(await selected(), 1);
  assert.equal(await page.evaluate(() => window.__settingsOpened), 0);
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => window.__settingsOpened), 1);
  // The back arrow does what Escape does.
  await page.evaluate(() => openReceiptsPanel());
  await page.waitForFunction(() => document.querySelector("#receipts-list li.selected"));
  await page.evaluate(() => document.querySelectorAll("#receipts-list li.item")[3].click());
  await page.click("#receipts-back");
  assert.equal((await shown(page)).title, "Receipts");
  await page.click("#receipts-back");
  assert.equal(await page.evaluate(() => window.__settingsOpened), 2);
  await context.close();
});

// The browser's own locale is en-US here, as a process under the C locale gives the web view: the
// page writes times, dates, counts and the credit noun as its interface language has them.
test("times, counts and the credit noun follow the interface language, not the browser's locale", async () => {
  const runs = [
    { label: "One", ts: Date.UTC(2026, 11, 15, 0, 26) / 1000, venue: "server", settlement: "settled", lines: [],
      server_receipts: [{ total_credits: 1, lines: [{ kind: "llm", credits: 1 }] }] },
    { label: "Many", ts: YESTERDAY, venue: "server", settlement: "settled", lines: [],
      server_receipts: [{ total_credits: 16400, lines: [{ kind: "llm", credits: 16400 }] }] },
    { label: "Local", ts: YESTERDAY, venue: "client", settlement: "measured", total_glint: 1640,
      lines: [{ kind: "fetch", glint: 1640 }], server_receipts: [] },
  ];
  const want = {
    // list: the two runs' values; detail: the first run's line and total, the local run's total and
    // where it ran
    en: ["12:26 AM · 1 credit", "Dec 14 · 16,400 credits", "1 credit", "1,640 glint", "on this device"],
    fr: ["00:26 · 1 crédit", "14 déc. · 16\u202f400 crédits", "1 crédit", "1\u202f640 glint", "sur cet appareil"],  // narrow no-break space
    it: ["00:26 · 1 credito", "14 dic · 16.400 crediti", "1 credito", "1640 glint", "su questo dispositivo"],
    es: ["00:26 · 1 crédito", "14 dic · 16.400 créditos", "1 crédito", "1640 glint", "en este dispositivo"],
    de: ["00:26 · 1 Credit", "14. Dez. · 16.400 Credits", "1 Credit", "1.640 Glint", "auf diesem Gerät"],
    nl: ["00:26 · 1 credit", "14 dec · 16.400 credits", "1 credit", "1.640 glint", "op dit apparaat"],
  };
  const { context, page } = await receipts(runs, { locale: "en-US" });
  for (const [lang, [one, many, line, glint, venue]] of Object.entries(want)) {
    await page.evaluate((l) => { setLang(l); return openReceiptsPanel(); }, lang);
    let rows = (await shown(page)).rows;
    assert.deepEqual(rows.slice(0, 2).map((r) => r[2]), [one, many], lang);
    await page.evaluate(() => document.querySelectorAll("#receipts-list li.item")[0].click());
    rows = (await shown(page)).rows;
    assert.deepEqual(rows.map((r) => r[2]), [line, line, undefined], lang);
    await page.keyboard.press("Escape");
    await page.evaluate(() => document.querySelectorAll("#receipts-list li.item")[2].click());
    const local = await shown(page);
    assert.equal(local.rows[1][2], glint, lang);
    assert.deepEqual(local.sub.split(" · ").slice(0, 2), [many.split(" · ")[0], venue], lang);
    await page.keyboard.press("Escape");
  }
  // A venue the table lacks prints as sent, as text.
  await page.evaluate((r) => {
    window.__korvanaMock.respond("receipts_list", () => [r]);
    return openReceiptsPanel();
  }, { ...runs[2], venue: "<b>moon</b>" });
  await page.evaluate(() => document.querySelectorAll("#receipts-list li.item")[0].click());
  assert.equal((await shown(page)).sub, "14 dec · <b>moon</b> · Gratis · dit apparaat");
  await context.close();
});

test("a refused or odd history shows the empty line; other languages label by the table", async () => {
  for (const answer of ["reject", null, { runs: [] }, []]) {
    const { context, page } = await receipts(answer);
    assert.deepEqual((await shown(page)).rows, [["empty", "No runs recorded yet."]], JSON.stringify(answer));
    await context.close();
  }
  const { context, page } = await receipts(RUNS, { locale: "de-DE" });
  await page.evaluate(() => { setLang("de"); openReceiptsPanel(); });
  await page.waitForFunction(() => document.getElementById("receipts-title").textContent !== "Receipts");
  const rows = (await shown(page)).rows;
  assert.equal(rows[3][2].includes("1.500"), true, rows[3][2]);
  for (const colorScheme of ["dark", "light"]) {
    // A revealed popover (on its own clock), so the page is drawn as the user sees it.
    const opened = await popover(pages, { colorScheme, viewport: { width: 400, height: 300 } });
    await seedCache(opened.page, [action("upper")]);
    await openAndShow(opened.page, payload({ theme: colorScheme }));
    await opened.page.evaluate((runs) => {
      window.__korvanaMock.respond("receipts_list", () => runs);
      return openReceiptsPanel();
    }, RUNS);
    await opened.page.waitForTimeout(300);
    await screenshot(opened.page, `receipts-list-${colorScheme}`);
    await opened.page.evaluate(() => document.querySelectorAll("#receipts-list li.item")[3].click());
    await opened.page.waitForTimeout(300);
    await screenshot(opened.page, `receipts-detail-${colorScheme}`);
    await opened.context.close();
  }
  await context.close();
});
