// The wallet page in Chromium against the real dev service: the three states from the service's
// amounts, the QR code from the native matrix, redeeming into the footer's balance, copying, and
// answers that belong to another identity or an older load.
import assert from "node:assert/strict";
import { test } from "node:test";

import { screenshot, usePages } from "./harness.mjs";
import { openAndShow, payload, popover } from "./popover_open.mjs";

const pages = usePages({ service: true });
const DEVICE = "device:dev-1";

// Counts the page's requests in flight, bodies included, so a test can wait for every answer.
function countRequests() {
  window.__inflight = 0;
  const real = window.fetch;
  window.fetch = (...args) => {
    window.__inflight++;
    const p = real(...args);
    p.then((r) => r.clone().text()).catch(() => {}).finally(() => setTimeout(() => { window.__inflight--; }, 0));
    return p;
  };
}

async function walletPage(options = {}, extra = {}) {
  await pages.service.reset();
  const opened = await popover(pages, options, countRequests);
  await openAndShow(opened.page, payload(extra));
  return opened;
}

// Every answer the page asked for has landed and been handled.
async function settle(page) {
  for (let i = 0; i < 2; i++) {
    await page.waitForFunction(() => window.__inflight === 0);
    await page.waitForTimeout(100);
  }
}

// The n-th wallet request has reached the service and now waits in its hold.
async function heldAt(n, path = "/v1/wallet") {
  for (let i = 0; i < 400; i++) {
    if ((await pages.service.requests()).filter((r) => r.path === path).length >= n) break;
    await new Promise((r) => setTimeout(r, 25));
  }
  assert.ok(await pages.service.holding(), `the request to ${path} is held`);
}

async function openWallet(page) {
  await page.evaluate(() => openWalletPanel());
  await settle(page);
}

async function walletView(page) {
  return page.evaluate(() => ({
    view,
    title: document.getElementById("wallet-title").textContent,
    sub: document.getElementById("wallet-sub").textContent,
    address: document.getElementById("wallet-address").textContent,
    copy: document.getElementById("wallet-copy").disabled,
    redeem: document.getElementById("wallet-redeem").disabled,
    hint: document.getElementById("wallet-hint").textContent,
    qrShown: !document.getElementById("wallet-qr").classList.contains("hidden"),
  }));
}

test("the sub line, the address and the buttons follow the service's amounts as sent", async () => {
  const { context, page, consoleErrors } = await walletPage();
  const cases = [
    { what: "pending", wallet: { address: "0xabc", usdc_balance: "5", redeemable: "0.00" },
      sub: "5 USDC on the way — this updates when it lands.", redeem: true, copy: false },
    { what: "ready (a number)", wallet: { address: "0xabc", usdc_balance: 12.5, redeemable: 12.5 },
      sub: "12.5 USDC ready to redeem.", redeem: false, copy: false },
    { what: "ready (padded text)", wallet: { address: "0xabc", usdc_balance: "1", redeemable: " 0.50 " },
      sub: "0.50 USDC ready to redeem.", redeem: false, copy: false },
    { what: "no amounts", wallet: { address: "0xabc" },
      sub: "Send USDC to this address to add credits.", redeem: true, copy: false },
    { what: "text that is no number counts as something", wallet: { address: "0xabc", redeemable: "soon" },
      sub: "soon USDC ready to redeem.", redeem: false, copy: false },
    { what: "no address", wallet: { usdc_balance: "0", redeemable: "0" },
      sub: "Send USDC to this address to add credits.", redeem: true, copy: true },
    { what: "no wallet (404)", wallet: null, sub: "Send USDC to this address to add credits.", redeem: true, copy: true },
  ];
  for (const c of cases) {
    await pages.service.post(`/_test/wallet/${DEVICE}`, c.wallet);
    await openWallet(page);
    const v = await walletView(page);
    assert.equal(v.view, "wallet", c.what);
    assert.equal(v.title, "Wallet", c.what);
    assert.equal(v.sub, c.sub, c.what);
    assert.equal(v.redeem, c.redeem, `${c.what}: redeem disabled`);
    assert.equal(v.copy, c.copy, `${c.what}: copy disabled`);
    assert.equal(v.address, c.wallet && c.wallet.address ? c.wallet.address : "", c.what);
    assert.equal(v.hint, "USDC only, on this address · Esc back", c.what);
  }
  // A refused request is no wallet: nothing is shown and nothing can be pressed.
  await pages.service.post(`/_test/wallet/${DEVICE}`, { address: "0xabc", redeemable: "3" });
  await pages.service.post("/_test/wallet-script", { status: 500 });
  await openWallet(page);
  await settle(page);
  assert.deepEqual(await walletView(page), { view: "wallet", title: "Wallet", sub: "Send USDC to this address to add credits.",
    address: "", copy: true, redeem: true, hint: "USDC only, on this address · Esc back", qrShown: false });
  // Signed out the page names the device; the request has no venue headers.
  const [get] = (await pages.service.requests()).filter((r) => r.path === "/v1/wallet").slice(-1);
  assert.equal(get.header("x-api-key"), "<redacted>");
  assert.equal(get.header("x-device-id"), "dev-1");
  assert.equal(get.header("authorization"), undefined);
  assert.equal(get.header("x-korvana-local"), undefined);
  // The browser reports the refused requests themselves; nothing else went wrong.
  assert.deepEqual(consoleErrors.filter((e) => !e.startsWith("Failed to load resource")), []);
  await context.close();
});

