// The popover's size arithmetic in node: the size tracker, and each step of a layout pass on
// work areas at scale 1 and 1.5.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import { test } from "node:test";

const require = createRequire(import.meta.url);
const WinSize = require("../winsize.js");

test("the tracker keeps the last six requests and knows the page's own sizes", () => {
  const tr = WinSize.tracker();
  assert.equal(tr.length, 0);
  assert.equal(tr.isOurs(400, 300, 0), false);
  for (let i = 0; i < 8; i++) tr.asked(400 + i * 10, 300, 1000 + i);
  assert.equal(tr.length, 6);
  const now = 10_000; // long after every request
  const rows = [
    // [w, h, ours]
    [420, 300, true], // the oldest kept
    [410, 300, false], // pushed out
    [470, 300, true], // the newest
    [472, 302, true], // within the slop
    [473, 300, false],
    [470, 297, false],
    [455, 300, false], // between two requests
  ];
  for (const [w, h, ours] of rows) assert.equal(tr.isOurs(w, h, now), ours, `${w}x${h}`);
  // Right after a request any size is ours (the window system may clamp it), for 400 ms only.
  tr.asked(200, 200, now);
  assert.equal(tr.isOurs(999, 999, now + 399), true);
  assert.equal(tr.isOurs(999, 999, now + 400), false);
  // A clock that went back is no shield.
  assert.equal(tr.isOurs(999, 999, now - 1), false);
  tr.reset();
  assert.equal(tr.length, 0);
  assert.equal(tr.isOurs(200, 200, now), false);
  assert.deepEqual([WinSize.SLOP, WinSize.CLAMP_SHIELD_MS, WinSize.KEEP], [2, 400, 6]);
});

test("two trackers are independent", () => {
  const a = WinSize.tracker();
  const b = WinSize.tracker();
  a.asked(400, 300, 0);
  assert.equal(b.length, 0);
  assert.equal(b.isOurs(400, 300, 10_000), false);
});

test("height budgets follow the work area, the scale and the panel", () => {
  const wa = { x: 0, y: 0, w: 1920, h: 1040 };
  const rows = [
    // [what, scale, result view, run cap, chrome, budget]
    ["menu at 1", 1, false, 440, 100, 1024],
    ["result at 1", 1, true, 440, 100, 440],
    ["tall result at 1", 1, true, 620, 100, 520],
    ["menu at 1.5", 1.5, false, 440, 100, 677],
    ["result at 1.5", 1.5, true, 440, 100, 346],
    ["tall result at 1.5", 1.5, true, 620, 100, 346],
    // The chrome and the least scroll room win over every cap.
    ["tall chrome at 1.5", 1.5, true, 440, 300, 372],
  ];
  for (const [what, scaleF, resultView, runMaxH, chromeH, budget] of rows) {
    assert.equal(WinSize.heightBudget({ waP: wa, scaleF, resultView, runMaxH, chromeH }), budget, what);
  }
  assert.equal(WinSize.heightBudget({ waP: { x: 0, y: 0, w: 400, h: 50 }, scaleF: 1, resultView: false, runMaxH: 440, chromeH: 0 }),
    WinSize.MIN_PREVIEW);
  assert.equal(WinSize.heightBudget({ waP: null, scaleF: 1, resultView: true, runMaxH: 440, chromeH: 0 }), Infinity);
  assert.equal(WinSize.roomAvailable(wa, 1.5).toFixed(2), "677.33");
});

test("widths shrink with a narrow work area down to the floor", () => {
  const rows = [
    // [wanted, work-area width (physical), scale, width]
    [400, 1920, 1, 400],
    [560, 1920, 1.5, 560],
    [400, 300, 1, 284],
    [400, 450, 1.5, 284],
    [400, 200, 1, 240],
    [560, 500, 1, 484],
  ];
  for (const [want, w, scaleF, width] of rows) {
    assert.equal(WinSize.panelWidth(want, { x: 0, y: 0, w, h: 800 }, scaleF), width, `${want} in ${w} at ${scaleF}`);
  }
  assert.equal(WinSize.panelWidth(560, null, 1), 560);
});

