// The page bridge: published as window.korvana in our own pages (top frame only).
// Commands and window operations travel as messages to the native side, which answers each
// exactly once; events arrive as data through __korvanaDeliver, never as script text.
(function () {
  "use strict";
  if (window.top !== window || window.korvana) return;
  const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvana;
  if (!channel) return;

  function send(message) {
    return channel.postMessage(JSON.stringify(message)).then(
      (answer) => (answer === undefined || answer === null || answer === "" ? null : JSON.parse(answer)),
      (error) => Promise.reject(error && error.message !== undefined ? error.message : String(error)));
  }

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;

  function deliver(event, payloadText) {
    const handlers = listeners.get(event);
    if (!handlers) return;
    let payload = null;
    try { payload = JSON.parse(payloadText); } catch (e) { return; }
    for (const [id, handler] of Array.from(handlers)) {
      try { handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    }
  }

  function windowOp(op, args) { return send({ kind: "window", op: op, args: args || {} }); }

  const api = {
    invoke(command, args) {
      return send({ kind: "invoke", command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      return send({ kind: "listen", event: name }).then(() => {
        const id = nextId++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        return function unlisten() {
          const handlers = listeners.get(name);
          if (handlers) handlers.delete(id);
        };
      });
    },
    window: Object.freeze({
      innerSize: () => windowOp("innerSize"),
      outerPosition: () => windowOp("outerPosition"),
      scaleFactor: () => windowOp("scaleFactor"),
      currentMonitor: () => windowOp("currentMonitor"),
      monitorFromPoint: (x, y) => windowOp("monitorFromPoint", { x: x, y: y }),
      setSize: (size) => windowOp("setSize", size),
      setPosition: (position) => windowOp("setPosition", position),
      startDragging: () => windowOp("startDragging"),
      close: () => windowOp("close"),
    }),
  };

  Object.defineProperty(window, "__korvanaDeliver", { value: deliver, writable: false, configurable: false });
  Object.defineProperty(window, "korvana", { value: Object.freeze(api), writable: false, configurable: false });
})();
