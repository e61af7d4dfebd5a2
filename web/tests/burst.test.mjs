// The burst: the overlay page drawing its pieces frame by frame (frames driven by the test), and
// the popover's wait for it on the clock.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openPage, usePages } from "./harness.mjs";
import { popover } from "./popover_open.mjs";

const pages = usePages();

// The overlay page with its frames in the test's hand, every random draw `r`, and each drawn
// rectangle recorded with its colour, opacity and place.
async function overlay(params, r = 0.5) {
  const setup = ([p, rnd]) => {
    if (p !== null) window.__BURST__ = p;
    Math.random = () => rnd;
    window.__frames = [];
    window.requestAnimationFrame = (cb) => { window.__frames.push(cb); return window.__frames.length; };
    window.__drawn = [];
    const proto = CanvasRenderingContext2D.prototype;
    const fillRect = proto.fillRect;
    proto.fillRect = function (...args) {
      const m = this.getTransform();
      window.__drawn.push({ colour: this.fillStyle, alpha: this.globalAlpha, x: m.e / devicePixelRatio, y: m.f / devicePixelRatio });
      return fillRect.apply(this, args);
    };
  };
  // The light scheme these cases have always run in (a new context's default).
  return openPage(pages.browser, `${pages.origin}/burst.html`, `(${setup})(${JSON.stringify([params, r])})`,
    { viewport: { width: 800, height: 600 }, colorScheme: "light" });
}

// Runs the next frame at `ms` after the first; returns what it drew.
async function frameAt(page, ms) {
  return page.evaluate((t) => {
    const cb = window.__frames.shift();
    if (!cb) return null;
    window.__drawn = [];
    cb(1000 + t);
    return window.__drawn;
  }, ms);
}

const closes = (page) => page.evaluate(() => window.__korvanaMock.calls.filter((c) => c.command === "close_burst").length);

test("the page is one canvas filling a transparent, click-through window", async () => {
  const { context, page, consoleErrors } = await overlay({ x: 10, y: 20 });
  assert.equal(await page.title(), "Korvana");
  const look = await page.evaluate(() => {
    const c = document.getElementById("c");
    const b = getComputedStyle(document.body);
    return { tags: [...document.body.children].map((n) => n.tagName), w: c.width, h: c.height, display: getComputedStyle(c).display,
      events: b.pointerEvents, bg: b.backgroundColor, margin: b.margin, overflow: b.overflow, select: b.userSelect };
  });
  assert.deepEqual(look, { tags: ["CANVAS", "SCRIPT"], w: 800, h: 600, display: "block", events: "none", bg: "rgba(0, 0, 0, 0)",
    margin: "0px", overflow: "hidden", select: "none" });
  assert.deepEqual(consoleErrors, [], "the nonce style block applies under the policy");
  await context.close();
});

test("parameters are taken only when valid, else the centre and the two default colours", async () => {
  const rows = [
    // [parameters, origin, c1, c2 (as the canvas reads a colour back)]
    [null, [400, 300], "#7c5cff", "#9a9aa6"],
    [{ x: 100, y: "50", c1: "#ABC", c2: "#12345678" }, [100, 50], "#aabbcc", "rgba(18, 52, 86, 0.47)"],
    [{ x: "left", y: NaN, c1: "red", c2: "#12" }, [400, 300], "#7c5cff", "#9a9aa6"],
    [{ c1: "#123456789", c2: "#abcd; background: url(x)" }, [400, 300], "#7c5cff", "#9a9aa6"],
  ];
  for (const [params, [x, y], c1, c2] of rows) {
    // r = 0.5: every piece flies straight up, with no delay beyond 45 ms.
    const { context, page } = await overlay(params);
    await frameAt(page, 0);
    const drawn = await frameAt(page, 100);
    assert.equal(drawn.length, 64, JSON.stringify(params));
    for (const d of drawn) assert.ok(Math.abs(d.x - x) < 0.001, `x of ${JSON.stringify(params)}`);
    const lt = 0.1 - 0.045;
    // Speed 260 + 0.5 × 520, straight up, damped, with gravity.
    const expectedY = y - 520 * lt * Math.pow(0.86, lt) + 450 * lt * lt;
    assert.ok(Math.abs(drawn[0].y - expectedY) < 0.01, `y of ${JSON.stringify(params)}: ${drawn[0].y} vs ${expectedY}`);
    assert.deepEqual([...new Set(drawn.filter((_, i) => i % 2 === 0).map((d) => d.colour))], [c1.toLowerCase()]);
    assert.deepEqual([...new Set(drawn.filter((_, i) => i % 2 === 1).map((d) => d.colour))], [c2.toLowerCase()]);
    await context.close();
  }
});

