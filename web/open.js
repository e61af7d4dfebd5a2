// The popover's open and close: each open's payload, the resets that start every view again, the
// reveal and the open's first requests; the rest of the clipboard read after it, the settings page
// asked for from the tray, and the close (the blur that leaves, the dismiss, the leaving animation,
// the hidden window).
// May use: every popover script above it in index.html; openSettingsPage (settings-panel.js), which
// loads after the start.
"use strict";

// The open on screen: its generation (late work of an older open compares the value it saw), when
// it was revealed, whether it is closing or handing its result over (Copy, Replace, an instant
// apply, a kept share, an update), and the settings page asked for while the popover was hidden.
const openState = {
  gen: 0,
  openedAt: 0,
  completing: false,
  pendingSettings: false,
};

// A command that ends the open is on its way (Copy, Replace, an instant apply, a kept share, an
// update): the blur and a second close wait for it.
function beginHandOver() {
  openState.completing = true;
}

// The native side refused it: the popover stays open and closes again as before.
function cancelHandOver() {
  openState.completing = false;
}

// ---- opening ---------------------------------------------------------------------------------
function numberOr(v, fallback) {
  return finiteNumber(v) ? v : fallback;
}

function readPayload(p) {
  const base = typeof p.backendUrl === "string" && p.backendUrl !== "" ? p.backendUrl : BUILTIN_BACKEND_URL;
  return {
    selectedText: typeof p.selectedText === "string" ? p.selectedText : "",
    clipboardText: typeof p.clipboardText === "string" ? p.clipboardText : "",
    clipboardImage: Boolean(p.clipboardImage),
    clipboardImagePixels: numberOr(p.clipboardImagePixels, 0),
    hasSelection: Boolean(p.hasSelection),
    deviceId: typeof p.deviceId === "string" ? p.deviceId : "",
    backendUrl: base.endsWith("/") ? base.slice(0, -1) : base,
    apiKey: typeof p.apiKey === "string" ? p.apiKey : "",
    apiToken: typeof p.apiToken === "string" ? p.apiToken : "",
    replaceable: Boolean(p.replaceable),
    updateVersion: typeof p.updateVersion === "string" ? p.updateVersion : null,
    theme: typeof p.theme === "string" && p.theme !== "" ? p.theme : "dark",
    appLang: typeof p.appLang === "string" && p.appLang !== "" ? p.appLang : "en",
    actionConfig: isPlainObject(p.actionConfig) ? p.actionConfig : {},
    preferLocal: Boolean(p.preferLocal),
    monX: numberOr(p.monX, 0), monY: numberOr(p.monY, 0), monW: numberOr(p.monW, 0), monH: numberOr(p.monH, 0),
  };
}

function anchorFrom(p) {
  if (finiteNumber(p.selX) && finiteNumber(p.selH)) {
    return { x: p.selX, y: numberOr(p.selY, 0), w: Math.max(0, numberOr(p.selW, 0)), h: Math.max(0, p.selH) };
  }
  if (finiteNumber(p.curX) && finiteNumber(p.curY)) return { x: p.curX, y: p.curY, w: 0, h: 0 };
  return null;
}

// The rest of the user's clipboard, read after the open (an image its owner encoded, a large
// text): the open's clipboard keys change, and with them what an action would run on.
function onClipboardKnown(payload) {
  const p = isPlainObject(payload) ? payload : {};
  ctx.clipboardText = typeof p.clipboardText === "string" ? p.clipboardText : "";
  ctx.clipboardImage = Boolean(p.clipboardImage);
  ctx.clipboardImagePixels = numberOr(p.clipboardImagePixels, 0);
  if (els.menu) els.menu.classList.toggle("empty", !ctx.hasSelection && shareSourceText() === "");
  setText(els.menuSub, contextLine());
  if (!document.body.classList.contains("shown")) return;  // the open itself reads them when it gets there
  rankForInput();
  if (view === "menu") {
    applyFilter();
    layout();
  }
}

// The selection a slow program copied after the open had been shown without it: the caption, the
// input and the list follow it, as long as this open has not run anything yet (a run took its
// input already).
function onSelectionKnown(payload) {
  const p = isPlainObject(payload) ? payload : {};
  if (resultState.lastRun || view === "share") {
    rlog("late selection after a run began: kept as it is");
    return;
  }
  ctx.selectedText = typeof p.selectedText === "string" ? p.selectedText : "";
  ctx.hasSelection = Boolean(p.hasSelection) && ctx.selectedText.trim() !== "";
  rlog(`late selection: hasSelection=${ctx.hasSelection} sel=${ctx.selectedText.length}`);
  const wasEmpty = Boolean(els.menu && els.menu.classList.contains("empty"));
  onClipboardKnown({ clipboardText: ctx.clipboardText, clipboardImage: ctx.clipboardImage,
                     clipboardImagePixels: ctx.clipboardImagePixels });
  if (!document.body.classList.contains("shown")) return;
  if (ctx.hasSelection) refreshQuotes(openState.gen);
  // The list appears where the menu said there was nothing to act on: typing filters it, as
  // after an open with a selection.
  if (wasEmpty && !els.menu.classList.contains("empty") && view === "menu" && els.filter) els.filter.focus();
}

