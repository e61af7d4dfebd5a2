// The bridge world's half of the page bridge (see bridge.js): injected into the top frame only, in
// the script world that holds the native message handler. It hands one end of a message port to
// the page's window and forwards each request to the handler in the order received.
(function () {
  "use strict";
  if (window.top !== window) return;
  const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvana;
  if (!handler) return;
  const post = handler.postMessage.bind(handler);
  const channel = new MessageChannel();
  const port = channel.port1;
  port.onmessage = (m) => {
    const request = m.data;
    if (!request || typeof request.id !== "number" || typeof request.text !== "string") return;
    post(request.text).then(
      (value) => port.postMessage({ id: request.id, ok: true, value: value }),
      (error) => port.postMessage({
        id: request.id, ok: false, error: error && error.message !== undefined ? error.message : String(error),
      }));
  };
  window.postMessage("korvana-bridge-port", "*", [channel.port2]);
})();
