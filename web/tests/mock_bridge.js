// A stand-in for the native page bridge, of the same shape as window.korvana in the shell:
// invoke(command, args) → Promise, listen(event, handler) → Promise of unlisten, window.*.
// It records every call and lets the test answer commands and emit events.
(function () {
  "use strict";
  const calls = [];
  const windowCalls = [];
  const responders = new Map();
  const listeners = new Map();
  let nextId = 1;

  function answer(command, args) {
    const responder = responders.get(command);
    if (!responder) return Promise.resolve(null);
    try { return Promise.resolve(responder(args)); } catch (e) { return Promise.reject(rejection(e)); }
  }
  // As the shell's bridge rejects: with a text, or with a record such as a refusal's
  // {reason, message} (a thrown plain object, copied as JSON).
  function rejection(e) {
    if (e !== null && typeof e === "object" && !(e instanceof Error)) return JSON.parse(JSON.stringify(e));
    return String(e && e.message || e);
  }
  function windowOp(op, args) {
    windowCalls.push({ op, args: args === undefined ? {} : args });
    return answer("window." + op, args);
  }

  const api = {
    invoke(command, args) {
      const a = args === undefined ? {} : args;
      calls.push({ command: String(command), args: JSON.parse(JSON.stringify(a)) });
      return answer(String(command), a);
    },
    listen(event, handler) {
      const name = String(event);
      const id = nextId++;
      if (!listeners.has(name)) listeners.set(name, new Map());
      listeners.get(name).set(id, handler);
      return Promise.resolve(() => { listeners.get(name).delete(id); });
    },
    window: Object.freeze({
      innerSize: () => windowOp("innerSize"),
      outerPosition: () => windowOp("outerPosition"),
      scaleFactor: () => windowOp("scaleFactor"),
      currentMonitor: () => windowOp("currentMonitor"),
      monitorFromPoint: (x, y) => windowOp("monitorFromPoint", { x, y }),
      setSize: (size) => windowOp("setSize", size),
      setPosition: (position) => windowOp("setPosition", position),
      startDragging: () => windowOp("startDragging"),
      close: () => windowOp("close"),
    }),
  };

  Object.defineProperty(window, "korvana", { value: Object.freeze(api), writable: false, configurable: false });
  Object.defineProperty(window, "__korvanaMock", {
    value: Object.freeze({
      calls, windowCalls,
      // fn(args) answers the command; a throw rejects it with the thrown text, or record.
      respond(command, fn) { responders.set(command, fn); },
      emit(event, payload) {
        const handlers = listeners.get(event);
        if (!handlers) return 0;
        const copy = JSON.parse(JSON.stringify(payload === undefined ? null : payload));
        for (const [id, h] of Array.from(handlers)) h({ event, id, payload: copy });
        return handlers.size;
      },
    }),
  });
})();
