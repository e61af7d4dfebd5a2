// The diagnostics window: live state and the log tail every second, a manual trigger, copy, and
// a report to support with an optional note. English only; nothing is stored.
(function () {
  "use strict";
  const REFRESH_MS = 1000;
  const NOTE_RESET_MS = 4000;
  const FOLLOW_SLACK_PX = 24;
  const NOTE_IDLE = "Sends the status and logs above, with your note.";
  const EMPTY_BODY = "(no note — diagnostics only)";

  const shared = window.korvanaSmallWindow;
  const invoke = shared.invoke;
  const $ = (id) => document.getElementById(id);
  const status = $("status"), logs = $("logs"), message = $("message"), note = $("note"), send = $("send");


  function esc(value) {
    return String(value).replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
  }

  function builtAt(epoch) {
    const seconds = Number(epoch);
    if (!seconds) return "?";
    // The window is English, so is its date, whatever locale the process runs in.
    return new Date(seconds * 1000).toLocaleString("en",
      { day: "2-digit", month: "short", hour: "2-digit", minute: "2-digit" });
  }

  function present(v) { return v !== undefined && v !== null && v !== ""; }

  // Why the hotkey listener is off, as the hotkey's newest log line says ("install failed: the X
  // server has no XInput 2", "install failed: no X display"): on X nothing is granted, something is
  // missing. A line of a recovery explains nothing; null when no line is left in the tail.
  const HOTKEY_RECOVERED = ["low-level hooks installed", "re-install succeeded", "hook is alive again"];
  function hotkeyReason(logs) {
    if (!Array.isArray(logs)) return null;
    for (let i = logs.length - 1; i >= 0; i--) {
      const m = /^(?:\d\d:\d\d:\d\d )?hotkey: (.+)$/.exec(String(logs[i]));
      if (m) return HOTKEY_RECOVERED.includes(m[1]) ? null : m[1];
    }
    return null;
  }

  function statusLines(r) {
    const lines = [];
    lines.push("Korvana <b>" + esc(present(r.version) ? r.version : "?") + "</b> · build " +
               esc(present(r.build) ? r.build : "?") + " · built " + esc(builtAt(r.buildEpoch)) +
               " · " + esc(present(r.os) ? r.os : "?"));
    if (r.staleProcess === true) {
      lines.push('<span class="bad">a newer build is installed — quit Korvana and reopen to test it</span>');
    }
    lines.push("backend: " + esc(present(r.backendUrl) ? r.backendUrl : ""));
    lines.push("device:  " + esc(present(r.deviceId) ? r.deviceId : ""));
    const reason = r.hotkeyOk ? null : hotkeyReason(r.logs);
    lines.push("hotkey listener: " + (r.hotkeyOk
      ? '<span class="ok">active</span>'
      : '<span class="bad">NOT active — ' +
        (reason !== null ? esc(reason) : "needs an X display with XInput 2; the start-up line that says why has left the log") +
        "</span>"));
    if (typeof r.inputMonitoringOk === "boolean") {
      lines.push("input monitoring: " + (r.inputMonitoringOk
        ? '<span class="ok">granted</span>'
        : '<span class="bad">NOT granted — System Settings → Privacy &amp; Security → Input Monitoring</span>'));
    }
    lines.push("popover open: " + (r.popoverOpen ? "true" : "false"));
    return lines;
  }

  function show(report) {
    const r = report && typeof report === "object" ? report : {};
    status.innerHTML = statusLines(r).join("<br>");
    const atBottom = logs.scrollHeight - logs.scrollTop - logs.clientHeight <= FOLLOW_SLACK_PX;
    logs.textContent = Array.isArray(r.logs) ? r.logs.map(String).join("\n") : "";
    if (atBottom) logs.scrollTop = logs.scrollHeight;
  }

  // A rejected refresh leaves the display as it was; the next tick tries again.
  function refresh() {
    invoke("get_diagnostics").then(show, () => {});
  }

  let sending = false;
  let noteReset = null;

  function setNote(text, cls) { shared.setNote(note, text, cls); }

  function sendReport() {
    if (sending) return;
    sending = true;
    // A reset still pending from an earlier success would wipe this send's outcome.
    if (noteReset !== null) {
      clearTimeout(noteReset);
      noteReset = null;
    }
    send.disabled = true;
    setNote("Sending…");
    const body = message.value.trim() || EMPTY_BODY;
    invoke("send_feedback", { kind: "diagnostics", name: null, email: null, body, includeDiagnostics: true }).then(() => {
      setNote("Sent — thank you.", "good");
      message.value = "";
      noteReset = setTimeout(() => {
        noteReset = null;
        setNote(NOTE_IDLE);
      }, NOTE_RESET_MS);
    }, (e) => {
      const reason = shared.failureReason(e);
      setNote("Could not send (" + reason + "). Use Copy and send it manually.", "bad");
    }).then(() => {
      sending = false;
      send.disabled = false;
    });
  }

  $("trigger").addEventListener("click", () => { invoke("trigger_test").catch(() => {}); });
  $("copy").addEventListener("click", () => { invoke("copy_diagnostics").catch(() => {}); });
  send.addEventListener("click", sendReport);
  // The log box is a stop of its own: its arrows scroll what a pointer could.
  shared.trapTab([$("trigger"), $("copy"), logs, message, send]);

  if (window.korvanaTheme) window.korvanaTheme.initFromSettings();
  refresh();
  setInterval(refresh, REFRESH_MS);
})();
