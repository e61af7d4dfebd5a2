// The popover's start: the page-wide handlers and the first paint, once every popover script has
// loaded; the settings, receipts and wallet pages load after it and register their own.
// May use: every popover script above it in index.html.
"use strict";

// ---- load ------------------------------------------------------------------------------------
function registerHandlers() {
  if (els.backBtn) els.backBtn.addEventListener("click", () => backToMenu());
  document.addEventListener("click", () => closeCtxMenu());
  document.addEventListener("contextmenu", onKeyContextMenu);
  document.addEventListener("mousemove", () => armHover());
  if (els.filter) els.filter.addEventListener("input", () => onFilterInput());
  document.addEventListener("mousedown", onDragPress, true);
  document.addEventListener("mouseup", endDrag);
  document.addEventListener("mousemove", onDragMove, true);
  window.addEventListener("focus", endDrag);
  window.addEventListener("blur", onWindowBlur);
  listen("korvana-hidden", () => onHidden());
  listen("korvana-show-settings", () => onShowSettings());
  listen("korvana-open", (e) => { onOpen(e && e.payload ? e.payload : {}); });
  listen("korvana-clipboard", (e) => { onClipboardKnown(e && e.payload ? e.payload : {}); });
  listen("korvana-selection", (e) => { onSelectionKnown(e && e.payload ? e.payload : {}); });
  listen("korvana-paste-failed", (e) => { onPasteFailed(e && e.payload ? e.payload : {}); });
  if (windowApi()) {
    listen("resized", (e) => onWindowResized(e && e.payload));
    listen("resize-started", () => onResizeStarted());
  }
}

if (HAS_DOCUMENT) {
  registerHandlers();
  registerRunHandlers();
  registerAccountHandlers();
  applyStaticI18n();
  applyFilter();
  renderAccount();
  showView("menu");
  retryTakedownsAtStart();
  setTimeout(warmMarkdown, 0);
}
