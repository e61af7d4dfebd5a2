// Shared steps of the popover tests: a page with a mock monitor, an open, a seeded action cache.
import { CLIENT_KEY, openPage } from "./harness.mjs";

export const MONITOR = {
  name: "mock-1",
  position: { x: 0, y: 0 },
  size: { width: 1280, height: 800 },
  workArea: { position: { x: 0, y: 0 }, size: { width: 1280, height: 800 } },
  scaleFactor: 1,
};

// The popover page with a window that answers every monitor question with one monitor.
export async function popover(pages, options = {}, setup) {
  const opened = await openPage(pages.browser, `${pages.origin}/index.html`, setup,
    { viewport: { width: 420, height: 640 }, ...options });
  await opened.page.waitForFunction(() => typeof onOpen === "function");
  await opened.page.evaluate((mon) => {
    const m = window.__korvanaMock;
    m.respond("window.currentMonitor", () => mon);
    m.respond("window.monitorFromPoint", () => mon);
  }, "monitor" in options ? options.monitor : MONITOR);
  return opened;
}

export function payload(extra = {}) {
  return {
    selectedText: "hello world",
    clipboardText: "",
    hasSelection: true,
    deviceId: "dev-1",
    apiKey: CLIENT_KEY,
    apiToken: "",
    replaceable: true,
    ...extra,
  };
}

// Emits korvana-open and waits until the page has revealed itself.
export async function openAndShow(page, p) {
  await page.evaluate((body) => window.__korvanaMock.emit("korvana-open", body), p);
  await page.waitForFunction(() => document.body.classList.contains("shown"), null, { timeout: 20000 });
}

// Resolves once the panel's own animation, the reveal or the play-out, has run its course (at once
// where none plays). It runs in real time whatever the page's clock says, and scales the panel about
// its centre: a box read or a point pressed before then is the scaled panel's, or past its edge.
export async function panelSettled(page) {
  await page.evaluate(() => Promise.all(document.getElementById("app").getAnimations().map((a) => a.finished.catch(() => {}))));
}

// A fresh cache: the open draws from it and sends no listing request.
export async function seedCache(page, list, at = "now") {
  await page.evaluate(([l, when]) => {
    localStorage.setItem("korvana_actions_v1", JSON.stringify(l));
    localStorage.setItem("korvana_actions_at_v1", String(when === "now" ? Date.now() : when));
  }, [list, at]);
}

export function action(id, extra = {}) {
  return { id, name: id.toUpperCase(), icon: "•", plan: [{ venue: "server" }], pack_name: "Pack", author: "ada", ...extra };
}

export async function rowKeys(page) {
  return page.$$eval("#list li.item", (items) => items.map((li) => listState.filtered[Number(li.dataset.i)].key));
}

export async function rowTexts(page) {
  return page.$$eval("#list li.item", (items) => items.map((li) => ({
    name: li.querySelector(".name").textContent,
    cost: li.querySelector(".cost") ? li.querySelector(".cost").textContent : null,
    flags: li.querySelector(".flags") ? li.querySelector(".flags [aria-hidden]").textContent : "",
    title: li.title,
  })));
}

export async function commands(page, name) {
  return page.evaluate((n) => window.__korvanaMock.calls.filter((c) => c.command === n), name);
}
