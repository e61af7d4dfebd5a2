// The theme script and the portal animation in Chromium: the stored value, the system scheme,
// a storage that refuses, the settings confirmation, and reduced motion.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openPage, usePages } from "./harness.mjs";
import { panelSettled } from "./popover_open.mjs";

const pages = usePages();

const isLight = (page) => page.evaluate(() => document.documentElement.classList.contains("theme-light"));
const stored = (page) => page.evaluate(() => localStorage.getItem("korvana.theme"));
const store = (value) => (value === null ? "localStorage.removeItem('korvana.theme')"
                                         : `localStorage.setItem('korvana.theme', ${JSON.stringify(value)})`);

test("the stored theme applies at load; an unknown or missing value renders dark and is stored as dark", async () => {
  const cases = [
    // [stored, light class, stored afterwards]
    ["sepia", false, "dark"],
    [null, false, "dark"],
    ["light", true, "light"],
    ["dark", false, "dark"],
  ];
  for (const [value, light, after] of cases) {
    const { context, page } = await openPage(pages.browser, `${pages.origin}/index.html`, store(value), { colorScheme: "light" });
    assert.equal(await isLight(page), light, String(value));
    assert.equal(await stored(page), after, String(value));
    assert.equal(await page.evaluate(() => getComputedStyle(document.documentElement).colorScheme), light ? "light" : "dark");
    await context.close();
  }
});

test("the theme applies before the first paint: the class is set when the body is parsed", async () => {
  const { context, page } = await openPage(pages.browser, `${pages.origin}/index.html`, () => {
    localStorage.setItem("korvana.theme", "light");
    document.addEventListener("readystatechange", () => {
      if (!window.__atInteractive) window.__atInteractive = document.documentElement.classList.contains("theme-light");
    }, { once: true });
  });
  assert.equal(await page.evaluate(() => window.__atInteractive), true);
  await context.close();
});

test("\"system\" follows the operating system's scheme while the window is open", async () => {
  const { context, page } = await openPage(pages.browser, `${pages.origin}/index.html`, null, { colorScheme: "dark" });
  await page.evaluate(() => korvanaTheme.apply("system"));
  assert.equal(await isLight(page), false);
  assert.equal(await stored(page), "system");
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForFunction(() => document.documentElement.classList.contains("theme-light"));
  await page.emulateMedia({ colorScheme: "dark" });
  await page.waitForFunction(() => !document.documentElement.classList.contains("theme-light"));
  // A fixed choice ignores the scheme.
  await page.evaluate(() => korvanaTheme.apply("dark"));
  await page.emulateMedia({ colorScheme: "light" });
  await page.waitForTimeout(100);
  assert.equal(await isLight(page), false);
  await context.close();
});

test("with a storage that throws the theme still applies", async () => {
  const { context, page, consoleErrors } = await openPage(pages.browser, `${pages.origin}/index.html`, null, { storage: "throwing" });
  assert.equal(await isLight(page), false);
  await page.evaluate(() => korvanaTheme.apply("light"));
  assert.equal(await isLight(page), true);
  assert.equal(await page.$eval("#menu", (n) => getComputedStyle(n).backgroundColor), "rgba(249, 249, 252, 0.99)");
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test("initFromSettings applies the settings' theme, and keeps the cached one when the call fails or has none", async () => {
  const cases = [
    // [cached, get_settings answer (or an Error to reject), light afterwards]
    ["dark", { theme: "light", app_lang: "en" }, true],
    ["light", { theme: "dark" }, false],
    ["light", new Error("settings unreadable"), true],
    ["light", {}, true],
    ["light", null, true],
  ];
  for (const [cached, answer, light] of cases) {
    const rejects = answer instanceof Error;
    const setup = `${store(cached)}; window.__korvanaMock.respond("get_settings", () => {
      ${rejects ? `throw new Error(${JSON.stringify(answer.message)})` : `return ${JSON.stringify(answer)}`}; });`;
    const { context, page } = await openPage(pages.browser, `${pages.origin}/feedback.html`, setup);
    await page.waitForFunction(() => window.__korvanaMock.calls.some((c) => c.command === "get_settings"));
    await page.waitForTimeout(50);
    assert.equal(await isLight(page), light, JSON.stringify([cached, String(answer)]));
    await context.close();
  }
  // Outside the shell there is nothing to ask; the cache stays.
  const { context, page } = await openPage(pages.browser, `${pages.origin}/diag.html`, store("light"), { bridge: false });
  assert.equal(await isLight(page), true);
  await context.close();
});

test("the portal plays in with shown and out with closing, and not at all under reduced motion", async () => {
  for (const motion of ["no-preference", "reduce"]) {
    const { context, page } = await openPage(pages.browser, `${pages.origin}/index.html`, null, { reducedMotion: motion });
    const animation = () => page.$eval("#app", (n) => getComputedStyle(n).animationName);
    const opacity = () => page.$eval("#app", (n) => getComputedStyle(n).opacity);
    assert.equal(await opacity(), "0");  // invisible until placed
    await page.evaluate(() => document.body.classList.add("shown"));
    assert.equal(await animation(), motion === "reduce" ? "none" : "portal-in");
    await page.evaluate(() => document.body.classList.add("closing"));
    assert.equal(await animation(), motion === "reduce" ? "none" : "portal-out");
    if (motion === "no-preference") {
      // The play-out holds its end state until the window goes.
      await panelSettled(page);
      assert.equal(await opacity(), "0");
      assert.equal(await page.$eval("#app", (n) => getComputedStyle(n).animationFillMode), "forwards");
    }
    // Hidden between opens: the next open starts from an invisible page, not the end of the play-out.
    await page.evaluate(() => document.body.classList.remove("shown", "closing"));
    await page.evaluate(() => document.body.classList.add("shown"));
    assert.equal(await animation(), motion === "reduce" ? "none" : "portal-in");
    await page.waitForFunction(() => getComputedStyle(document.getElementById("app")).opacity === "1");
    await context.close();
  }
});

test("hidden wins over every display rule, and an empty filter stays a focusable 1 × 1 box", async () => {
  const { context, page } = await openPage(pages.browser, `${pages.origin}/index.html`);
  const got = await page.evaluate(() => {
    const strip = document.getElementById("update-strip");
    const shownDisplay = (strip.classList.remove("hidden"), getComputedStyle(strip).display);
    strip.classList.add("hidden");
    const header = document.querySelector("#menu .query");
    header.classList.add("empty-query");
    const filter = document.getElementById("filter");
    filter.focus();
    const r = filter.getBoundingClientRect();
    return { shownDisplay, hiddenDisplay: getComputedStyle(strip).display, w: r.width, h: r.height,
             focused: document.activeElement === filter, headerPadding: getComputedStyle(header).paddingTop };
  });
  assert.deepEqual(got, { shownDisplay: "flex", hiddenDisplay: "none", w: 1, h: 1, focused: true, headerPadding: "0px" });
  // The keystroke that reveals the field reaches it.
  await page.keyboard.type("f");
  assert.equal(await page.$eval("#filter", (n) => n.value), "f");
  await context.close();
});