// The native side could not put the result on the clipboard, so nothing was pasted, and it has
// shown the window again: the result comes back on screen with the reason, Copy leading.
function onPasteFailed(payload) {
  const p = isPlainObject(payload) ? payload : {};
  rlog(`apply: not pasted — ${typeof p.message === "string" ? p.message : "no reason given"}`);
  cancelHandOver();
  document.body.classList.remove("closing");
  document.body.classList.add("shown");
  openState.openedAt = Date.now();
  if (view !== "result" || !resultState.ready) {
    layout();
    return;
  }
  resultState.destClipboard = true;
  show(els.replaceBtn, false);
  show(els.copyClose, true);
  setLabel(els.copyClose, t("result_copy_close"));
  markKeys(els.copyClose);
  const text = refusalText(p);
  setHint(text);
  announce(text);
  layout();
  setTimeout(() => focusStop(els.copyClose), 0);
}

async function onOpen(payload) {
  const p = isPlainObject(payload) ? payload : {};
  const gen = ++openState.gen;
  document.body.classList.remove("shown");
  openState.completing = false;
  // Every view starts again; the previous run's late events are dropped from here on.
  resetSignIn();
  resetRun();
  invoke("receipts_flush").catch(() => {});
  resetResult(null);
  resetList();
  forgetSecret();
  resetPlacement(anchorFrom(p));
  ctx = readPayload(p);
  setLang(ctx.appLang);
  applyStaticI18n();
  applyTheme(ctx.theme);
  if (els.menu) els.menu.classList.toggle("empty", !ctx.hasSelection && shareSourceText() === "");
  renderUpdateStrip();

  // Placed on its screen while still invisible, before anything that may block.
  await resolveMonitor();
  if (gen !== openState.gen) return;
  await showView("menu");
  showCachedAccount();

  let list = cachedActions();
  if (list.length === 0) list = await fetchActions();
  if (gen !== openState.gen) return;
  openList(list);
  rlog(`open: hasSelection=${ctx.hasSelection} sel=${ctx.selectedText.length} actions=${listState.actions.length}`);

  await layout();
  // A newer open may have begun during the last layout: it reveals and starts its own work.
  if (gen !== openState.gen) return;
  document.body.classList.add("shown");
  openState.openedAt = Date.now();

  // Nothing below stands between the double tap and the menu.
  if (ctx.hasSelection) refreshQuotes(gen);
  // A row's menu the keys opened during the reveal keeps the focus it took.
  setTimeout(() => { if (els.filter && view === "menu" && !keyCtxMenuOpen()) els.filter.focus(); }, 0);
  if (openState.pendingSettings) {
    openState.pendingSettings = false;
    openSettingsPageIfLoaded();
  }
  fetchMe();
  probeWallet();
  retryTakedowns(openKeys());
  // An answer of another shape (or none) keeps what the last one listed.
  invoke("agents_installed").then((names) => {
    if (names === null || names === undefined || Array.isArray(names)) setLocalAgents(names);
  }).catch(() => {});
  refreshActions(gen, false);
}

// The settings page's script loads after the start, and the native side hands a held open (or a
// request for the settings page) to the first listener: one may come while that script is still
// on its way, when the page is not there to open.
function openSettingsPageIfLoaded() {
  if (typeof openSettingsPage === "function") openSettingsPage();
}

function onShowSettings() {
  if (document.body.classList.contains("shown")) openSettingsPageIfLoaded();
  else openState.pendingSettings = true;
}

// ---- closing ---------------------------------------------------------------------------------
const BLUR_GRACE_MS = 350;
const OUT_MS = 150;

function onWindowBlur() {
  if (openState.completing || accountState.signingIn) return;
  const now = Date.now();
  if (now < layoutState.dragUntil) return;
  if (now - openState.openedAt < BLUR_GRACE_MS) return;
  dismiss(false);
}

function reducedMotion() {
  return typeof window.matchMedia === "function" && window.matchMedia("(prefers-reduced-motion: reduce)").matches;
}

// done runs exactly once: when the leaving animation ends, or a little after it should have.
function playOut(done) {
  let ran = false;
  const finish = () => {
    if (ran) return;
    ran = true;
    if (els.app) els.app.removeEventListener("animationend", onEnd);
    clearTimeout(timer);
    done();
  };
  const onEnd = (e) => { if (e.target === els.app) finish(); };
  let timer = null;
  if (!document.body.classList.contains("shown") || reducedMotion()) {
    finish();
    return;
  }
  if (els.app) els.app.addEventListener("animationend", onEnd);
  timer = setTimeout(finish, OUT_MS + 80);
  document.body.classList.add("closing");
}

function dismiss(restoreFocus = false) {
  if (openState.completing) return;
  openState.completing = true;
  endRun();
  releaseAudio();
  revokeUnconfirmedShare();
  playOut(() => { invoke("dismiss", { restoreFocus: Boolean(restoreFocus) }).catch(() => {}); });
}

// The window is hidden: what the page showed for this open is let go.
function onHidden() {
  document.body.classList.remove("shown", "closing");
  for (const veil of document.querySelectorAll(".copied-veil")) veil.remove();
  closeShare();
  forgetSecret();
}
