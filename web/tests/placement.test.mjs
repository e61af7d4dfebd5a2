// The popover's window on the mock bridge: which monitor it opens on, the size and position it
// asks for, when the user takes the size or the position over, and when losing focus closes it.
import assert from "node:assert/strict";
import { test } from "node:test";

import { usePages } from "./harness.mjs";
import { action, commands, openAndShow, panelSettled, payload, popover, seedCache } from "./popover_open.mjs";

const pages = usePages();

function monitor(name, x, y, w, h, scaleFactor = 1, workArea = { x, y, w, h }) {
  return {
    name, position: { x, y }, size: { width: w, height: h }, scaleFactor,
    workArea: workArea && { position: { x: workArea.x, y: workArea.y }, size: { width: workArea.w, height: workArea.h } },
  };
}

const LEFT = monitor("left", 0, 0, 1920, 1080, 1, { x: 0, y: 0, w: 1920, h: 1040 });
const RIGHT = monitor("right", 1920, 0, 2880, 1620, 1.5);

// A page whose window knows two monitors side by side; `lookup` may override monitorFromPoint.
async function twoScreens(lookup) {
  const opened = await popover(pages);
  await opened.page.evaluate(([l, r, how]) => {
    const m = window.__korvanaMock;
    m.respond("window.currentMonitor", () => l);
    m.respond("window.monitorFromPoint", ({ x, y }) => {
      if (how === "reject") return Promise.reject("lookup failed");
      if (how === "reject-first" && !window.__rejected) { window.__rejected = true; return Promise.reject("lookup failed"); }
      if (y < 0 || y >= 1620 || x < 0 || x >= 4800) return null;
      return x < 1920 ? l : r;
    });
  }, [LEFT, RIGHT, lookup]);
  await seedCache(opened.page, [action("a")]);
  return opened;
}

async function lastPosition(page) {
  return page.evaluate(() => {
    const moves = window.__korvanaMock.windowCalls.filter((c) => c.op === "setPosition");
    return moves.length ? moves[moves.length - 1].args : null;
  });
}

test("the selection, else the payload's monitor, else the window's own chooses the screen", async () => {
  const rows = [
    // [what, payload fields, lookup, anchor kept, position]
    ["the selection's screen", { selX: 2500, selY: 100, selW: 40, selH: 20 }, "", true, { x: 3060, y: 525 }],
    ["the pointer when no selection rectangle", { curX: 100, curY: 100 }, "", true, { x: 760, y: 330 }],
    ["a selection on no monitor is dropped; the payload's monitor decides",
      { selX: 9000, selY: 100, selW: 10, selH: 10, monX: 1920, monY: 0, monW: 2880, monH: 1620 }, "", false, { x: 3060, y: 525 }],
    ["a failed lookup keeps the anchor but the payload's monitor decides",
      { selX: 100, selY: 100, selW: 10, selH: 10, monX: 1920, monY: 0, monW: 2880, monH: 1620 }, "reject-first", true,
      { x: 3060, y: 525 }],
    ["no lookup answers: the window's current monitor", { selX: 2500, selY: 100, selW: 1, selH: 1 }, "reject", true,
      { x: 760, y: 330 }],
    ["nothing in the payload: the window's current monitor", {}, "", false, { x: 760, y: 330 }],
  ];
  for (const [what, fields, lookup, kept, at] of rows) {
    const { context, page } = await twoScreens(lookup);
    await openAndShow(page, payload(fields));
    assert.equal(await page.evaluate(() => layoutState.anchorP !== null), kept, what);
    assert.deepEqual(await lastPosition(page), at, what);
    await context.close();
  }
});

test("without a work area the payload's rectangle, then the monitor's own, is the room", async () => {
  const rows = [
    // [monitor without work area, payload fields, work area]
    [monitor("m", 0, 0, 1280, 800, 1, null), { monX: 0, monY: 0, monW: 1000, monH: 700 }, { x: 0, y: 0, w: 1000, h: 700 }],
    [monitor("m", 0, 0, 1280, 800, 1, null), {}, { x: 0, y: 0, w: 1280, h: 800 }],
    [null, {}, null],
  ];
  for (const [mon, fields, waP] of rows) {
    const { context, page } = await popover(pages, { monitor: mon });
    await seedCache(page, [action("a")]);
    await openAndShow(page, payload(fields));
    assert.deepEqual(await page.evaluate(() => layoutState.waP), waP);
    // Without a room the window is sized but never placed.
    if (!waP) assert.equal(await lastPosition(page), null);
    await context.close();
  }
});

