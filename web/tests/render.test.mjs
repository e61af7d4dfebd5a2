// The result's markup in the real popover page under the real policy: the markdown renderer's output
// parsed by the browser holds only allowed elements and attributes, and diagrams are drawn by the
// library loaded on first need.
import assert from "node:assert/strict";
import test from "node:test";
import { readFileSync } from "node:fs";
import { openPage, screenshot, usePages } from "./harness.mjs";

const pages = usePages();
const HOSTILE_DIAGRAMS = JSON.parse(readFileSync(new URL("./fixtures/hostile_diagrams.json", import.meta.url), "utf8")).diagrams;

// Records policy violations from the first script on, and every element that carries an inline
// handler attribute at any moment it is in the document: set on it there, or present when it arrives.
function watchPolicy() {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => {
    window.__violations.push(e.violatedDirective + " " + e.blockedURI + " " + e.sourceFile);
  });
  window.__handlers = [];
  const seen = (el, how) => {
    const names = Array.from(el.attributes, (a) => a.name).filter((n) => /^on/i.test(n));
    if (names.length) window.__handlers.push(`${how} <${el.localName} ${names.join(" ")}>`);
  };
  new MutationObserver((records) => {
    for (const r of records) {
      if (r.type === "attributes" && /^on/i.test(r.attributeName)) window.__handlers.push(`set ${r.attributeName} on <${r.target.localName}>`);
      for (const n of r.addedNodes) {
        if (n.nodeType !== 1) continue;
        seen(n, "arrived");
        for (const el of n.querySelectorAll("*")) seen(el, "arrived");
      }
    }
  }).observe(document, { subtree: true, childList: true, attributes: true });
}

async function open(options = {}) {
  const opened = await openPage(pages.browser, pages.origin + "/index.html", watchPolicy, options);
  await opened.page.waitForFunction(() => typeof window.Markdown === "object" && typeof window.Mermaid === "object");
  return opened;
}

// Every element and attribute the renderer may emit.
function auditMarkup(inputs) {
  const allowed = new Set(["p", "br", "h1", "h2", "h3", "h4", "h5", "h6", "hr", "ul", "ol", "li", "blockquote", "pre",
    "code", "div", "table", "thead", "tbody", "tr", "th", "td", "strong", "em", "del", "span"]);
  const classes = { div: ["md-table-wrap"], pre: ["mermaid-src"], span: ["md-url"] };
  const problems = [];
  for (const input of inputs) {
    const html = window.Markdown.render(input);
    const doc = new DOMParser().parseFromString("<body>" + html + "</body>", "text/html");
    for (const el of doc.body.querySelectorAll("*")) {
      const tag = el.localName;
      if (!allowed.has(tag)) problems.push(`${JSON.stringify(input)}: <${tag}>`);
      for (const attr of el.attributes) {
        const ok =
          (attr.name === "class" && (classes[tag] || []).includes(attr.value)) ||
          (attr.name === "data-lang" && tag === "pre" && /^[A-Za-z0-9_+-]+$/.test(attr.value)) ||
          (attr.name === "data-mermaid" && tag === "pre" && attr.value === "1") ||
          (attr.name === "style" && (tag === "th" || tag === "td") && /^text-align:(right|center)$/.test(attr.value));
        if (!ok) problems.push(`${JSON.stringify(input)}: <${tag} ${attr.name}="${attr.value}">`);
      }
    }
  }
  return problems;
}

test("markdown output holds only allowed elements and attributes", async () => {
  const { context, page } = await open();
  const inputs = [
    "<script>window.__pwned = 1</script>",
    "<img src=x onerror=\"window.__pwned = 1\">",
    "text <b onmouseover=alert(1)>bold</b> <a href=\"javascript:alert(1)\">x</a>",
    "[click](javascript:window.__pwned=1)",
    "[x](data:text/html,<script>alert(1)</script>)",
    "![pic](x.png\" onerror=\"window.__pwned=1)",
    "<iframe src=\"https://example.com\"></iframe>\n<style>body{display:none}</style>",
    "\"quotes\" and 'apostrophes' & <angles>",
    "| a\" onclick=\"x | b |\n|:-:|--:|\n| <svg onload=alert(1)> | `<img src=x onerror=alert(1)>` |",
    "``` js\" onclick=\"x\n```\n```js<img>\ncode\n```",
    "```mermaid\" onload=\"x\ngraph TD\n```",
    "```mermaid\n<img src=x onerror=alert(1)>\n```",
    "<0> &lt;0&gt; `a` <0> \u0000 0 \u0000",
    "`<1>` and <1> with [t](http://h/<0>)",
    "[a](http://h/**x**__y__~~z~~) *[b](http://h/*c*)*",
    "# <h1 onclick=x>\n- <li onclick=x>\n> <q onclick=x>",
    "<div class=\"md-table-wrap\" style=\"position:fixed\">",
  ];
  const problems = await page.evaluate(auditMarkup, inputs);
  assert.deepEqual(problems, []);
  // Put live into the preview, nothing runs and literal markup stays text.
  const shown = await page.evaluate((all) => {
    const p = document.getElementById("preview");
    p.innerHTML = all.map((x) => window.Markdown.render(x)).join("");
    return { pwned: window.__pwned === undefined ? null : window.__pwned, text: p.textContent, images: p.querySelectorAll("img").length };
  }, inputs);
  assert.equal(shown.pwned, null);
  assert.equal(shown.images, 0);
  assert.ok(shown.text.includes("<script>window.__pwned = 1</script>"));
  assert.ok(shown.text.includes("javascript:window.__pwned=1"));
  await context.close();
});

