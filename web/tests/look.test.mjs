// How the popover draws, measured in Chromium: the changes view's colours in both themes, one row
// height and one price edge in the action list, and what stops moving when the system asks for
// less motion.
import assert from "node:assert/strict";
import { test } from "node:test";

import { usePages } from "./harness.mjs";
import { action, openAndShow, payload, popover, seedCache } from "./popover_open.mjs";

const pages = usePages();

const TOKENS = {
  dark: { del: "rgb(255, 157, 148)", delBg: "rgba(255, 110, 100, 0.14)", ins: "rgb(111, 223, 162)", fg: "rgb(242, 242, 245)" },
  light: { del: "rgb(179, 38, 30)", delBg: "rgba(179, 38, 30, 0.1)", ins: "rgb(23, 116, 63)", fg: "rgb(28, 28, 36)" },
};

// The computed look of the first element the selector finds.
const look = (page, selector) => page.evaluate((s) => {
  const el = document.querySelector(s);
  const cs = getComputedStyle(el);
  return { color: cs.color, background: cs.backgroundColor, weight: cs.fontWeight, line: cs.textDecorationLine,
           radius: cs.borderTopLeftRadius };
}, selector);

async function finishedRun(page, input, text, row = "fix") {
  await page.evaluate(() => window.__korvanaMock.respond("run_pipeline", () => new Promise(() => {})));
  await page.evaluate((k) => runAction(listState.actions.find((r) => r.key === k)), row);
  await page.waitForFunction(() => view === "result" && runState.runId);
  await page.evaluate((t) => window.__korvanaMock.emit("korvana-pipeline", { runId: runState.runId, ev: "done", text: t }), text);
  await page.waitForFunction(() => resultState.ready);
}

test("the changes view draws removed and added words in their own colours, in both themes", async () => {
  for (const theme of ["dark", "light"]) {
    const { context, page } = await popover(pages);
    await seedCache(page, [action("fix"), action("md", { render: "markdown" })]);
    await openAndShow(page, payload({ theme, selectedText: "the cat sat" }));
    await finishedRun(page, "the cat sat", "the dog sat");
    await page.keyboard.press("d");
    await page.waitForFunction(() => resultState.diffOn);
    const t = TOKENS[theme];
    assert.deepEqual(await look(page, "#preview del"),
      { color: t.del, background: t.delBg, weight: "400", line: "line-through", radius: "3px" }, theme);
    assert.deepEqual(await look(page, "#preview ins"),
      { color: t.ins, background: "rgba(0, 0, 0, 0)", weight: "600", line: "none", radius: "0px" }, theme);
    // A struck-through word of a markdown result is the text's own, not a change.
    await page.keyboard.press("Escape");
    await finishedRun(page, "x", "keep ~~this~~", "md");
    assert.deepEqual(await look(page, "#preview del"),
      { color: t.fg, background: "rgba(0, 0, 0, 0)", weight: "400", line: "line-through", radius: "0px" }, theme);
    await context.close();
  }
});

