// The burst overlay: one throw of pieces from a point, drawn on a canvas in a transparent window
// of its own, which it asks the native side to close when the last piece has faded. Positions are
// closed-form in the time since the first frame, so a busy or dropped frame never bends a path.
(function () {
  "use strict";
  const COUNT = 64;
  const GRAVITY = 900;     // px/s²
  const DRAG = 0.86;       // velocity damping per second of flight
  const LIFE = 1.15;       // s, the whole burst including the fade
  const FADE_FROM = 0.66 * LIFE;
  const FADE_LEN = 0.34 * LIFE;
  const C1 = "#7c5cff";
  const C2 = "#9a9aa6";
  const HEX_COLOUR = /^#[0-9a-fA-F]{3,8}$/;

  const params = window.__BURST__ && typeof window.__BURST__ === "object" ? window.__BURST__ : {};
  // A number, or a text that reads as one; null, true or "" would convert to a number nobody meant.
  const number = (v, fallback) => ((typeof v === "number" || (typeof v === "string" && v.trim() !== "")) &&
    Number.isFinite(Number(v)) ? Number(v) : fallback);
  const colour = (v, fallback) => (typeof v === "string" && HEX_COLOUR.test(v) ? v : fallback);

  const canvas = document.getElementById("c");
  const g = canvas.getContext("2d");
  const dpr = window.devicePixelRatio || 1;
  const width = window.innerWidth;
  const height = window.innerHeight;
  canvas.width = Math.floor(width * dpr);
  canvas.height = Math.floor(height * dpr);
  canvas.style.width = width + "px";
  canvas.style.height = height + "px";
  g.scale(dpr, dpr);

  const x0 = number(params.x, width / 2);
  const y0 = number(params.y, height / 2);
  const c1 = colour(params.c1, C1);
  const c2 = colour(params.c2, C2);

  const pieces = [];
  for (let i = 0; i < COUNT; i++) {
    const a = -Math.PI / 2 + (Math.random() - 0.5) * 1.35 * Math.PI;
    const speed = 260 + Math.random() * 520;
    pieces.push({
      vx: Math.cos(a) * speed,
      vy: Math.sin(a) * speed,
      w: 3 + Math.random() * 5,
      h: 5 + Math.random() * 7,
      rot: Math.random() * Math.PI,
      vr: (Math.random() - 0.5) * 14,
      colour: i % 2 === 0 ? c1 : c2,
      delay: Math.random() * 0.09,
    });
  }

  let finished = false;
  function finish() {
    if (finished) return;
    finished = true;
    const k = window.korvana;
    try {
      if (k && typeof k.invoke === "function") Promise.resolve(k.invoke("close_burst", {})).catch(() => {});
    } catch (e) { /* the native side closes the window on its own */ }
  }

  let start = null;
  function frame(now) {
    if (start === null) start = now;
    const t = (now - start) / 1000;
    if (t > LIFE) {
      finish();
      return;
    }
    g.clearRect(0, 0, width, height);
    let visible = 0;
    for (const p of pieces) {
      const lt = t - p.delay;
      if (lt <= 0) {
        visible++;
        continue;
      }
      const k = Math.pow(DRAG, lt);
      const x = x0 + p.vx * lt * k;
      const y = y0 + p.vy * lt * k + 0.5 * GRAVITY * lt * lt;
      // 1 − (lt − FADE_FROM) / FADE_LEN, written so it is exactly 0 at LIFE.
      const alpha = lt > FADE_FROM ? Math.max(0, (LIFE - lt) / FADE_LEN) : 1;
      if (alpha <= 0) continue;
      g.save();
      g.translate(x, y);
      g.rotate(p.rot + p.vr * lt);
      g.globalAlpha = alpha;
      g.fillStyle = p.colour;
      g.fillRect(-p.w / 2, -p.h / 2, p.w, p.h);
      g.restore();
      visible++;
    }
    if (visible === 0) finish();
    else window.requestAnimationFrame(frame);
  }
  window.requestAnimationFrame(frame);
})();
