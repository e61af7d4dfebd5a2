// The failure views: a run's named failures and the error page, and the prompt for a key an action
// needs, which stores the key and runs the action again.
// May use: app.js, t and fill (i18n.js); refreshActions (action-list.js), cancelStreamResize
// (placement.js), the result's state, show and showIncomplete (result-view.js), runState, runAction
// and errorText (run.js), signInForRun and showOutOfCredits (account.js) and openState (open.js).
"use strict";

// ---- failure and key views -------------------------------------------------------------------
const NAMED_FAILURES = {
  host_denied: (info) => [t("fail_host_denied_title"), fill(t("fail_host_denied_msg"), { host: textField(info, "host") }), false],
  vendor_suspended: () => [t("fail_vendor_title"), t("fail_vendor_msg"), false],
  offline: () => [t("fail_offline_title"), t("fail_offline_msg"), true],
  agent_unavailable: (info) => [t("fail_agent_title"),
    fill(t(info.supported === false ? "fail_agent_unsupported" : "fail_agent_missing"), { agent: textField(info, "agent") }), false],
};

function textField(info, key) {
  const v = info[key];
  return v === undefined || v === null || v === "" ? "?" : String(v);
}

function showErrorPage(title, message, retry) {
  cancelStreamResize();
  setText(els.errorTitle, title);
  setText(els.errorMsg, message);
  if (els.errorRetry) els.errorRetry.textContent = t("fail_retry");
  const lastRun = resultState.lastRun;
  show(els.errorRetry, Boolean(retry && lastRun && lastRun.m));
  show(els.errorActions, Boolean(retry && lastRun && lastRun.m));
  showView("error");
  // The panel, now focused, is named by its title; the region speaks what happened.
  announce(message);
}

function showError(message) {
  showErrorPage("⚠ " + t("heads_up"), message, false);
}

function showFailure(kind, info) {
  const i = isPlainObject(info) ? info : {};
  cancelStreamResize();
  const lastRun = resultState.lastRun;
  if (kind === "out_of_glint") {
    if (!signedIn()) signInForRun(lastRun ? lastRun.m : null);
    else showOutOfCredits(i.needed, i.available, i.message);
  } else if (kind === "secret_missing") {
    openSecretPrompt(i);
  } else if (kind === "incomplete") {
    showIncomplete(i);
  } else if (kind === "unreadable") {
    // The service answered, but not in a form we read: what arrived before stays, with Copy.
    if (lastRun && lastRun.m && !blankAnswer(runState.streamed)) showIncomplete(i);
    else showErrorPage("⚠ " + t("heads_up"), t("err_unreadable"), true);
  } else if (kind === "unauthorized") {
    showError(t("err_unauthorized"));
  } else if (kind === "action_gone") {
    refreshActions(openState.gen, true);
    showError(t("err_action_gone"));
  } else if (Object.prototype.hasOwnProperty.call(NAMED_FAILURES, kind)) {
    const [title, message, retry] = NAMED_FAILURES[kind](i);
    showErrorPage(title, message, retry);
  } else {
    showErrorPage("⚠ " + t("heads_up"), failureMessage(i), retriedByStatus(i.status));
  }
}

// A service that failed or an answer from elsewhere is told in the user's words, whatever the
// answer's own (English) text said, which goes to the log; a refusal keeps the service's message.
function failureMessage(i) {
  const message = typeof i.message === "string" ? i.message : "";
  const status = i.status;
  const failed = Number.isInteger(status) && status >= 500 && status <= 599;
  const detour = Number.isInteger(status) && status >= 300 && status <= 399;
  if (failed || detour) {
    if (message !== "") rlog("run failed: " + message);
    return fill(t(failed ? "err_service" : "err_redirected"), { status: String(status) });
  }
  return message !== "" ? message : t("err_network");
}

// A service that failed (5xx) or sent us elsewhere (3xx, a portal or a proxy in the way) may answer
// the next time, as a lost connection may; a refusal (4xx) would only be refused again.
function retriedByStatus(status) {
  return Number.isInteger(status) && ((status >= 500 && status <= 599) || (status >= 300 && status <= 399));
}