test("sizes are asked in physical pixels of the chosen screen, the position once per change", async () => {
  for (const [scaleFactor, width] of [[1, 400], [1.5, 600], [2, 800]]) {
    const mon = monitor("m", 0, 0, 2560, 1600, scaleFactor);
    const { context, page } = await popover(pages, { monitor: mon });
    await seedCache(page, [action("a"), action("b")]);
    await openAndShow(page, payload());
    const { sizes, moves, lastH } = await page.evaluate(() => ({
      sizes: window.__korvanaMock.windowCalls.filter((c) => c.op === "setSize").map((c) => c.args),
      moves: window.__korvanaMock.windowCalls.filter((c) => c.op === "setPosition").map((c) => c.args),
      lastH: layoutState.lastH,
    }));
    const last = sizes[sizes.length - 1];
    assert.equal(last.width, width, `scale ${scaleFactor}`);
    assert.equal(last.height, Math.round(lastH * scaleFactor), `scale ${scaleFactor}`);
    // The menu pins its top edge for the compact aspiration of 380 logical pixels.
    assert.deepEqual(moves[moves.length - 1], { x: Math.round((2560 - width) / 2), y: Math.round((1600 - 380 * scaleFactor) / 2) });
    assert.equal(new Set(moves.map((m) => JSON.stringify(m))).size, moves.length, "no position is asked twice in a row");
    await context.close();
  }
});

test("three layout requests in one tick are one pass, and the latest grow flag wins", async () => {
  const { context, page } = await popover(pages);
  await seedCache(page, [action("a")]);
  await openAndShow(page, payload());
  const passes = await page.evaluate(async () => {
    const seen = [];
    const real = doLayout;
    doLayout = (opts, gen) => { seen.push(opts.grow); return real(opts, gen); };
    const a = layout({ grow: true });
    const b = layout({ grow: true });
    const c = layout({ grow: false });
    await Promise.all([a, b, c]);
    const oneTick = seen.slice();
    // Requests made while a pass waits on the window collapse into one, taken by the same run.
    seen.length = 0;
    let release;
    window.__korvanaMock.respond("window.setSize", () => new Promise((r) => { release = r; }));
    layoutState.lastW = 0;
    const first = layout({ grow: false });
    while (!release) await new Promise((r) => setTimeout(r, 5));
    const second = layout({ grow: false });
    const third = layout({ grow: true });
    window.__korvanaMock.respond("window.setSize", () => null);
    release();
    await first;
    doLayout = real;
    return { oneTick, during: seen, same: first === second && second === third };
  });
  assert.deepEqual(passes.oneTick, [false]);
  assert.deepEqual(passes.during, [false, true]);
  assert.equal(passes.same, true);
  await context.close();
});

test("a pass that began before the next open sizes the window but never moves it", async () => {
  const { context, page } = await popover(pages);
  await seedCache(page, [action("a")]);
  await openAndShow(page, payload());
  const moved = await page.evaluate(async () => {
    const m = window.__korvanaMock;
    let release;
    m.respond("window.setSize", () => new Promise((r) => { release = r; }));
    layoutState.lastW = 0;  // so the pass asks for a size, and waits there
    const before = m.windowCalls.length;
    const pass = layout();
    while (!release) await new Promise((r) => setTimeout(r, 5));
    layoutState.gen++;  // what the next open does first
    layoutState.lastX = null;  // a pass of the current open would ask again
    release();
    await pass;
    return m.windowCalls.slice(before).map((c) => c.op);
  });
  assert.deepEqual(moved, ["setSize"]);
  await context.close();
});

