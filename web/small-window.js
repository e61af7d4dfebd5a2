// What the diagnostics and feedback windows share: the bridge call, the note beside the Send
// button, and the reason a refused call gives. Loaded before each window's own script.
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

  window.korvanaSmallWindow = { invoke, setNote, failureReason };
})();
