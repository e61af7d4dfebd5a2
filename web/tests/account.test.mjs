// The popover's account surfaces in Chromium against the real dev service: the footer and its wallet
// door, the identity refresh and its 401, answers for an older token, the sign-in that resumes the
// interrupted run, the out-of-credits view and the update strip.
import assert from "node:assert/strict";
import { test } from "node:test";

import { screenshot, usePages } from "./harness.mjs";
import { action, commands, openAndShow, payload, popover, seedCache } from "./popover_open.mjs";

const pages = usePages({ service: true });

async function fresh(options = {}) {
  await pages.service.reset();
  const opened = await popover(pages, options);
  await seedCache(opened.page, [action("upper"), action("lower")]);
  return opened;
}

const footer = (page) => page.evaluate(() => {
  const el = document.getElementById("account-left");
  return { text: el.textContent, cls: el.className, title: el.title };
});

async function requests(path) {
  return (await pages.service.requests()).filter((r) => r.path === path);
}

test("the footer: anonymous balance and its amber threshold, signed-in name and grouping, the wallet door", async () => {
  const { context, page } = await fresh();
  await pages.service.post("/_test/wallet/*", null);
  await pages.service.quoteScript({ status: 503 });
  await openAndShow(page, payload());
  await page.waitForFunction(async () => { await new Promise((r) => setTimeout(r, 100)); return true; });
  assert.deepEqual(await footer(page), { text: "Sign in for credits", cls: "account-line account-left", title: "" });
  const rows = [
    [20, "20 credits", "account-line account-left warn"],
    [21, "21 credits", "account-line account-left"],
  ];
  for (const [balance, text, cls] of rows) {
    await page.evaluate((b) => { accountState.creditBalance = b; renderAccount(); }, balance);
    assert.deepEqual(await footer(page), { text, cls, title: "" }, String(balance));
  }
  // Signed in as an account with only a provider.
  await page.evaluate(() => {
    ctx.apiToken = "tok";
    accountState.record = { provider: "github" };
    accountState.creditBalance = 1234;
    renderAccount();
  });
  assert.deepEqual(await footer(page), { text: "●github account · 1,234 credits", cls: "account-line account-left signed-in", title: "" });
  assert.equal(await page.evaluate(() => document.querySelector("#account-left .dot").textContent), "●");
  // Markup in a name is text.
  await page.evaluate(() => { accountState.record = { name: "<img src=x onerror=window.__pwned=1>" }; renderAccount(); });
  assert.equal(await page.evaluate(() => document.querySelectorAll("#account-left img").length), 0);

  // A wallet found: the door stays through later re-renders and opens the wallet.
  await page.evaluate(() => { ctx.apiToken = ""; accountState.record = null; });
  await pages.service.post("/_test/wallet/*", { address: "0xabc", redeemable: "0" });
  await page.evaluate(() => probeWallet());
  await page.evaluate(() => { accountState.creditBalance = 5; renderAccount(); });
  let f = await footer(page);
  assert.ok(f.cls.includes("door"), f.cls);
  assert.equal(f.title, "Open your wallet");
  await page.click("#account-left");
  await page.waitForFunction(() => view === "wallet");
  // A probe answering 404: no door.
  await pages.service.post("/_test/wallet/*", null);
  await page.evaluate(() => probeWallet());
  f = await footer(page);
  assert.ok(!f.cls.includes("door"));
  await context.close();
});

