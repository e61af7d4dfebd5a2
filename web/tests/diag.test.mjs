// The diagnostics page in Chromium on Playwright's clock: the status lines, the log box and its
// scroll, a failing refresh, and the report to support.
import assert from "node:assert/strict";
import { test } from "node:test";

import { focusWalk, openPage, screenshot, usePages } from "./harness.mjs";

const pages = usePages();

const REPORT = {
  backendUrl: "https://api.korvana.test", build: "3f9c2ab", buildEpoch: 1765800000, deviceId: "dev-42", hotkeyOk: true,
  inputMonitoringOk: null, logs: ["12:00:01 starting Korvana", "12:00:02 backend https://api.korvana.test"], os: "linux",
  popoverOpen: false, staleProcess: false, version: "0.6.4",
};

// The page with get_diagnostics answering window.__report (a test may change it or make it throw).
async function diag(report, options = {}) {
  const setup = `window.__report = ${JSON.stringify(report)};
    window.__korvanaMock.respond("get_diagnostics", () => {
      if (window.__reportError) throw new Error(window.__reportError);
      return window.__report;
    });`;
  const opened = await openPage(pages.browser, `${pages.origin}/diag.html`, setup,
                                { clock: new Date("2026-12-15T12:00:00Z"), viewport: { width: 580, height: 460 }, ...options });
  await opened.page.waitForFunction(() => document.getElementById("status").textContent !== "loading…");
  return opened;
}

const statusLines = (page) => page.$eval("#status", (n) => n.innerText.split("\n"));