const FLOW = "```mermaid\ngraph TD\n  A[Start] --> B[End]\n```";

async function hydrate(page) {
  return page.evaluate(async () => {
    const p = document.getElementById("preview");
    return window.Mermaid.hydrate(p);
  });
}

async function put(page, markdown) {
  await page.evaluate((md) => { document.getElementById("preview").innerHTML = window.Markdown.render(md); }, markdown);
}

// The result panel on screen, as after a run, for the screenshots.
async function showResult(page) {
  await page.setViewportSize({ width: 400, height: 440 });
  await page.evaluate(() => {
    document.body.classList.add("shown");
    window.showView("result", true);
    document.getElementById("preview").classList.add("md");
    document.getElementById("result-label").textContent = "Diagram";
  });
}

function libraryRequests() {
  return pages.requests.filter((p) => p === "/vendor/mermaid.min.js").length;
}

test("a valid diagram is drawn; two diagrams load the library once", async () => {
  const { context, page, consoleErrors } = await open();
  const before = libraryRequests();
  await showResult(page);
  await put(page, "Before\n\n" + FLOW + "\n\n" + FLOW.replace("Start", "Again"));
  const [a, b] = await Promise.all([hydrate(page), hydrate(page)]);
  // The two calls race for the same placeholders; between them both are drawn exactly once.
  const state = await page.evaluate(() => ({
    boxes: document.querySelectorAll("#preview .mermaid-box svg").length,
    left: document.querySelectorAll("#preview pre[data-mermaid]").length,
    violations: window.__violations,
  }));
  assert.equal(state.boxes, 2);
  assert.ok(a + b >= 2);
  assert.equal(state.left, 0);
  assert.equal(libraryRequests() - before, 1);
  assert.deepEqual(state.violations, []);
  assert.deepEqual(consoleErrors, []);
  await screenshot(page, "diagram-dark");
  await context.close();
});

test("an invalid diagram keeps its source with a note and leaves no temporary element", async () => {
  const { context, page } = await open();
  await put(page, "```mermaid\ngraph TD\n  A --> [broken\n```\n\n" + FLOW);
  const drawn = await hydrate(page);
  const state = await page.evaluate(() => {
    const pre = document.querySelector("#preview pre[data-mermaid]");
    return {
      source: pre && pre.querySelector("code").textContent,
      notes: Array.from(document.querySelectorAll("#preview .mermaid-note")).map((n) => n.className + "|" + n.textContent),
      boxes: document.querySelectorAll("#preview .mermaid-box").length,
      strays: Array.from(document.querySelectorAll("[id^='mmd'], [id^='dmmd']")).filter((e) => !e.closest("#preview")).length,
      errorGraphics: document.querySelectorAll(".error-icon, .error-text").length,
      violations: window.__violations,
    };
  });
  assert.equal(drawn, 1);
  assert.equal(state.source, "graph TD\n  A --> [broken");
  assert.deepEqual(state.notes, ["mermaid-note diagram-error|Could not draw this diagram — showing its source."]);
  assert.equal(state.boxes, 1);
  assert.equal(state.strays, 0);
  assert.equal(state.errorGraphics, 0);
  assert.deepEqual(state.violations, []);
  await context.close();
});

test("a failed library load notes every diagram and the next try loads again", async () => {
  const { context, page } = await open();
  pages.fail.set("/vendor/mermaid.min.js", 1);
  await put(page, FLOW + "\n\n" + FLOW);
  assert.equal(await hydrate(page), 0);
  const notes = await page.evaluate(() => Array.from(document.querySelectorAll("#preview .mermaid-note")).map((n) => n.className));
  assert.deepEqual(notes, ["mermaid-note diagram-load", "mermaid-note diagram-load"]);
  assert.equal(await hydrate(page), 2);
  const left = await page.evaluate(() => ({
    notes: document.querySelectorAll("#preview .mermaid-note").length,
    scripts: document.querySelectorAll("script[src$='mermaid.min.js']").length,
  }));
  assert.deepEqual(left, { notes: 0, scripts: 1 });
  await context.close();
});

