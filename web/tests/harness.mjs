// Page-test harness: serves web/ on loopback with the same Content-Security-Policy text the
// native side sends (and a fresh style nonce per HTML load), and drives Debian's chromium with
// the mock bridge installed before every page's own scripts.
import { execFileSync, spawn } from "node:child_process";
import { randomBytes } from "node:crypto";
import { mkdir, readFile } from "node:fs/promises";
import http from "node:http";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { after, before } from "node:test";
import { chromium } from "playwright-core";

const here = path.dirname(fileURLToPath(import.meta.url));
export const webRoot = path.resolve(here, "..");
const STYLE_NONCE = "__SHELL_STYLE_NONCE__";

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".json": "application/json",
                ".svg": "image/svg+xml", ".png": "image/png" };

// The policy a build serves; with a service URL, the one a build made for that service serves.
export function configuredPolicy(backendUrl) {
  const tool = process.env.KORVANA_PRINT_CSP;
  if (!tool) throw new Error("KORVANA_PRINT_CSP must name the policy printer (ctest sets it)");
  return execFileSync(tool, backendUrl ? ["--backend-url", backendUrl] : [], { encoding: "utf8" }).trim();
}

// The token the packer replaces with the build's service URL in the page scripts.
export const BACKEND_TOKEN = "__KORVANA_BACKEND_URL__";
export const CLIENT_KEY = process.env.KORVANA_CLIENT_KEY || "";

// The dev account service as its own process on a free port, with its test control routes.
export async function startDevService() {
  const exe = process.env.KORVANA_DEVSERVICE;
  if (!exe) throw new Error("KORVANA_DEVSERVICE must name the dev service (ctest sets it)");
  const child = spawn(exe, ["--free-port", "--test-control"], { stdio: ["ignore", "pipe", "inherit"] });
  const url = await new Promise((resolve, reject) => {
    let text = "";
    const timer = setTimeout(() => reject(new Error("the dev service did not start: " + text)), 30000);
    child.stdout.on("data", (d) => {
      text += d;
      const m = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(text);
      if (m) {
        clearTimeout(timer);
        resolve(m[1]);
      }
    });
    child.on("exit", (code) => {
      clearTimeout(timer);
      reject(new Error(`the dev service ended (${code}): ${text}`));
    });
  });
  child.stdout.resume();
  const post = async (route, body) => {
    const res = await fetch(url + route, { method: "POST", headers: { "content-type": "application/json" },
      body: JSON.stringify(body === undefined ? {} : body) });
    if (!res.ok) throw new Error(`${route}: ${res.status} ${await res.text()}`);
  };
  return {
    url,
    post,
    reset: () => post("/_test/reset"),
    release: () => post("/_test/release"),
    actionsScript: (script) => post("/_test/actions-script", script),
    quoteScript: (script) => post("/_test/quote-script", script),
    addAccount: (token) => post(`/_test/account-settings/${encodeURIComponent(token)}`, {}),
    // Until at least n requests wait in a scripted hold (each has read its script), or 20 s have passed.
    async holding(n = 1) {
      for (let i = 0; i < 800; i++) {
        if ((await (await fetch(url + "/_test/holding")).json()).holding >= n) return true;
        await new Promise((r) => setTimeout(r, 25));
      }
      return false;
    },
    // The requests the page sent (credentials redacted), preflights left out unless asked for.
    async requests({ preflights = false } = {}) {
      const res = await fetch(url + "/_test/requests");
      const all = await res.json();
      return all.filter((r) => preflights || r.method !== "OPTIONS").map((r) => ({
        ...r,
        header(name) {
          const h = r.headers.find(([k]) => k.toLowerCase() === name.toLowerCase());
          return h ? h[1] : undefined;
        },
      }));
    },
    stop() {
      child.kill("SIGTERM");
    },
  };
}

// The same rule as the native side: each placeholder becomes a fresh decimal nonce that is added to style-src.
export function applyPolicy(policy, html) {
  const nonces = [];
  const body = html.split(STYLE_NONCE).reduce((acc, part, i) => {
    if (i === 0) return part;
    const n = randomBytes(8).readBigUInt64LE().toString();
    nonces.push(`'nonce-${n}'`);
    return acc + n + part;
  }, "");
  if (nonces.length === 0) return { body, header: policy };
  const header = policy.split("; ").map((d) => (d.startsWith("style-src ") ? [d, ...nonces].join(" ") : d)).join("; ");
  return { body, header };
}

// The packed table's files that come from npm packages rather than from web/ itself.
export const vendorFiles = {
  "/vendor/mermaid.min.js": path.join(webRoot, "node_modules", "mermaid", "dist", "mermaid.min.js"),
  "/vendor/mermaid.LICENSE": path.join(webRoot, "node_modules", "mermaid", "LICENSE"),
};

