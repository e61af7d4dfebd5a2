// korvana-open → shown in Chromium on the mock bridge: the median of 20 opens with 60 cached
// actions and 1 MB of clipboard text, against 20 opens with 3 actions and a short selection in
// the same run. Prints both medians and their ratio (target: under 30 ms), timed from the page's
// handler taking the event, and also from the emit (which adds the mock's copy of the payload).
//   KORVANA_PRINT_CSP=… node tests/open.bench.mjs   (the ctest environment of web.* has it)
import { startServer, configuredPolicy, launch } from "./harness.mjs";
import { popover, payload, seedCache, action } from "./popover_open.mjs";

const pages = {};
({ server: pages.server, origin: pages.origin } = await startServer(configuredPolicy()));
pages.browser = await launch();

async function medianOpen(list, p) {
  const { context, page } = await popover(pages);
  await seedCache(page, list);
  const times = await page.evaluate(async (body) => {
    const out = [];
    const real = onOpen;
    let handled = 0;
    onOpen = (p) => { handled = performance.now(); return real(p); };
    for (let i = 0; i < 25; i++) {
      const t = await new Promise((resolve) => {
        const observer = new MutationObserver(() => {
          if (document.body.classList.contains("shown")) {
            observer.disconnect();
            const now = performance.now();
            resolve([now - handled, now - start]);
          }
        });
        observer.observe(document.body, { attributes: true, attributeFilter: ["class"] });
        const start = performance.now();
        window.__korvanaMock.emit("korvana-open", body);
      });
      out.push(t);
      await new Promise((r) => setTimeout(r, 20));
    }
    onOpen = real;
    return out.slice(5);
  }, p);
  await context.close();
  const med = (k) => times.map((t) => t[k]).sort((a, b) => a - b)[times.length >> 1];
  return [med(0), med(1)];
}

const sixty = Array.from({ length: 60 }, (_, i) => action("action_" + i, {
  hooks: [{ when: [{ signal: "words", gte: 100 }], boost: i % 7 }], auto_order: i % 2 === 0,
}));
const big = "lorem ipsum dolor sit amet, consectetur adipiscing elit\n".repeat(Math.ceil((1 << 20) / 56)).slice(0, 1 << 20);
const base = await medianOpen([action("a"), action("b"), action("c")], payload());
const heavy = await medianOpen(sixty, payload({ selectedText: "", hasSelection: false, clipboardText: big }));
console.log(`open→shown from the handler: 60 actions + 1 MB clipboard ${heavy[0].toFixed(1)} ms, ` +
  `3 actions + short selection ${base[0].toFixed(1)} ms, ratio ${(heavy[0] / base[0]).toFixed(2)} (target < 30 ms)`);
console.log(`open→shown from the emit:    60 actions + 1 MB clipboard ${heavy[1].toFixed(1)} ms, ` +
  `3 actions + short selection ${base[1].toFixed(1)} ms, ratio ${(heavy[1] / base[1]).toFixed(2)}`);
await pages.browser.close();
pages.server.close();