test("a diagram cannot loosen the settings or the theme", async () => {
  const { context, page } = await open();
  const label = "<img src=x onerror=window.__pwned=1>";
  const directive = '%%{init: {"securityLevel": "loose", "htmlLabels": true, "flowchart": {"htmlLabels": true}, ' +
    '"theme": "default", "themeCSS": "svg { background: white !important }", "darkMode": false, ' +
    '"dompurifyConfig": {"ADD_TAGS": ["img"], "ADD_ATTR": ["onerror"]}, "secure": []}}%%';
  const front = "---\nconfig:\n  securityLevel: loose\n  htmlLabels: true\n  theme: default\n  themeCSS: 'svg { background: white }'\n" +
    "  dompurifyConfig:\n    ADD_TAGS: [img]\n---";
  await put(page, "```mermaid\n" + directive + "\ngraph TD\n  A[\"" + label + "\"] --> B\n```\n\n" +
    "```mermaid\n" + front + "\ngraph TD\n  C[\"" + label + "\"] --> D\n```\n\n" + FLOW);
  assert.equal(await hydrate(page), 3);
  const state = await page.evaluate(() => {
    const site = window.mermaid.mermaidAPI.getSiteConfig();
    const boxes = Array.from(document.querySelectorAll("#preview .mermaid-box"));
    return {
      pwned: window.__pwned === undefined ? null : window.__pwned,
      images: document.querySelectorAll("#preview img").length,
      foreign: document.querySelectorAll("#preview foreignObject").length,
      handlers: boxes.flatMap((b) => Array.from(b.querySelectorAll("*"))).filter((e) => Array.from(e.attributes).some((a) => /^on/i.test(a.name))).length,
      styles: boxes.map((b) => (b.querySelector("style") || { textContent: "" }).textContent),
      // A node's fill in each drawing: the plain last one shows what the dark theme draws.
      fills: boxes.map((b) => getComputedStyle(b.querySelector(".node rect, .node polygon, .node path")).fill),
      secure: site.secure,
      level: site.securityLevel,
      theme: site.theme,
      quiet: site.suppressErrorRendering,
      violations: window.__violations,
    };
  });
  assert.equal(state.pwned, null);
  assert.equal(state.images, 0);
  assert.equal(state.foreign, 0);
  assert.equal(state.handlers, 0);
  assert.deepEqual(state.violations, []);
  assert.equal(state.level, "strict");
  assert.equal(state.theme, "dark");
  assert.equal(state.quiet, true);
  assert.equal(state.fills.length, 3);
  assert.equal(state.fills[0], state.fills[2]);
  assert.equal(state.fills[1], state.fills[2]);
  for (const css of state.styles) {
    assert.ok(!css.includes("background: white"), "no theme CSS from the diagram");
  }
  for (const key of ["secure", "securityLevel", "startOnLoad", "htmlLabels", "maxTextSize", "suppressErrorRendering",
                     "maxEdges", "theme", "themeVariables", "themeCSS", "darkMode", "fontFamily", "dompurifyConfig"]) {
    assert.ok(state.secure.includes(key), key);
  }
  await showResult(page);
  await screenshot(page, "diagram-directives");
  await context.close();
});

// Links menus, click and callback directives, script links, markup and foreign objects in labels,
// style and script injections, loosening directives, across the diagram kinds: each one is drawn, and
// at no moment does the page hold an inline handler or refuse one.
test("hostile diagrams are drawn without a handler ever reaching the page", async () => {
  const { context, page } = await open({ viewport: { width: 400, height: 600 } });
  await put(page, HOSTILE_DIAGRAMS.map(({ source }) => "```mermaid\n" + source + "\n```").join("\n\n"));
  const drawn = await hydrate(page);
  // A late image error or handler report would arrive after the drawing.
  await page.waitForTimeout(300);
  const state = await page.evaluate(() => ({
    pwned: window.__pwned === undefined ? null : window.__pwned,
    handlers: window.__handlers,
    violations: window.__violations,
    onAttributes: Array.from(document.querySelectorAll("*")).filter((e) => Array.from(e.attributes).some((a) => /^on/i.test(a.name))).length,
    left: Array.from(document.querySelectorAll("#preview pre[data-mermaid]"), (p) => p.textContent.split("\n")[0]),
    images: document.querySelectorAll("#preview img, #preview image").length,
    scripts: document.querySelectorAll("#preview script").length,
    shown: document.getElementById("preview").textContent,
  }));
  assert.deepEqual(state.left, []);
  assert.equal(drawn, HOSTILE_DIAGRAMS.length);
  assert.deepEqual(state.handlers, []);
  assert.deepEqual(state.violations, []);
  assert.equal(state.onAttributes, 0);
  assert.equal(state.pwned, null);
  assert.equal(state.images, 0);
  assert.equal(state.scripts, 0);
  // Markup in a label is shown as the text it is.
  assert.ok(state.shown.includes("<img src=x onerror=window.__pwned=1>"), "a label's markup reads as text");
  await showResult(page);
  await screenshot(page, "diagram-hostile");
  await context.close();
});