// backendUrl: written into the page scripts in place of the packer's token, as a build for that
// service would carry it. options.fail: a map of path → number of requests still to answer 404 (a
// test changes it at will); the returned requests list records every path asked for.
export async function startServer(policy, backendUrl = "", options = {}) {
  const fail = options.fail || new Map();
  const requests = [];
  const server = http.createServer(async (req, res) => {
    const url = new URL(req.url, "http://127.0.0.1");
    requests.push(url.pathname);
    const left = fail.get(url.pathname);
    if (left > 0) {
      fail.set(url.pathname, left - 1);
      res.writeHead(404).end();
      return;
    }
    if (Object.hasOwn(vendorFiles, url.pathname)) {
      try {
        const type = url.pathname.endsWith(".js") ? "text/javascript" : "text/plain";
        res.writeHead(200, { "content-type": type }).end(await readFile(vendorFiles[url.pathname]));
      } catch {
        res.writeHead(404).end();
      }
      return;
    }
    const file = path.resolve(webRoot, "." + decodeURIComponent(url.pathname));
    if (!file.startsWith(webRoot + path.sep) || file.includes(`${path.sep}node_modules${path.sep}`)) {
      res.writeHead(404).end();
      return;
    }
    try {
      const data = await readFile(file);
      const type = types[path.extname(file)] || "text/plain";
      if (type === "text/html") {
        const { body, header } = applyPolicy(policy, data.toString("utf8"));
        res.writeHead(200, { "content-type": type, "content-security-policy": header }).end(body);
      } else if (type === "text/javascript" && backendUrl) {
        res.writeHead(200, { "content-type": type }).end(data.toString("utf8").split(BACKEND_TOKEN).join(backendUrl));
      } else {
        res.writeHead(200, { "content-type": type }).end(data);
      }
    } catch {
      res.writeHead(404).end();
    }
  });
  await new Promise((ok) => server.listen(0, "127.0.0.1", ok));
  return { server, origin: `http://127.0.0.1:${server.address().port}`, requests, fail };
}

export async function launch() {
  return chromium.launch({
    executablePath: process.env.KORVANA_CHROMIUM || "/usr/bin/chromium",
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update",
           "--disable-sync", "--no-first-run", "--disable-quic"],
  });
}

// A storage that refuses every use, as a private or disabled storage does.
function throwingStorage() {
  const refuse = () => { throw new DOMException("The storage is disabled", "SecurityError"); };
  Object.defineProperty(window, "localStorage", { get: refuse, configurable: true });
}

// Starting a page is the costliest step of most cases (a renderer process and its set-up), so each
// browser keeps one context and page that the cases take in turn, each on a fresh load. Closing a
// case's context sends the page to about:blank at once, so nothing of the old document runs into the
// next case, and drops the case's init scripts and listeners; taking the page clears what a new
// context would not have: cookies, permissions, the HTTP cache, every origin's storage, emulated
// media and viewport, the pointer's place. Opens the kept page cannot serve get a context of their
// own, as every open used to: a second page in the same case, a locale or time zone other than the
// default, a clock (Playwright cannot take one off a context), any open while an earlier case still
// holds the page (one that failed before closing it), and every open of a browser whose pages talk
// to the dev service: those cases count the service's requests, and on the kept page a request of
// the case before was seen in the log after the reset more often than with a context per case.
const kept = new WeakMap(); // browser → promise of { context, page, cdp, origins, busy }
const serviceBrowsers = new WeakSet();

function keptPage(browser) {
  if (!kept.has(browser)) {
    kept.set(browser, (async () => {
      const context = await browser.newContext({ locale: "en-US", timezoneId: "UTC" });
      const page = await context.newPage();
      return { context, page, cdp: await context.newCDPSession(page), origins: new Set(), busy: false };
    })());
  }
  return kept.get(browser);
}

// In the case's first document, before anything else of it runs: the storage the page itself
// caches is not reliably emptied by clearing it from outside.
function clearPageStorage() {
  localStorage.clear();
  sessionStorage.clear();
}

// The kept page as a new context with these options would give it, at about:blank.
async function resetKept(slot, { colorScheme, reducedMotion, viewport }) {
  const { context, page, cdp } = slot;
  await context.clearCookies();
  await context.clearPermissions();
  await cdp.send("Network.clearBrowserCache");
  for (const origin of slot.origins) await cdp.send("Storage.clearDataForOrigin", { origin, storageTypes: "all" });
  await page.mouse.move(-1, -1);
  await page.setViewportSize(viewport);
  await page.emulateMedia({ media: null, colorScheme, reducedMotion, forcedColors: "none", contrast: "no-preference" });
  return page.addInitScript(clearPageStorage);
}

