// The result view's markdown renderer: markdown text in, markup text out. Pure and synchronous, so it
// also runs under Node. Model output is untrusted: every input character is escaped before it becomes
// markup, and the only markup is what this file builds. Every rule is a single forward scan, so no
// input (long runs of blanks, "#", "*", "|" or backticks) makes a render slow.
"use strict";

(function (root) {
  const ENTITIES = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };

  function esc(text) {
    if (text === null || text === undefined) return "";
    return String(text).replace(/[&<>"']/g, (c) => ENTITIES[c]);
  }

  // The page script's white-space class (what /\s/ matches).
  function isWs(c) {
    return c === 0x20 || (c >= 0x09 && c <= 0x0d) || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
      c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
  }

  function skipWs(s, i) {
    while (i < s.length && isWs(s.charCodeAt(i))) i++;
    return i;
  }

  function run(s, i, ch) {
    while (i < s.length && s[i] === ch) i++;
    return i;
  }

  function isBlank(s) {
    return skipWs(s, 0) === s.length;
  }

  // ---- inline --------------------------------------------------------------------------------
  // Set-aside pieces become "<" digits ">": escaped text holds no "<", so input can never forge one,
  // and no tag this file writes has that shape.

  // For each position, the next index at or after it where pred holds (s.length when none): one
  // backward pass, so repeated searches from many starts stay linear.
  function nextIndex(s, pred) {
    const out = new Int32Array(s.length + 1);
    out[s.length] = s.length;
    for (let i = s.length - 1; i >= 0; i--) out[i] = pred(s.charCodeAt(i)) ? i : out[i + 1];
    return out;
  }

  const RBRACKET = 0x5d, LBRACKET = 0x5b, LPAREN = 0x28, RPAREN = 0x29;

  // "[text](target title)" → the trimmed text, a blank and the target as text. The target is set
  // aside like a code span, so emphasis never edits it.
  function links(s, slots) {
    if (s.indexOf("](") < 0) return s;
    const nextRb = nextIndex(s, (c) => c === RBRACKET);
    const nextRp = nextIndex(s, (c) => c === RPAREN);
    const nextStop = nextIndex(s, (c) => c === RPAREN || isWs(c));
    const out = [];
    let i = 0;
    while (i < s.length) {
      const p = s.indexOf("[", i);
      if (p < 0) break;
      const q = nextRb[p + 1];
      if (q >= s.length) break;
      if (s.charCodeAt(q + 1) === LPAREN) {
        const start = q + 2;
        const end = start < s.length ? nextStop[start] : s.length;
        const close = end < s.length ? nextRp[end] : s.length;
        if (end > start && close < s.length) {
          const text = s.slice(p + 1, q).trim();
          // A code span inside a target shows as written, backticks included.
          const target = s.slice(start, end).replace(/<(\d+)>/g, (m, k) => "`" + slots[Number(k)].slice(6, -7) + "`");
          slots.push('<span class="md-url">' + target + "</span>");
          out.push(s.slice(i, p), text === "" ? "" : text + " ", "<" + (slots.length - 1) + ">");
          i = close + 1;
          continue;
        }
      }
      // Every "[" before q shares this "]", and so fails the same way.
      out.push(s.slice(i, q + 1));
      i = q + 1;
    }
    out.push(s.slice(i));
    return out.join("");
  }

  // One emphasis-like rule as a forward scan: k copies of ch, one or more characters that are not ch,
  // k copies of ch. With `guarded`, the opening may not follow a ch (the character before it stays in
  // front). Each pass reads the text once, as the equivalent regular expression would match it.
  function pairs(s, ch, k, guarded, emit) {
    if (s.indexOf(ch) < 0) return s;
    const mark = ch.repeat(k);
    const out = [];
    let last = 0;
    let from = 0;
    for (;;) {
      const p = s.indexOf(mark, from);
      if (p < 0) break;
      if (guarded && p > 0 && s[p - 1] === ch) {
        from = p + 1;
        continue;
      }
      const q = s.indexOf(ch, p + k);
      if (q < 0) break;
      if (q === p + k) {
        from = p + 1;
        continue;
      }
      if (s.startsWith(mark, q)) {
        out.push(s.slice(last, p), emit(s.slice(p + k, q)));
        last = q + k;
        from = last;
        continue;
      }
      // The text between holds no ch, so no opening can start before q.
      from = q;
    }
    if (last === 0) return s;
    out.push(s.slice(last));
    return out.join("");
  }

  function restoreSlots(s, slots) {
    const out = [];
    let last = 0;
    let from = 0;
    for (;;) {
      const p = s.indexOf("<", from);
      if (p < 0) break;
      let e = p + 1;
      while (e < s.length && s.charCodeAt(e) >= 0x30 && s.charCodeAt(e) <= 0x39) e++;
      if (e > p + 1 && s[e] === ">") {
        out.push(s.slice(last, p), slots[Number(s.slice(p + 1, e))]);
        last = e + 1;
      }
      from = e;
    }
    out.push(s.slice(last));
    return out.join("");
  }

  const strongEm = (x) => "<strong><em>" + x + "</em></strong>";
  const strong = (x) => "<strong>" + x + "</strong>";
  const em = (x) => "<em>" + x + "</em>";
  const del = (x) => "<del>" + x + "</del>";

  function inline(text) {
    let s = esc(text);
    // Most lines and cells hold no markdown at all.
    if (!/[`[*_~]/.test(s)) return s;
    const slots = [];
    s = pairs(s, "`", 1, false, (code) => {
      slots.push("<code>" + code + "</code>");
      return "<" + (slots.length - 1) + ">";
    });
    s = links(s, slots);
    s = pairs(s, "*", 3, false, strongEm);
    s = pairs(s, "*", 2, false, strong);
    s = pairs(s, "*", 1, true, em);
    s = pairs(s, "_", 2, true, strong);
    s = pairs(s, "~", 2, false, del);
    return slots.length === 0 ? s : restoreSlots(s, slots);
  }

  // ---- block line tests ------------------------------------------------------------------------
  // A fence opening: blanks, three or more "`" or "~", blanks, an optional info word, blanks.
  function fenceOpen(line) {
    const i = skipWs(line, 0);
    const ch = line[i];
    if (ch !== "`" && ch !== "~") return null;
    const j = run(line, i, ch);
    if (j - i < 3) return null;
    const w = skipWs(line, j);
    let e = w;
    while (e < line.length && /[A-Za-z0-9_+-]/.test(line[e])) e++;
    if (skipWs(line, e) !== line.length) return null;
    return { ch, info: line.slice(w, e) };
  }

  function fenceClose(line, ch) {
    const i = skipWs(line, 0);
    const j = run(line, i, ch);
    return j - i >= 3 && skipWs(line, j) === line.length;
  }

  function fenceStart(line) {
    const i = skipWs(line, 0);
    const ch = line[i];
    return (ch === "`" || ch === "~") && run(line, i, ch) - i >= 3;
  }

  // Up to three white-space characters, then the index after them (or -1 past three).
  function upToThree(line) {
    const i = skipWs(line, 0);
    return i <= 3 ? i : -1;
  }

  // The heading's level and the index after its marker, or null.
  function headingStart(line) {
    const i = upToThree(line);
    if (i < 0) return null;
    const j = run(line, i, "#");
    const level = j - i;
    if (level < 1 || level > 6 || j >= line.length || !isWs(line.charCodeAt(j))) return null;
    return { level, at: j };
  }

  function headingText(line, at) {
    // From the required blank on: drop a trailing run of blanks, "#"s and blanks.
    let s = line.slice(at).trimEnd();
    const k = s.length;
    let h = k;
    while (h > 0 && s[h - 1] === "#") h--;
    if (h < k && h > 0 && isWs(s.charCodeAt(h - 1))) s = s.slice(0, h);
    else if (h === 0) s = "";
    return s.trim();
  }

  function isRule(line) {
    let i = upToThree(line);
    if (i < 0) return false;
    const ch = line[i];
    if (ch !== "-" && ch !== "*" && ch !== "_") return false;
    let count = 0;
    while (i < line.length) {
      if (line[i] !== ch) return false;
      count++;
      i = skipWs(line, i + 1);
    }
    return count >= 3;
  }

  // A list item: {kind, indent, text} or null. Indent counts spaces and tabs (a tab as four).
  function listItem(line) {
    const i = skipWs(line, 0);
    let j;
    let kind;
    const ch = line[i];
    if (ch === "-" || ch === "*" || ch === "+") {
      kind = "ul";
      j = i + 1;
    } else {
      j = i;
      while (j < line.length && line.charCodeAt(j) >= 0x30 && line.charCodeAt(j) <= 0x39) j++;
      if (j === i || (line[j] !== "." && line[j] !== ")")) return null;
      kind = "ol";
      j++;
    }
    if (j >= line.length || !isWs(line.charCodeAt(j))) return null;
    let indent = 0;
    for (let k = 0; k < i; k++) {
      if (line[k] === " ") indent++;
      else if (line[k] === "\t") indent += 4;
      else break;
    }
    return { kind, indent, text: line.slice(skipWs(line, j)) };
  }

  // The rest of a quote line after its prefix (blanks, ">", at most one blank), or null.
  function quoteRest(line) {
    const i = skipWs(line, 0);
    if (line[i] !== ">") return null;
    const j = i + 1 < line.length && isWs(line.charCodeAt(i + 1)) ? i + 2 : i + 1;
    return line.slice(j);
  }

  // A table's delimiter row: the alignment of each cell, or null.
  function delimiterRow(line) {
    let i = skipWs(line, 0);
    if (line[i] === "|") i++;
    const aligns = [];
    for (;;) {
      i = skipWs(line, i);
      const left = line[i] === ":";
      if (left) i++;
      const d = run(line, i, "-");
      if (d === i) return null;
      i = d;
      const right = line[i] === ":";
      if (right) i++;
      i = skipWs(line, i);
      aligns.push(left && right ? "center" : right ? "right" : "");
      if (i === line.length) return aligns;
      if (line[i] !== "|") return null;
      i = skipWs(line, i + 1);
      if (i === line.length) return aligns;
    }
  }

  function cells(line) {
    let s = line.trim();
    if (s.startsWith("|")) s = s.slice(1);
    if (s.endsWith("|")) s = s.slice(0, -1);
    return s.split("|").map((c) => c.trim());
  }

  function cellTag(tag, text, align) {
    const style = align ? ' style="text-align:' + align + '"' : "";
    return "<" + tag + style + ">" + inline(text) + "</" + tag + ">";
  }

  // ---- block pass ------------------------------------------------------------------------------
  function render(text) {
    const lines = String(text === null || text === undefined ? "" : text).replace(/\r\n?/g, "\n").split("\n");
    const out = [];
    let i = 0;
    while (i < lines.length) {
      const line = lines[i];

      const fence = fenceOpen(line);
      if (fence) {
        let j = i + 1;
        while (j < lines.length && !fenceClose(lines[j], fence.ch)) j++;
        const body = esc(lines.slice(i + 1, j).join("\n"));
        if (fence.info.toLowerCase() === "mermaid") {
          out.push('<pre class="mermaid-src" data-mermaid="1"><code>' + body + "</code></pre>");
        } else {
          const lang = fence.info ? ' data-lang="' + esc(fence.info) + '"' : "";
          out.push("<pre" + lang + "><code>" + body + "</code></pre>");
        }
        i = j + 1;
        continue;
      }

      if (line.indexOf("|") >= 0 && i + 1 < lines.length) {
        const aligns = delimiterRow(lines[i + 1]);
        if (aligns) {
          const head = cells(line);
          const rows = ['<div class="md-table-wrap"><table><thead><tr>'];
          head.forEach((c, k) => rows.push(cellTag("th", c, aligns[k])));
          rows.push("</tr></thead><tbody>");
          let j = i + 2;
          while (j < lines.length && lines[j].indexOf("|") >= 0 && !isBlank(lines[j])) {
            const row = cells(lines[j]);
            rows.push("<tr>");
            for (let k = 0; k < head.length; k++) rows.push(cellTag("td", k < row.length ? row[k] : "", aligns[k]));
            rows.push("</tr>");
            j++;
          }
          rows.push("</tbody></table></div>");
          out.push(rows.join(""));
          i = j;
          continue;
        }
      }

      const heading = headingStart(line);
      if (heading) {
        out.push("<h" + heading.level + ">" + inline(headingText(line, heading.at)) + "</h" + heading.level + ">");
        i++;
        continue;
      }

      if (isRule(line)) {
        out.push("<hr>");
        i++;
        continue;
      }

      const first = listItem(line);
      if (first) {
        const items = [];
        let j = i;
        while (j < lines.length) {
          const item = listItem(lines[j]);
          if (!item || item.kind !== first.kind) break;
          if (item.indent > first.indent && items.length > 0) items[items.length - 1].children.push(item.text);
          else items.push({ text: item.text, children: [] });
          j++;
        }
        const k = first.kind;
        const parts = ["<" + k + ">"];
        for (const item of items) {
          parts.push("<li>" + inline(item.text));
          if (item.children.length > 0) {
            parts.push("<" + k + ">");
            for (const c of item.children) parts.push("<li>" + inline(c) + "</li>");
            parts.push("</" + k + ">");
          }
          parts.push("</li>");
        }
        parts.push("</" + k + ">");
        out.push(parts.join(""));
        i = j;
        continue;
      }

      if (quoteRest(line) !== null) {
        const parts = [];
        let j = i;
        for (let rest; j < lines.length && (rest = quoteRest(lines[j])) !== null; j++) parts.push(rest);
        out.push("<blockquote>" + inline(parts.join(" ")) + "</blockquote>");
        i = j;
        continue;
      }

      if (isBlank(line)) {
        i++;
        continue;
      }

      const para = [inline(line)];
      let j = i + 1;
      while (j < lines.length) {
        const l = lines[j];
        if (isBlank(l) || listItem(l) || headingStart(l) || quoteRest(l) !== null || fenceStart(l)) break;
        para.push(inline(l));
        j++;
      }
      out.push("<p>" + para.join("<br>") + "</p>");
      i = j;
    }
    return out.join("");
  }

  const api = Object.freeze({ render, esc });
  if (typeof module === "object" && module && module.exports) module.exports = api;
  if (root) root.Markdown = api;
})(typeof window !== "undefined" ? window : typeof globalThis !== "undefined" ? globalThis : null);