test("a resize that is not one of the page's own hands the size to the user", async () => {
  const { context, page } = await popover(pages, { clock: "2026-12-15T12:00:00Z", monitor: monitor("m", 0, 0, 2560, 1600, 2) });
  await seedCache(page, [action("a")]);
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload());
  await page.waitForFunction(() => document.body.classList.contains("shown"));
  const { w, h } = await page.evaluate(() => ({ w: layoutState.lastW, h: layoutState.lastH }));
  await context.clock.runFor(1000);
  const resize = (width, height) => page.evaluate(([a, b]) => window.__korvanaMock.emit("resized", { width: a, height: b }), [width, height]);
  // Echoes of the page's own request, within the slop after the scale, change nothing.
  await resize(w * 2, h * 2);
  await resize(w * 2 + 4, h * 2 - 4);
  assert.equal(await page.evaluate(() => layoutState.sizeOwner), "layout");
  // Right after a request even a clamped size is the page's own.
  await page.evaluate(() => { layoutState.lastW = 0; return layout(); });
  await resize(300, 300);
  assert.equal(await page.evaluate(() => layoutState.sizeOwner), "layout");
  await context.clock.runFor(400);
  await page.evaluate(() => window.__korvanaMock.respond("window.innerSize", () => ({ width: 1100, height: 700 })));
  await page.evaluate(() => window.__korvanaMock.respond("window.scaleFactor", () => 2));
  const sizesBefore = await page.evaluate(() => window.__korvanaMock.windowCalls.filter((c) => c.op === "setSize").length);
  await resize(1100, 700);
  assert.equal(await page.evaluate(() => layoutState.sizeOwner), "user");
  assert.deepEqual((await commands(page, "log")).map((c) => c.args.message).filter((m) => m.startsWith("resize")),
    ["resize: the user owns the size now (550x350)"]);
  // The content flows inside the user's size; the page asks no size for the rest of the open.
  await page.evaluate(() => layout());
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--app-w")), "550px");
  assert.equal(await page.evaluate(() => document.documentElement.style.getPropertyValue("--app-max")), "350px");
  assert.equal(await page.evaluate(() => window.__korvanaMock.windowCalls.filter((c) => c.op === "setSize").length), sizesBefore);
  await resize(1300, 800);
  assert.equal((await commands(page, "log")).filter((c) => c.args.message.startsWith("resize")).length, 1);
  // The next open gives the size back to the layout.
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload());
  await page.waitForFunction(() => document.body.classList.contains("shown"));
  assert.equal(await page.evaluate(() => layoutState.sizeOwner), "layout");
  await context.close();
});

test("a resize while nothing was asked (the popover hidden) is nobody's", async () => {
  const { context, page } = await popover(pages);
  await page.evaluate(() => sizeTracker.reset());
  await page.evaluate(() => window.__korvanaMock.emit("resized", { width: 900, height: 900 }));
  assert.equal(await page.evaluate(() => layoutState.sizeOwner), "layout");
  await context.close();
});

