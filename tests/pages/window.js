"use strict";
// Reports what the popover page relies on from its window: focus and blur, presses (where they land),
// resize events, and the answer to startDragging from a press on the drag region.
const log = (message) => korvana.invoke("log", { message }).catch(() => {});
for (const name of ["blur", "focus"]) window.addEventListener(name, () => log("window " + name));
document.addEventListener("mousedown", (e) => {
  log("down " + e.button + " " + Math.round(e.clientX) + "," + Math.round(e.clientY));
  if (e.button !== 0 || !e.target.closest("[data-drag-region]") || e.target.closest("button")) return;
  korvana.window.startDragging().then(() => log("drag started"), (err) => log("drag refused " + err));
}, true);
document.addEventListener("mouseup", (e) => log("up " + e.button), true);
(async () => {
  await korvana.listen("resized", (e) => log("resized " + e.payload.width + "x" + e.payload.height));
  const mon = await korvana.window.currentMonitor();
  await log("monitor " + JSON.stringify(mon));
  await log("scale " + (await korvana.window.scaleFactor()));
  for (const [x, y] of [[100, 100], [1500, 400]])
    await log("at " + x + "," + y + " " + JSON.stringify(await korvana.window.monitorFromPoint(x, y)));
  await log("ready");
})();
