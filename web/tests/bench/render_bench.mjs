// Speed of the result's text work, each figure beside a baseline measured in the same run:
//   Markdown.render of 1 MB adversarial inputs   vs  escaping the same text (one linear pass), a line
//                                                     pass, and one copy of a string the output's size
//   wordDiff of 800 + 800 words                   vs  filling a table of the same size
//   renderPreview per token at 100 KB (Chromium)  vs  the same token at 1 KB, and setting 100 KB as text
//   a streamed answer's drawing over its turns    vs  the same drawing at a tenth of the length
//     (Chromium, 1 MB against 100 KB)                 (linear: x10)
//   the final render in Chromium: the string, then the markup into the preview, vs the input set as text
// Run: KORVANA_PRINT_CSP=build/…/config/korvana_print_csp node web/tests/bench/render_bench.mjs
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { fileURLToPath } from "node:url";
import vm from "node:vm";

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
const Markdown = require("../../markdown.js");
const app = vm.createContext({});
vm.runInContext(readFileSync(path.join(here, "..", "..", "app.js"), "utf8"), app);

function median(fn, runs) {
  const times = [];
  for (let i = 0; i < runs; i++) {
    const t0 = process.hrtime.bigint();
    fn();
    times.push(Number(process.hrtime.bigint() - t0) / 1e6);
  }
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const MB = 1 << 20;
// The adversarial inputs at a given size.
function inputsOf(size) {
  const fill = (unit) => unit.repeat(Math.ceil(size / unit.length)).slice(0, size);
  return {
    "prose": fill("The quick brown fox jumps over the lazy dog. "),
    "blanks": "a" + " ".repeat(size - 2) + "b",
    "hashes": "#".repeat(size),
    "heading + hashes": "# " + fill("# "),
    "stars": fill("*a"),
    "bars": fill("|").slice(0, size / 2) + "\n" + fill("|-").slice(0, size / 2),
    "backticks": fill("`a"),
    "brackets": "[".repeat(size / 2) + "](" + "a".repeat(size / 2),
    "link openers": fill("[](a"),
    "fence + blanks": "```" + " ".repeat(size - 4) + "x",
    "list lines": fill("- a\n  - b\n"),
    "table rows": "a|b\n-|-\n" + fill("1|2\n"),
  };
}
const adversarial = inputsOf(MB);

// The least any line-wise renderer does: split into lines, trim each, and join the pieces again.
function linePass(text) {
  const out = [];
  for (const line of text.split("\n")) out.push("<p>", line.trim(), "</p>");
  return out.join("");
}

// A fresh string as long as the output: the least that returning the output costs (new memory is
// slow to touch on a loaded machine, so large outputs pay for their size whatever builds them).
function copyOf(text) {
  const half = text.length >> 1;
  return [text.slice(0, half), text.slice(half)].join("");
}

console.log("Markdown.render, 1 MB inputs (median of 5):");
for (const [name, text] of Object.entries(adversarial)) {
  const esc = median(() => Markdown.esc(text), 5);
  const lines = median(() => linePass(text), 5);
  const ms = median(() => Markdown.render(text), 5);
  const output = Markdown.render(text);
  const copy = median(() => copyOf(output), 5);
  console.log(`  ${name.padEnd(18)} ${ms.toFixed(1).padStart(7)} ms   escape ${esc.toFixed(1).padStart(6)} ms (x${(ms / esc).toFixed(0)})` +
              `   line pass ${lines.toFixed(1).padStart(6)} ms (x${(ms / lines).toFixed(1)})` +
              `   output copy ${copy.toFixed(1).padStart(6)} ms (x${(ms / copy).toFixed(1)}, ${(output.length / MB).toFixed(1)} M chars)`);
}

const words = (n, tag) => Array.from({ length: n }, (_, i) => (i % 7 === 0 ? tag : "w") + (i % 50)).join(" ");
const a = words(800, "a");
const b = words(800, "b");
const diffMs = median(() => app.wordDiff(a, b), 21);
const tableMs = median(() => {
  const t = new Uint16Array(801 * 801);
  for (let i = 0; i < t.length; i++) t[i] = i & 0xff;
}, 21);
console.log(`wordDiff 800 + 800 words: ${diffMs.toFixed(2)} ms   table fill ${tableMs.toFixed(2)} ms   ratio ${(diffMs / tableMs).toFixed(1)}`);

if (process.env.KORVANA_PRINT_CSP) {
  const { openPage, startServer, configuredPolicy, launch } = await import("../harness.mjs");
  const { server, origin } = await startServer(configuredPolicy());
  const browser = await launch();
  const { page } = await openPage(browser, origin + "/index.html", null, { viewport: { width: 400, height: 440 } });
  await page.waitForFunction(() => typeof window.renderPreview === "function");
  const figures = await page.evaluate(() => {
    document.body.classList.add("shown");
    window.showView("result", true);
    const p = document.getElementById("preview");
    const median = (times) => times.sort((x, y) => x - y)[times.length >> 1];
    const KB100 = 100 * 1024;
    // An answer of lines, and one paragraph without a single line break, in Latin and in Arabic.
    const lines = Array.from({ length: 2000 }, (_, i) => `${i}. lorem ipsum dolor sit amet, consectetur adipiscing elit`).join("\n");
    const paragraph = "lorem ipsum dolor sit amet, consectetur adipiscing elit ".repeat(2000);
    const arabic = "هذا نص عربي طويل، يكتب فقرة واحدة بلا فاصل أسطر ".repeat(2400);
    // The text streamed to `at` characters in 60-character tokens, then 41 tokens of 5 characters,
    // each timed with the layout it causes.
    const perToken = (text, at) => {
      p.replaceChildren();
      for (let n = 60; n < at; n += 60) window.renderPreview(text.slice(0, n));
      window.renderPreview(text.slice(0, at));
      void p.scrollHeight;
      const times = [];
      for (let i = 0, n = at; i < 41; i++) {
        n += 5;
        const s = text.slice(0, n);
        const t0 = performance.now();
        window.renderPreview(s);
        void p.scrollHeight;
        times.push(performance.now() - t0);
      }
      return median(times);
    };
    // What redrawing the whole text costs: the text set alone, with its layout.
    const whole = (text) => {
      const times = [];
      for (let i = 0; i < 21; i++) {
        const s = text.slice(0, KB100 - (i % 3));
        const t0 = performance.now();
        p.textContent = s;
        void p.scrollHeight;
        times.push(performance.now() - t0);
      }
      return median(times);
    };
    const out = {};
    for (const [name, text] of Object.entries({ lines, paragraph, "Arabic paragraph": arabic })) {
      out[name] = { at100: perToken(text, KB100), at1: perToken(text, 1024), whole: whole(text) };
    }
    return out;
  });
  for (const [name, f] of Object.entries(figures)) {
    console.log(`renderPreview per token at 100 KB (${name}): ${f.at100.toFixed(2)} ms   at 1 KB ${f.at1.toFixed(2)} ms` +
                ` (x${(f.at100 / f.at1).toFixed(1)})   100 KB set as text ${f.whole.toFixed(2)} ms (x${(f.at100 / f.whole).toFixed(2)})`);
  }

  // A streamed answer as the page draws it: pieces as the shell's joined events bring them, drawn
  // turn by turn (each turn run at once here, not at the next frame). The pieces join into one long
  // string as they come, as they do in the page. Linear drawing costs ten times as much for ten
  // times the text.
  const streamed = await page.evaluate(() => {
    const p = document.getElementById("preview");
    const median = (times) => times.sort((x, y) => x - y)[times.length >> 1];
    const line = (i) => `${i}. lorem ipsum dolor sit amet, consectetur adipiscing elit\n`;
    const word = "lorem ipsum dolor sit amet, consectetur adipiscing elit ";
    const texts = { lines: (n) => Array.from({ length: Math.ceil(n / 60) }, (_, i) => line(i)).join("").slice(0, n),
                    paragraph: (n) => word.repeat(Math.ceil(n / word.length)).slice(0, n),
                    "1,000-character words": (n) => ("w".repeat(1000) + " ").repeat(Math.ceil(n / 1001)).slice(0, n) };
    const draw = (text) => {
      const times = [];
      for (let r = 0; r < 3; r++) {
        window.stopDrawing();
        p.replaceChildren();
        const t0 = performance.now();
        for (let at = 0; at < text.length; at += 16384) window.streamPiece(text.slice(at, at + 16384));
        while (resultState.drawing.queued > 0) window.drawFrame();
        void p.scrollHeight;
        times.push(performance.now() - t0);
        // As read: a block's line break is its end (innerText); a paragraph's cut lines add none.
        if ((text.includes("\n") ? p.innerText : p.textContent) !== text) return { ms: NaN };
      }
      window.stopDrawing();
      return { ms: median(times) };
    };
    const out = {};
    for (const [name, make] of Object.entries(texts)) out[name] = { kb100: draw(make(100_000)).ms, mb1: draw(make(1_000_000)).ms };
    return out;
  });
  for (const [name, f] of Object.entries(streamed)) {
    console.log(`a streamed answer drawn over its turns (${name}): 1 MB ${f.mb1.toFixed(0)} ms   100 KB ${f.kb100.toFixed(0)} ms` +
                ` (x${(f.mb1 / f.kb100).toFixed(1)})`);
  }

  // Where a final render's time goes in the page: building the string, and the browser parsing it
  // into elements and laying them out, beside the same input set as plain text. At 100 KB: a
  // megabyte of markup takes the browser tens of seconds per input (a table of 500,000 columns).
  console.log("Final render in Chromium, 100 KB inputs (median of 3): string, markup into the preview, input as text");
  for (const [name, text] of Object.entries(inputsOf(100 * 1024))) {
    const f = await page.evaluate((text) => {
      const p = document.getElementById("preview");
      p.classList.add("md");
      const median = (fn) => {
        const times = [];
        for (let i = 0; i < 3; i++) {
          const t0 = performance.now();
          fn();
          times.push(performance.now() - t0);
        }
        return times.sort((x, y) => x - y)[1];
      };
      let html = "";
      const render = median(() => { html = window.Markdown.render(text); });
      const markup = median(() => { p.innerHTML = html; void p.scrollHeight; });
      const elements = p.getElementsByTagName("*").length;
      const plain = median(() => { p.textContent = text; void p.scrollHeight; });
      p.replaceChildren();
      return { render, markup, plain, elements };
    }, text);
    console.log(`  ${name.padEnd(18)} string ${f.render.toFixed(1).padStart(7)} ms   markup ${f.markup.toFixed(1).padStart(7)} ms` +
                ` (${f.elements} elements)   as text ${f.plain.toFixed(1).padStart(6)} ms (x${(f.markup / f.plain).toFixed(1)})`);
  }
  await browser.close();
  server.close();
}
