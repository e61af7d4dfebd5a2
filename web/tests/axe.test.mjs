// axe-core's WCAG 2.1 A and AA rules over every state of the popover in English and German, and
// over the diagnostics, feedback and burst windows, each in both themes: no serious or critical
// violation anywhere.
import assert from "node:assert/strict";
import { test } from "node:test";

import { openPage, usePages } from "./harness.mjs";
import { axeViolations } from "./axe.mjs";
import { popoverStates } from "./popover_states.mjs";

const pages = usePages({ service: true });
const { STATES, statesPage, settled } = popoverStates(pages);

for (const lang of ["en", "de"]) {
  for (const theme of ["dark", "light"]) {
    test(`every popover state: ${lang}, ${theme}`, async () => {
      const { context, page, consoleErrors } = await statesPage(lang, theme);
      const found = [];
      try {
        for (const [name, go] of STATES) {
          await go(page);
          await settled(page);
          for (const v of await axeViolations(page)) found.push(`${name}: ${v}`);
        }
        assert.deepEqual(found, []);
        assert.deepEqual(consoleErrors, []);
      } finally {
        await context.close();
      }
    });
  }
}

const REPORT = { version: "0.6.4", build: "3f9c2ab", buildEpoch: 1765800000, os: "linux", backendUrl: "https://api.korvana.test",
  deviceId: "dev-42", hotkeyOk: false, inputMonitoringOk: null, popoverOpen: false, staleProcess: true,
  logs: Array.from({ length: 80 }, (_, i) => `12:00:${String(i % 60).padStart(2, "0")} hotkey: install failed: no X display`) };

// Each small window as it first shows, then after what changes its look (a note, a refusal).
const WINDOWS = [
  ["diag.html", `window.__korvanaMock.respond("get_diagnostics", () => (${JSON.stringify(REPORT)}));
                 window.__korvanaMock.respond("send_feedback", () => { throw new Error("rate limited"); });`,
   async (page) => {
     await page.waitForFunction(() => document.getElementById("status").textContent !== "loading…");
     await page.click("#send");
     await page.waitForFunction(() => document.getElementById("note").className === "bad");
   }],
  ["feedback.html", `window.__korvanaMock.respond("send_feedback", () => { throw new Error("rate limited"); });`,
   async (page) => {
     await page.fill("#body", "The popover opened on the wrong screen.");
     await page.click("#send");
     await page.waitForFunction(() => document.getElementById("note").className === "bad");
   }],
  ["burst.html", `window.__BURST__ = { x: 100, y: 100, c1: "#7c5cff", c2: "#9a9aa6" };`, async () => {}],
];

for (const theme of ["dark", "light"]) {
  test(`the diagnostics, feedback and burst windows: ${theme}`, async () => {
    const found = [];
    for (const [file, setup, change] of WINDOWS) {
      const setupTheme = `localStorage.setItem("korvana.theme", ${JSON.stringify(theme)}); ${setup}`;
      const { context, page } = await openPage(pages.browser, `${pages.origin}/${file}`, setupTheme,
                                               { viewport: { width: 580, height: 460 }, colorScheme: theme });
      try {
        for (const v of await axeViolations(page)) found.push(`${file}: ${v}`);
        await change(page);
        for (const v of await axeViolations(page)) found.push(`${file} after a change: ${v}`);
      } finally {
        await context.close();
      }
    }
    assert.deepEqual(found, []);
  });
}
