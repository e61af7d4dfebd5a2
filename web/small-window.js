// What the diagnostics and feedback windows share: the bridge call, the note beside the Send
// button, the reason a refused call gives, and Tab kept inside the window. Loaded before each window's own script.
(function () {
  "use strict";

  // Outside the shell every command answers an empty object.
  function invoke(command, args) {
    const k = window.korvana;
    if (!k || typeof k.invoke !== "function") return Promise.resolve({});
    try {
      return Promise.resolve(k.invoke(command, args === undefined ? {} : args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function setNote(note, text, cls) {
    note.textContent = text;
    note.className = cls || "";
  }

  function failureReason(e) {
    return e && e.message !== undefined ? e.message : String(e);
  }

  // Tab walks the window's own controls, in the order given, and wraps at both ends: past the last
  // one the platform would move the focus out of the web view, where no key brings it back. A
  // disabled or hidden control is no stop.
  function trapTab(ring) {
    document.addEventListener("keydown", (e) => {
      if (e.key !== "Tab" || e.altKey || e.ctrlKey || e.metaKey) return;
      e.preventDefault();
      const stops = ring.filter((el) => !el.disabled && el.getClientRects().length > 0);
      if (stops.length === 0) return;
      const at = stops.indexOf(document.activeElement);
      const next = at < 0 ? (e.shiftKey ? stops.length - 1 : 0) : (at + (e.shiftKey ? -1 : 1) + stops.length) % stops.length;
      stops[next].focus();
    }, true);
  }

  window.korvanaSmallWindow = { invoke, setNote, failureReason, trapTab };
})();