test("a press arms the drag only where the shell would move the window", async () => {
  const { context, page } = await popover(pages, { viewport: { width: 400, height: 640 } });
  await seedCache(page, [action("a")]);
  await openAndShow(page, payload());
  await panelSettled(page);
  // The row's press below is a click, which would run it and leave the list.
  await page.evaluate(() => { window.runAction = () => {}; });
  // Likewise the settings button's press would open the settings page.
  await page.evaluate(() => { window.openSettingsPage = () => {}; });
  await page.evaluate(() => {
    const header = document.querySelector("#menu .query");
    header.insertAdjacentHTML("beforeend", `
      <div id="t-area">
        <span id="t-plain">plain text</span>
        <span id="t-role" role="button">role</span>
        <span id="t-tab0" tabindex="0">tab 0</span>
        <span id="t-tabm1" tabindex="-1">tab -1</span>
        <span id="t-edit" contenteditable="true">edit</span>
        <span id="t-noedit" contenteditable="false">no edit</span>
        <button id="t-btn" type="button"><span id="t-btn-inner">in button</span></button>
        <a id="t-link" href="#">link</a>
        <div id="t-self" data-drag-region="">self <span id="t-self-child">child</span></div>
        <div id="t-true" data-drag-region="true">true</div>
        <div id="t-off" data-drag-region="false"><span id="t-off-child">off</span></div>
        <div id="t-deep-btn" data-drag-region="deep"><button id="t-deep-inner" type="button">x</button></div>
        <svg id="t-svg" width="20" height="10"><rect id="t-rect" width="20" height="10"></rect></svg>
      </div>`);
  });
  // With a query the filter field takes room (empty, it is a 1-pixel box).
  await page.fill("#filter", "a");
  const rows = [
    // [element, arms]
    ["#t-plain", true], ["#menu-sub", true], ["#t-role", false], ["#t-tab0", false], ["#t-tabm1", true],
    ["#t-edit", false], ["#t-noedit", true], ["#t-btn-inner", false], ["#t-link", false], ["#t-self", true],
    ["#t-self-child", false], ["#t-true", true], ["#t-off-child", false], ["#t-deep-inner", false], ["#t-rect", true],
    ["#filter", false], ["#settings-btn", false], ["#list li.item", false],
  ];
  for (const [selector, arms] of rows) {
    await page.evaluate(() => { layoutState.movedByUser = false; layoutState.dragUntil = 0; window.__korvanaMock.windowCalls.length = 0; });
    const box = await page.$eval(selector, (n) => { const r = n.getBoundingClientRect(); return { x: r.x + Math.min(r.width / 2, 8), y: r.y + r.height / 2 }; });
    await page.mouse.move(box.x, box.y);
    await page.mouse.down();
    const got = await page.evaluate(() => ({
      moved: layoutState.movedByUser,
      grace: layoutState.dragUntil > Date.now(),
      dragging: window.__korvanaMock.windowCalls.filter((c) => c.op === "startDragging").length,
    }));
    await page.mouse.up();
    assert.deepEqual(got, { moved: arms, grace: arms, dragging: arms ? 1 : 0 }, selector);
  }
  // A release ends the grace but not the user's claim on the position.
  await page.evaluate(() => { layoutState.movedByUser = false; });
  const plain = await page.$eval("#t-plain", (n) => { const r = n.getBoundingClientRect(); return { x: r.x + 5, y: r.y + 5 }; });
  await page.mouse.move(plain.x, plain.y);
  await page.mouse.down();
  await page.mouse.up();
  assert.deepEqual(await page.evaluate(() => [layoutState.movedByUser, layoutState.dragUntil]), [true, 0]);
  // Once armed, the page stops placing the window for the rest of the open.
  const moves = () => page.evaluate(() => window.__korvanaMock.windowCalls.filter((c) => c.op === "setPosition").length);
  const before = await moves();
  await page.evaluate(() => { layoutState.lastX = null; return layout(); });
  assert.equal(await moves(), before);
  // A right press or a press on the resize border never arms.
  await page.evaluate(() => { layoutState.movedByUser = false; });
  await page.mouse.down({ button: "right" });
  await page.mouse.up({ button: "right" });
  for (const [x, y] of [[3, plain.y], [plain.x, 7], [await page.evaluate(() => innerWidth - 7), plain.y]]) {
    // Each point lies on the header, where a press elsewhere would arm.
    const inHeader = await page.evaluate(([a, b]) => Boolean(document.elementFromPoint(a, b)?.closest("[data-drag-region=deep]")), [x, y]);
    assert.ok(inHeader, `${x},${y}`);
    await page.mouse.move(x, y);
    await page.mouse.down();
    await page.mouse.up();
  }
  assert.equal(await page.evaluate(() => layoutState.movedByUser), false);
  await context.close();
});

