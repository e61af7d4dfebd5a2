// The keyboard: each panel's virtual focus ring (which stop holds it, where the real focus rests,
// what a screen reader is told), Tab, Enter on a stop, and the keys of the list and the result
// views. The share panel's keys are onShareKey (share.js); the settings, receipts and wallet pages
// handle their own.
// May use: app.js; listState, moveSelection, runRow and closeCtxMenu (action-list.js), the
// result's state, buttons and presses (result-view.js), rerun (run.js), the key prompt's leaveSecret
// and saveSecretAndRerun (failure-views.js), onShareKey and closeShare (share.js), signing in
// (accountState, account.js), dismiss (open.js), and the rings of the settings, receipts and wallet
// pages, which are called only while their page is on screen, so after their script has run.
"use strict";

// ---- keyboard and focus ------------------------------------------------------------------------
// Focus is virtual: the page keeps the ring index itself. Real focus goes only to controls that
// need a caret; otherwise it stays parked in the panel's text field, where keys are known to arrive.

// The stop of the visible panel's ring that holds the virtual focus; 0 is at rest (the panel's text
// field or the panel itself). Every panel change puts it back (resetKFocus).
const keyState = { kfocus: 0 };

// The keyboard ring back at rest: no control carries the ring.
function resetKFocus() {
  keyState.kfocus = 0;
  for (const el of document.querySelectorAll(".kfocus")) el.classList.remove("kfocus");
  document.body.classList.remove("k-off-list");
  markActive();
}

// Screen readers follow the virtual focus: what holds the real focus (the list's filter, else the
// visible panel) names the ring's stop, or on the list the highlighted row, as its active descendant.
function markActive() {
  const holder = view === "menu" ? els.filter : document.getElementById(view);
  for (const el of document.querySelectorAll("[aria-activedescendant]")) {
    if (el !== holder) el.removeAttribute("aria-activedescendant");
  }
  if (!holder) return;
  const kfocus = keyState.kfocus;
  const stop = kfocus > 0 ? kring()[kfocus] : null;
  let target = stop && stop.id && !needsRealFocus(stop) ? stop : null;
  if (!target && kfocus === 0 && view === "menu" && els.list) target = els.list.querySelectorAll("li.item")[listState.sel] || null;
  if (target) holder.setAttribute("aria-activedescendant", target.id);
  else holder.removeAttribute("aria-activedescendant");
}

// The real focus rests inside the page: in the panel's text field when its ring starts with one,
// else on the visible panel itself. Keys reach the document's handlers from either; the body would
// leave a screen reader nowhere.
function parkFocus() {
  const ring = kring();
  if (ring[0] && isTextField(ring[0])) {
    ring[0].focus();
    return;
  }
  const panel = document.getElementById(view);
  if (panel && !panel.classList.contains("hidden") && typeof panel.focus === "function") panel.focus({ preventScroll: true });
}

const KRINGS = {
  menu: () => [els.filter, els.updateBtn, els.settingsBtn],
  result: () => [null, els.backBtn, els.diffBtn, els.destChip, els.retryBtn, els.copyClose, els.replaceBtn],
  share: () => [null, els.shareBtn],
  signin: () => [null, els.signinGoogle, els.signinGithub],
  upgrade: () => [null, els.upgradeBtn],
  error: () => [null, els.errorRetry],
  secret: () => [els.secretValue, els.secretSave],
  settings: () => settingsRing(),
  receipts: () => receiptsRing(),
  wallet: () => walletRing(),
};

function hasLayoutBox(el) {
  return Boolean(el) && el.getClientRects().length > 0;
}

function kring() {
  const make = KRINGS[view];
  const stops = make ? make() : [null];
  return stops.filter((s) => s === null || hasLayoutBox(s));
}

function isTextField(el) {
  if (!el) return false;
  if (el.tagName === "TEXTAREA") return true;
  return el.tagName === "INPUT" && ["text", "password", "search", ""].includes((el.getAttribute("type") || "").toLowerCase());
}

function needsRealFocus(el) {
  return isTextField(el) || (el && el.tagName === "SELECT") || (el && el.tagName === "INPUT" && el.type === "range");
}

function applyKFocus() {
  const ring = kring();
  if (ring.length === 0) return;
  if (keyState.kfocus >= ring.length || keyState.kfocus < 0) keyState.kfocus = 0;
  const kfocus = keyState.kfocus;
  ring.forEach((s, i) => { if (s) s.classList.toggle("kfocus", kfocus > 0 && i === kfocus); });
  document.body.classList.toggle("k-off-list", kfocus > 0);
  const current = ring[kfocus];
  if (current && needsRealFocus(current)) current.focus();
  else parkFocus();
  markActive();
}

