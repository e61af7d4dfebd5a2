// Draws the diagram placeholders the markdown renderer leaves in a result. The library is several
// megabytes, so it is loaded on the first diagram on screen, once per page, with one load shared by
// every caller; a failed load is forgotten so the next diagram tries again.
"use strict";

(function (root) {
  const LIBRARY = "vendor/mermaid.min.js";
  const FAILED_TEXT = "Could not draw this diagram — showing its source.";

  let library = null;
  let inFlight = null;
  let nextId = 0;

  // ---- no inline handler while a diagram is drawn ---------------------------------------------
  // The library builds each drawing in the page, and its sanitiser parses every label as markup
  // there. A hostile diagram makes both carry inline handlers: a sequence diagram's link menus set
  // onclick, a label may hold <img onerror>. The policy refuses to run them, but they would still be
  // in the page, and the browser reports each refusal. So while a drawing is made, every way the page
  // offers to write an attribute or to parse markup refuses handlers: an attribute named on… is not
  // set, and in markup the "<" of any tag that would carry one is written "&lt;", so that tag stays
  // text. The markup check follows the tokenizer's rules for a start tag from every "<", so it can
  // only ever turn more into text than a parser would make into a tag, never less.
  let drawing = 0;
  let guarded = false;

  function handlerName(name) {
    const n = String(name);
    const local = n.slice(n.lastIndexOf(":") + 1);
    return /^on/i.test(n) || /^on/i.test(local);
  }

  const isSpace = (c) => c === " " || c === "\t" || c === "\n" || c === "\f" || c === "\r";
  const isOn = (s, p) => (s[p] === "o" || s[p] === "O") && (s[p + 1] === "n" || s[p + 1] === "N");

  // For every "<" in the text: would a start tag read from there carry an attribute named on…? One
  // pass from the end over the tokenizer's states for a tag (name, before/in/after an attribute's
  // name, before/in a value), so the check stays linear however many "<" there are.
  function handlerTags(s) {
    const n = s.length;
    const T = new Uint8Array(n + 1), BA = new Uint8Array(n + 1), AN = new Uint8Array(n + 1);
    const AA = new Uint8Array(n + 1), BV = new Uint8Array(n + 1), DQ = new Uint8Array(n + 1);
    const SQ = new Uint8Array(n + 1), UQ = new Uint8Array(n + 1), AQ = new Uint8Array(n + 1);
    for (let p = n - 1; p >= 0; p--) {
      const c = s[p];
      const sp = isSpace(c);
      T[p] = sp || c === "/" ? BA[p + 1] : c === ">" ? 0 : T[p + 1];
      BA[p] = sp || c === "/" ? BA[p + 1] : c === ">" ? 0 : isOn(s, p) ? 1 : AN[p + 1];
      AN[p] = sp ? AA[p + 1] : c === "/" ? BA[p + 1] : c === ">" ? 0 : c === "=" ? BV[p + 1] : AN[p + 1];
      AA[p] = sp ? AA[p + 1] : c === "/" ? BA[p + 1] : c === "=" ? BV[p + 1] : c === ">" ? 0 : BA[p];
      UQ[p] = sp ? BA[p + 1] : c === ">" ? 0 : UQ[p + 1];
      BV[p] = sp ? BV[p + 1] : c === '"' ? DQ[p + 1] : c === "'" ? SQ[p + 1] : c === ">" ? 0 : UQ[p];
      DQ[p] = c === '"' ? AQ[p + 1] : DQ[p + 1];
      SQ[p] = c === "'" ? AQ[p + 1] : SQ[p + 1];
      AQ[p] = sp || c === "/" ? BA[p + 1] : c === ">" ? 0 : BA[p];
    }
    return (i) => T[i + 1] === 1;
  }

  // The markup with every tag that would carry a handler turned into text. "&lt;" reads as "<" in
  // text and in attribute values alike, so nothing else changes.
  function inert(markup) {
    const s = String(markup);
    if (s.indexOf("<") < 0 || !/on/i.test(s)) return s;
    const carries = handlerTags(s);
    let out = "";
    let from = 0;
    for (let i = s.indexOf("<"); i >= 0; i = s.indexOf("<", i + 1)) {
      if (!carries(i)) continue;
      out += s.slice(from, i) + "&lt;";
      from = i + 1;
    }
    return from === 0 ? s : out + s.slice(from);
  }

  function wrapMethod(proto, name, make) {
    const original = proto && proto[name];
    if (typeof original === "function") proto[name] = make(original);
  }

  function wrapSetter(proto, name) {
    const d = proto && Object.getOwnPropertyDescriptor(proto, name);
    if (!d || !d.set) return;
    Object.defineProperty(proto, name, {
      ...d,
      set(value) { d.set.call(this, drawing > 0 ? inert(value) : value); },
    });
  }

  function installGuard() {
    if (guarded) return;
    guarded = true;
    const E = Element.prototype;
    wrapMethod(E, "setAttribute", (f) => function (name, value) {
      if (drawing > 0 && handlerName(name)) return undefined;
      return f.call(this, name, value);
    });
    wrapMethod(E, "setAttributeNS", (f) => function (ns, name, value) {
      if (drawing > 0 && handlerName(name)) return undefined;
      return f.call(this, ns, name, value);
    });
    wrapMethod(E, "toggleAttribute", (f) => function (name, force) {
      if (drawing > 0 && handlerName(name)) return this.hasAttribute(name);
      return arguments.length > 1 ? f.call(this, name, force) : f.call(this, name);
    });
    for (const [proto, names] of [[E, ["setAttributeNode", "setAttributeNodeNS"]],
                                  [NamedNodeMap.prototype, ["setNamedItem", "setNamedItemNS"]]]) {
      for (const name of names) {
        wrapMethod(proto, name, (f) => function (attr) {
          if (drawing > 0 && attr && handlerName(attr.name)) return null;
          return f.call(this, attr);
        });
      }
    }
    for (const proto of [E, typeof ShadowRoot === "function" ? ShadowRoot.prototype : null]) {
      wrapSetter(proto, "innerHTML");
      wrapSetter(proto, "outerHTML");
      wrapMethod(proto, "setHTMLUnsafe", (f) => function (html, ...rest) {
        return f.call(this, drawing > 0 ? inert(html) : html, ...rest);
      });
    }
    wrapMethod(E, "insertAdjacentHTML", (f) => function (where, html) {
      return f.call(this, where, drawing > 0 ? inert(html) : html);
    });
    wrapMethod(Range.prototype, "createContextualFragment", (f) => function (html) {
      return f.call(this, drawing > 0 ? inert(html) : html);
    });
    wrapMethod(DOMParser.prototype, "parseFromString", (f) => function (text, type) {
      return f.call(this, drawing > 0 ? inert(text) : text, type);
    });
    wrapMethod(Document, "parseHTMLUnsafe", (f) => function (html, ...rest) {
      return f.call(this, drawing > 0 ? inert(html) : html, ...rest);
    });
  }

  // Runs the drawing step with the guard on; drawings may overlap, so it counts.
  async function whileDrawing(step) {
    installGuard();
    drawing += 1;
    try {
      return await step();
    } finally {
      drawing -= 1;
    }
  }

  function settings() {
    const dark = !document.documentElement.classList.contains("theme-light");
    return {
      startOnLoad: false,
      securityLevel: "strict",
      htmlLabels: false,
      flowchart: { htmlLabels: false, useMaxWidth: true },
      theme: dark ? "dark" : "default",
      fontFamily: "inherit",
      // An invalid diagram keeps its source on screen; the library's error picture would hide it.
      suppressErrorRendering: true,
      // Keys a diagram's own directive or front matter cannot change: otherwise a diagram could talk
      // its way back into a loose mode, widen the label sanitiser or draw light on a dark panel.
      secure: ["secure", "securityLevel", "startOnLoad", "htmlLabels", "maxTextSize", "theme", "themeVariables",
        "themeCSS", "darkMode", "fontFamily", "dompurifyConfig"],
    };
  }

  function tableText(key, fallback) {
    try {
      if (typeof root.t === "function") {
        const v = root.t(key);
        if (typeof v === "string" && v !== "" && v !== key) return v;
      }
    } catch (e) { /* the table is optional here */ }
    return fallback;
  }

  function load() {
    if (library) return Promise.resolve(library);
    if (inFlight) return inFlight;
    const script = document.createElement("script");
    inFlight = new Promise((resolve, reject) => {
      script.onload = () => {
        const m = root.mermaid;
        if (!m || typeof m.initialize !== "function") {
          reject(new Error("no global"));
          return;
        }
        m.initialize(settings());
        library = m;
        resolve(m);
      };
      script.onerror = () => reject(new Error("load failed"));
      script.src = LIBRARY;
      document.head.appendChild(script);
    }).catch((e) => {
      inFlight = null;
      script.remove();
      throw e;
    });
    return inFlight;
  }

  function note(holder, kind) {
    let el = holder.querySelector(":scope > .mermaid-note");
    if (!el) {
      el = document.createElement("div");
      holder.appendChild(el);
    }
    el.className = "mermaid-note " + kind;
    el.textContent = tableText("diagram_failed", FAILED_TEXT);
  }

  async function hydrate(rootEl) {
    try {
      const holders = Array.from(rootEl.querySelectorAll('pre[data-mermaid="1"]'));
      if (holders.length === 0) return 0;
      let m;
      try {
        m = await load();
      } catch (e) {
        for (const h of holders) note(h, "diagram-load");
        return 0;
      }
      let drawn = 0;
      for (const h of holders) {
        // The code element holds exactly the source; a note from an earlier try sits beside it.
        const code = h.querySelector(":scope > code");
        const source = (code ? code.textContent : h.textContent).trim();
        if (source === "") continue;
        nextId += 1;
        const id = "mmd" + nextId;
        try {
          const box = await whileDrawing(async () => {
            const out = await m.render(id, source);
            const el = document.createElement("div");
            el.className = "mermaid-box";
            el.innerHTML = out.svg;
            return el;
          });
          h.replaceWith(box);
          drawn += 1;
        } catch (e) {
          note(h, "diagram-error");
          const left = document.getElementById("d" + id) || document.getElementById(id);
          if (left) left.remove();
        }
      }
      return drawn;
    } catch (e) {
      return 0;
    }
  }

  // inert is published for its table test.
  root.Mermaid = Object.freeze({ hydrate, load, inert });
})(window);