test("the QR code is one unit square per dark module, set as attributes, for the address on screen only", async () => {
  const { context, page } = await walletPage();
  await pages.service.post(`/_test/wallet/${DEVICE}`, { address: "0xabc", redeemable: "0" });
  // A 21 × 21 matrix with a known number of dark modules.
  await page.evaluate(() => {
    window.__qrAsked = [];
    window.__korvanaMock.respond("qr_matrix", (args) => {
      window.__qrAsked.push(args.text);
      return Array.from({ length: 21 }, (_, y) => Array.from({ length: 21 }, (_, x) => (x * 7 + y * 3) % 5 === 0));
    });
  });
  await openWallet(page);
  await page.waitForFunction(() => !document.getElementById("wallet-qr").classList.contains("hidden"));
  const qr = await page.evaluate(() => ({
    viewBox: document.getElementById("wallet-qr").getAttribute("viewBox"),
    d: document.getElementById("wallet-qr-path").getAttribute("d"),
    asked: window.__qrAsked,
  }));
  let dark = 0;
  for (let y = 0; y < 21; y++) for (let x = 0; x < 21; x++) if ((x * 7 + y * 3) % 5 === 0) dark++;
  assert.equal(qr.viewBox, "0 0 21 21");
  assert.equal(qr.d.match(/M\d+ \d+h1v1h-1z/g).length, dark);
  assert.ok(qr.d.startsWith("M0 0h1v1h-1z"));
  assert.deepEqual(qr.asked, ["0xabc"]);

  // A matrix that is missing, empty, rejected or not square hides the code; the address stays.
  for (const answer of ["null", "[]", "throw", "ragged"]) {
    await page.evaluate((a) => window.__korvanaMock.respond("qr_matrix", () => {
      if (a === "throw") throw new Error("cannot encode");
      if (a === "ragged") return [[true, false], [true]];
      return JSON.parse(a);
    }), answer);
    await openWallet(page);
    const v = await walletView(page);
    assert.equal(v.qrShown, false, answer);
    assert.equal(v.address, "0xabc", answer);
  }

  // The matrix for an address that is no longer on screen is never drawn beside another one.
  await page.evaluate(() => {
    window.__releaseQr = null;
    window.__korvanaMock.respond("qr_matrix", () => new Promise((ok) => {
      window.__releaseQr = () => ok([[true]]);
    }));
  });
  await openWallet(page);
  await page.waitForFunction(() => window.__releaseQr !== null);
  await pages.service.post(`/_test/wallet/${DEVICE}`, { address: "0xdef", redeemable: "0" });
  await page.evaluate(() => { window.__korvanaMock.respond("qr_matrix", () => null); });
  await openWallet(page);
  await page.waitForFunction(() => document.getElementById("wallet-address").textContent === "0xdef");
  await page.evaluate(() => window.__releaseQr());
  await settle(page);
  assert.equal((await walletView(page)).qrShown, false);
  await context.close();
});