// Moves the ring onto one control of the visible panel (the leading button after a flip).
function focusStop(el) {
  const i = kring().indexOf(el);
  if (i < 0) return;
  keyState.kfocus = i;
  applyKFocus();
}

function kactivate() {
  if (keyState.kfocus <= 0) return false;
  const stop = kring()[keyState.kfocus];
  if (!stop || isTextField(stop)) return false;
  stop.click();
  return true;
}

function onTabKey(e) {
  if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
  // The platform's own traversal could move the focus out of the view, which closes the popover.
  e.preventDefault();
  const ring = kring();
  if (ring.length < 2) return;
  const from = keyState.kfocus < 0 ? 0 : keyState.kfocus;
  keyState.kfocus = (from + (e.shiftKey ? -1 : 1) + ring.length) % ring.length;
  applyKFocus();
}

function ctxMenuOpen() {
  return Boolean(els.ctxmenu) && !els.ctxmenu.classList.contains("hidden");
}

function scrollPreview(key) {
  const p = els.preview;
  if (!p) return false;
  const h = p.clientHeight;
  if (key === "ArrowDown") p.scrollTop += Math.max(40, Math.round(0.18 * h));
  else if (key === "ArrowUp") p.scrollTop -= Math.max(40, Math.round(0.18 * h));
  else if (key === "PageDown") p.scrollTop += Math.max(80, Math.round(0.9 * h));
  else if (key === "PageUp") p.scrollTop -= Math.max(80, Math.round(0.9 * h));
  else if (key === "Home") p.scrollTop = 0;
  else if (key === "End") p.scrollTop = p.scrollHeight;
  else return false;
  return true;
}

function shownButton(el) {
  return Boolean(el) && !el.classList.contains("hidden");
}

function onResultKey(e) {
  const k = e.key;
  const audio = resultState.audio;
  if (audio && (k === " " || k === "Spacebar")) {
    e.preventDefault();
    audio.toggle();
    return;
  }
  if (scrollPreview(k)) {
    e.preventDefault();
    return;
  }
  if (!resultState.ready) return;
  const letter = k.length === 1 ? k.toLowerCase() : "";
  if (audio) {
    if (letter === "r") rerun();
    return;
  }
  if (k === "Enter") {
    e.preventDefault();
    if (resultState.leadingBtn) resultState.leadingBtn.click();
  } else if (letter === "r") {
    e.preventDefault();
    rerun();
  } else if (letter === "d") {
    e.preventDefault();
    toggleDiff();
  } else if (letter === "c") {
    e.preventDefault();
    pressCopy();
  } else if (letter === "v") {
    e.preventDefault();
    if (shownButton(els.replaceBtn)) pressReplace();
  } else if (letter === "s") {
    e.preventDefault();
    if (shownButton(els.shareResultBtn)) pressShare();
  }
}

function onMenuKey(e) {
  const k = e.key;
  const st = listState;
  const filterEmpty = !els.filter || els.filter.value === "";
  if (/^[1-9]$/.test(k) && (e.ctrlKey || e.altKey || filterEmpty)) {
    e.preventDefault();
    const row = st.filtered[Number(k) - 1];
    if (row) runRow(row);
    return;
  }
  if (keyState.kfocus > 0) return;
  if (k === "ArrowDown" || k === "ArrowUp") {
    e.preventDefault();
    moveSelection(k === "ArrowDown" ? 1 : -1);
  } else if (k === "Enter") {
    e.preventDefault();
    if (st.filtered[st.sel]) runRow(st.filtered[st.sel]);
  }
}

function onKey(e) {
  if (e.key === "Escape") {
    e.preventDefault();
    if (ctxMenuOpen()) closeCtxMenu();
    else if (accountState.signingIn) { /* the browser sign-in must not be torn down */ }
    else if (view === "settings" || view === "receipts" || view === "wallet") { /* their own handlers step back */ }
    else if (view === "secret") leaveSecret();
    else if (view === "share") {
      closeShare();
      backToMenu();
    } else if (view === "signin" || view === "result" || view === "error" || view === "upgrade") backToMenu();
    else dismiss(true);
    return;
  }
  if (e.key === "Enter" && kactivate()) {
    e.preventDefault();
    e.stopImmediatePropagation();
    return;
  }
  if (view === "secret") {
    if (e.key === "Enter") {
      e.preventDefault();
      saveSecretAndRerun();
    }
    return;
  }
  if (view === "share") {
    onShareKey(e);
    return;
  }
  if (view === "result") {
    onResultKey(e);
    return;
  }
  if (view !== "menu") return;
  onMenuKey(e);
}
