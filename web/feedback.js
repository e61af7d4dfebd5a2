// The feedback window: a message with an optional name and address, sent once per press.
// English only; nothing is stored, and closing discards what was typed.
(function () {
  "use strict";
  const CLOSE_AFTER_SENT_MS = 900;

  const shared = window.korvanaSmallWindow;
  const invoke = shared.invoke;
  const $ = (id) => document.getElementById(id);
  const name = $("name"), email = $("email"), body = $("body"), note = $("note"), send = $("send");

  // Outside the shell closing does nothing.
  function closeWindow() {
    const k = window.korvana;
    if (!k || !k.window || typeof k.window.close !== "function") return;
    try {
      Promise.resolve(k.window.close()).catch(() => {});
    } catch (e) { /* nothing to close */ }
  }

  let sending = false;

  // While a send is in flight Send stays disabled whatever an edit says: a second press would
  // send the same message twice.
  function updateSend() {
    send.disabled = sending || body.value.trim() === "";
  }

  function setNote(text, cls) { shared.setNote(note, text, cls); }

  function orNull(text) {
    const v = text.trim();
    return v === "" ? null : v;
  }

  function submit() {
    if (sending || body.value.trim() === "") return;
    sending = true;
    updateSend();
    setNote("Sending…");
    const args = { kind: "feedback", name: orNull(name.value), email: orNull(email.value), body: body.value.trim(),
                   includeDiagnostics: false };
    invoke("send_feedback", args).then(() => {
      setNote("Thank you — sent.", "good");
      setTimeout(closeWindow, CLOSE_AFTER_SENT_MS);
    }, (e) => {
      const reason = shared.failureReason(e);
      setNote("Could not send (" + reason + "). Your message is still here — try again.", "bad");
      sending = false;
      updateSend();
    });
  }

  body.addEventListener("input", updateSend);
  shared.trapTab([name, email, body, $("cancel"), send]);
  send.addEventListener("click", submit);
  $("cancel").addEventListener("click", closeWindow);
  document.addEventListener("keydown", (e) => {
    if (e.key === "Escape") {
      e.preventDefault();
      closeWindow();
    } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey)) {
      e.preventDefault();
      if (!send.disabled) submit();
    }
  });

  if (window.korvanaTheme) window.korvanaTheme.initFromSettings();
  updateSend();
  name.focus();
})();