test("losing focus closes the popover, except right after the reveal, while signing in or moving", async () => {
  const { context, page } = await popover(pages, { clock: "2026-12-15T12:00:00Z" });
  await seedCache(page, [action("a")]);
  const openNow = async () => {
    await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload());
    await page.waitForFunction(() => document.body.classList.contains("shown"));
  };
  const blurAfter = async (ms, before) => {
    await openNow();
    if (before) await page.evaluate(before);
    await context.clock.runFor(ms);
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    // The close plays out (230 ms at most) before the command goes.
    await context.clock.runFor(300);
    return (await commands(page, "dismiss")).length;
  };
  assert.equal(await blurAfter(300), 0, "300 ms after the reveal");
  assert.equal(await blurAfter(400), 1, "400 ms after the reveal");
  assert.deepEqual((await commands(page, "dismiss"))[0].args, { restoreFocus: false });
  assert.equal(await blurAfter(1000, () => { accountState.signingIn = true; }), 1, "signing in");
  assert.equal(await blurAfter(1000, () => { openState.completing = true; }), 1, "a close under way");
  // A drag press: the blur of the window move does not close, until the grace ends.
  const plain = await page.$eval("#menu-sub", (n) => { const r = n.getBoundingClientRect(); return { x: r.x + 20, y: r.y + r.height / 2 }; });
  await openNow();
  await context.clock.runFor(1000);
  await page.mouse.move(plain.x, plain.y);
  await page.mouse.down();
  await context.clock.runFor(19_000);
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await context.clock.runFor(300);
  assert.equal((await commands(page, "dismiss")).length, 1, "within the drag grace");
  await page.mouse.up();
  await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await context.clock.runFor(300);
  assert.equal((await commands(page, "dismiss")).length, 2, "after the release");
  // The close sends one cancel and one dismiss, however many blurs follow.
  await openNow();
  await context.clock.runFor(1000);
  const cancelsBefore = (await commands(page, "pipeline_cancel")).length;
  for (let i = 0; i < 3; i++) await page.evaluate(() => window.dispatchEvent(new Event("blur")));
  await context.clock.runFor(300);
  assert.equal((await commands(page, "dismiss")).length, 3);
  assert.equal((await commands(page, "pipeline_cancel")).length, cancelsBefore + 1);
  await context.close();
});

// A move loop may swallow the release (GDK's, with no window manager), and a border resize arms the
// grace without the page seeing its press: the grace must still end once the pointer is free.
test("the drag grace ends at the first move with no button down, and a border resize arms it too", async () => {
  const { context, page } = await popover(pages, { clock: "2026-12-15T12:00:00Z" });
  await seedCache(page, [action("a")]);
  await openAndShow(page, payload());
  await panelSettled(page);
  const header = await page.$eval("#menu-sub", (n) => { const r = n.getBoundingClientRect(); return { x: r.x + 20, y: r.y + r.height / 2 }; });
  // A press whose release the move loop takes: the page sees the mousedown only.
  const pressNoRelease = () => page.evaluate(({ x, y }) => {
    document.elementFromPoint(x, y).dispatchEvent(new MouseEvent("mousedown", {
      bubbles: true, composed: true, button: 0, buttons: 1, clientX: x, clientY: y }));
  }, header);
  const heldPress = async () => { await page.mouse.move(header.x, header.y); await page.mouse.down(); };
  const resizeStarted = () => page.evaluate(() => window.__korvanaMock.emit("resize-started", null));
  const moveFree = () => page.mouse.move(header.x + 30, header.y + 10, { steps: 2 });
  const moveHeld = () => page.mouse.move(header.x + 30, header.y + 10, { steps: 2 });
  const focusBack = () => page.evaluate(() => window.dispatchEvent(new Event("focus")));
  const rows = [
    // [what, how the grace is armed, what follows, the blur closes]
    ["a press whose release was taken, then a free move", pressNoRelease, moveFree, true],
    ["a press whose release was taken, no move yet", pressNoRelease, null, false],
    ["a held press that moves keeps the grace", heldPress, moveHeld, false],
    ["a border resize", resizeStarted, null, false],
    ["a border resize, then a free move", resizeStarted, moveFree, true],
    ["a border resize, then the focus back", resizeStarted, focusBack, true],
  ];
  for (const [what, arm, then, closes] of rows) {
    // Nothing held, armed or left closing from the row before (the native side hides after a dismiss).
    await page.mouse.up();
    await page.mouse.move(header.x, header.y);
    await page.evaluate(() => { layoutState.dragUntil = 0; window.__korvanaMock.emit("korvana-hidden", null); });
    const before = (await commands(page, "dismiss")).length;
    await openAndShow(page, payload());
    // Each open plays the reveal again: the press must find the header where it was measured.
    await panelSettled(page);
    await context.clock.runFor(1000);
    await arm();
    assert.ok(await page.evaluate(() => layoutState.dragUntil > Date.now()), `${what}: armed`);
    if (then) await then();
    await context.clock.runFor(1000);
    await page.evaluate(() => window.dispatchEvent(new Event("blur")));
    await context.clock.runFor(300);
    assert.equal((await commands(page, "dismiss")).length - before, closes ? 1 : 0, what);
  }
  await context.close();
});