test("reserve, hold and height while streaming and after", () => {
  const rows = [
    // [what, streaming, reading, grow, floor, budget, natural, height]
    ["menu takes its content", false, false, false, 0, 1024, 200, 200],
    ["streaming reserves the compact aspiration", true, false, false, 0, 1024, 120, 380],
    ["streaming reserves the reading aspiration", true, true, false, 0, 1024, 120, 440],
    ["the reserve never passes the budget", true, true, false, 0, 346, 120, 346],
    ["growth holds the floor reached", true, false, true, 500, 1024, 450, 500],
    ["a completion does not hold the floor", false, false, true, 500, 1024, 150, 150],
    ["a non-growth pass while streaming drops the floor", true, false, false, 500, 1024, 450, 450],
    ["content past the budget is capped", false, false, false, 0, 440, 900, 440],
  ];
  for (const [what, streaming, reading, grow, floorH, budget, natural, h] of rows) {
    const reserveH = WinSize.reserve(streaming, reading, budget);
    const holdH = WinSize.hold(reserveH, grow, streaming, floorH, budget);
    assert.equal(WinSize.height(natural, holdH, budget), h, what);
  }
});

test("the top edge is pinned for the tallest expected height and the window clamped inside", () => {
  const rows = [
    // [what, work area, scale, budget, wL, hL, reading, {x, y}]
    ["short menu hangs from the compact aspiration", { x: 0, y: 0, w: 1920, h: 1040 }, 1, 1024, 400, 200, false,
      { x: 760, y: 330 }],
    ["a tall menu centres on its own height", { x: 0, y: 0, w: 1920, h: 1040 }, 1, 1024, 400, 700, false,
      { x: 760, y: 170 }],
    ["reading mode aspires to 440", { x: 0, y: 0, w: 1920, h: 1040 }, 1, 1024, 400, 200, true, { x: 760, y: 300 }],
    ["second monitor at scale 1.5", { x: 1920, y: 0, w: 2880, h: 1620 }, 1.5, 1064, 400, 200, false,
      { x: 3060, y: 525 }],
    ["the floor width left edge stays 8 inside", { x: 100, y: 0, w: 200, h: 800 }, 1, 784, 240, 200, false,
      { x: 108, y: 210 }],
    ["1280 x 800 at scale 1", { x: 0, y: 0, w: 1280, h: 800 }, 1, 784, 400, 200, false, { x: 440, y: 210 }],
    ["2560 x 1600 at scale 2", { x: 0, y: 0, w: 2560, h: 1600 }, 2, 784, 400, 200, false, { x: 880, y: 420 }],
    ["a 40-pixel strut at the bottom", { x: 0, y: 0, w: 1280, h: 760 }, 1, 744, 400, 200, false, { x: 440, y: 190 }],
    ["a window taller than its room keeps its top edge", { x: 0, y: 50, w: 1280, h: 300 }, 1, 284, 400, 400, false,
      { x: 440, y: 58 }],
  ];
  for (const [what, waP, scaleF, budget, wL, hL, reading, at] of rows) {
    const pinnedY = WinSize.pinnedTop(waP, scaleF, budget, hL, reading);
    assert.deepEqual(WinSize.position({ waP, scaleF, wL, hL, pinnedY }), at, what);
  }
  // A later, taller result keeps the top edge pinned by the menu.
  const wa = { x: 0, y: 0, w: 1920, h: 1040 };
  const pinnedY = WinSize.pinnedTop(wa, 1, 1024, 200, false);
  assert.equal(WinSize.position({ waP: wa, scaleF: 1, wL: 400, hL: 440, pinnedY }).y, 330);
});

test("clampTo prefers the low edge when the range is empty", () => {
  const rows = [[5, 0, 10, 5], [-3, 0, 10, 0], [12, 0, 10, 10], [5, 8, 2, 8]];
  for (const [v, lo, hi, out] of rows) assert.equal(WinSize.clampTo(v, lo, hi), out, `${v} in [${lo}, ${hi}]`);
});