test("a 401 from /v1/me signs out locally and keeps the list; an answer for an older token is dropped", async () => {
  const { context, page } = await fresh();
  await openAndShow(page, payload({ apiToken: "stale" }));
  await page.waitForFunction(() => ctx.apiToken === "");
  assert.equal((await commands(page, "sign_out")).length, 1);
  assert.deepEqual((await commands(page, "set_tester_mode")).slice(-1)[0].args, { isTester: false });
  assert.equal((await footer(page)).text.includes("●"), false);
  assert.ok(await page.evaluate(() => listState.actions.length > 0));
  const [me] = await requests("/v1/me");
  assert.equal(me.header("authorization"), "Bearer <redacted>");
  assert.equal(me.header("x-api-key"), undefined);
  assert.equal(me.header("x-device-id"), undefined);

  // Token A's refresh is held while the user becomes B; its late 401 must not sign B out.
  await pages.service.post("/_test/me-script", { hold: true, hold_ms: 20000 });
  await pages.service.addAccount("tok-a");
  await page.evaluate(() => { ctx.apiToken = "tok-a"; fetchMe(); });
  for (let i = 0; i < 800 && (await requests("/v1/me")).length < 2; i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok(await pages.service.holding(), "token A's refresh is held");
  await pages.service.post("/_test/revoke/tok-a");
  await page.evaluate(() => { ctx.apiToken = "tok-b"; });
  await pages.service.release();
  await page.waitForTimeout(500);
  assert.equal(await page.evaluate(() => ctx.apiToken), "tok-b");
  assert.equal((await commands(page, "sign_out")).length, 1);
  await context.close();
});

test("one sign-in per double click; success refreshes the identity and the list and resumes the run", async () => {
  const { context, page } = await fresh();
  await pages.service.addAccount("tok-new");
  await pages.service.post("/_test/account-record/tok-new", { name: "Ada", is_tester: true });
  await openAndShow(page, payload());
  await page.evaluate(() => {
    window.__signIn = null;
    window.__korvanaMock.respond("sign_in", () => new Promise((ok) => { window.__signIn = ok; }));
    accountState.pendingRun = listState.filtered[0];
    showSignIn("limit");
  });
  assert.equal(await page.textContent("#signin-title"), "Free credits used up");
  await page.dblclick("#signin-github");
  assert.equal((await commands(page, "sign_in")).length, 1);
  assert.deepEqual((await commands(page, "sign_in"))[0].args, { provider: "github" });
  assert.equal(await page.textContent("#signin-hint"), "Complete the sign-in in your browser — this stays open…");
  // The blur rule leaves a sign-in alone.
  await page.evaluate(() => onWindowBlur());
  assert.equal((await commands(page, "dismiss")).length, 0);
  const listingsBefore = (await requests("/v1/actions")).length;
  await page.evaluate(() => window.__signIn({ kept: true, token: "tok-new" }));
  await page.waitForFunction(() => accountState.record && accountState.record.name === "Ada");
  assert.equal((await footer(page)).text.startsWith("●Ada"), true, "a kept sign-in says nothing more");
  assert.equal((await footer(page)).text.includes("until Korvana quits"), false);
  const me = (await requests("/v1/me")).slice(-1)[0];
  assert.equal(me.header("authorization"), "Bearer <redacted>");
  await page.waitForFunction(async () => true);
  for (let i = 0; i < 800 && (await requests("/v1/actions")).length === listingsBefore; i++) await new Promise((r) => setTimeout(r, 25));
  assert.ok((await requests("/v1/actions")).length > listingsBefore);
  assert.deepEqual((await commands(page, "set_tester_mode")).slice(-1)[0].args, { isTester: true });
  // The interrupted run went again, resumed and never instant.
  const runs = await commands(page, "run_pipeline");
  assert.equal(runs.length, 1);
  assert.equal(runs[0].args.actionId, "upper");
  assert.equal(await page.evaluate(() => runState.opts.noInstant), true);

  // A rejected sign-in returns the chooser to ready.
  await page.evaluate(() => {
    window.__korvanaMock.respond("sign_in", () => { throw new Error("sign-in timed out"); });
    korvanaSignIn();
  });
  await page.click("#signin-google");
  await page.waitForFunction(() => !accountState.signingIn);
  assert.equal(await page.textContent("#signin-hint"), "Sign-in didn't complete — try again · Esc to go back");
  assert.equal(await page.isDisabled("#signin-google"), false);
  const logs = (await commands(page, "log")).map((c) => c.args.message);
  assert.ok(logs.includes("sign-in failed: sign-in timed out"), logs.join("\n"));

  // Where no browser could be opened, trying again cannot help: the page says what is missing, in
  // the user's language.
  for (const [lang, hint] of [["en", "No web browser could be opened here, so sign-in can't go on · Esc to go back"],
                              ["de", "Hier ließ sich kein Webbrowser öffnen, deshalb kann die Anmeldung nicht weitergehen · Esc zurück"]]) {
    await page.evaluate((l) => {
      setLang(l);
      window.__korvanaMock.respond("sign_in", () => { throw new Error("no browser could be opened: Operation not supported"); });
      korvanaSignIn();
    }, lang);
    await page.click("#signin-google");
    await page.waitForFunction(() => !accountState.signingIn);
    assert.equal(await page.textContent("#signin-hint"), hint, lang);
    assert.equal(await page.isDisabled("#signin-google"), false);
  }
  await context.close();
});

// A keyring that refused the token: the sign-in works for this run, and the footer says it lasts until
// Korvana quits, for as long as that token is the one in use (later opens too), in the user's language.
test("a sign-in the keyring did not keep says it lasts until Korvana quits", async () => {
  const { context, page } = await fresh();
  await pages.service.addAccount("tok-run");
  await pages.service.post("/_test/account-record/tok-run", { name: "Ada" });
  await pages.service.post("/_test/wallet/*", null);
  await openAndShow(page, payload());
  const signIn = async (answer) => {
    await page.evaluate((a) => {
      window.__korvanaMock.respond("sign_in", () => a);
      korvanaSignIn();
    }, answer);
    await page.click("#signin-github");
    await page.waitForFunction(() => !accountState.signingIn && view === "menu");
  };
  await signIn({ kept: false, token: "tok-run" });
  await page.waitForFunction(() => accountState.record && accountState.record.name === "Ada");
  const msg = "Signed in, but your keyring didn't keep the sign-in: it lasts only until Korvana quits.";
  assert.deepEqual(await footer(page), {
    text: "●Ada · until Korvana quits", cls: "account-line account-left signed-in unkept", title: msg,
  });
  assert.equal(await page.textContent("#announce"), msg);
  const [dot, warn] = await page.evaluate(() => {
    const probe = document.createElement("span");
    probe.style.color = "var(--warn)";
    document.getElementById("account").append(probe);
    const want = getComputedStyle(probe).color;
    probe.remove();
    return [getComputedStyle(document.querySelector("#account-left .dot")).color, want];
  });
  assert.equal(dot, warn, "the dot is in the warning colour");
  const logs = (await commands(page, "log")).map((c) => c.args.message);
  assert.ok(logs.includes("sign-in: signed in until Korvana quits (the keyring did not keep it)"), logs.join("\n"));
  assert.ok(logs.every((l) => !l.includes("tok-run")), "the token never reaches the log");

  // The next open carries the same token from the native side: still said, in the open's language.
  await openAndShow(page, payload({ apiToken: "tok-run", appLang: "de" }));
  await page.waitForFunction(() => accountState.record && accountState.record.name === "Ada");
  const later = (await footer(page)).text;
  assert.ok(later.startsWith("●Ada · bis Korvana beendet wird"), later);
  for (const theme of ["dark", "light"]) {
    await page.evaluate((th) => applyTheme(th), theme);
    await page.waitForTimeout(300);
    await screenshot(page, `signed-in-unkept-${theme}`);
  }

  // Signed out, then signed in again with a keyring that keeps it: nothing more to say.
  await page.evaluate(() => signOut());
  assert.equal((await footer(page)).cls.includes("unkept"), false);
  await signIn({ kept: true, token: "tok-run" });
  await page.waitForFunction(() => accountState.record && accountState.record.name === "Ada");
  const kept = await footer(page);
  assert.ok(kept.text.startsWith("●Ada") && !kept.text.includes("Korvana"), kept.text);
  assert.equal(kept.cls.includes("unkept"), false);
  assert.equal(kept.title, "");
  await context.close();
});

test("the sign-in, key and out-of-credits messages start where their titles start", async () => {
  const { context, page } = await fresh();
  await openAndShow(page, payload());
  // Where the first character of an element's text is drawn, once the reveal's scaling is over (a
  // box read mid-animation is scaled toward the centre).
  const textLeft = (id) => page.evaluate((i) => {
    for (const a of document.getAnimations()) a.finish();
    const walker = document.createTreeWalker(document.getElementById(i), NodeFilter.SHOW_TEXT);
    const node = walker.nextNode();
    const range = document.createRange();
    range.setStart(node, 0);
    range.setEnd(node, 1);
    return range.getBoundingClientRect().left;
  }, id);
  for (const [panel, show] of [
    ["signin", () => showSignIn("manual")],
    ["secret", () => { setText(els.secretMsg, "This action needs a key."); showView("secret"); }],
    ["upgrade", () => showOutOfCredits({ needed: 12, available: 3 })],
  ]) {
    await page.evaluate(show);
    const title = await textLeft(panel + "-title");
    const message = await textLeft(panel + "-msg");
    assert.ok(Math.abs(message - title) <= 1, `${panel}: the message at ${message}, its title at ${title}`);
  }
  await context.close();
});

test("out of credits, sign-out and the update strip", async () => {
  const { context, page } = await fresh();
  await openAndShow(page, payload({ updateVersion: "0.7.0" }));
  assert.equal(await page.textContent("#update-text"), "Version 0.7.0 is available");
  await page.evaluate(() => { ctx.updateVersion = "0.7.0-beta"; renderUpdateStrip(); });
  assert.equal(await page.textContent("#update-text"), "Version ? is available");
  await page.click("#update-btn");
  assert.equal((await commands(page, "start_update_from_popover")).length, 1);
  assert.equal(await page.textContent("#update-btn"), "Updating…");
  assert.equal(await page.evaluate(() => openState.completing), true);
  await page.evaluate(() => { openState.completing = false; });

  for (const [info, text] of [
    [{ needed: 12, available: 3 }, "This action needs 12 credits. You have 3."],
    [{ needed: 1, available: 0 }, "This action needs 1 credit. You have 0."],
    [{ needed: 1640, available: 1200 }, "This action needs 1,640 credits. You have 1,200."],
    [{ needed: null, available: null, message: "Your team's limit is reached." }, "Your team's limit is reached."],
    [{}, "Out of credits"],
  ]) {
    await page.evaluate((i) => showOutOfCredits(i), info);
    assert.equal(await page.textContent("#upgrade-msg"), text);
  }
  await page.click("#upgrade-btn");
  assert.equal((await commands(page, "open_dashboard")).length, 1);

  await page.evaluate(() => {
    ctx.apiToken = "tok";
    localStorage.setItem("korvana_account_v1", "{}");
    accountState.creditBalance = 9;
    signOut();
  });
  assert.equal(await page.evaluate(() => [ctx.apiToken, accountState.creditBalance, localStorage.getItem("korvana_account_v1"),
    localStorage.getItem("korvana_actions_v1")].join("|")), "|||");
  assert.equal((await footer(page)).text, "Sign in for credits");
  for (const colorScheme of ["dark", "light"]) {
    const opened = await fresh({ colorScheme, viewport: { width: 400, height: 300 } });
    await openAndShow(opened.page, payload({ theme: colorScheme, apiToken: "" }));
    await opened.page.evaluate(() => { accountState.creditBalance = 1234; renderAccount(); showSignIn("manual"); });
    await opened.page.waitForTimeout(300);
    await screenshot(opened.page, `signin-${colorScheme}`);
    await opened.page.evaluate(() => showOutOfCredits({ needed: 12, available: 3 }));
    await opened.page.waitForTimeout(300);
    await screenshot(opened.page, `credits-${colorScheme}`);
    await opened.context.close();
  }
  await context.close();
});

test("Escape while a browser sign-in is under way does nothing; after it, Escape goes back", async () => {
  const { context, page } = await fresh();
  await openAndShow(page, payload());
  await page.evaluate(() => {
    window.__korvanaMock.respond("sign_in", () => new Promise((_, no) => { window.__refuse = no; }));
    korvanaSignIn();
  });
  await page.click("#signin-google");
  await page.waitForFunction(() => accountState.signingIn);
  for (let i = 0; i < 3; i++) await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => view), "signin");
  assert.equal(await page.textContent("#signin-hint"), "Complete the sign-in in your browser — this stays open…");
  assert.deepEqual([(await commands(page, "dismiss")).length, (await commands(page, "sign_in")).length], [0, 1]);
  await page.evaluate(() => window.__refuse("sign-in timed out"));
  await page.waitForFunction(() => !accountState.signingIn);
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => view), "menu");
  await context.close();
});

