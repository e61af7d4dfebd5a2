// The keyboard: each panel's virtual focus ring (which stop holds it, where the real focus rests,
// what a screen reader is told), Tab, Enter on a stop, and the keys of the list and the result
// views. The share panel's keys are onShareKey (share.js); the settings, receipts and wallet pages
// handle their own.
// May use: app.js; listState, moveSelection, runRow and the row's menu (action-list.js), the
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

// The highlighted row of a panel whose rows the arrows move, read while its ring is at rest.
const RESTING_ROWS = {
  menu: () => (els.list ? els.list.querySelectorAll("li.item")[listState.sel] : null),
  settings: () => settingsActiveRow(),
  receipts: () => receiptsActiveRow(),
};

// Screen readers follow the virtual focus: what holds the real focus (the panel's text field when
// its ring starts with one, else the visible panel) names the ring's stop, or at rest the
// highlighted row, as its active descendant.
function markActive() {
  if (keyCtxMenuOpen()) return;  // the row's menu names its own item
  const ring = kring();
  const holder = ring[0] && isTextField(ring[0]) ? ring[0] : document.getElementById(view);
  for (const el of document.querySelectorAll("[aria-activedescendant]")) {
    if (el !== holder) el.removeAttribute("aria-activedescendant");
  }
  if (!holder) return;
  const kfocus = keyState.kfocus;
  const stop = kfocus > 0 ? ring[kfocus] : null;
  let target = stop && stop.id && !needsRealFocus(stop) ? stop : null;
  if (!target && kfocus === 0 && RESTING_ROWS[view]) target = RESTING_ROWS[view]() || null;
  if (target && target.id) holder.setAttribute("aria-activedescendant", target.id);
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

// The ring at rest and the real focus back where keys arrive: after a panel is shown, or a page of
// it drawn anew under the control that held the focus (which would leave it on the body).
function restFocus() {
  resetKFocus();
  parkFocus();
}

// A control that is a stop only sometimes (a null in a ring is the resting stop).
function stopIf(when, el) {
  return when && el ? [el] : [];
}

// Reading order. The footer's account line is a stop while it opens the wallet; an audio result's
// play button sits in the preview, above the buttons.
const KRINGS = {
  menu: () => [els.filter, els.updateBtn, ...stopIf(accountState.walletReady, els.accountLeft), els.settingsBtn],
  result: () => [null, els.backBtn, els.diffBtn, els.destChip, ...stopIf(resultState.audio, document.getElementById("audio-toggle")),
                 els.retryBtn, els.copyClose, els.replaceBtn, els.shareResultBtn],
  share: () => [null, els.shareBtn],
  signin: () => [null, els.signinGoogle, els.signinGithub, els.signinWallet],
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

// A control that is not drawn, or is disabled (the provider buttons while a sign-in waits), is no stop.
function kring() {
  const make = KRINGS[view];
  const stops = make ? make() : [null];
  return stops.filter((s) => s === null || (hasLayoutBox(s) && !s.disabled));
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

// The index of the stop the ring is drawn on: a stop that came or went since (the wallet's door,
// once the service answers) must not move the ring onto another control.
function drawnStop(ring) {
  const i = ring.findIndex((s) => s !== null && s.classList.contains("kfocus"));
  if (i > 0) keyState.kfocus = i;
  return keyState.kfocus;
}

function kactivate() {
  const ring = kring();
  if (drawnStop(ring) <= 0) return false;
  const stop = ring[keyState.kfocus];
  if (!stop || isTextField(stop)) return false;
  stop.click();
  return true;
}

function onTabKey(e) {
  if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
  // The platform's own traversal could move the focus out of the view, which closes the popover.
  e.preventDefault();
  // Tab leaves a menu the keyboard opened for the ring.
  if (keyCtxMenuOpen()) closeCtxMenu();
  const ring = kring();
  if (ring.length < 2) return;
  const from = Math.max(0, drawnStop(ring));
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
  else if (key === "ArrowLeft" || key === "ArrowRight") scrollSideways(p, key === "ArrowRight" ? 1 : -1);
  else return false;
  return true;
}

// ArrowLeft and ArrowRight move every table and code block wider than the preview that is on screen,
// at least in part, by max(40, round(0.18 × its visible width)); rightwards is rightwards in either
// direction of the text.
function scrollSideways(p, sign) {
  const view = p.getBoundingClientRect();
  for (const el of p.querySelectorAll(".md-table-wrap, pre")) {
    if (el.scrollWidth <= el.clientWidth) continue;
    const r = el.getBoundingClientRect();
    if (r.bottom <= view.top || r.top >= view.bottom) continue;
    el.scrollLeft += sign * Math.max(40, Math.round(0.18 * el.clientWidth));
  }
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

function isMenuKey(e) {
  return e.key === "ContextMenu" || (e.key === "F10" && e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey);
}

// The row's menu takes every key while it is open: the arrows move its highlight, Enter or Space
// chooses, the menu key closes it again.
function onCtxMenuKey(e) {
  const k = e.key;
  if (k === "ArrowDown" || k === "ArrowUp") {
    e.preventDefault();
    moveCtxItem(k === "ArrowDown" ? 1 : -1);
  } else if (k === "Enter" || k === " ") {
    e.preventDefault();
    chooseCtxItem();
  } else if (isMenuKey(e)) {
    e.preventDefault();
    closeCtxMenu();
  }
}

function onMenuKey(e) {
  const k = e.key;
  const st = listState;
  if (isMenuKey(e)) {
    // The platform's own menu would offer the filter's edit commands, not the row's.
    e.preventDefault();
    if (keyState.kfocus === 0) openRowCtxMenu();
    return;
  }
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
  if (keyCtxMenuOpen()) {
    onCtxMenuKey(e);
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
