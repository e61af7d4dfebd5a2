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

  function text(key, fallback) {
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
    el.textContent = text("diagram_failed", FAILED_TEXT);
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
          const out = await m.render(id, source);
          const box = document.createElement("div");
          box.className = "mermaid-box";
          box.innerHTML = out.svg;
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

  root.Mermaid = Object.freeze({ hydrate, load });
})(window);