// The check that turns a tag carrying a handler into text, against the browser's own parser: random
// markup built of the tokenizer's hard parts (slashes and quotes between attributes, values holding
// "<" and ">", case, missing spaces) parses with no handler anywhere once checked, in HTML, SVG and
// XHTML documents and inside svg, table and template; markup that names no handler is left as it is.
test("markup that would carry a handler is turned into text, and nothing else changes", async () => {
  const { context, page } = await open();
  const result = await page.evaluate(() => {
    const inert = window.Mermaid.inert;
    const found = [];
    const fixed = [
      ["<img src=x onerror=alert(1)>", true], ["<img/onerror=alert(1)>", true], ["<svg><g ONCLICK='x'></g></svg>", true],
      ['<a href="x"onclick="y">', true], ["<a\nonclick=x>", true], ["<a x=<b onclick=y>", true], ["<x:g a:onclick=1>", false],
      ['<a title="<b onclick=x>">t</a>', true], ["a < b onclick = c", true], ["<p>only text, online</p>", false],
      ["<b>bold</b> and <br/>", false], ["<a title='x'>onclick=y</a>", false], ["<a data-on=1 bonclick=2>", false],
    ];
    for (const [markup, hasHandler] of fixed) {
      const out = inert(markup);
      if ((out !== markup) !== hasHandler) found.push(`${JSON.stringify(markup)} → ${JSON.stringify(out)}`);
    }
    // "&lt;" in a value reads as "<": the value a parser gives is the one written.
    const title = new DOMParser().parseFromString(inert('<a title="<b onclick=x>">t</a>'), "text/html").querySelector("a");
    if (!title || title.title !== "<b onclick=x>") found.push("the title changed: " + (title && title.title));
    let seed = 5;
    const rnd = (n) => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) % n;
    const parts = ["<", "<img", "<svg", "<g", "</", ">", "/>", "/", " ", "\n", "\t", "=", '"', "'", "onclick", "OnError",
      "on", "x", "src=x", "a", "<!--", "-->", "<style>", "</style>", "&lt;", "<script>", "`", "<math>", "<![CDATA["];
    const kinds = ["text/html", "image/svg+xml", "application/xhtml+xml"];
    for (let k = 0; k < 4000 && found.length < 5; k++) {
      let markup = "";
      const len = 1 + rnd(24);
      for (let j = 0; j < len; j++) markup += parts[rnd(parts.length)];
      const out = inert(markup);
      if (!/<[^>]*on/i.test(markup) && out !== markup) found.push("changed without a handler: " + JSON.stringify(markup));
      for (const contextTag of ["", "<svg>", "<table>", "<template>"]) {
        const doc = new DOMParser().parseFromString(contextTag + out, kinds[k % kinds.length]);
        const all = [doc.documentElement, ...doc.querySelectorAll("*")];
        for (const t of doc.querySelectorAll("template")) if (t.content) all.push(...t.content.querySelectorAll("*"));
        if (all.some((e) => e && Array.from(e.attributes).some((a) => /^on/i.test(a.name)))) {
          found.push(`${JSON.stringify(markup)} → ${JSON.stringify(out)}`);
          break;
        }
      }
    }
    return { found, violations: window.__violations };
  });
  assert.deepEqual(result.found, []);
  assert.deepEqual(result.violations, []);
  await context.close();
});

test("the theme is the one at the library's start", async () => {
  const { context, page } = await open({ colorScheme: "light" });
  // A light popover starts the library in its default theme; a later switch to dark keeps it.
  await page.evaluate(() => window.korvanaTheme.apply("light"));
  await put(page, FLOW);
  assert.equal(await hydrate(page), 1);
  await page.evaluate(() => window.korvanaTheme.apply("dark"));
  await put(page, FLOW);
  assert.equal(await hydrate(page), 1);
  const theme = await page.evaluate(() => window.mermaid.mermaidAPI.getSiteConfig().theme);
  assert.equal(theme, "default");
  await page.evaluate(() => window.korvanaTheme.apply("light"));
  await showResult(page);
  await screenshot(page, "diagram-light");
  await context.close();
});