test("the window grows to hold the code once it is drawn late, and shrinks when a later load hides it", async () => {
  const { context, page } = await walletPage();
  await pages.service.post(`/_test/wallet/${DEVICE}`, { address: "0xabc", redeemable: "0" });
  const lastAsked = () => page.evaluate(() => {
    const sizes = window.__korvanaMock.windowCalls.filter((c) => c.op === "setSize");
    return { asked: sizes[sizes.length - 1].args.height, needs: Math.ceil(document.getElementById("app").offsetHeight) };
  });
  const matrix = Array.from({ length: 21 }, (_, y) => Array.from({ length: 21 }, (_, x) => (x + y) % 2 === 0));
  // The native side answers a while after the page has laid out the address.
  await page.evaluate((m) => window.__korvanaMock.respond("qr_matrix", () => new Promise((ok) => setTimeout(() => ok(m), 300))),
    matrix);
  await openWallet(page);
  await page.waitForFunction(() => !document.getElementById("wallet-qr").classList.contains("hidden"));
  await page.waitForTimeout(200);
  const drawn = await lastAsked();
  assert.equal(drawn.asked, drawn.needs);
  await page.evaluate(() => window.__korvanaMock.respond("qr_matrix", () => null));
  await openWallet(page);
  const hidden = await lastAsked();
  assert.equal(hidden.asked, hidden.needs);
  assert.ok(drawn.asked - hidden.asked >= 132, `${drawn.asked} with the code, ${hidden.asked} without`);
  await context.close();
});

test("redeeming moves the credits into the footer's balance, once per press, and says what was added", async () => {
  const { context, page } = await walletPage();
  await pages.service.post(`/_test/wallet/${DEVICE}`, { address: "0xabc", usdc_balance: "12.5", redeemable: "12.5" });
  await pages.service.post("/_test/redeem-script", { hold: true, hold_ms: 20000 });
  await openWallet(page);
  await page.click("#wallet-redeem");
  await page.waitForFunction(() => walletPage.busy);
  let v = await walletView(page);
  assert.equal(v.hint, "Redeeming…");
  assert.equal(v.redeem, true);
  assert.equal(v.copy, true);
  // A second press while the first is in flight sends nothing.
  await heldAt(1, "/v1/wallet/redeem");
  await page.evaluate(() => redeemWallet());
  await pages.service.post("/_test/redeem-script", {});
  await pages.service.release();
  await page.waitForFunction(() => document.getElementById("wallet-hint").textContent.startsWith("Added"));
  v = await walletView(page);
  assert.equal(v.hint, "Added 1250 credits");
  assert.equal(v.sub, "Send USDC to this address to add credits.");
  assert.equal(v.redeem, true);
  assert.equal(v.copy, false);
  assert.equal(await page.evaluate(() => accountState.creditBalance), 1500);
  const redeems = (await pages.service.requests()).filter((r) => r.path === "/v1/wallet/redeem");
  assert.equal(redeems.length, 1);
  assert.equal(redeems[0].body, "{}");
  assert.equal(redeems[0].header("content-type"), "application/json");
  assert.equal(redeems[0].header("x-device-id"), "dev-1");

  // A refusal leaves the balance and says to try again; the buttons come back.
  await pages.service.post(`/_test/wallet/${DEVICE}`, { address: "0xabc", usdc_balance: "1", redeemable: "1" });
  await openWallet(page);
  await pages.service.post("/_test/redeem-script", { status: 503 });
  await page.click("#wallet-redeem");
  await page.waitForFunction(() => document.getElementById("wallet-hint").textContent.startsWith("Could not"));
  v = await walletView(page);
  assert.equal(v.hint, "Could not redeem — try again in a moment");
  assert.equal(v.redeem, false);
  assert.equal(await page.evaluate(() => accountState.creditBalance), 1500);

  // An answer without a numeric balance leaves the footer alone; a missing amount reads 0.
  await pages.service.post("/_test/redeem-script", { status: 200, body: "{\"balance\":\"lots\"}" });
  await page.click("#wallet-redeem");
  await page.waitForFunction(() => document.getElementById("wallet-hint").textContent.startsWith("Added"));
  assert.equal((await walletView(page)).hint, "Added 0 credits");
  assert.equal(await page.evaluate(() => accountState.creditBalance), 1500);
  await context.close();
});

