// Speed of the result's text work, each figure beside a baseline measured in the same run:
//   Markdown.render of 1 MB adversarial inputs   vs  escaping the same text (one linear pass)
//   wordDiff of 800 + 800 words                   vs  filling a table of the same size
//   renderPreview per token at 100 KB (Chromium)  vs  setting the same text alone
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
const fill = (unit) => unit.repeat(Math.ceil(MB / unit.length)).slice(0, MB);
const adversarial = {
  "prose": fill("The quick brown fox jumps over the lazy dog. "),
  "blanks": "a" + " ".repeat(MB - 2) + "b",
  "hashes": "#".repeat(MB),
  "heading + hashes": "# " + fill("# "),
  "stars": fill("*a"),
  "bars": fill("|").slice(0, MB / 2) + "\n" + fill("|-").slice(0, MB / 2),
  "backticks": fill("`a"),
  "brackets": "[".repeat(MB / 2) + "](" + "a".repeat(MB / 2),
  "link openers": fill("[](a"),
  "fence + blanks": "```" + " ".repeat(MB - 4) + "x",
  "list lines": fill("- a\n  - b\n"),
  "table rows": "a|b\n-|-\n" + fill("1|2\n"),
};

// The least any line-wise renderer does: split into lines, trim each, and join the pieces again.
function linePass(text) {
  const out = [];
  for (const line of text.split("\n")) out.push("<p>", line.trim(), "</p>");
  return out.join("");
}

console.log("Markdown.render, 1 MB inputs (median of 5):");
for (const [name, text] of Object.entries(adversarial)) {
  const esc = median(() => Markdown.esc(text), 5);
  const lines = median(() => linePass(text), 5);
  const ms = median(() => Markdown.render(text), 5);
  console.log(`  ${name.padEnd(18)} ${ms.toFixed(1).padStart(7)} ms   escape ${esc.toFixed(1).padStart(6)} ms (x${(ms / esc).toFixed(0)})` +
              `   line pass ${lines.toFixed(1).padStart(6)} ms (x${(ms / lines).toFixed(1)})`);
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
    window.showView("result", true);
    const p = document.getElementById("preview");
    const token = "lorem ipsum dolor sit amet, consectetur adipiscing elit\n".slice(0, 50);
    const text = token.repeat(2048);  // 100 KB
    const time = (fn) => {
      const out = [];
      for (let i = 0; i < 41; i++) {
        const t0 = performance.now();
        fn(text.slice(0, text.length - (i % 3)));
        void p.scrollHeight;  // the layout each token costs
        out.push(performance.now() - t0);
      }
      out.sort((x, y) => x - y);
      return out[20];
    };
    const base = time((s) => { p.textContent = s; });
    const render = time((s) => window.renderPreview(s));
    return { base, render };
  });
  console.log(`renderPreview per token at 100 KB: ${figures.render.toFixed(2)} ms   text alone ${figures.base.toFixed(2)} ms   ratio ${(figures.render / figures.base).toFixed(2)}`);
  await browser.close();
  server.close();
}
