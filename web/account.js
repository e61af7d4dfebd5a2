// Account and footer: the footer's account line and the wallet's doors, the signed-in account and
// its credits, sign-out, the update strip, sign-in, the out-of-credits page, and the handlers of
// these buttons (with the share panel's Copy link).
// May use: app.js, t and fill (i18n.js); refreshActions (action-list.js), finiteNumber and layout
// (placement.js), restFocus (keys.js), show (result-view.js), runAction and errorText (run.js), confirmShare (share.js),
// openState and beginHandOver (open.js) and openWalletPanel (wallet-panel.js, which loads after the
// start).
"use strict";

// ---- account, sign-in and credits ------------------------------------------------------------
const LOW_CREDITS = 20;

// The account and the sign-in page: the signed-in account's record (the cached one, then /v1/me's
// answer), the credit balance last heard (null: none yet), whether the footer opens the wallet, a
// sign-in under way and the run it holds for after it, and the token of a sign-in the keyring did not
// keep (it lasts until Korvana quits; the footer says so while it is the one in use). Each open starts
// the sign-in again (resetSignIn) and the record from the cache (showCachedAccount); the balance, the
// wallet's door and the unkept token stay until an answer changes them.
const accountState = {
  record: null,
  creditBalance: null,
  walletReady: false,
  signingIn: false,
  pendingRun: null,
  unkeptToken: "",
  spent: false,           // the sign-in page stands for spent free credits, which the wallet can top up
};

function resetSignIn() {
  accountState.signingIn = false;
  accountState.pendingRun = null;
  accountState.spent = false;
}

function showCachedAccount() {
  accountState.record = signedIn() ? readAccountCache() : null;
  renderAccount();
}

// A balance an answer brought (the prices, a redeem): the footer shows it at once.
function setCreditBalance(n) {
  accountState.creditBalance = n;
  renderAccount();
}

function displayName(acc) {
  if (!isPlainObject(acc)) return t("signed_in");
  if (typeof acc.name === "string" && acc.name !== "") return acc.name;
  if (typeof acc.email === "string" && acc.email !== "") return acc.email;
  if (typeof acc.provider === "string" && acc.provider !== "") return fill(t("provider_account"), { provider: acc.provider });
  return t("signed_in");
}

function renderAccount() {
  const el = els.accountLeft;
  if (!el) return;
  const { record, creditBalance } = accountState;
  const bal = creditBalance === null ? "" : creditsText(creditBalance);
  el.replaceChildren();
  if (signedIn()) {
    const unkept = signedInForThisRunOnly();
    el.className = "account-line account-left signed-in" + (unkept ? " unkept" : "");
    const dot = document.createElement("span");
    dot.className = "dot";
    dot.textContent = "●";
    dot.setAttribute("aria-hidden", "true");
    el.append(dot, document.createTextNode(displayName(record) + (unkept ? " · " + t("signed_in_run_only") : "") +
      (bal !== "" ? " · " + bal : "")));
  } else {
    el.className = "account-line account-left" + (creditBalance !== null && creditBalance <= LOW_CREDITS ? " warn" : "");
    el.textContent = bal !== "" ? bal : t("sign_in_for_credits");
  }
  renderWalletDoor();
}

function signedInForThisRunOnly() {
  return signedIn() && accountState.unkeptToken === ctx.apiToken;
}

// The wallet's doors, once the service has said there is a wallet: the footer's account line (a
// button then, a stop of the menu's ring) and, on the page for spent free credits, Top up. The
// line's title also says when the sign-in lasts only until Korvana quits.
function renderWalletDoor() {
  const el = els.accountLeft;
  if (!el) return;
  const ready = accountState.walletReady;
  el.classList.toggle("door", ready);
  const titles = [];
  if (signedInForThisRunOnly()) titles.push(t("signed_in_run_only_msg"));
  if (ready) titles.push(t("wallet_open_title"));
  el.title = titles.join(" · ");
  if (ready) el.setAttribute("role", "button");
  else el.removeAttribute("role");
  if (els.signinWallet) {
    els.signinWallet.textContent = t("signin_wallet");
    show(els.signinWallet, ready && accountState.spent);
    if (view === "signin") layout();
  }
}