// Tab, Enter and Escape alone: the footer's account line is a stop while it opens the wallet, the
// page for spent free credits offers Top up beside the providers, and a waiting sign-in's disabled
// provider buttons are no stops.
test("the wallet by keyboard alone, and no stop on a disabled provider button", async () => {
  const { context, page } = await fresh();
  const focus = () => page.evaluate(() => {
    const active = document.activeElement;
    const holder = active && active.getAttribute("aria-activedescendant");
    return { focus: active === document.body ? "body" : active.id, stop: holder || null };
  });
  const tabs = async (n) => {
    const seen = [];
    for (let i = 0; i < n; i++) {
      await page.keyboard.press("Tab");
      seen.push((await focus()).stop);
    }
    return seen;
  };
  await pages.service.post("/_test/wallet/*", null);
  await openAndShow(page, payload());
  // No wallet: the account line is text, no stop.
  await page.evaluate(() => probeWallet());
  await page.waitForFunction(() => document.querySelectorAll("#list li.item").length === 2);
  assert.deepEqual(await tabs(2), ["settings-btn", "action-row-0"]);
  // The door comes while the ring stands on Settings: Enter still presses Settings.
  await page.keyboard.press("Shift+Tab");
  await pages.service.post("/_test/wallet/*", { address: "0xabc", redeemable: "0" });
  await page.evaluate(() => probeWallet());
  await page.waitForFunction(() => accountState.walletReady);
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => view === "settings");
  await page.keyboard.press("Escape");
  await page.waitForFunction(() => view === "menu");
  assert.equal(await page.getAttribute("#account-left", "role"), "button");
  assert.deepEqual(await tabs(3), ["account-left", "settings-btn", "action-row-0"]);
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => view === "wallet");
  await page.keyboard.press("Escape");
  assert.equal(await page.evaluate(() => view), "menu");

  // Out of free credits: Top up is the last stop and opens the wallet; signing in for another
  // reason offers no Top up.
  await page.evaluate(() => showSignIn("limit"));
  assert.equal(await page.isVisible("#signin-wallet"), true);
  await screenshot(page, "signin-limit-top-up-dark");
  await page.evaluate(() => korvanaTheme.apply("light"));
  await screenshot(page, "signin-limit-top-up-light");
  await page.evaluate(() => korvanaTheme.apply("dark"));
  assert.deepEqual(await tabs(4), ["signin-google", "signin-github", "signin-wallet", null]);
  assert.equal((await focus()).focus, "signin");
  await page.keyboard.press("Shift+Tab");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => view === "wallet");
  await page.keyboard.press("Escape");
  await page.evaluate(() => showSignIn("signin"));
  assert.equal(await page.isVisible("#signin-wallet"), false);

  // While the browser sign-in waits, Tab finds no stop and the focus stays on the page.
  await page.evaluate(() => window.__korvanaMock.respond("sign_in", () => new Promise(() => {})));
  await page.keyboard.press("Tab");
  await page.keyboard.press("Enter");
  await page.waitForFunction(() => accountState.signingIn);
  assert.deepEqual(await tabs(3), [null, null, null]);
  assert.equal((await focus()).focus, "signin");
  await context.close();
});