// Installed into a page: what two drawings of the same text in the preview are compared by.
// lines: the width, each line box (the span of its text's boxes: a space hanging past the end of a
// line has a box of its own, or shares the line's where a streamed paragraph was cut) and the caret,
// relative to the first line (so scrolling does not count); chars: the box of the character at each
// of the (ascending) offsets, relative to the same point; twin: a copy of the preview beside it,
// holding the text set whole and the caret, until removed; same: equal within a pixel.
function installLayoutProbes() {
  const textNodes = (el) => {
    const nodes = [];
    const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
    for (let n = walk.nextNode(); n; n = walk.nextNode()) nodes.push(n);
    return nodes;
  };
  const lineBoxes = (el) => {
    const lines = [];
    const range = document.createRange();
    for (const n of textNodes(el)) {
      range.selectNodeContents(n);
      for (const b of range.getClientRects()) {
        const line = lines.at(-1);
        if (line && Math.abs(line[1] - b.top) < 1) {
          line[2] = Math.max(line[0] + line[2], b.right) - Math.min(line[0], b.left);
          line[0] = Math.min(line[0], b.left);
        } else if (b.width > 0) {
          lines.push([b.left, b.top, b.width, b.height]);
        }
      }
    }
    return lines;
  };
  window.layoutProbes = {
    lines(el) {
      const boxes = lineBoxes(el);
      const c = el.querySelector(".caret").getBoundingClientRect();
      boxes.push([c.left, c.top, c.width, c.height]);
      const [x0, y0] = boxes[0];
      return [[el.clientWidth], ...boxes.map(([x, y, w, h]) => [x - x0, y - y0, w, h])];
    },
    chars(el, offsets) {
      const [x0, y0] = lineBoxes(el)[0];
      const range = document.createRange();
      const out = [];
      let k = 0;
      let at = 0;
      for (const n of textNodes(el)) {
        for (; k < offsets.length && offsets[k] < at + n.length; k++) {
          range.setStart(n, offsets[k] - at);
          range.setEnd(n, offsets[k] - at + 1);
          const b = range.getBoundingClientRect();
          out.push([b.left - x0, b.top - y0, b.width]);
        }
        at += n.length;
      }
      return out;
    },
    twin(p, text) {
      const twin = p.cloneNode(false);
      twin.textContent = text;
      const caret = document.createElement("span");
      caret.className = "caret";
      twin.appendChild(caret);
      p.parentNode.appendChild(twin);
      return twin;
    },
    same(a, b) {
      return a.length === b.length && a.every((x, i) => x.length === b[i].length && x.every((v, k) => Math.abs(v - b[i][k]) <= 1));
    },
  };
}

// The streamed answer, drawn token by token, against the same text set whole into a twin of the
// preview (same rules, same width): the text, its line boxes and the caret match at every token.
test("a streamed answer looks at every token as the whole text drawn at once", async () => {
  const { context, page } = await open({ viewport: { width: 400, height: 440 } });
  await page.evaluate(installLayoutProbes);
  const mismatches = await page.evaluate(() => {
    document.body.classList.add("shown");
    window.showView("result", true);
    const p = document.getElementById("preview");
    const { lines, twin, same } = window.layoutProbes;

    // Lines that wrap, blank and white-space lines, tabs, CR LF, a long unbroken word, non-Latin text.
    let seed = 7;
    const rnd = (n) => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) % n;
    const pieces = ["word ", "longer words here ", "\n", "\n\n", "  indented ", "\t", "\r\n", " \n", "مرحبا ",
      "a".repeat(90), "😀 ", "end.", "x"];
    let text = "";
    while (text.length < 14000) text += pieces[rnd(pieces.length)];

    const found = [];
    let shown = "";
    let step = 0;
    while (shown.length < text.length) {
      shown = text.slice(0, shown.length + 1 + rnd(9));
      window.renderPreview(shown);
      if (step++ % 7 !== 0 && shown.length < text.length) continue;
      const whole = twin(p, shown);
      if (!same(lines(p), lines(whole))) found.push(`layout at ${shown.length}`);
      if (p.scrollHeight !== whole.scrollHeight) found.push(`height at ${shown.length}`);
      // What a copy of the whole preview gives.
      if (p.innerText !== whole.innerText) found.push(`copied text at ${shown.length}`);
      whole.remove();
      if (found.length > 5) break;
    }
    if (p.querySelectorAll(".caret").length !== 1 || p.lastChild.className !== "caret") found.push("caret");
    if (p.children.length < 5) found.push("the text never moved into blocks: " + p.children.length);
    // A block that ends in the CR of a CR LF, and one that starts with a blank line, were compared too.
    const blocks = Array.from(p.querySelectorAll("div"), (d) => d.textContent);
    if (!blocks.some((b) => b.endsWith("\r")) || !blocks.some((b) => b.startsWith("\n"))) {
      found.push("edges not met: " + JSON.stringify(blocks.map((b) => b.slice(0, 2) + "…" + b.slice(-2))));
    }
    return found;
  });
  assert.deepEqual(mismatches, []);
  // The long answer mid-stream, followed to its end, in both themes (the window as tall as the
  // reading preview's cap, as the popover sizes itself).
  await page.setViewportSize({ width: 400, height: 820 });
  await page.evaluate(() => {
    document.getElementById("result-label").textContent = "Long answer";
    const p = document.getElementById("preview");
    window.renderPreview(p.innerText + "\nstill streaming");
  });
  await screenshot(page, "stream-long-dark");
  await page.evaluate(() => window.korvanaTheme.apply("light"));
  await screenshot(page, "stream-long-light");
  await context.close();
});