// The wallet page's script loads after the start: a press that comes before it has loaded opens nothing.
function openWalletDoor() {
  if (accountState.walletReady && typeof openWalletPanel === "function") openWalletPanel();
}

// An answer for a token that is no longer the current one is dropped: it belongs to another identity.
async function probeWallet() {
  const token = ctx.apiToken;
  const answer = await serviceJson("/v1/wallet", { identity: "device" });
  if (ctx.apiToken !== token) return;
  accountState.walletReady = isPlainObject(answer) && typeof answer.address === "string" && answer.address !== "";
  renderWalletDoor();
}

function pushTesterMode() {
  const record = accountState.record;
  invoke("set_tester_mode", { isTester: Boolean(record && record.is_tester === true) }).catch(() => {});
}

// A late 401 for an older token must not sign out the one the user has now.
async function fetchMe() {
  if (!signedIn()) {
    accountState.record = null;
    pushTesterMode();
    return;
  }
  const token = ctx.apiToken;
  let res = null;
  try {
    res = await fetch(ctx.backendUrl + "/v1/me", { headers: serviceHeaders("token", false, false), credentials: "omit" });
  } catch (e) {
    return;
  }
  if (ctx.apiToken !== token) return;
  if (res.status === 401) {
    invoke("sign_out").catch(() => {});
    ctx.apiToken = "";
    accountState.record = null;
    storageRemove(KEY_ACCOUNT);
    renderAccount();
    pushTesterMode();
    return;
  }
  if (!res.ok) return;
  let record = null;
  try {
    record = await res.json();
  } catch (e) {
    return;
  }
  if (ctx.apiToken !== token || !isPlainObject(record)) return;
  accountState.record = record;
  saveJson(KEY_ACCOUNT, record);
  renderAccount();
  pushTesterMode();
}

function signOut() {
  invoke("sign_out").catch(() => {});
  ctx.apiToken = "";
  accountState.record = null;
  // The cached list may hold the signed-out account's own actions; its time would make the next open trust it.
  for (const key of [KEY_ACCOUNT, KEY_ACTIONS, KEY_ACTIONS_AT]) storageRemove(key);
  accountState.creditBalance = null;
  renderAccount();
  pushTesterMode();
  rlog("signed out");
}

function korvanaSignOut() {
  signOut();
}

function renderUpdateStrip() {
  if (!els.updateStrip) return;
  const v = ctx.updateVersion;
  if (typeof v !== "string" || v === "") {
    els.updateStrip.classList.add("hidden");
    return;
  }
  // The manifest naming the version is not authenticated: only a plain version reaches the chrome.
  setText(els.updateText, fill(t("update_available"), { version: /^\d+\.\d+\.\d+$/.test(v) ? v : "?" }));
  els.updateBtn.textContent = t("update_btn");
  els.updateBtn.disabled = false;
  els.updateStrip.classList.remove("hidden");
}

function startUpdate() {
  if (els.updateBtn.disabled) return;
  beginHandOver();
  els.updateBtn.disabled = true;
  setGrowingText(els.updateBtn, t("update_running"));
  invoke("start_update_from_popover").catch(() => {});
}

// A disabled button is no stop: the ring goes back to rest rather than stay on one.
function setSignInButtons(enabled) {
  if (els.signinGoogle) els.signinGoogle.disabled = !enabled;
  if (els.signinGithub) els.signinGithub.disabled = !enabled;
  if (view === "signin") restFocus();
}

