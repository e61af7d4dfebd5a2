// Hook rules: a pack's rules about the text the popover opened on. A rule is data, never code: a
// flat AND of conditions over the named facts below and an effect (hide at rest, a boost). No
// author's pattern ever meets the text, and every rule this build can read prints as English.
// Published as the page global `Hooks` and, outside a page, as the module export.
var Hooks = (function () {
  "use strict";

  const SIGNALS = Object.freeze([
    "chars", "words", "lines", "markdown", "table", "list", "code", "url_only", "email_thread", "question", "rtl",
    "from_clipboard", "replaceable", "image", "image_pixels", "hash_shape", "numeric_identifier", "hex_quantity",
    "rpc_method_name", "regex_shape",
  ]);
  const NUMERIC = Object.freeze(["chars", "words", "lines", "image_pixels"]);
  const BOOST_CAP = 100;

  // The signals are computed between the double tap and the reveal: the line patterns see only the
  // head and the token shapes only a short trimmed text, and every repetition below is bounded by
  // the head's length, so no clipboard can make a pattern run away.
  const HEAD = 4000;
  const TOKEN_MAX = 512;

  // A line's leading whitespace may span line breaks, but such a match always has a shorter one
  // from the last line start it crosses, so the patterns take only the whitespace within the line
  // there (\s less the line terminators): no start re-scans the blank lines that follow it. The
  // delimiter row is one line; its optional whitespace never meets another optional run.
  const LINE_PATTERNS = {
    fence: /^[^\S\n\r\u2028\u2029]{0,4000}(?:```|~~~)/m,
    heading: /^[^\S\n\r\u2028\u2029]{0,3}#{1,6}\s{1,4000}\S/m,
    bullet: /^[^\S\n\r\u2028\u2029]{0,4000}[-*+]\s{1,4000}\S/m,
    numbered: /^[^\S\n\r\u2028\u2029]{0,4000}[0-9]{1,4000}[.)]\s{1,4000}\S/m,
    tableRow: /^[^\S\n\r\u2028\u2029]{0,4000}\|.{0,4000}\|\s{0,4000}$/m,
    tableDelimiter: /^[^\S\n\r\u2028\u2029]{0,4000}(?:\|[^\S\n\r\u2028\u2029]{0,4000})?:?-{2,4000}:?[^\S\n\r\u2028\u2029]{0,4000}(?:\|[^\S\n\r\u2028\u2029]{0,4000}:?-{2,4000}:?[^\S\n\r\u2028\u2029]{0,4000}){1,2000}\|?[^\S\n\r\u2028\u2029]{0,4000}$/m,
    quoted: /^[^\S\n\r\u2028\u2029]{0,4000}>\s?\S/m,
    attribution: /^[^\S\n\r\u2028\u2029]{0,4000}On .{0,80}\bwrote:\s{0,4000}$/m,
    mailHeader: /^[^\S\n\r\u2028\u2029]{0,4000}(?:From|To|Cc|Subject|Sent|Date):\s{1,4000}\S/m,
  };
  const CODE_KEYWORD = /\b(?:function|const|let|var|class|import|export|return|if|else|for|while|def|async|await|public|private|struct|impl|fn|SELECT|INSERT|UPDATE|WHERE)\b/;

  const TOKEN_SHAPES = {
    hash_shape: /^(?:0x)?[0-9a-fA-F]{64}$/,
    numeric_identifier: /^[0-9]{1,20}$/,
    hex_quantity: /^0x[0-9a-fA-F]{1,63}$/,
    rpc_method_name: /^[a-z][a-z0-9]{0,15}_[A-Za-z][A-Za-z0-9_]{0,63}$/,
    regex_shape: /^\/[^\n]{1,400}\/[dgimsuvy]{0,8}$/,
  };
  const URL_START = /^https?:\/\//i;

  // The characters the page's `\s` matches, tested by code so the whole text is scanned only by loops.
  function isSpace(c) {
    return (c >= 9 && c <= 13) || c === 32 || c === 0xa0 || c === 0x1680 || (c >= 0x2000 && c <= 0x200a) ||
      c === 0x2028 || c === 0x2029 || c === 0x202f || c === 0x205f || c === 0x3000 || c === 0xfeff;
  }

  // One pass over the whole text: the pieces between whitespace runs (what splitting the trimmed
  // text at whitespace gives) and the line feeds. Printable ASCII, most of any text, costs one test.
  function wholeTextCounts(text) {
    let words = 0, lineFeeds = 0;
    let inWord = false;
    for (let i = 0; i < text.length; i++) {
      const c = text.charCodeAt(i);
      if (c > 32 && c < 127) {
        if (!inWord) words++;
        inWord = true;
      } else if (isSpace(c)) {
        if (c === 10) lineFeeds++;
        inWord = false;
      } else {
        if (!inWord) words++;
        inWord = true;
      }
    }
    return { words, lineFeeds };
  }

  function isRtlLetter(c) {
    return (c >= 0x0590 && c <= 0x05ff) || (c >= 0x0600 && c <= 0x06ff) || (c >= 0x0700 && c <= 0x074f) ||
      (c >= 0x0750 && c <= 0x077f) || (c >= 0x08a0 && c <= 0x08ff) || (c >= 0xfb1d && c <= 0xfdff) ||
      (c >= 0xfe70 && c <= 0xfeff);
  }

  function isAsciiLetter(c) {
    return (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
  }

  const SYMBOLS = new Set([..."{}();=<>[]"].map((s) => s.charCodeAt(0)));

  function headCounts(head) {
    let rtl = 0, latin = 0, letters = 0, symbols = 0;
    for (let i = 0; i < head.length; i++) {
      const c = head.charCodeAt(i);
      if (isAsciiLetter(c)) {
        letters++;
        latin++;
      } else if (c >= 0xc0 && c <= 0x24f) {
        latin++;
      } else if (isRtlLetter(c)) {
        rtl++;
      } else if (SYMBOLS.has(c)) {
        symbols++;
      }
    }
    return { rtl, latin, letters, symbols };
  }

  function signalsFor(text, context) {
    const c = context && typeof context === "object" ? context : null;
    const whole = typeof text === "string" ? text : "";
    const head = whole.slice(0, HEAD);
    const trimmed = whole.trim();
    const token = trimmed.length <= TOKEN_MAX ? trimmed : "";
    const { words, lineFeeds } = wholeTextCounts(whole);

    const has = {};
    for (const name of Object.keys(LINE_PATTERNS)) has[name] = LINE_PATTERNS[name].test(head);
    const table = has.tableRow && has.tableDelimiter;
    const list = has.bullet || has.numbered;
    const counts = headCounts(head);
    const code = has.fence || (CODE_KEYWORD.test(head) && counts.symbols / Math.max(1, counts.letters) > 0.05);
    const pixels = c ? Number(c.clipboardImagePixels) : 0;

    return {
      chars: whole.length,
      words,
      lines: 1 + lineFeeds,
      markdown: table || has.fence || has.heading || list,
      table,
      list,
      code,
      url_only: words === 1 && trimmed.length > 0 && URL_START.test(trimmed) &&
        trimmed.length > trimmed.match(URL_START)[0].length,
      email_thread: has.quoted || has.attribution || has.mailHeader,
      question: trimmed.endsWith("?"),
      rtl: counts.rtl > 0 && counts.rtl > counts.latin,
      from_clipboard: c ? !c.hasSelection : true,
      replaceable: c ? Boolean(c.replaceable) : false,
      image: c ? Boolean(c.clipboardImage) : false,
      image_pixels: Number.isFinite(pixels) && pixels > 0 ? pixels : 0,
      hash_shape: TOKEN_SHAPES.hash_shape.test(token),
      numeric_identifier: TOKEN_SHAPES.numeric_identifier.test(token),
      hex_quantity: TOKEN_SHAPES.hex_quantity.test(token),
      rpc_method_name: TOKEN_SHAPES.rpc_method_name.test(token),
      regex_shape: TOKEN_SHAPES.regex_shape.test(token),
    };
  }

  function isObject(v) {
    return v !== null && typeof v === "object" && !Array.isArray(v);
  }

  function own(o, key) {
    return Object.prototype.hasOwnProperty.call(o, key);
  }

  // An operand that coerces ("5", null, true) is no operand: a rule fires only as it prints.
  function finiteOperand(c, key) {
    return own(c, key) && typeof c[key] === "number" && Number.isFinite(c[key]);
  }

  function conditionHolds(c, signals) {
    if (!isObject(c)) return false;
    if (typeof c.signal !== "string" || !SIGNALS.includes(c.signal)) return false;
    const value = isObject(signals) && own(signals, c.signal) ? signals[c.signal] : undefined;
    if (own(c, "is")) return value === c.is;
    const isNumber = typeof value === "number";
    if (finiteOperand(c, "gte")) return isNumber && value >= c.gte;
    if (finiteOperand(c, "lte")) return isNumber && value <= c.lte;
    return false;
  }

  function usableWhen(rule) {
    return isObject(rule) && Array.isArray(rule.when) && rule.when.length > 0;
  }

  function fires(rule, signals) {
    return usableWhen(rule) && rule.when.every((c) => conditionHolds(c, signals));
  }

  function evaluate(hooks, signals) {
    let show = true;
    let boost = 0;
    if (!Array.isArray(hooks)) return { show, boost };
    for (const rule of hooks) {
      if (!fires(rule, signals)) continue;
      if (rule.show === false) show = false;
      if (typeof rule.boost === "number" && Number.isFinite(rule.boost)) boost += rule.boost;
    }
    return { show, boost: Math.max(-BOOST_CAP, Math.min(BOOST_CAP, boost)) };
  }

  const NOUNS = { chars: "characters", words: "words", lines: "lines", image_pixels: "pixels of image" };

  // Both sentences of every signal are written out; none is derived from the other.
  const BOOLEAN_PHRASES = {
    markdown: ["the text looks like markdown", "the text does not look like markdown"],
    table: ["the text is already a table", "the text is not already a table"],
    list: ["the text is a list", "the text is not a list"],
    code: ["the text looks like code", "the text does not look like code"],
    url_only: ["the text is just a link", "the text is not just a link"],
    email_thread: ["the text looks like an email thread", "the text does not look like an email thread"],
    question: ["the text ends in a question", "the text does not end in a question"],
    rtl: ["the text is right-to-left", "the text is not right-to-left"],
    from_clipboard: ["the text came from the clipboard", "the text did not come from the clipboard"],
    replaceable: ["the selection can be replaced", "the selection cannot be replaced"],
    image: ["there is an image on the clipboard", "there is no image on the clipboard"],
    hash_shape: ["the text is a 32-byte hex hash", "the text is not a 32-byte hex hash"],
    numeric_identifier: ["the text is a plain number", "the text is not a plain number"],
    hex_quantity: ["the text is a hex quantity", "the text is not a hex quantity"],
    rpc_method_name: ["the text is a JSON-RPC method name", "the text is not a JSON-RPC method name"],
    regex_shape: ["the text is a regular expression", "the text is not a regular expression"],
  };

  function phrase(c) {
    if (!isObject(c) || typeof c.signal !== "string" || !SIGNALS.includes(c.signal)) return null;
    if (NUMERIC.includes(c.signal)) {
      const noun = NOUNS[c.signal];
      if (finiteOperand(c, "gte")) return `there are ${c.gte} ${noun} or more`;
      if (finiteOperand(c, "lte")) return `there are ${c.lte} ${noun} or fewer`;
      return null;
    }
    if (!own(c, "is")) return null;
    const pair = BOOLEAN_PHRASES[c.signal];
    if (c.is === true) return pair[0];
    if (c.is === false) return pair[1];
    return null;
  }

  function describe(hooks) {
    const out = [];
    if (!Array.isArray(hooks)) return out;
    for (const rule of hooks) {
      if (!usableWhen(rule)) continue;
      const phrases = rule.when.map(phrase);
      if (phrases.some((p) => p === null)) continue;
      const condition = phrases.join(" and ");
      const boost = typeof rule.boost === "number" && Number.isFinite(rule.boost) ? rule.boost : 0;
      if (rule.show === false) out.push(`Hidden unless you search for it, when ${condition}.`);
      else if (boost > 0) out.push(`Moves up when ${condition}.`);
      else if (boost < 0) out.push(`Moves down when ${condition}.`);
    }
    return out;
  }

  return Object.freeze({ signalsFor, evaluate, describe, SIGNALS, NUMERIC, BOOST_CAP });
})();

if (typeof module !== "undefined" && module.exports) module.exports = Hooks;