test("an answer for another identity or an older load is dropped", async () => {
  const { context, page } = await walletPage();
  await pages.service.addAccount("tok-b");
  await pages.service.post(`/_test/wallet/${DEVICE}`, { address: "0xdevice", redeemable: "0" });
  await pages.service.post("/_test/wallet/account:tok-b", { address: "0xaccount", redeemable: "0" });
  // The device's wallet is held while the user signs in as B: its late answer must not show.
  await pages.service.post("/_test/wallet-script", { hold: true, hold_ms: 20000 });
  await page.evaluate(() => openWalletPanel());
  await heldAt(1);
  await page.evaluate(() => { ctx.apiToken = "tok-b"; });
  await pages.service.post("/_test/wallet-script", {});
  await pages.service.release();
  await settle(page);
  assert.equal((await walletView(page)).address, "");
  // B's own load shows B's wallet.
  await openWallet(page);
  await page.waitForFunction(() => document.getElementById("wallet-address").textContent !== "");
  assert.equal((await walletView(page)).address, "0xaccount");
  const [last] = (await pages.service.requests()).filter((r) => r.path === "/v1/wallet").slice(-1);
  assert.equal(last.header("authorization"), "Bearer <redacted>");
  assert.equal(last.header("x-api-key"), undefined);
  await context.close();
});

test("of two loads, the older one's late answer does not replace the newer one's", async () => {
  const { context, page } = await walletPage();
  await pages.service.post("/_test/wallet-script", { hold: true, hold_ms: 20000 });
  await page.evaluate(() => openWalletPanel());
  await heldAt(1);
  await pages.service.post("/_test/wallet-script", {});
  await pages.service.post(`/_test/wallet/${DEVICE}`, { address: "0xsecond", redeemable: "0" });
  await page.evaluate(() => openWalletPanel());
  await page.waitForFunction(() => document.getElementById("wallet-address").textContent === "0xsecond");
  await pages.service.post(`/_test/wallet/${DEVICE}`, { address: "0xfirst", redeemable: "0" });
  await pages.service.release();
  await settle(page);
  assert.equal((await walletView(page)).address, "0xsecond");
  await context.close();
});

test("copying, markup in the address, Escape back to the list, and how it looks", async () => {
  const { context, page, consoleErrors } = await walletPage();
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: pages.origin });
  const address = "0x<img src=x onerror=\"window.__pwned=1\">&amp;";
  await pages.service.post(`/_test/wallet/${DEVICE}`, { address, usdc_balance: "5", redeemable: "0" });
  await openWallet(page);
  await page.click("#wallet-copy");
  await page.waitForFunction(() => document.getElementById("wallet-hint").textContent === "Address copied");
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), address);
  const v = await walletView(page);
  assert.equal(v.address, address);
  assert.equal(await page.evaluate(() => document.querySelectorAll("#wallet img").length), 0);
  assert.equal(await page.evaluate(() => window.__pwned), undefined);

  // Both ways of writing refused: the page says to select the address by hand.
  await page.evaluate(() => {
    navigator.clipboard.writeText = () => Promise.reject(new DOMException("denied", "NotAllowedError"));
    document.execCommand = () => false;
  });
  await page.click("#wallet-copy");
  await page.waitForFunction(() => document.getElementById("wallet-hint").textContent !== "Address copied");
  assert.equal((await walletView(page)).hint, "Could not copy — select the address instead");

  await page.keyboard.press("Escape");
  await page.waitForFunction(() => view === "menu");
  assert.deepEqual(consoleErrors, []);
  await context.close();

  for (const colorScheme of ["dark", "light"]) {
    const opened = await walletPage({ colorScheme, viewport: { width: 400, height: 420 } }, { theme: colorScheme });
    await pages.service.post(`/_test/wallet/${DEVICE}`,
      { address: "0x52908400098527886E0F7030069857D2E4169EE7", usdc_balance: "12.5", redeemable: "12.5" });
    await opened.page.evaluate(() => {
      window.__korvanaMock.respond("qr_matrix", () =>
        Array.from({ length: 25 }, (_, y) => Array.from({ length: 25 }, (_, x) =>
          (x < 7 && y < 7) || (x > 17 && y < 7) || (x < 7 && y > 17) ? !(x % 6 && y % 6) || (x % 6 > 1 && x % 6 < 5 && y % 6 > 1 && y % 6 < 5) : (x * y + x) % 3 === 0)));
    });
    await openWallet(opened.page);
    await opened.page.waitForFunction(() => !document.getElementById("wallet-qr").classList.contains("hidden"));
    await screenshot(opened.page, `wallet-${colorScheme}`);
    await opened.context.close();
  }
});