test("every row of the list is one height and every price ends on one edge", async () => {
  const { context, page } = await popover(pages);
  const list = Array.from({ length: 12 }, (_, i) => action("a" + i, { name: i % 3 === 0 ? "A longer action name " + i : "Row " + i }));
  await seedCache(page, list);
  await page.evaluate(() => {
    localStorage.setItem("korvana_pins_v1", JSON.stringify(["a2"]));
    localStorage.setItem("korvana_instant_v1", JSON.stringify({ a4: true, a2: true, a10: true }));
  });
  await openAndShow(page, payload());
  await page.evaluate(() => {
    listState.quotes = {};
    for (let i = 0; i < 12; i++) listState.quotes["a" + i] = i === 5 ? { p50: 1200, ceiling: 3000 } : i % 2 ? { credits: i } : { p50: 0 };
    renderList();
  });
  // Measured once the reveal has stopped scaling the panel.
  await page.waitForFunction(() => document.getAnimations().every((a) => a.playState !== "running"));
  const rows = await page.$$eval("#list li.item", (items) => items.map((li) => ({
    height: li.getBoundingClientRect().height,
    price: li.querySelector(".cost").getBoundingClientRect().right,
    gap: li.querySelector(".name").getBoundingClientRect().left - li.querySelector(".icon").getBoundingClientRect().right,
    icon: li.querySelector(".icon").getBoundingClientRect().width,
    flags: li.querySelector(".flags") !== null,
    chip: li.querySelector(".num") !== null,
  })));
  assert.equal(rows.length, 12);
  assert.ok(rows.some((r) => r.flags) && rows.some((r) => !r.flags) && rows.some((r) => !r.chip), "the list mixes the row kinds");
  assert.deepEqual(new Set(rows.map((r) => r.height)), new Set([rows[0].height]), JSON.stringify(rows));
  assert.deepEqual(new Set(rows.map((r) => Math.round(r.price * 100) / 100)), new Set([Math.round(rows[0].price * 100) / 100]),
    JSON.stringify(rows));
  // The icon keeps its 18 px and the name starts 8 px after it.
  assert.deepEqual(new Set(rows.map((r) => `${r.icon} ${r.gap}`)), new Set(["18 8"]));
  // The price column is no wider than its widest price needs: the names keep the room.
  const widest = await page.$$eval("#list .cost", (els) => Math.max(...els.map((e) => e.scrollWidth)));
  const column = await page.$eval("#list .cost", (e) => e.getBoundingClientRect().width);
  assert.ok(column <= widest + 1, `${column} > ${widest}`);
  await context.close();
});

// What animates while a result streams, a sign-in button changes and a scroll thumb changes colour.
const motion = (page) => page.evaluate(() => {
  const css = (el, pseudo) => getComputedStyle(el, pseudo || null);
  const caret = document.querySelector("#preview .caret");
  const button = document.getElementById("signin-google");
  return {
    caret: caret ? css(caret).animationName : "(no caret)",
    signin: css(button).transitionDuration,
    thumb: ["preview", "list", "settings-list"].map((id) => css(document.getElementById(id), "::-webkit-scrollbar-thumb").transitionDuration).join(" "),
    portal: css(document.getElementById("app")).animationName,
  };
});

test("with less motion asked for, the caret stops blinking and the buttons and scroll thumbs change without transition", async () => {
  const seen = {};
  for (const reducedMotion of ["no-preference", "reduce"]) {
    const { context, page } = await popover(pages, { reducedMotion });
    await seedCache(page, [action("fix")]);
    await openAndShow(page, payload());
    await page.evaluate(() => window.__korvanaMock.respond("run_pipeline", () => new Promise(() => {})));
    await page.evaluate(() => runAction(listState.actions[0]));
    await page.evaluate(() => window.__korvanaMock.emit("korvana-pipeline", { runId: runState.runId, ev: "token", t: "streaming…" }));
    // Tokens are drawn on the page's next turn, not in their event's handler.
    await page.waitForSelector("#preview .caret");
    seen[reducedMotion] = await motion(page);
    await context.close();
  }
  assert.deepEqual(seen["no-preference"], { caret: "caret-blink", signin: "0.12s, 0.12s", thumb: "0.15s 0.15s 0.15s", portal: "portal-in" });
  assert.deepEqual(seen.reduce, { caret: "none", signin: "0s", thumb: "0s 0s 0s", portal: "none" });
});

test("every back button shows the single angle", async () => {
  const { context, page } = await popover(pages);
  assert.deepEqual(await page.$$eval("button.back", (b) => b.map((x) => `${x.id} ${x.textContent}`)),
    ["back-btn ‹", "receipts-back ‹", "wallet-back ‹", "settings-back ‹"]);
  await context.close();
});