test("a path does not depend on the frames in between", async () => {
  const places = [];
  for (const steps of [[0, 500], [0, 16, 33, 120, 121, 300, 500]]) {
    const { context, page } = await overlay({ x: 300, y: 400 }, 0.3);
    let drawn = null;
    for (const ms of steps) drawn = await frameAt(page, ms);
    places.push(drawn.map((d) => [d.x.toFixed(6), d.y.toFixed(6)]));
    await context.close();
  }
  assert.deepEqual(places[0], places[1]);
});

test("the burst ends at the first frame past 1.15 s with one close, the latest pieces still fading", async () => {
  // r close to 1: every piece starts 0.09 s late.
  const { context, page } = await overlay({ x: 300, y: 300 }, 0.99999);
  await frameAt(page, 0);
  const early = await frameAt(page, 50);
  assert.equal(early.length, 0, "nothing has started at 50 ms");
  const last = await frameAt(page, 1150);
  assert.equal(last.length, 64);
  for (const d of last) assert.ok(Math.abs(d.alpha - 0.23) < 0.01, `opacity ${d.alpha}`);
  assert.equal(await closes(page), 0);
  assert.deepEqual(await frameAt(page, 1151), []);
  assert.equal(await closes(page), 1);
  assert.equal(await page.evaluate(() => window.__frames.length), 0, "no frame is asked for after the end");
  await context.close();
});

test("the burst ends early once every piece has faded, and closes once", async () => {
  const { context, page } = await overlay({ x: 300, y: 300 }, 0);
  await frameAt(page, 0);
  // No delay: at 1.15 s every piece is at opacity 0 and the frame counts none.
  const drawn = await frameAt(page, 1150);
  assert.deepEqual(drawn, []);
  assert.equal(await closes(page), 1);
  assert.equal(await frameAt(page, 1200), null);
  assert.equal(await closes(page), 1);
  await context.close();
});

test("the popover's wait: nothing under reduced motion, the done event, else 2600 ms, once", async () => {
  // Reduced motion: no overlay, no command, no wait.
  {
    const { context, page } = await popover(pages, { reducedMotion: "reduce", clock: "2026-12-15T12:00:00Z" });
    assert.equal(await page.evaluate(async () => { await burst(); return window.__korvanaMock.calls.filter((c) => c.command === "burst").length; }), 0);
    await context.close();
  }
  const { context, page } = await popover(pages, { clock: "2026-12-15T12:00:00Z" });
  await page.evaluate(() => {
    const m = window.__korvanaMock;
    m.respond("window.outerPosition", () => ({ x: 101, y: 50 }));
    m.respond("window.innerSize", () => ({ width: 801, height: 400 }));
    window.__resolved = 0;
    window.__wait = () => burst().then(() => { window.__resolved++; });
  });
  // The done event ends the wait.
  await page.evaluate(() => { window.__wait(); });
  await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "burst"));
  const sent = await page.evaluate(() => window.__korvanaMock.calls.find((c) => c.command === "burst").args);
  assert.deepEqual(sent, { cx: 501.5, cy: 250, c1: "#7c5cff", c2: "#9a9aa6" });
  assert.equal(await page.evaluate(() => window.__resolved), 0);
  // (emit answers the number of subscribers left after the handlers ran: the wait unsubscribes itself.)
  assert.equal(await page.evaluate(() => window.__korvanaMock.emit("korvana-burst-done")), 0);
  await page.waitForFunction(() => window.__resolved === 1);
  await context.clock.runFor(3000);
  assert.equal(await page.evaluate(() => window.__resolved), 1);
  // No event: the timer ends it at 2600 ms, and a late event changes nothing.
  await page.evaluate(() => { window.__wait(); });
  await context.clock.runFor(2599);
  assert.equal(await page.evaluate(() => window.__resolved), 1);
  await context.clock.runFor(1);
  await page.waitForFunction(() => window.__resolved === 2);
  assert.equal(await page.evaluate(() => window.__korvanaMock.emit("korvana-burst-done")), 0);
  // A failing command still ends the wait, on the timer; the light theme's colours go along.
  await page.evaluate(() => {
    document.documentElement.classList.add("theme-light");
    window.__korvanaMock.respond("burst", () => { throw new Error("no monitor"); });
    window.__wait();
  });
  await context.clock.runFor(2600);
  await page.waitForFunction(() => window.__resolved === 3);
  const light = await page.evaluate(() => window.__korvanaMock.calls.filter((c) => c.command === "burst").pop().args);
  assert.deepEqual([light.c1, light.c2], ["#6a44ff", "#6b6b78"]);
  await context.close();
});
