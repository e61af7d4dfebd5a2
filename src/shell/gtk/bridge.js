// The page bridge: published as window.korvana in our own pages (top frame only).
// The native message handler lives in a script world of its own, where only bridge_world.js runs
// (top frame only): no sub-frame and no page script can post to it. This half talks to that one
// over a private message port, which the bridge world hands to this window alone. Commands and
// window operations travel as messages to the native side, which answers each exactly once;
// events arrive as data through __korvanaDeliver, never as script text.
(function () {
  "use strict";
  if (window.top !== window || window.korvana) return;

  const parse = JSON.parse, stringify = JSON.stringify;
  let port = null;
  const waiting = [];           // requests sent before the port arrived, in order
  const pending = new Map();    // request id -> {resolve, reject}
  let nextRequest = 1;

  window.addEventListener("message", function (e) {
    // Only the bridge world posts to this window itself; a sub-frame's message has another source.
    if (port || e.source !== window || e.data !== "korvana-bridge-port" || !e.ports || e.ports.length !== 1) return;
    e.stopImmediatePropagation();
    port = e.ports[0];
    port.onmessage = (m) => {
      const answer = m.data, p = answer && pending.get(answer.id);
      if (!p) return;
      pending.delete(answer.id);
      if (answer.ok) p.resolve(answer.value);
      else p.reject(rejection(answer.error));
    };
    for (const request of waiting.splice(0)) port.postMessage(request);
  }, true);

  // The native side sends a rejection as JSON: a text, or a record such as {reason, message}. What
  // does not parse (WebKit's own error) is the text itself.
  function rejection(error) {
    try {
      const v = parse(error);
      if (typeof v === "string" || (v !== null && typeof v === "object" && !Array.isArray(v))) return v;
    } catch (e) { /* not ours */ }
    return String(error);
  }

  function send(message) {
    return new Promise((resolve, reject) => {
      const request = { id: nextRequest++, text: stringify(message) };
      pending.set(request.id, { resolve, reject });
      if (port) port.postMessage(request);
      else waiting.push(request);
    }).then((answer) => (answer === undefined || answer === null || answer === "" ? null : parse(answer)));
  }

  const listeners = new Map();  // event name -> Map(id -> handler)
  let nextId = 1;
  // event name -> {count of listens not yet answered, events that came meanwhile}. The native side
  // sends what it held for a name right after answering its first listen, so those events can come
  // before the answer: they wait here until every listen of that name has its handler.
  const subscribing = new Map();

  function deliver(event, payloadText) {
    const waiting = subscribing.get(event);
    if (waiting) {
      waiting.events.push(payloadText);
      return;
    }
    const handlers = listeners.get(event);
    if (!handlers) return;
    let payload = null;
    try { payload = parse(payloadText); } catch (e) { return; }
    for (const [id, handler] of Array.from(handlers)) {
      try { handler({ event: event, id: id, payload: payload }); } catch (e) { console.error(e); }
    }
  }

  function subscribed(name) {
    const waiting = subscribing.get(name);
    if (!waiting || --waiting.count > 0) return;
    subscribing.delete(name);
    for (const payloadText of waiting.events) deliver(name, payloadText);
  }

  function windowOp(op, args) { return send({ kind: "window", op: op, args: args || {} }); }

  const api = {
    invoke(command, args) {
      return send({ kind: "invoke", command: String(command), args: args === undefined ? {} : args });
    },
    listen(event, handler) {
      const name = String(event);
      const waiting = subscribing.get(name);
      if (waiting) waiting.count += 1;
      else subscribing.set(name, { count: 1, events: [] });
      return send({ kind: "listen", event: name }).then(() => {
        const id = nextId++;
        if (!listeners.has(name)) listeners.set(name, new Map());
        listeners.get(name).set(id, handler);
        subscribed(name);
        return function unlisten() {
          const handlers = listeners.get(name);
          if (handlers) handlers.delete(id);
        };
      }, (error) => {
        subscribed(name);
        throw error;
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