// The key prompt: the key an action asked for ({host, name, server, then}), or null. The typed key
// lives only in the field; a hidden page or a new open keeps none (forgetSecret).
const secretState = { need: null };

function openSecretPrompt(info) {
  const i = isPlainObject(info) ? info : {};
  const host = i.host === undefined || i.host === null ? "" : String(i.host);
  const name = i.name === undefined || i.name === null ? "" : String(i.name);
  if (host === "" || name === "") {
    showFailure("error", i);
    return;
  }
  secretState.need = { host, name, server: Boolean(i.server), then: typeof i.then === "function" ? i.then : null };
  setText(els.secretTitle, t(secretState.need.then ? "key_replace" : "secret_title"));
  setText(els.secretSub, name + " · " + host);
  setText(els.secretMsg, fill(t(secretState.need.server ? "secret_msg_server" : "secret_msg"), { name, host }));
  if (els.secretValue) {
    els.secretValue.value = "";
    els.secretValue.placeholder = t("secret_placeholder");
  }
  if (els.secretSave) {
    els.secretSave.textContent = t("secret_save");
    els.secretSave.disabled = false;
  }
  setText(els.secretHint, t(secretState.need.server ? "secret_hint_server" : "secret_hint"));
  showView("secret");
  setTimeout(() => { if (els.secretValue && view === "secret") els.secretValue.focus(); }, 0);
}

// The typed key lives only in the field: a hidden page or a new open keeps none.
function forgetSecret() {
  secretState.need = null;
  if (els.secretValue) els.secretValue.value = "";
}

function leaveSecret() {
  const then = secretState.need ? secretState.need.then : null;
  forgetSecret();
  if (then) then();
  else backToMenu();
}

// The account store's refusal carries its status; a request that never got an answer, none.
async function storeServerSecret(need, value) {
  let res;
  try {
    res = await fetch(ctx.backendUrl + "/v1/secrets", {
      method: "POST",
      headers: serviceHeaders("device", false, true),
      body: JSON.stringify({ host: need.host, name: need.name, value }),
      credentials: "omit",
    });
  } catch (e) {
    throw { unreached: true, message: errorText(e) };
  }
  if (!res.ok) throw { status: res.status, message: "status " + res.status };
}

// Why a key was not stored, in the user's words: the device store's refusals known by their first
// words, the account store's by its status; their own text goes to the log.
const SECRET_REFUSALS = [
  ["value must not contain line breaks", "lines"], ["value must not be empty", "empty"], ["host must be", "request"],
  ["name must be", "request"], ["the stored secrets", "store"], ["the keyring did not", "keyring"],
];

function secretRefusal(e) {
  const raw = errorText(e);
  rlog("secret: not stored: " + raw);
  if (e && Number.isInteger(e.status)) return fill(t("secret_why_service"), { status: String(e.status) });
  const known = e && e.unreached ? ["", "offline"] : SECRET_REFUSALS.find(([start]) => raw.startsWith(start));
  const why = known ? known[1] : "other";
  return t("secret_why_" + why);
}

async function saveSecretAndRerun() {
  const need = secretState.need;
  if (!need || !els.secretSave || els.secretSave.disabled || !els.secretValue) return;
  const value = els.secretValue.value;
  if (value.trim() === "") return;
  els.secretSave.disabled = true;
  let failure = null;
  try {
    if (need.server) await storeServerSecret(need, value);
    else await invoke("secret_set", { host: need.host, name: need.name, value });
  } catch (e) {
    failure = secretRefusal(e);
  }
  // Left or replaced while the store answered: that page's state is not ours to change.
  if (secretState.need !== need) return;
  els.secretSave.disabled = false;
  if (failure !== null) {
    setGrowingText(els.secretMsg, fill(t("secret_err"), { msg: failure }));
    announce(els.secretMsg ? els.secretMsg.textContent : "");
    return;
  }
  els.secretValue.value = "";
  const then = need.then;
  secretState.need = null;
  if (then) then();
  else if (resultState.lastRun && resultState.lastRun.m) runAction(resultState.lastRun.m, { noInstant: true });
  else backToMenu();
}
