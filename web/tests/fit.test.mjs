// Every panel of the popover in each of the six languages, at the size the layout gives it, against
// the dev service: no text the page shows ends in an ellipsis or is clipped by its box, and no
// button label breaks over two lines. Pictures of every state go into the screenshot directory
// (fit-LANG-THEME-STATE.png) for a look by eye.
import assert from "node:assert/strict";
import { test } from "node:test";

import { screenshot, usePages } from "./harness.mjs";
import { MONITOR } from "./popover_open.mjs";
import { popoverStates } from "./popover_states.mjs";

const pages = usePages({ service: true });
const { STATES, statesPage, settled, openMenu } = popoverStates(pages);

// Runs in the page: every visible text the popover shows that its box cuts (an ellipsis, or a clip
// by overflow), and every button whose label breaks over two lines.
function cutTexts() {
  const shown = (el) => el.getClientRects().length > 0 && getComputedStyle(el).visibility !== "hidden";
  const roots = Array.from(document.querySelectorAll("#app > .panel, #ctxmenu")).filter((el) => !el.classList.contains("hidden"));
  const name = (el) => (el.id ? "#" + el.id : el.localName + (el.className && typeof el.className === "string" ? "." + el.className.trim().split(/\s+/).join(".") : ""));
  const text = (el) => JSON.stringify(el.textContent.replace(/\s+/g, " ").trim().slice(0, 60));
  // The lines an element's text takes: glyph boxes that do not overlap vertically lie on different lines.
  const lines = (el) => {
    const boxes = [];
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const r = document.createRange();
      r.selectNodeContents(n);
      for (const b of r.getClientRects()) if (b.width > 0) boxes.push(b);
    }
    boxes.sort((a, b) => a.top - b.top);
    let count = 0;
    let bottom = -Infinity;
    for (const b of boxes) {
      if (b.top >= bottom - 1) count++;
      bottom = count === 0 ? b.bottom : Math.max(bottom, b.bottom);
    }
    return count;
  };
  // The box of the text an element shows in its own box: a screen reader's words are clipped to
  // nothing on purpose, and what a box inside it scrolls sideways (a wide table, a code block) is
  // scrolled to, not cut.
  const ink = (el) => {
    const box = { left: Infinity, right: -Infinity };
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) {
      const holder = n.parentElement;
      if (holder.closest(".sr-only")) continue;
      const scroller = holder.closest(".md-table-wrap, pre");
      if (scroller && scroller !== el && el.contains(scroller)) continue;
      const r = document.createRange();
      r.selectNodeContents(n);
      for (const b of r.getClientRects()) {
        if (b.width === 0) continue;
        box.left = Math.min(box.left, b.left);
        box.right = Math.max(box.right, b.right);
      }
    }
    return box;
  };
  const out = [];
  for (const root of roots) {
    for (const el of [root, ...root.querySelectorAll("*")]) {
      // Heard, not seen: a screen reader's words are clipped to nothing on purpose.
      if (!shown(el) || el.closest("svg") || el.closest(".sr-only")) continue;
      const cs = getComputedStyle(el);
      const clipX = cs.overflowX === "hidden" || cs.overflowX === "clip";
      const clipY = cs.overflowY === "hidden" || cs.overflowY === "clip";
      // The masked preview of the link panel shows the head of the text by design; a text field
      // scrolls what is typed into it.
      if (el.id === "share-preview" || ["input", "textarea", "select"].includes(el.localName)) continue;
      // To the fraction of a pixel: a text a quarter of a pixel too wide already ends in "…".
      if (clipX) {
        const box = el.getBoundingClientRect();
        const left = box.left + el.clientLeft + parseFloat(cs.paddingLeft);
        const right = box.left + el.clientLeft + el.clientWidth - parseFloat(cs.paddingRight);
        const drawn = ink(el);
        const over = drawn.right > drawn.left ? Math.max(drawn.right - right, left - drawn.left) : 0;
        // A region that scrolls wraps its text; a blank hanging at a wrapped line's end is no cut.
        const scrolls = cs.overflowY === "auto" || cs.overflowY === "scroll";
        if ((over > 0.05 && !scrolls) || el.scrollWidth > el.clientWidth + 1) {
          out.push(`${name(el)} cut across (${Math.max(over, el.scrollWidth - el.clientWidth).toFixed(2)} px): ${text(el)}`);
        }
      }
      if (clipY && el.scrollHeight > el.clientHeight + 1) {
        out.push(`${name(el)} cut below (${el.scrollHeight} > ${el.clientHeight}): ${text(el)}`);
      }
      if (el.localName === "button" && el.textContent.trim() !== "" && lines(el) > 1) {
        out.push(`${name(el)} wraps onto ${lines(el)} lines: ${text(el)}`);
      }
    }
  }
  return out;
}

// The pictures: every state in both themes in English, German and French; the others in the dark theme.
const SWEEPS = [["en", "dark"], ["en", "light"], ["de", "dark"], ["de", "light"], ["fr", "dark"], ["fr", "light"],
                ["es", "dark"], ["it", "dark"], ["nl", "dark"]];

for (const [lang, theme] of SWEEPS) {
  test(`every state fits at the default size: ${lang}, ${theme}`, async () => {
    const { context, page, consoleErrors } = await statesPage(lang, theme);
    const problems = [];
    try {
      for (const [name, go] of STATES) {
        await go(page);
        await settled(page);
        assert.equal(await page.evaluate(() => CUR_LANG), lang, name);
        for (const p of await page.evaluate(cutTexts)) problems.push(`${name}: ${p}`);
        // The window is as tall as the panel needs: a text that grew after the last layout would be cut.
        const held = await page.evaluate(() => ({ asked: layoutState.lastH, needs: Math.ceil(laidOutHeight(els.app)) }));
        if (held.needs > held.asked) problems.push(`${name}: the window was asked for ${held.asked} px, the panel needs ${held.needs}`);
        const box = await page.evaluate(() => {
          const r = document.getElementById("app").getBoundingClientRect();
          return { x: 0, y: 0, width: Math.ceil(r.right) + 4, height: Math.ceil(r.bottom) + 4 };
        });
        await screenshot(page, `fit-${lang}-${theme}-${name}`, { clip: box });
      }
      assert.deepEqual(problems, []);
      assert.deepEqual(consoleErrors, []);
    } finally {
      await context.close();
    }
  });
}

test("the sweep runs at the popover's own width", async () => {
  const { context, page } = await statesPage("en", "dark");
  await openMenu(page);
  await settled(page);
  assert.equal(await page.evaluate(() => document.getElementById("app").getBoundingClientRect().width), 400);
  assert.equal(MONITOR.scaleFactor, 1);
  await context.close();
});
