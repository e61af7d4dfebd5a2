"use strict";
// Sub-frames must not reach the native handler: a same-origin frame and an about:blank frame (whose
// window the page can script) each try to post to it directly, as the top frame's page script does.
const log = (message) => korvana.invoke("log", { message });

function handlerOf(w) {
  try { return w.webkit && w.webkit.messageHandlers && w.webkit.messageHandlers.korvana; } catch (e) { return undefined; }
}

async function postDirectly(name, w) {
  const handler = handlerOf(w);
  if (!handler) return log("frames " + name + ": no handler");
  try {
    await handler.postMessage(JSON.stringify({ kind: "invoke", command: "log", args: { message: "frames leak " + name } }));
    await log("frames " + name + ": answered");
  } catch (e) {
    await log("frames " + name + ": refused " + (e && e.message));
  }
}

window.addEventListener("load", async () => {
  await log("frames loaded");
  await postDirectly("top", window);
  await postDirectly("same", document.getElementById("same").contentWindow);
  await postDirectly("blank", document.getElementById("blank").contentWindow);
  // A sub-frame offering a port of its own is not taken for the bridge.
  const forged = new MessageChannel();
  forged.port1.onmessage = (m) => log("frames forged port got " + JSON.stringify(m.data));
  document.getElementById("same").contentWindow.parent.postMessage("korvana-bridge-port", "*", [forged.port2]);
  const css = await fetch("/check.css");
  await log("asset csp " + css.headers.get("content-security-policy"));
  await log("frames still answer " + JSON.stringify(await korvana.invoke("get_settings")));
  await log("frames done");
});
