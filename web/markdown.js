// The result view's markdown renderer: markdown text in, markup text out. Pure and synchronous, so it
// also runs under Node. Model output is untrusted: every input character is escaped before it becomes
// markup, and the only markup is what this file builds. Every rule is a single forward scan, so no
// input (long runs of blanks, "#", "*", "|" or backticks) makes a render slow.
"use strict";

(function (root) {
  // Output is gathered as pieces in a list, joined into a chunk every few thousand pieces, and the
  // chunks into the text at the end. Adding a piece makes no new string, so a large render leaves
  // little to the collector, keeps a few hundred chunks alive instead of a million small strings,
  // and touches little new memory: all three are where a naive builder spends its time. A short
  // output (a cell, a link text) stays a plain concatenation, which costs less than a list.
  const CHUNK = 8192;
  const PIECES = 4096;
  class Out {
    constructor() {
      // The output while it is shorter than CHUNK; then the chunks so far and the first n pieces of
      // the next one.
      this.cur = "";
      this.parts = null;
      this.pieces = null;
      this.n = 0;
      this.size = 0;
    }

    add(x) {
      this.size += x.length;
      if (this.parts === null) {
        this.cur += x;
        if (this.cur.length >= CHUNK) {
          this.parts = [this.cur];
          this.pieces = [];
          this.cur = "";
        }
        return;
      }
      if (x.length >= CHUNK) {
        // A long piece is a chunk of its own rather than copied into one.
        this.flush();
        this.parts.push(x);
        return;
      }
      const pieces = this.pieces;
      if (this.n < pieces.length) pieces[this.n] = x;
      else pieces.push(x);
      if (++this.n === PIECES) this.flush();
    }

    flush() {
      if (this.n === 0) return;
      const pieces = this.pieces;
      // The list is reused: past n it holds pieces already joined.
      if (this.n < pieces.length) pieces.length = this.n;
      this.parts.push(pieces.join(""));
      this.n = 0;
    }

    text() {
      if (this.parts === null) return this.cur;
      this.flush();
      return this.parts.length === 1 ? this.parts[0] : this.parts.join("");
    }
  }

  function needsEsc(c) {
    return c === 0x26 || c === 0x3c || c === 0x3e || c === 0x22 || c === 0x27;
  }

  // Long texts are searched by the regular expression engine, which scans faster than a loop;
  // short ones (most cells and lines) by a loop, which costs no call.
  const LONG = 256;
  const ESCAPED = /[&<>"']/;

  function esc(text) {
    if (text === null || text === undefined) return "";
    const s = String(text);
    let i = 0;
    if (s.length > LONG) {
      const k = s.search(ESCAPED);
      if (k < 0) return s;
      i = k;
    }
    while (i < s.length && !needsEsc(s.charCodeAt(i))) i++;
    if (i === s.length) return s;
    const out = new Out();
    let last = 0;
    for (; i < s.length; i++) {
      const c = s.charCodeAt(i);
      let rep;
      if (c === 0x26) rep = "&amp;";
      else if (c === 0x3c) rep = "&lt;";
      else if (c === 0x3e) rep = "&gt;";
      else if (c === 0x22) rep = "&quot;";
      else if (c === 0x27) rep = "&#39;";
      else continue;
      if (i > last) out.add(s.slice(last, i));
      out.add(rep);
      last = i + 1;
    }
    if (last < s.length) out.add(s.slice(last));
    return out.text();
  }

  // The page script's white-space class (what /\s/ matches).
  function isWs(c) {
    if (c <= 0x20) return c === 0x20 || (c >= 0x09 && c <= 0x0d);
    return c >= 0xa0 && (c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) || c === 0x2028 || c === 0x2029 ||
      c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff);
  }

  function skipWs(s, i, end = s.length) {
    while (i < end && isWs(s.charCodeAt(i))) i++;
    return i;
  }

  // The end of s[i, end) without its trailing white space.
  function backWs(s, i, end) {
    while (end > i && isWs(s.charCodeAt(end - 1))) end--;
    return end;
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
  // and no tag this file writes has that shape. A slot holds a code span's content (which, being
  // escaped text, never starts with "<") or a link target's finished markup (which always does).

  const LPAREN = 0x28, RPAREN = 0x29;

  // The first index at or after x where a search finds its mark (s.length when none), remembered:
  // for any x up to the last answer the answer stands, so the searches of one pass together read the
  // text once.
  function memoSearch(find) {
    let from = 0;
    let at = -1;
    return (x) => {
      if (x >= from && x <= at) return at;
      from = x;
      at = find(x);
      return at;
    };
  }

  // "[text](target title)" → the trimmed text, a blank and the target as text. The target is set
  // aside like a code span, so emphasis never edits it.
  function links(s, slots) {
    if (s.indexOf("](") < 0) return s;
    const len = s.length;
    const indexOr = (ch) => memoSearch((x) => {
      const k = s.indexOf(ch, x);
      return k < 0 ? len : k;
    });
    const nextRb = indexOr("]");
    const nextRp = indexOr(")");
    const nextStop = memoSearch((x) => {
      while (x < len) {
        const c = s.charCodeAt(x);
        if (c === RPAREN || isWs(c)) break;
        x++;
      }
      return x;
    });
    const out = new Out();
    let i = 0;
    while (i < len) {
      const p = s.indexOf("[", i);
      if (p < 0) break;
      const q = nextRb(p + 1);
      if (q >= len) break;
      if (s.charCodeAt(q + 1) === LPAREN) {
        const start = q + 2;
        const end = start < len ? nextStop(start) : len;
        const close = end < len ? nextRp(end) : len;
        if (end > start && close < len) {
          const text = s.slice(p + 1, q).trim();
          // A code span inside a target shows as written, backticks included.
          const target = s.slice(start, end).replace(/<(\d+)>/g, (m, k) => "`" + slots[Number(k)] + "`");
          slots.push('<span class="md-url">' + target + "</span>");
          out.add(s.slice(i, p));
          if (text !== "") out.add(text + " ");
          out.add("<" + (slots.length - 1) + ">");
          i = close + 1;
          continue;
        }
      }
      // Every "[" before q shares this "]", and so fails the same way.
      out.add(s.slice(i, q + 1));
      i = q + 1;
    }
    out.add(s.slice(i));
    return out.text();
  }

  // One emphasis-like rule as a forward scan: k copies of ch, one or more characters that are not ch,
  // k copies of ch. With `guarded`, the opening may not follow a ch (the character before it stays in
  // front). Each pass reads the text once, as the equivalent regular expression would match it.
  // The result is returned, or with `to` written there (and nothing returned).
  function pairs(s, ch, k, guarded, emit, to = null) {
    if (s.indexOf(ch) < 0) {
      if (to === null) return s;
      to.add(s);
      return null;
    }
    const mark = ch.repeat(k);
    let out = to;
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
        if (out === null) out = new Out();
        if (p > last) out.add(s.slice(last, p));
        emit(out, s.slice(p + k, q));
        last = q + k;
        from = last;
        continue;
      }
      // The text between holds no ch, so no opening can start before q.
      from = q;
    }
    if (out === null) return s;
    if (last < s.length) out.add(s.slice(last));
    return to === null ? out.text() : null;
  }

  function restoreSlots(s, slots, out) {
    let last = 0;
    let from = 0;
    for (;;) {
      const p = s.indexOf("<", from);
      if (p < 0) break;
      let e = p + 1;
      while (e < s.length && s.charCodeAt(e) >= 0x30 && s.charCodeAt(e) <= 0x39) e++;
      if (e > p + 1 && s[e] === ">") {
        if (p > last) out.add(s.slice(last, p));
        const slot = slots[Number(s.slice(p + 1, e))];
        if (slot.charCodeAt(0) === 0x3c) {
          out.add(slot);
        } else {
          out.add("<code>");
          out.add(slot);
          out.add("</code>");
        }
        last = e + 1;
      }
      from = e;
    }
    if (last < s.length) out.add(s.slice(last));
  }

  const wrap = (open, close) => (out, x) => {
    out.add(open);
    out.add(x);
    out.add(close);
  };
  const code = wrap("<code>", "</code>");
  // The emphasis rules in their order. None writes a mark, and none joins two marks into a longer
  // one, so a mark the text lacks stays lacking through the rules before its own.
  const rule = (ch, k, guarded, emit) => ({ ch, k, guarded, emit, mark: ch.repeat(k) });
  const EMPHASIS = [
    rule("*", 3, false, wrap("<strong><em>", "</em></strong>")),
    rule("*", 2, false, wrap("<strong>", "</strong>")),
    rule("*", 1, true, wrap("<em>", "</em>")),
    rule("_", 2, true, wrap("<strong>", "</strong>")),
    rule("~", 2, false, wrap("<del>", "</del>")),
  ];
  // Which inline marks a text holds: 1 for a backtick, 2 for any of "[", "*", "_", "~".
  const CODE_MARK = /`/;
  const OTHER_MARKS = /[[*_~]/;

  function marks(s) {
    if (s.length > LONG) return (CODE_MARK.test(s) ? 1 : 0) | (OTHER_MARKS.test(s) ? 2 : 0);
    let m = 0;
    for (let i = 0; i < s.length && m !== 3; i++) {
      const c = s.charCodeAt(i);
      if (c === 0x60) m |= 1;
      else if (c === 0x5b || c === 0x2a || c === 0x5f || c === 0x7e) m |= 2;
    }
    return m;
  }

  // Appends the formatted text to out; the last step writes there directly, so a long line is not
  // copied once more.
  function inline(text, out) {
    if (text === "") return;
    let s = esc(text);
    // Most lines and cells hold no markdown at all.
    const m = marks(s);
    if (m === 0) {
      out.add(s);
      return;
    }
    // Only code spans: nothing later could touch them, so they need no placeholders.
    if (m === 1) {
      pairs(s, "`", 1, false, code, out);
      return;
    }
    const slots = [];
    s = pairs(s, "`", 1, false, (out, content) => {
      slots.push(content);
      out.add("<" + (slots.length - 1) + ">");
    });
    s = links(s, slots);
    // Rules whose mark the text lacks have nothing to do; without code spans to put back, the last
    // rule that has writes straight to out.
    let end = EMPHASIS.length;
    while (end > 0 && s.indexOf(EMPHASIS[end - 1].mark) < 0) end--;
    const direct = slots.length === 0 && end > 0;
    for (let i = 0; i < end; i++) {
      const r = EMPHASIS[i];
      s = pairs(s, r.ch, r.k, r.guarded, r.emit, direct && i === end - 1 ? out : null);
    }
    if (direct) return;
    if (slots.length === 0) out.add(s);
    else restoreSlots(s, slots, out);
  }

  // ---- block line tests ------------------------------------------------------------------------
  function isInfoChar(c) {
    return (c >= 0x41 && c <= 0x5a) || (c >= 0x61 && c <= 0x7a) || (c >= 0x30 && c <= 0x39) || c === 0x5f ||
      c === 0x2b || c === 0x2d;
  }

  // A fence opening: blanks, three or more "`" or "~", blanks, an optional info word, blanks.
  function fenceOpen(line) {
    const i = skipWs(line, 0);
    const ch = line[i];
    if (ch !== "`" && ch !== "~") return null;
    const j = run(line, i, ch);
    if (j - i < 3) return null;
    const w = skipWs(line, j);
    let e = w;
    while (e < line.length && isInfoChar(line.charCodeAt(e))) e++;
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

  const ALIGN_NONE = 0, ALIGN_RIGHT = 1, ALIGN_CENTER = 2;
  const ALIGN_STYLE = ["", ' style="text-align:right"', ' style="text-align:center"'];
  // What stands before a row's cell per alignment (the row's opening with the first cell's, or the
  // previous cell's closing with this one's), and after its last cell; built once.
  const cellTags = (name) => {
    const open = ALIGN_STYLE.map((st) => "<" + name + st + ">");
    const close = "</" + name + ">";
    return { first: open.map((o) => "<tr>" + o), next: open.map((o) => close + o), last: close + "</tr>" };
  };
  const TH = cellTags("th");
  const TD = cellTags("td");

  // A table's delimiter row: the number of its cells (0 when the line is none), and with `aligns`
  // each cell's alignment written into it.
  function delimiterRow(line, aligns) {
    let i = skipWs(line, 0);
    if (line[i] === "|") i++;
    let n = 0;
    for (;;) {
      i = skipWs(line, i);
      const left = line[i] === ":";
      if (left) i++;
      const d = run(line, i, "-");
      if (d === i) return 0;
      i = d;
      const right = line[i] === ":";
      if (right) i++;
      i = skipWs(line, i);
      if (aligns) aligns[n] = left && right ? ALIGN_CENTER : right ? ALIGN_RIGHT : ALIGN_NONE;
      n++;
      if (i === line.length) return n;
      if (line[i] !== "|") return 0;
      i = skipWs(line, i + 1);
      if (i === line.length) return n;
    }
  }

  const BAR = 0x7c;
  const NL = 0x0a;
  // The characters that make a cell's text more than itself: those escaping changes and the marks of
  // inline formatting.
  const SPECIAL = new Uint8Array(128);
  for (const ch of "&<>\"'`[*_~") SPECIAL[ch.charCodeAt(0)] = 1;

  // A table's rows, read in place in the source. A row's cell text is the line trimmed, with one
  // leading and one trailing "|" dropped; its cells are split at every "|" and trimmed. Each row is
  // read once to find where it ends and once more, cell by cell, up to its last cell written.
  class Rows {
    constructor(src) {
      this.src = src;
      // The current row's cell text.
      this.a = 0;
      this.e = 0;
    }

    // The end of the line starting at `at` when it holds a "|"; -1 when it holds none.
    rowEnd(at) {
      const src = this.src;
      const len = src.length;
      let bar = false;
      for (; at < len; at++) {
        const c = src.charCodeAt(at);
        if (c === NL) break;
        if (c === BAR) bar = true;
      }
      return bar ? at : -1;
    }

    // Makes the line src[at, end) the current row.
    take(at, end) {
      const src = this.src;
      at = skipWs(src, at, end);
      end = backWs(src, at, end);
      if (at < end && src.charCodeAt(at) === BAR) at++;
      if (end > at && src.charCodeAt(end - 1) === BAR) end--;
      this.a = at;
      this.e = end;
    }

    cellCount() {
      let n = 1;
      for (let k = this.a; k < this.e; k++) if (this.src.charCodeAt(k) === BAR) n++;
      return n;
    }

    // The current row's first `count` cells (padded with empty ones) as th or td. A cell whose text
    // holds no special character is written as it stands, without a pass of inline().
    write(out, count, aligns, tag) {
      const src = this.src;
      const e = this.e;
      let a = this.a;
      for (let k = 0; k < count; k++) {
        const align = k < aligns.length ? aligns[k] : ALIGN_NONE;
        out.add(k === 0 ? tag.first[align] : tag.next[align]);
        if (a > e) continue;
        // One pass over the cell: where its text starts and ends without white space, and whether
        // it holds a special character.
        let from = -1;
        let to = -1;
        let plain = true;
        let x = a;
        for (; x < e; x++) {
          const c = src.charCodeAt(x);
          if (c === BAR) break;
          if (isWs(c)) continue;
          if (from < 0) from = x;
          to = x + 1;
          if (c < 128 && SPECIAL[c] === 1) plain = false;
        }
        if (from >= 0) {
          if (plain) out.add(src.slice(from, to));
          else inline(src.slice(from, to), out);
        }
        a = x + 1;
      }
      out.add(tag.last);
    }
  }

  // ---- block pass ------------------------------------------------------------------------------
  function source(text) {
    const src = String(text === null || text === undefined ? "" : text);
    return src.indexOf("\r") >= 0 ? src.replace(/\r\n?/g, "\n") : src;
  }

  function render(text) {
    const out = new Out();
    blocks(source(text), 0, out, Infinity);
    return out.text();
  }

  // The same markup in pieces, for a page that draws a long text over several frames: each next()
  // renders whole blocks from where the last stopped until its markup reaches about `size`
  // characters (one block at least, however long), so the pieces joined are render's text.
  function start(text) {
    const src = source(text);
    let at = 0;
    return {
      get done() { return at > src.length; },
      next(size) {
        const out = new Out();
        if (at <= src.length) at = blocks(src, at, out, size);
        return out.text();
      },
    };
  }

  // Renders the blocks that start at `at` into out until its markup reaches `size` characters or the
  // text ends; answers where the next block starts (past the text's length at its end). Lines are read
  // in place (start index and end index) rather than split into an array first.
  function blocks(src, at, out, size) {
    const len = src.length;
    const lineEnd = (at) => {
      const e = src.indexOf("\n", at);
      return e < 0 ? len : e;
    };
    for (let first = true; at <= len && (first || out.size < size); first = false) {
      let end = lineEnd(at);
      const line = src.slice(at, end);
      // The start of the next line; past len when this is the last one.
      let next = end + 1;

      const fence = fenceOpen(line);
      if (fence) {
        let bodyEnd = next;
        while (next <= len) {
          end = lineEnd(next);
          if (fenceClose(src.slice(next, end), fence.ch)) break;
          bodyEnd = end + 1;
          next = end + 1;
        }
        const bodyStart = at + line.length + 1;
        const body = bodyEnd > bodyStart ? esc(src.slice(bodyStart, bodyEnd - 1)) : "";
        if (fence.info.toLowerCase() === "mermaid") {
          out.add('<pre class="mermaid-src" data-mermaid="1"><code>');
        } else {
          out.add(fence.info ? '<pre data-lang="' + esc(fence.info) + '"><code>' : "<pre><code>");
        }
        out.add(body);
        out.add("</code></pre>");
        at = next <= len ? lineEnd(next) + 1 : next;
        continue;
      }

      if (line.indexOf("|") >= 0 && next <= len) {
        const delimEnd = lineEnd(next);
        const delim = src.slice(next, delimEnd);
        const n = delimiterRow(delim, null);
        if (n > 0) {
          const aligns = new Uint8Array(n);
          delimiterRow(delim, aligns);
          const rows = new Rows(src);
          rows.take(at, end);
          const count = rows.cellCount();
          out.add('<div class="md-table-wrap"><table><thead>');
          rows.write(out, count, aligns, TH);
          out.add("</thead><tbody>");
          at = delimEnd + 1;
          // The body's lines hold a "|", so none is blank.
          while (at <= len) {
            end = rows.rowEnd(at);
            if (end < 0) break;
            rows.take(at, end);
            rows.write(out, count, aligns, TD);
            at = end + 1;
          }
          out.add("</tbody></table></div>");
          continue;
        }
      }

      const heading = headingStart(line);
      if (heading) {
        out.add("<h" + heading.level + ">");
        inline(headingText(line, heading.at), out);
        out.add("</h" + heading.level + ">");
        at = next;
        continue;
      }

      if (isRule(line)) {
        out.add("<hr>");
        at = next;
        continue;
      }

      const first = listItem(line);
      if (first) {
        const k = first.kind;
        out.add("<" + k + "><li>");
        inline(first.text, out);
        let nested = false;
        while (next <= len) {
          end = lineEnd(next);
          const item = listItem(src.slice(next, end));
          if (!item || item.kind !== k) break;
          if (item.indent > first.indent) {
            out.add(nested ? "<li>" : "<" + k + "><li>");
            nested = true;
          } else {
            out.add(nested ? "</" + k + "></li><li>" : "</li><li>");
            nested = false;
          }
          inline(item.text, out);
          if (nested) out.add("</li>");
          next = end + 1;
        }
        out.add(nested ? "</" + k + "></li></" + k + ">" : "</li></" + k + ">");
        at = next;
        continue;
      }

      let rest = quoteRest(line);
      if (rest !== null) {
        const joined = new Out();
        joined.add(rest);
        while (next <= len) {
          end = lineEnd(next);
          rest = quoteRest(src.slice(next, end));
          if (rest === null) break;
          joined.add(" ");
          joined.add(rest);
          next = end + 1;
        }
        out.add("<blockquote>");
        inline(joined.text(), out);
        out.add("</blockquote>");
        at = next;
        continue;
      }

      if (isBlank(line)) {
        at = next;
        continue;
      }

      out.add("<p>");
      inline(line, out);
      while (next <= len) {
        end = lineEnd(next);
        const l = src.slice(next, end);
        if (isBlank(l) || listItem(l) || headingStart(l) || quoteRest(l) !== null || fenceStart(l)) break;
        out.add("<br>");
        inline(l, out);
        next = end + 1;
      }
      out.add("</p>");
      at = next;
    }
    return at;
  }

  const api = Object.freeze({ render, start, esc });
  if (typeof module === "object" && module && module.exports) module.exports = api;
  if (root) root.Markdown = api;
})(typeof window !== "undefined" ? window : typeof globalThis !== "undefined" ? globalThis : null);