test("the status block lists the report's lines in order, with the stale line after the first", async () => {
  const { context, page, consoleErrors } = await diag({ ...REPORT, staleProcess: true });
  const lines = await statusLines(page);
  assert.equal(lines.length, 6);
  assert.match(lines[0], /^Korvana 0\.6\.4 · build 3f9c2ab · built .+ · linux$/);
  assert.ok(lines[0].includes("15") && lines[0].includes("Dec"), lines[0]);  // 15 Dec 2025 in en-US, UTC
  assert.deepEqual(lines.slice(1), [
    "a newer build is installed — quit Korvana and reopen to test it",
    "backend: https://api.korvana.test",
    "device:  dev-42",
    "hotkey listener: active",
    "popover open: false",
  ]);
  assert.equal(await page.$eval("#status b", (n) => n.textContent), "0.6.4");
  assert.equal(await page.$eval("#status .ok", (n) => n.textContent), "active");
  assert.equal(await page.$eval("#status .bad", (n) => getComputedStyle(n).color), "rgb(255, 210, 210)");
  assert.equal(await page.$eval("#logs", (n) => n.textContent), REPORT.logs.join("\n"));
  await screenshot(page, "chromium-diagnostics-dark");
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

// The window is English whatever the process's locale: its build date too.
test("the build date is written in English under any locale", async () => {
  for (const locale of ["en-US", "de-DE", "fr-FR"]) {
    const { context, page } = await diag(REPORT, { locale });
    assert.equal((await statusLines(page))[0], "Korvana 0.6.4 · build 3f9c2ab · built Dec 15, 12:00 PM · linux", locale);
    await context.close();
  }
});

test("Tab walks the buttons, the log box, the note and Send, and wraps at both ends", async () => {
  const { context, page } = await diag(REPORT);
  const walk = (key, n) => focusWalk(page, key, n);
  assert.deepEqual(await walk("Tab", 6), ["trigger", "copy", "logs", "message", "send", "trigger"]);
  assert.deepEqual(await walk("Shift+Tab", 2), ["send", "message"]);
  // The log box is named for a screen reader and scrolls by its arrows once it holds the focus.
  await page.evaluate(() => { window.__report = { ...window.__report, logs: Array.from({ length: 200 }, (_, i) => "line " + i) }; });
  await page.clock.runFor(1000);
  await page.focus("#logs");
  await page.evaluate(() => { document.getElementById("logs").scrollTop = 0; });
  await page.keyboard.press("PageDown");
  await page.waitForFunction(() => document.getElementById("logs").scrollTop > 0);
  assert.equal(await page.getAttribute("#logs", "aria-labelledby"), "logs-title");
  await context.close();
});

test("missing build and time show \"?\", a dead hotkey and a boolean input-monitoring flag get their lines", async () => {
  const report = { ...REPORT, build: undefined, buildEpoch: 0, hotkeyOk: false, inputMonitoringOk: false, popoverOpen: true,
                   logs: undefined };
  const { context, page } = await diag(report);
  const lines = await statusLines(page);
  assert.equal(lines[0], "Korvana 0.6.4 · build ? · built ? · linux");
  assert.deepEqual(lines.slice(1), [
    "backend: https://api.korvana.test",
    "device:  dev-42",
    "hotkey listener: NOT active — needs an X display with XInput 2; the start-up line that says why has left the log",
    "input monitoring: NOT granted — System Settings → Privacy & Security → Input Monitoring",
    "popover open: true",
  ]);
  assert.equal(await page.$eval("#logs", (n) => n.textContent), "");
  await context.close();
});

test("a dead hotkey is explained by the hotkey's newest log line, never by another system's permissions", async () => {
  const rows = [
    [["12:00:01 hotkey: install failed: the X server has no XInput 2", "12:00:02 backend x"],
     "NOT active — install failed: the X server has no XInput 2"],
    [["12:00:01 hotkey: low-level hooks installed", "12:05:00 hotkey: re-install failed: keyboard hook: BadAccess <&>"],
     "NOT active — re-install failed: keyboard hook: BadAccess <&>"],
    [["12:00:01 hotkey: install failed: no X display", "12:00:03 hotkey: hook is alive again"],
     "NOT active — needs an X display with XInput 2; the start-up line that says why has left the log"],
    [["12:00:01 ui: hotkey: not ours"], "NOT active — needs an X display with XInput 2; the start-up line that says why has left the log"],
  ];
  for (const [logs, expected] of rows) {
    const { context, page } = await diag({ ...REPORT, hotkeyOk: false, logs });
    assert.equal((await statusLines(page))[3], "hotkey listener: " + expected, logs.join(" | "));
    assert.doesNotMatch(await page.$eval("#status", (n) => n.textContent), /grant|Accessibility|Input Monitoring/);
    await context.close();
  }
});

test("markup in the device id and the log lines is printed, never applied", async () => {
  const { context, page } = await diag({ ...REPORT, deviceId: "<b>bold</b>&amp;", logs: ["<b>not bold</b>", "<img src=x onerror=alert(1)>"] });
  const lines = await statusLines(page);
  assert.equal(lines[2], "device:  <b>bold</b>&amp;");
  assert.equal(await page.$$eval("#status b", (n) => n.length), 1);  // only the version
  assert.equal(await page.$eval("#logs", (n) => n.textContent), "<b>not bold</b>\n<img src=x onerror=alert(1)>");
  assert.equal(await page.$eval("#logs", (n) => n.children.length), 0);
  await context.close();
});

test("the log box follows new lines at the bottom and keeps the reader's place when scrolled up", async () => {
  const many = (n) => Array.from({ length: n }, (_, i) => `12:00:${String(i % 60).padStart(2, "0")} line ${i}`);
  const { context, page } = await diag({ ...REPORT, logs: many(80) });
  const box = () => page.$eval("#logs", (n) => ({ top: n.scrollTop, bottom: n.scrollHeight - n.clientHeight }));
  // At load the box was at its (empty) bottom, so it follows.
  let b = await box();
  assert.ok(b.bottom > 0);
  assert.equal(b.top, b.bottom);
  await page.evaluate((l) => { window.__report = { ...window.__report, logs: l }; }, many(90));
  await page.clock.runFor(1000);
  await page.waitForFunction(() => document.getElementById("logs").textContent.includes("line 89"));
  b = await box();
  assert.equal(b.top, b.bottom);
  // Scrolled up: the next refresh leaves the view where it is.
  await page.$eval("#logs", (n) => { n.scrollTop = 40; });
  await page.evaluate((l) => { window.__report = { ...window.__report, logs: l }; }, many(100));
  await page.clock.runFor(1000);
  await page.waitForFunction(() => document.getElementById("logs").textContent.includes("line 99"));
  b = await box();
  assert.equal(b.top, 40);
  await context.close();
});

test("a rejected refresh keeps the display, and the next tick tries again", async () => {
  const { context, page } = await diag(REPORT);
  const before = await page.$eval("#status", (n) => n.innerHTML);
  await page.evaluate(() => { window.__reportError = "not yet"; window.__report = { ...window.__report, deviceId: "other" }; });
  const calls = () => page.evaluate(() => window.__korvanaMock.calls.filter((c) => c.command === "get_diagnostics").length);
  const n = await calls();
  await page.clock.runFor(3000);
  assert.equal(await calls(), n + 3);
  assert.equal(await page.$eval("#status", (n) => n.innerHTML), before);
  await page.evaluate(() => { window.__reportError = null; });
  await page.clock.runFor(1000);
  await page.waitForFunction(() => document.getElementById("status").textContent.includes("device:  other"));
  await context.close();
});

test("\"loading…\" stays while the first refresh is refused", async () => {
  const setup = `window.__korvanaMock.respond("get_diagnostics", () => { throw new Error("starting"); });`;
  const { context, page } = await openPage(pages.browser, `${pages.origin}/diag.html`, setup, { clock: new Date("2026-12-15T12:00:00Z") });
  await page.clock.runFor(2000);
  assert.equal(await page.textContent("#status"), "loading…");
  await context.close();
});

test("Open popover and Copy send their commands", async () => {
  const { context, page } = await diag(REPORT);
  await page.click("#trigger");
  await page.click("#copy");
  const sent = await page.evaluate(() => window.__korvanaMock.calls.filter((c) => c.command !== "get_diagnostics" && c.command !== "get_settings"));
  assert.deepEqual(sent, [{ command: "trigger_test", args: {} }, { command: "copy_diagnostics", args: {} }]);
  await context.close();
});

// A send_feedback responder the test settles by hand: window.__settle(true | "error text").
const HELD_SEND = `window.__korvanaMock.respond("send_feedback", () => new Promise((ok, no) => {
  window.__settle = (r) => (r === true ? ok(null) : no(r));
}));`;

const sends = (page) => page.evaluate(() => window.__korvanaMock.calls.filter((c) => c.command === "send_feedback").map((c) => c.args));
const note = (page) => page.$eval("#note", (n) => ({ text: n.textContent, cls: n.className }));

test("a report without a note sends the fixed body once; success thanks, empties the note and resets 4 s later", async () => {
  const { context, page } = await diag(REPORT);
  await page.evaluate(HELD_SEND);
  await page.fill("#message", "   ");
  await page.click("#send");
  assert.equal(await page.$eval("#send", (n) => n.disabled), true);
  assert.deepEqual(await note(page), { text: "Sending…", cls: "" });
  await page.click("#send", { force: true });  // disabled: a second press sends nothing
  await page.evaluate(() => document.getElementById("send").click());
  assert.deepEqual(await sends(page), [{ kind: "diagnostics", name: null, email: null, body: "(no note — diagnostics only)",
                                         includeDiagnostics: true }]);
  await page.evaluate(() => window.__settle(true));
  await page.waitForFunction(() => document.getElementById("note").textContent === "Sent — thank you.");
  assert.deepEqual(await note(page), { text: "Sent — thank you.", cls: "good" });
  assert.equal(await page.$eval("#message", (n) => n.value), "");
  assert.equal(await page.$eval("#send", (n) => n.disabled), false);
  await page.clock.runFor(3900);
  assert.equal((await note(page)).text, "Sent — thank you.");
  await page.clock.runFor(200);
  assert.deepEqual(await note(page), { text: "Sends the status and logs above, with your note.", cls: "" });
  await context.close();
});

test("a refused report names the reason, keeps the note, and is not wiped by an earlier success's reset", async () => {
  const { context, page } = await diag(REPORT);
  await page.evaluate(HELD_SEND);
  await page.fill("#message", "first");
  await page.click("#send");
  await page.evaluate(() => window.__settle(true));
  await page.waitForFunction(() => document.getElementById("note").className === "good");
  // 2 s later a second send fails; the first success's reset must not replace its message.
  await page.clock.runFor(2000);
  await page.fill("#message", "  the popover froze  ");
  await page.click("#send");
  const rate = "too many requests from this network — try again in a few minutes";
  await page.evaluate((r) => window.__settle(r), rate);
  await page.waitForFunction(() => document.getElementById("note").className === "bad");
  assert.deepEqual(await note(page), { text: `Could not send (${rate}). Use Copy and send it manually.`, cls: "bad" });
  assert.equal(await page.$eval("#message", (n) => n.value), "  the popover froze  ");
  assert.equal((await sends(page))[1].body, "the popover froze");
  await page.clock.runFor(10000);
  assert.equal((await note(page)).cls, "bad");
  assert.equal(await page.$eval("#send", (n) => n.disabled), false);
  await context.close();
});

test("without the shell the page loads and a send counts as done", async () => {
  const { context, page, consoleErrors } = await openPage(pages.browser, `${pages.origin}/diag.html`, null,
                                                           { bridge: false, clock: new Date("2026-12-15T12:00:00Z") });
  await page.waitForFunction(() => document.getElementById("status").textContent.startsWith("Korvana ?"));
  await page.click("#send");
  await page.waitForFunction(() => document.getElementById("note").textContent === "Sent — thank you.");
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test("screenshot: diagnostics in the light theme", async () => {
  const { context, page } = await diag({ ...REPORT, staleProcess: true }, { colorScheme: "light" });
  await page.evaluate(() => korvanaTheme.apply("light"));
  const bg = await page.$eval("#status", (n) => getComputedStyle(n).backgroundColor);
  assert.match(bg, /^rgba\(0, 0, 0, 0\.04\d+\)$/);  // --panel of the light set
  await screenshot(page, "chromium-diagnostics-light");
  await context.close();
});