// One long paragraph streamed in small tokens is cut where the preview wrapped it. Against the same
// text set whole into a twin of the preview: the lines, the box of each character within 60 of a cut
// (so where each line starts, and the order right-to-left runs are drawn in), the height, and the
// text a selection across each cut copies; in left-to-right and right-to-left text, with unbreakable
// words, before and after the popover changes its width mid-stream.
test("a long paragraph streamed without a line break wraps and copies as the whole text at once", async () => {
  const { context, page } = await open({ viewport: { width: 400, height: 440 } });
  await page.evaluate(installLayoutProbes);
  await page.evaluate(() => {
    document.body.classList.add("shown");
    window.showView("result", true);
    const p = document.getElementById("preview");
    const { lines, chars, twin, same } = window.layoutProbes;
    let seed = 11;
    const rnd = (n) => (seed = (seed * 1103515245 + 12345) & 0x7fffffff) % n;
    const paragraph = (pieces, size) => {
      let text = "";
      while (text.length < size) text += pieces[rnd(pieces.length)];
      return text;
    };
    // Left-to-right prose with tabs, runs of spaces, emoji, combining marks, words longer than a line,
    // and Chinese, Japanese and Thai written without spaces; right-to-left words ending in
    // punctuation, with digits of both kinds and Latin among them.
    const ltr = paragraph(["word ", "longer words here ", "a".repeat(70) + " ", "😀 ", "x, ", "(aside) ", "1234 ", "end. ",
      "  ", "\t", "naïve ", "e\u0301tude ", "well-known ", "— ", "中文字符", "日本語のテキスト", "ภาษาไทยเป็นภาษาที่มี",
      "b".repeat(30) + "!)"], 12000) + "\nand a last line";
    const rtl = paragraph(["مرحبا ", "بالعالم، ", "שלום ", "עולם. ", "(نص) ", "١٢٣ ", "123 ", "word ", "«اقتباس» ",
      "ا".repeat(60) + " ", "كتاب ", "! ", "end "], 10000);
    // Where the preview's text is cut now.
    const cutsOf = () => {
      const cuts = [];
      for (const span of p.querySelectorAll(".stream-line")) cuts.push((cuts.at(-1) || 0) + span.textContent.length);
      return cuts;
    };
    const near = (cuts, end) => cuts.flatMap((c) => Array.from({ length: 120 }, (_, i) => c - 60 + i)).filter((i) => i < end);
    window.__long = {
      texts: { ltr, rtl },
      at: { ltr: 0, rtl: 0 },
      cuts: { ltr: 0, rtl: 0 },
      shownCuts: 0,
      widths: [],
      // Streams `name` on to `to` characters (or its end), comparing with the twin at `checks`
      // points on the way; with a width, the popover first takes it, as a resize by the user does.
      stream(name, to, checks, width) {
        if (width) document.documentElement.style.setProperty("--app-w", width + "px");
        this.widths.push(p.clientWidth);
        const text = this.texts[name];
        const end = Math.min(to, text.length);
        const found = [];
        const every = Math.max(1, Math.floor((end - this.at[name]) / checks));
        let next = this.at[name];
        while (this.at[name] < end) {
          this.at[name] = Math.min(end, this.at[name] + 1 + rnd(24));
          const shown = text.slice(0, this.at[name]);
          window.renderPreview(shown);
          const cuts = cutsOf();
          this.cuts[name] += Math.max(0, cuts.length - this.shownCuts);
          this.shownCuts = cuts.length;
          if (this.at[name] < next && this.at[name] < end) continue;
          next += every;
          const whole = twin(p, shown);
          const offsets = near(cuts, shown.length);
          if (!same(lines(p), lines(whole))) found.push(`${name} at ${shown.length}: the lines`);
          const a = chars(p, offsets);
          const b = chars(whole, offsets);
          const bad = a.findIndex((x, i) => !same([x], [b[i]]));
          if (bad >= 0) found.push(`${name} at ${shown.length}: character ${offsets[bad]} at ${a[bad]}, not ${b[bad]}`);
          if (p.scrollHeight !== whole.scrollHeight) found.push(`${name} at ${shown.length}: the height`);
          if (p.innerText !== whole.innerText) found.push(`${name} at ${shown.length}: the text as copied`);
          whole.remove();
          if (found.length > 3) break;
        }
        return found;
      },
      // What a selection copies from 10 characters before each cut to 10 after it, and across the
      // whole paragraph, against the same selection in the twin.
      selections(name) {
        const found = [];
        const sel = getSelection();
        const point = (el, offset) => {
          const walk = document.createTreeWalker(el, NodeFilter.SHOW_TEXT);
          for (let n = walk.nextNode(); n; n = walk.nextNode()) {
            if (offset <= n.length) return [n, offset];
            offset -= n.length;
          }
          return null;
        };
        const copy = (el, from, to) => {
          const range = document.createRange();
          range.setStart(...point(el, from));
          range.setEnd(...point(el, to));
          sel.removeAllRanges();
          sel.addRange(range);
          return sel.toString();
        };
        const text = this.texts[name].slice(0, this.at[name]);
        const whole = twin(p, text);
        for (const cut of cutsOf()) {
          const got = copy(p, cut - 10, cut + 10);
          if (got !== copy(whole, cut - 10, cut + 10)) found.push(`${name}: across the cut at ${cut}: ${JSON.stringify(got)}`);
        }
        if (copy(p, 0, text.length) !== text || copy(whole, 0, text.length) !== text) found.push(`${name}: the whole paragraph`);
        sel.removeAllRanges();
        whole.remove();
        return found;
      },
    };
  });
  const found = [];
  const stream = async (name, to, width) =>
    found.push(...await page.evaluate(([n, e, w]) => window.__long.stream(n, e, 6, w), [name, to, width]));
  const selections = async (name) => found.push(...await page.evaluate((n) => window.__long.selections(n), name));
  // Most of the left-to-right paragraph at the popover's width, more after it narrowed, then the line
  // break that closes it; then the right-to-left one.
  await stream("ltr", 7000);
  await selections("ltr");
  const cutsBefore = await page.evaluate(() => window.__long.cuts.ltr);
  await stream("ltr", 9500, 330);
  await selections("ltr");
  // A width between two pixels: the cut lines take the very width the text wrapped at.
  await stream("ltr", 12000, 341.37);
  await selections("ltr");
  await stream("ltr", Infinity);
  const closed = await page.evaluate(() => [document.querySelectorAll("#preview > div").length,
    document.querySelectorAll("#preview .stream-line").length]);
  await stream("rtl", Infinity);
  await selections("rtl");
  const { cuts, widths } = await page.evaluate(() => window.__long);
  assert.deepEqual(found, []);
  assert.ok(widths[1] < widths[0] - 50, "the width changed: " + widths);
  // Each paragraph was cut several times, the left-to-right one on both sides of the width change, and
  // its line break made one block of it.
  assert.ok(cutsBefore >= 3 && cuts.ltr > cutsBefore && cuts.rtl >= 3, JSON.stringify({ cutsBefore, cuts }));
  assert.deepEqual(closed, [1, 0]);
  await context.close();
});