// setup: a function (or script text) run in the page right after the mock is installed, before the
// page's scripts. options: bridge (false: no mock bridge, the page as a plain browser opens it),
// locale, timezoneId, colorScheme, reducedMotion, viewport, clock (an install time for Playwright's
// clock: the page's timers then run only when the test moves the clock), storage ("throwing").
// The returned context offers close, grantPermissions, newCDPSession and, opened with a clock, clock (page.clock
// is the same: a case opened without one leaves it alone, as the kept page cannot lose it again).
export async function openPage(browser, url, setup, options = {}) {
  const contextOptions = {
    locale: options.locale || "en-US",
    timezoneId: options.timezoneId || "UTC",
    colorScheme: options.colorScheme || "dark",
    reducedMotion: options.reducedMotion || "no-preference",
    viewport: options.viewport || { width: 320, height: 240 },
  };
  const keepable = contextOptions.locale === "en-US" && contextOptions.timezoneId === "UTC" && options.clock === undefined &&
    !serviceBrowsers.has(browser);
  let slot = keepable ? await keptPage(browser) : null;
  if (slot?.busy) slot = null;
  if (slot) slot.busy = true;
  let real, page, clearing;
  const scripts = [];
  // A context of its own takes the scripts as before; the kept page takes them for this case only.
  const addScript = async (script) => {
    if (slot) scripts.push(await page.addInitScript(script));
    else await real.addInitScript(script);
  };
  if (slot) {
    ({ context: real, page } = slot);
    clearing = await resetKept(slot, contextOptions);
    slot.origins.add(new URL(url).origin);
  } else {
    real = await browser.newContext(contextOptions);
  }
  if (options.clock !== undefined) {
    // Paused: no timer of the page fires until the test moves the clock.
    const start = new Date(options.clock).getTime();
    await real.clock.install({ time: start });
    await real.clock.pauseAt(start + 1);
  }
  if (options.bridge !== false) await addScript({ path: path.join(here, "mock_bridge.js") });
  if (options.storage === "throwing") await addScript(throwingStorage);
  if (setup) await addScript(setup);
  if (!slot) page = await real.newPage();
  const consoleErrors = [];
  const onConsole = (m) => { if (m.type() === "error") consoleErrors.push(m.text()); };
  const onError = (e) => consoleErrors.push(String(e && e.message || e));
  page.on("console", onConsole);
  page.on("pageerror", onError);
  let closing = null;
  const close = () => closing || (closing = (async () => {
    if (!slot) return real.close();
    page.off("console", onConsole);
    page.off("pageerror", onError);
    await page.goto("about:blank", { timeout: 0 });
    for (const s of scripts) await s.dispose();
    slot.busy = false;
  })());
  // No limit of its own on the load: a machine busy elsewhere can stall a page's first paint for
  // longer than Playwright's 30 s, and ctest's time-out still bounds a load that never ends.
  await page.goto(url, { timeout: 0 });
  // Storage is cleared once, in the case's first document.
  await clearing?.dispose();
  const clock = options.clock === undefined ? undefined : real.clock;
  const newCDPSession = (p) => real.newCDPSession(p);
  return { context: { close, clock, grantPermissions: (...a) => real.grantPermissions(...a), newCDPSession }, page, consoleErrors };
}

// Screenshots go into the build tree (ctest names the directory), beside the other test output.
// options: those of Playwright's page.screenshot (a clip, say).
export async function screenshot(page, name, options = {}) {
  const dir = process.env.KORVANA_SCREENSHOT_DIR || path.join(webRoot, "..", "build", "page-screenshots");
  await mkdir(dir, { recursive: true });
  const file = path.join(dir, name + ".png");
  await page.screenshot({ ...options, path: file });
  return file;
}

// Presses key n times and answers the id of the focused element after each press ("(the body)" when
// the focus fell out of the page's controls).
export async function focusWalk(page, key, n) {
  const seen = [];
  for (let i = 0; i < n; i++) {
    await page.keyboard.press(key);
    seen.push(await page.evaluate(() => (document.activeElement === document.body ? "(the body)" : document.activeElement.id)));
  }
  return seen;
}

// One server and one browser for a test file, started before its first test and ended after its
// last; the returned object holds them once started.
// With { service: true } the dev account service runs too, and the pages are served as a build for it.
export function usePages({ service = false } = {}) {
  const pages = { browser: null, server: null, origin: "", service: null, requests: [], fail: new Map() };
  before(async () => {
    if (service) pages.service = await startDevService();
    const backendUrl = pages.service ? pages.service.url : "";
    ({ server: pages.server, origin: pages.origin, requests: pages.requests } =
      await startServer(configuredPolicy(backendUrl), backendUrl, { fail: pages.fail }));
    pages.browser = await launch();
    if (service) serviceBrowsers.add(pages.browser);
  });
  after(async () => {
    await pages.browser?.close();
    pages.server?.close();
    pages.service?.stop();
  });
  return pages;
}
