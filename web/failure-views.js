// The failure views: a run's named failures and the error page, the incomplete result, and the
// prompt for a key an action needs, which stores the key and runs the action again.
// May use: app.js, t and fill (i18n.js); refreshActions (action-list.js), layout and
// cancelStreamResize (placement.js), focusStop (keys.js), the result's buttons and final text
// (result-view.js), runAction, errorText and pipeAcc (run.js), showSignIn and showOutOfCredits
// (account.js).
"use strict";

// ---- failure, incomplete and secret views ----------------------------------------------------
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
  if (kind === "out_of_glint") {
    if (!signedIn() && typeof showSignIn === "function") {
      pendingRun = lastRun ? lastRun.m : null;
      showSignIn("limit");
    } else if (signedIn() && typeof showOutOfCredits === "function") {
      showOutOfCredits(i.needed, i.available, i.message);
    } else {
      showError(typeof i.message === "string" && i.message !== "" ? i.message : t("err_network"));
    }
  } else if (kind === "secret_missing") {
    openSecretPrompt(i);
  } else if (kind === "incomplete") {
    showIncomplete(i);
  } else if (kind === "unreadable") {
    // The service answered, but not in a form we read: what arrived before stays, with Copy.
    if (lastRun && lastRun.m && !blankAnswer(pipeAcc)) showIncomplete(i);
    else showErrorPage("⚠ " + t("heads_up"), t("err_unreadable"), true);
  } else if (kind === "unauthorized") {
    showError(t("err_unauthorized"));
  } else if (kind === "action_gone") {
    refreshActions(openGen, true);
    showError(t("err_action_gone"));
  } else if (Object.prototype.hasOwnProperty.call(NAMED_FAILURES, kind)) {
    const [title, message, retry] = NAMED_FAILURES[kind](i);
    showErrorPage(title, message, retry);
  } else {
    const message = typeof i.message === "string" && i.message !== "" ? i.message : t("err_network");
    showErrorPage("⚠ " + t("heads_up"), message, retriedByStatus(i.status));
  }
}

// A service that failed (5xx) or sent us elsewhere (3xx, a portal or a proxy in the way) may answer
// the next time, as a lost connection may; a refusal (4xx) would only be refused again.
function retriedByStatus(status) {
  return Number.isInteger(status) && ((status >= 500 && status <= 599) || (status >= 300 && status <= 399));
}

function showIncomplete(info) {
  const i = isPlainObject(info) ? info : {};
  if (!lastRun || !lastRun.m || blankAnswer(pipeAcc)) {
    showError(t("err_incomplete"));
    return;
  }
  lastResult = pipeAcc;
  renderPreviewFinal(pipeAcc, lastRun.m.render);
  rlog(`incomplete ${pipeAcc.length} chars`);
  resultReady = true;
  show(els.replaceBtn, false);
  show(els.shareResultBtn, false);
  show(els.copyClose, true);
  setLabel(els.copyClose, t("result_copy_close"));
  show(els.retryBtn, true);
  if (els.retryBtn) els.retryBtn.title = t("result_retry");
  markKeys(els.copyClose);
  show(els.resultActions, true);
  const hint = i.code === "out_of_glint" ? t("hint_result_incomplete_credits") : t("hint_result_incomplete");
  setHint(hint);
  announce(hint);
  layout();
  setTimeout(() => focusStop(els.copyClose), 0);
}

let secretNeed = null;

function openSecretPrompt(info) {
  const i = isPlainObject(info) ? info : {};
  const host = i.host === undefined || i.host === null ? "" : String(i.host);
  const name = i.name === undefined || i.name === null ? "" : String(i.name);
  if (host === "" || name === "") {
    showFailure("error", i);
    return;
  }
  secretNeed = { host, name, server: Boolean(i.server), then: typeof i.then === "function" ? i.then : null };
  setText(els.secretTitle, t(secretNeed.then ? "key_replace" : "secret_title"));
  setText(els.secretSub, name + " · " + host);
  setText(els.secretMsg, fill(t(secretNeed.server ? "secret_msg_server" : "secret_msg"), { name, host }));
  if (els.secretValue) {
    els.secretValue.value = "";
    els.secretValue.placeholder = t("secret_placeholder");
  }
  if (els.secretSave) {
    els.secretSave.textContent = t("secret_save");
    els.secretSave.disabled = false;
  }
  setText(els.secretHint, t(secretNeed.server ? "secret_hint_server" : "secret_hint"));
  showView("secret");
  setTimeout(() => { if (els.secretValue && view === "secret") els.secretValue.focus(); }, 0);
}

// The typed key lives only in the field: a hidden page or a new open keeps none.
function forgetSecret() {
  secretNeed = null;
  if (els.secretValue) els.secretValue.value = "";
}

function leaveSecret() {
  const then = secretNeed ? secretNeed.then : null;
  forgetSecret();
  if (then) then();
  else backToMenu();
}

async function storeServerSecret(need, value) {
  const res = await fetch(ctx.backendUrl + "/v1/secrets", {
    method: "POST",
    headers: serviceHeaders("device", false, true),
    body: JSON.stringify({ host: need.host, name: need.name, value }),
    credentials: "omit",
  });
  if (!res.ok) throw new Error("Error: " + res.status);
}

async function saveSecretAndRerun() {
  const need = secretNeed;
  if (!need || !els.secretSave || els.secretSave.disabled || !els.secretValue) return;
  const value = els.secretValue.value;
  if (value.trim() === "") return;
  els.secretSave.disabled = true;
  let failure = null;
  try {
    if (need.server) await storeServerSecret(need, value);
    else await invoke("secret_set", { host: need.host, name: need.name, value });
  } catch (e) {
    failure = errorText(e);
  }
  // Left or replaced while the store answered: that page's state is not ours to change.
  if (secretNeed !== need) return;
  els.secretSave.disabled = false;
  if (failure !== null) {
    setText(els.secretMsg, fill(t("secret_err"), { msg: failure }));
    announce(els.secretMsg ? els.secretMsg.textContent : "");
    return;
  }
  els.secretValue.value = "";
  const then = need.then;
  secretNeed = null;
  if (then) then();
  else if (lastRun && lastRun.m) runAction(lastRun.m, { noInstant: true });
  else backToMenu();
}