// A paragraph that runs on for tens of kilobytes stays one paragraph of cut lines: drawn, it has
// the lines, the height and the characters of the whole text set at once, and a copy of it reads no
// line break.
test("a paragraph past tens of kilobytes without a line break keeps its lines, and a copy reads none", async () => {
  const { context, page } = await open({ viewport: { width: 400, height: 440 } });
  await page.evaluate(installLayoutProbes);
  const found = await page.evaluate(() => {
    document.body.classList.add("shown");
    window.showView("result", true);
    const p = document.getElementById("preview");
    const { lines, twin, same } = window.layoutProbes;
    const words = ["word ", "longer words here ", "b".repeat(90) + " ", "😀 ", "x, ", "naïve ", "well-known "];
    let text = "";
    for (let i = 0; text.length < 60000; i++) text += words[(i * 5) % words.length];
    for (let at = 0; at < text.length;) window.renderPreview(text.slice(0, at = Math.min(text.length, at + 40 + (at % 97))));
    const out = [];
    const cut = p.querySelectorAll(".stream-line").length;
    if (cut < 20) out.push(`only ${cut} cut lines`);
    if (p.querySelector("#preview > div")) out.push("a block in the paragraph");
    const whole = twin(p, text);
    if (!same(lines(p), lines(whole))) out.push("the lines");
    if (p.scrollHeight !== whole.scrollHeight) out.push("the height");
    whole.remove();
    if (p.textContent !== text) out.push("the text");
    if (p.innerText !== text) out.push("the text as copied");
    return out;
  });
  assert.deepEqual(found, []);
  await context.close();
});