function showSignIn(reason) {
  accountState.spent = reason === "limit";
  setText(els.signinTitle, reason === "limit" ? t("signin_title_limit") : t("signin_title"));
  setText(els.signinMsg, reason === "limit" ? t("signin_msg_limit") : t("signin_msg"));
  setText(els.signinHint, t("signin_hint"));
  setSignInButtons(true);
  renderWalletDoor();
  showView("signin");
}

function korvanaSignIn() {
  accountState.pendingRun = null;
  showSignIn("manual");
}

// A run that needs more free credits than are left: signed in, it goes again.
function signInForRun(run) {
  accountState.pendingRun = run;
  showSignIn("limit");
}

// How the native sign-in begins its rejection when the desktop could open no browser.
const NO_BROWSER_ERROR = "no browser could be opened";

async function doSignIn(provider) {
  const st = accountState;
  if (st.signingIn) return;
  st.signingIn = true;
  rlog("sign-in: " + provider);
  setSignInButtons(false);
  setGrowingText(els.signinHint, t("signin_browser_wait"));
  let answer = null;
  try {
    answer = await invoke("sign_in", { provider });
  } catch (e) {
    st.signingIn = false;
    const why = errorText(e);
    rlog("sign-in failed: " + why);
    setSignInButtons(true);
    // Trying again cannot help where the desktop has no browser to open.
    const hint = why.startsWith(NO_BROWSER_ERROR) ? t("signin_no_browser") : t("signin_failed");
    setGrowingText(els.signinHint, hint);
    announce(hint);
    return;
  }
  st.signingIn = false;
  // {token, kept}: kept false when the keyring refused the token, which then lasts until Korvana quits.
  const token = isPlainObject(answer) && typeof answer.token === "string" ? answer.token : "";
  if (token !== "") {
    ctx.apiToken = token;
    st.unkeptToken = answer.kept === false ? token : "";
    st.creditBalance = null;  // the account's balance replaces the device's
    renderAccount();
    if (st.unkeptToken !== "") {
      rlog("sign-in: signed in until Korvana quits (the keyring did not keep it)");
      announce(t("signed_in_run_only_msg"));
    }
    fetchMe();
    refreshActions(openState.gen, true);
  }
  const run = st.pendingRun;
  st.pendingRun = null;
  if (run) {
    runAction(run, { resumed: true, noInstant: true });
    return;
  }
  showView("menu");
  setTimeout(() => { if (els.filter) els.filter.focus(); }, 0);
}

// info: the failure's {needed, available, message}; the three may also come as arguments.
function showOutOfCredits(info, available, message) {
  const i = isPlainObject(info) ? info : { needed: info, available, message };
  setText(els.upgradeTitle, t("credits_title"));
  let text = t("credits_title");
  if (finiteNumber(i.needed) && finiteNumber(i.available)) {
    text = fill(tCount("credits_msg", i.needed), { needed: formatCount(i.needed), available: formatCount(i.available) });
  } else if (typeof i.message === "string" && i.message !== "") {
    text = i.message;
  }
  setText(els.upgradeMsg, text);
  if (els.upgradeBtn) {
    els.upgradeBtn.textContent = t("credits_btn");
    els.upgradeBtn.disabled = false;
  }
  setText(els.upgradeHint, t("upgrade_hint"));
  showView("upgrade");
}

function registerAccountHandlers() {
  if (els.accountLeft) els.accountLeft.addEventListener("click", () => openWalletDoor());
  if (els.signinWallet) els.signinWallet.addEventListener("click", () => openWalletDoor());
  if (els.updateBtn) els.updateBtn.addEventListener("click", () => startUpdate());
  if (els.signinGoogle) els.signinGoogle.addEventListener("click", () => doSignIn("google"));
  if (els.signinGithub) els.signinGithub.addEventListener("click", () => doSignIn("github"));
  if (els.upgradeBtn) els.upgradeBtn.addEventListener("click", () => invoke("open_dashboard").catch(() => {}));
  if (els.shareBtn) els.shareBtn.addEventListener("click", () => confirmShare());
}