test("the close plays the panel out before the window goes, and not at all when hidden or still", async () => {
  for (const [reducedMotion, shown, closingSeen, waitMs] of [["no-preference", true, true, 230], ["reduce", true, false, 0],
    ["no-preference", false, false, 0]]) {
    const { context, page } = await popover(pages, { clock: "2026-12-15T12:00:00Z", reducedMotion });
    await seedCache(page, [action("a")]);
    await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload());
    await page.waitForFunction(() => document.body.classList.contains("shown"));
    if (!shown) await page.evaluate(() => document.body.classList.remove("shown"));
    // No animation end is ever reported: the backstop alone must end the close.
    await page.evaluate(() => { els.app.style.animation = "none"; });
    await page.evaluate(() => dismiss(true));
    const closing = await page.evaluate(() => document.body.classList.contains("closing"));
    assert.equal(closing, closingSeen, reducedMotion);
    if (waitMs) {
      // The animation's end is not awaited past its backstop.
      await context.clock.runFor(waitMs - 1);
      assert.equal((await commands(page, "dismiss")).length, 0);
      await context.clock.runFor(1);
    }
    assert.deepEqual((await commands(page, "dismiss")).map((c) => c.args), [{ restoreFocus: true }]);
    await page.evaluate(() => window.__korvanaMock.emit("korvana-hidden"));
    assert.deepEqual(await page.evaluate(() => [...document.body.classList].filter((c) => c === "shown" || c === "closing")), []);
    await context.close();
  }
});

test("a reported animation end closes at once, and the backstop after it sends nothing more", async () => {
  const { context, page } = await popover(pages, { clock: "2026-12-15T12:00:00Z" });
  await seedCache(page, [action("a")]);
  await page.evaluate((p) => window.__korvanaMock.emit("korvana-open", p), payload());
  await page.waitForFunction(() => document.body.classList.contains("shown"));
  await page.evaluate(() => { els.app.style.animation = "none"; });
  await page.evaluate(() => dismiss(true));
  await context.clock.runFor(100);
  // A child's animation end bubbles up too; only the panel's own ends the close.
  await page.evaluate(() => els.app.firstElementChild.dispatchEvent(new AnimationEvent("animationend", { bubbles: true })));
  assert.equal((await commands(page, "dismiss")).length, 0);
  await page.evaluate(() => els.app.dispatchEvent(new AnimationEvent("animationend", { bubbles: true })));
  assert.equal((await commands(page, "dismiss")).length, 1);
  await context.clock.runFor(400);
  await page.evaluate(() => els.app.dispatchEvent(new AnimationEvent("animationend", { bubbles: true })));
  assert.deepEqual((await commands(page, "dismiss")).map((c) => c.args), [{ restoreFocus: true }]);
  await context.close();
});

test("a layout while the reveal still scales the panel in asks for the panel's own height", async () => {
  const { context, page } = await popover(pages);
  await seedCache(page, [action("a"), action("b"), action("c")]);
  await openAndShow(page, payload());
  const { atRest, midway } = await page.evaluate(async () => {
    const app = document.getElementById("app");
    const heights = () => window.__korvanaMock.windowCalls.filter((c) => c.op === "setSize").map((c) => c.args.height);
    for (const a of app.getAnimations()) a.finish();
    layoutState.lastH = 0;  // ask again even at the same height
    await layout();
    const rest = heights().pop();
    // Held a fifth of the way into the reveal, where the panel is drawn at about 90 %.
    document.body.classList.remove("shown");
    void app.offsetWidth;
    document.body.classList.add("shown");
    for (const a of app.getAnimations()) { a.pause(); a.currentTime = 20; }
    layoutState.lastH = 0;
    await layout();
    return { atRest: rest, midway: heights().pop() };
  });
  assert.ok(atRest > 100, `a list of three is ${atRest} high`);
  assert.equal(midway, atRest);
  await context.close();
});