// The finished text goes on from the streamed one on screen, so its lines stay cut where the stream
// cut them: they must wrap as the whole text would, at the width they were cut for and at another one the user gives the popover afterwards.
test("a finished paragraph keeps its streamed cuts and wraps as the whole text at any later width", async () => {
  const { context, page } = await open({ viewport: { width: 400, height: 440 } });
  await page.evaluate(installLayoutProbes);
  const found = await page.evaluate(async () => {
    document.body.classList.add("shown");
    window.showView("result", true);
    const p = document.getElementById("preview");
    const { lines, twin, same } = window.layoutProbes;
    const words = ["word ", "longer words here ", "a".repeat(70) + " ", "😀 ", "x, ", "  ", "naïve ", "well-known "];
    let streamed = "";
    for (let i = 0; streamed.length < 20000; i++) streamed += words[(i * 7) % words.length];
    const text = streamed + "and the rest of the paragraph, " + "then more words ".repeat(800);
    const frame = () => new Promise((r) => requestAnimationFrame(() => setTimeout(r, 0)));
    for (let at = 0; at < streamed.length;) {
      const to = Math.min(streamed.length, at + 1 + (at % 53));
      window.streamPiece(streamed.slice(at, to));
      at = to;
      if (at % 7 === 0) await frame();
    }
    while (resultState.drawing.cancel !== null) await frame();
    const first = p.firstChild;
    window.renderPreviewFinal(text, "plain");
    while (resultState.drawing.job !== null) await frame();
    const out = [];
    if (p.firstChild !== first) out.push("the streamed text was drawn again");
    const compare = (when) => {
      const caret = document.createElement("span");
      caret.className = "caret";
      p.appendChild(caret);
      const whole = twin(p, text);
      if (!same(lines(p), lines(whole))) out.push(when + ": the lines");
      if (p.innerText !== whole.innerText) out.push(when + ": the text");
      whole.remove();
      caret.remove();
    };
    if (p.querySelectorAll(".stream-line").length === 0) out.push("the stream's cuts were not kept");
    if (p.querySelector(".caret")) out.push("the finished text kept its caret");
    compare("finished");
    document.documentElement.style.setProperty("--app-w", "330px");
    await frame();
    await frame();
    compare("narrower");
    return out;
  });
  assert.deepEqual(found, []);
  await context.close();
});

// The kept text is reused only when the new text extends it and nothing else drew in between; a
// reader who scrolled up is not pulled down, one at the bottom follows.
test("a streamed render starts over for any other text and follows only a reader at the bottom", async () => {
  const { context, page } = await open({ viewport: { width: 400, height: 440 } });
  const seen = await page.evaluate(() => {
    document.body.classList.add("shown");
    window.showView("result", true);
    const p = document.getElementById("preview");
    const long = Array.from({ length: 400 }, (_, i) => "line " + i).join("\n");
    const shows = () => p.innerText + (p.lastChild && p.lastChild.className === "caret" ? "|" : "");
    const out = {};
    window.renderPreview(long);
    window.renderPreview(long + " more");
    out.extended = shows() === long + " more|";
    window.renderPreview("other");
    out.other = shows();
    window.renderPreview("other text");
    p.replaceChildren(document.createTextNode("waiting…"));
    window.renderPreview("other text and");
    out.afterWaiting = shows();
    window.renderPreview(long);
    window.renderPreview(long + "!");
    out.shorter = (window.renderPreview("line 0\nline"), shows());
    window.renderPreview(long);
    out.followed = p.scrollHeight - p.scrollTop - p.clientHeight <= 1;
    p.scrollTop = 0;
    window.renderPreview(long + "\nline 400\nline 401");
    out.stayed = p.scrollTop;
    return out;
  });
  assert.deepEqual(seen, { extended: true, other: "other|", afterWaiting: "other text and|", shorter: "line 0\nline|",
    followed: true, stayed: 0 });
  await context.close();
});
