// The feedback page in Chromium on Playwright's clock: the Send button's state, the keys, the
// field limits, sending, closing and a failed send.
import assert from "node:assert/strict";
import { test } from "node:test";

import { focusWalk, openPage, screenshot, usePages } from "./harness.mjs";

const pages = usePages();

// send_feedback waits for the test: window.__settle(true) succeeds, window.__settle("text") refuses.
const HELD_SEND = `window.__korvanaMock.respond("send_feedback", () => new Promise((ok, no) => {
  window.__settle = (r) => (r === true ? ok(null) : no(r));
}));`;

async function feedback(options = {}) {
  const opened = await openPage(pages.browser, `${pages.origin}/feedback.html`, HELD_SEND,
                                { clock: new Date("2026-12-15T12:00:00Z"), viewport: { width: 460, height: 430 }, ...options });
  await opened.page.waitForFunction(() => document.activeElement && document.activeElement.id === "name");
  return opened;
}

const sends = (page) => page.evaluate(() => window.__korvanaMock.calls.filter((c) => c.command === "send_feedback").map((c) => c.args));
const closes = (page) => page.evaluate(() => window.__korvanaMock.windowCalls.filter((c) => c.op === "close").length);
const sendDisabled = (page) => page.$eval("#send", (n) => n.disabled);
const note = (page) => page.$eval("#note", (n) => ({ text: n.textContent, cls: n.className }));

test("the page opens empty with Name focused and Send disabled; Send follows the trimmed message", async () => {
  const { context, page, consoleErrors } = await feedback();
  assert.equal(await sendDisabled(page), true);
  for (const [text, disabled] of [[" ", true], ["  \n\t ", true], [" x ", false], ["", true], ["hello", false]]) {
    await page.fill("#body", text);
    assert.equal(await sendDisabled(page), disabled, JSON.stringify(text));
  }
  // Name and e-mail never hold Send back, whatever they contain.
  await page.fill("#email", "half@");
  assert.equal(await sendDisabled(page), false);
  assert.deepEqual(consoleErrors, []);
  await context.close();
});

test("the fields take at most 120, 200 and 5000 characters", async () => {
  const { context, page } = await feedback();
  for (const [id, limit] of [["name", 120], ["email", 200], ["body", 5000]]) {
    await page.focus(`#${id}`);
    await page.keyboard.insertText("a".repeat(limit + 30));
    assert.equal(await page.$eval(`#${id}`, (n) => n.value.length), limit, id);
  }
  await context.close();
});

test("Ctrl+Enter sends only with a message; the arguments are trimmed and empty fields are null", async () => {
  const { context, page } = await feedback();
  await page.keyboard.type("  Ada  ");
  await page.focus("#body");
  await page.keyboard.press("Control+Enter");
  assert.deepEqual(await sends(page), []);
  await page.keyboard.type("  it froze  ");
  await page.keyboard.press("Enter");  // a plain Enter is a line break
  await page.keyboard.type("twice");
  assert.deepEqual(await sends(page), []);
  await page.keyboard.press("Control+Enter");
  assert.deepEqual(await sends(page), [{ kind: "feedback", name: "Ada", email: null, body: "it froze  \ntwice",
                                         includeDiagnostics: false }]);
  assert.deepEqual(await note(page), { text: "Sending…", cls: "" });
  await context.close();
});

test("a sent message thanks and closes the window 900 ms later", async () => {
  const { context, page } = await feedback();
  await page.fill("#email", " ada@example.test ");
  await page.fill("#body", "great");
  await page.click("#send");
  assert.equal((await sends(page))[0].email, "ada@example.test");
  assert.equal((await sends(page))[0].name, null);
  await page.evaluate(() => window.__settle(true));
  await page.waitForFunction(() => document.getElementById("note").className === "good");
  assert.deepEqual(await note(page), { text: "Thank you — sent.", cls: "good" });
  await page.clock.runFor(899);
  assert.equal(await closes(page), 0);
  await page.clock.runFor(2);
  assert.equal(await closes(page), 1);
  await context.close();
});

test("a refused send keeps everything typed, says why and allows a retry", async () => {
  const { context, page } = await feedback();
  await page.fill("#name", "Ada");
  await page.fill("#body", "my message");
  await page.click("#send");
  const why = "rate limited — please try again later";
  await page.evaluate((r) => window.__settle(r), why);
  await page.waitForFunction(() => document.getElementById("note").className === "bad");
  assert.deepEqual(await note(page), { text: `Could not send (${why}). Your message is still here — try again.`, cls: "bad" });
  assert.deepEqual(await page.evaluate(() => [document.getElementById("name").value, document.getElementById("body").value]), ["Ada", "my message"]);
  assert.equal(await sendDisabled(page), false);
  await page.clock.runFor(5000);
  assert.equal(await closes(page), 0);
  await page.click("#send");
  assert.equal((await sends(page)).length, 2);
  await context.close();
});

test("while a send is in flight Send stays disabled whatever the message says", async () => {
  const { context, page } = await feedback();
  await page.fill("#body", "first");
  await page.click("#send");
  await page.focus("#body");
  await page.keyboard.type(" and more");
  assert.equal(await sendDisabled(page), true);
  await page.keyboard.press("Control+Enter");
  await page.evaluate(() => document.getElementById("send").click());
  assert.equal((await sends(page)).length, 1);
  await page.evaluate(() => window.__settle("offline"));
  await page.waitForFunction(() => !document.getElementById("send").disabled);
  await context.close();
});

test("Escape and Close close the window; outside the shell a send succeeds and nothing closes", async () => {
  const { context, page } = await feedback();
  await page.keyboard.press("Escape");
  assert.equal(await closes(page), 1);
  await page.click("#cancel");
  assert.equal(await closes(page), 2);
  await context.close();

  const plain = await openPage(pages.browser, `${pages.origin}/feedback.html`, null, { bridge: false, clock: new Date("2026-12-15T12:00:00Z") });
  await plain.page.fill("#body", "hi");
  await plain.page.click("#send");
  await plain.page.waitForFunction(() => document.getElementById("note").textContent === "Thank you — sent.");
  await plain.page.clock.runFor(1000);
  await plain.page.keyboard.press("Escape");
  assert.deepEqual(plain.consoleErrors, []);
  await plain.context.close();
});

test("Tab and Shift+Tab walk the page's own controls and wrap; a disabled Send is no stop", async () => {
  const { context, page } = await feedback();
  const walk = (key, n) => focusWalk(page, key, n);
  assert.deepEqual(await walk("Tab", 5), ["email", "body", "cancel", "name", "email"]);
  assert.deepEqual(await walk("Shift+Tab", 3), ["name", "cancel", "body"]);
  await page.keyboard.type("it froze");
  assert.deepEqual(await walk("Tab", 4), ["cancel", "send", "name", "email"]);
  assert.deepEqual(await walk("Shift+Tab", 3), ["name", "send", "cancel"]);
  // Typing still types: Tab moved no text.
  assert.equal(await page.inputValue("#body"), "it froze");
  await context.close();
});

test("screenshots: the feedback page in both themes", async () => {
  for (const theme of ["dark", "light"]) {
    const { context, page } = await feedback({ colorScheme: theme });
    await page.evaluate((t) => korvanaTheme.apply(t), theme);
    await page.fill("#name", "Ada");
    await page.fill("#body", "The popover opened on the wrong screen.");
    await page.focus("#body");
    await screenshot(page, `chromium-feedback-${theme}`);
    await context.close();
  }
});
