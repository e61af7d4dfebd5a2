// The markdown renderer as a pure function under Node: one row per construct and per tricky input.
import assert from "node:assert/strict";
import { createRequire } from "node:module";
import test from "node:test";

const require = createRequire(import.meta.url);
const Markdown = require("../markdown.js");

const rows = [
  // [name, input, expected markup]
  ["paragraph lines joined by br", "one\ntwo", "<p>one<br>two</p>"],
  ["CR LF and lone CR are line breaks", "one\r\ntwo\rthree", "<p>one<br>two<br>three</p>"],
  ["blank lines separate paragraphs", "a\n\n \t\nb", "<p>a</p><p>b</p>"],
  ["heading levels and closing hashes", "# One\n### Three ###\n###### Six", "<h1>One</h1><h3>Three</h3><h6>Six</h6>"],
  ["seven hashes or no blank is not a heading", "####### x\n#tag", "<p>####### x<br>#tag</p>"],
  ["closing hashes glued to a word stay", "# C#", "<h1>C#</h1>"],
  ["four leading blanks are not a heading", "    # x", "<p>    # x</p>"],
  ["horizontal rules", "---\n* * *\n___", "<hr><hr><hr>"],
  ["two dashes are no rule", "--", "<p>--</p>"],
  ["bullet list with any marker", "- a\n* b\n+ c", "<ul><li>a</li><li>b</li><li>c</li></ul>"],
  ["ordered list drops its numbers", "3. a\n7) b", "<ol><li>a</li><li>b</li></ol>"],
  ["nested items under the first item", "- a\n  - b\n  - c\n- d", "<ul><li>a<ul><li>b</li><li>c</li></ul></li><li>d</li></ul>"],
  ["a third level joins the same item", "- a\n  - b\n    - c", "<ul><li>a<ul><li>b</li><li>c</li></ul></li></ul>"],
  ["a tab indents like four blanks", "1. a\n\t2. b", "<ol><li>a<ol><li>b</li></ol></li></ol>"],
  ["indent measured against the first item", "  - a\n  - b\n     - c", "<ul><li>a</li><li>b<ul><li>c</li></ul></li></ul>"],
  ["the other list kind ends a list", "- a\n1. b", "<ul><li>a</li></ul><ol><li>b</li></ol>"],
  ["a continuation line ends a list", "- a\nmore", "<ul><li>a</li></ul><p>more</p>"],
  ["quote lines joined by blanks", "> one\n>two\n>  three", "<blockquote>one two  three</blockquote>"],
  ["fence with info word", "```js\nlet a = `b` < c;\n**x**\n```", '<pre data-lang="js"><code>let a = `b` &lt; c;\n**x**</code></pre>'],
  ["tilde fence, blanks around", "  ~~~  py  \nx\n ~~~~ ", '<pre data-lang="py"><code>x</code></pre>'],
  ["four backticks close at three", "````\ncode\n```\nafter", "<pre><code>code</code></pre><p>after</p>"],
  ["a tilde line does not close a backtick fence", "```\n~~~\n```", "<pre><code>~~~</code></pre>"],
  ["an unclosed fence runs to the end", "```\na\n\nb", "<pre><code>a\n\nb</code></pre>"],
  ["a fence with a title is a paragraph", "```js title\nx", "<p>```js title<br>x</p>"],
  ["mermaid fence in any case", "```MerMaid\nA-->B\n```", '<pre class="mermaid-src" data-mermaid="1"><code>A--&gt;B</code></pre>'],
  ["table with alignments", "| a | b | c |\n|:-:|--:|:--|\n| 1 | 2 | 3 |",
    '<div class="md-table-wrap"><table><thead><tr><th style="text-align:center">a</th><th style="text-align:right">b</th>' +
    '<th>c</th></tr></thead><tbody><tr><td style="text-align:center">1</td><td style="text-align:right">2</td><td>3</td>' +
    "</tr></tbody></table></div>"],
  ["short rows padded, long rows cut", "a|b\n-|-\n1|\n1|2|3",
    '<div class="md-table-wrap"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td></td></tr>' +
    "<tr><td>1</td><td>2</td></tr></tbody></table></div>"],
  ["a lone dash line is a delimiter row", "a|b\n---", '<div class="md-table-wrap"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody></tbody></table></div>'],
  ["a blank line ends the table body", "a|b\n-|-\n1|2\n\nx|y",
    '<div class="md-table-wrap"><table><thead><tr><th>a</th><th>b</th></tr></thead><tbody><tr><td>1</td><td>2</td></tr>' +
    "</tbody></table></div><p>x|y</p>"],
  ["cells are inline-formatted; a bar in code splits", "h|i\n-|-\n**b**|`x|y`",
    '<div class="md-table-wrap"><table><thead><tr><th>h</th><th>i</th></tr></thead><tbody><tr><td><strong>b</strong></td>' +
    "<td>`x</td></tr></tbody></table></div>"],
  ["cells trimmed of any white space; a lone bar is an empty row", "\u00a0| a |\tb\u3000|\n|-|:-:|\n|\u2003*x*\u2003| y & <z> |\n|\n  | lone",
    '<div class="md-table-wrap"><table><thead><tr><th>a</th><th style="text-align:center">b</th></tr></thead><tbody><tr><td><em>x</em></td>' +
    '<td style="text-align:center">y &amp; &lt;z&gt;</td></tr><tr><td></td><td style="text-align:center"></td></tr><tr><td>lone</td>' +
    '<td style="text-align:center"></td></tr></tbody></table></div>'],
  ["a table under a paragraph line stays paragraph", "text\n|a|b|\n|-|-|", "<p>text<br>|a|b|<br>|-|-|</p>"],
  ["a rule under a paragraph line stays paragraph", "text\n---", "<p>text<br>---</p>"],
  ["a paragraph stops at a heading, list, quote, fence", "p\n# h\np\n- l\np\n> q\np\n```\nc",
    "<p>p</p><h1>h</h1><p>p</p><ul><li>l</li></ul><p>p</p><blockquote>q</blockquote><p>p</p><pre><code>c</code></pre>"],
  ["emphasis", "***a*** **b** *c* __d__ ~~e~~", "<p><strong><em>a</em></strong> <strong>b</strong> <em>c</em> <strong>d</strong> <del>e</del></p>"],
  ["single underscores are no emphasis", "_a_ snake_case_name", "<p>_a_ snake_case_name</p>"],
  ["emphasis inside a code span stays literal", "`**no**` **yes**", "<p><code>**no**</code> <strong>yes</strong></p>"],
  ["a number between blanks beside a code span", "use `x` then 0 more and 1 `y` 2", "<p>use <code>x</code> then 0 more and 1 <code>y</code> 2</p>"],
  ["link: text, blank, target as text; title dropped", '[docs](https://a.example/x "T") end', '<p>docs <span class="md-url">https://a.example/x</span> end</p>'],
  ["link with empty text", "[](https://a.example)", '<p><span class="md-url">https://a.example</span></p>'],
  ["link target never edited by emphasis", "a__b__c [x](http://h/a__b__c*d*)", '<p>a<strong>b</strong>c x <span class="md-url">http://h/a__b__c*d*</span></p>'],
  ["a code span in a target shows as written", "[x](http://h/`q`)", '<p>x <span class="md-url">http://h/`q`</span></p>'],
  ["no target, no link", "[a]() [b]( c) [d]", "<p>[a]() [b]( c) [d]</p>"],
  ["a script target is plain text", "[click](javascript:alert(1))", '<p>click <span class="md-url">javascript:alert(1</span>)</p>'],
  ["image syntax gives no image", "![alt](x.png)", '<p>!alt <span class="md-url">x.png</span></p>'],
  ["literal markup is text", "<script>alert(1)</script>\n<img src=x onerror=alert(1)>",
    "<p>&lt;script&gt;alert(1)&lt;/script&gt;<br>&lt;img src=x onerror=alert(1)&gt;</p>"],
  ["quotes and ampersands escaped", `a "b" 'c' & d`, "<p>a &quot;b&quot; &#39;c&#39; &amp; d</p>"],
  ["a typed placeholder stays text", "<0> `<0>` <1>", "<p>&lt;0&gt; <code>&lt;0&gt;</code> &lt;1&gt;</p>"],
  ["unsupported forms are text", "Title\n=====\n[^1]: note\n- [ ] task\n<https://a>",
    '<p>Title<br>=====<br>[^1]: note</p><ul><li>[ ] task</li></ul><p>&lt;https://a&gt;</p>'],
  ["nothing in, nothing out", "", ""],
];

test("Markdown.render: a row per construct", () => {
  for (const [name, input, expected] of rows) assert.equal(Markdown.render(input), expected, name);
});

test("Markdown.render: a missing value renders as empty", () => {
  assert.equal(Markdown.render(undefined), "");
  assert.equal(Markdown.render(null), "");
});

test("Markdown.esc escapes the five characters and nothing else", () => {
  assert.equal(Markdown.esc(`<a href="x">'&'</a> ü`), "&lt;a href=&quot;x&quot;&gt;&#39;&amp;&#39;&lt;/a&gt; ü");
  assert.equal(Markdown.esc(undefined), "");
});

// Long texts take other paths (output gathered in chunks, long lines scanned by the regular expression
// engine): a document of many blocks renders as its blocks one by one, and a long line of repeated
// inline constructs as the construct repeated.
test("Markdown.render: long documents and long lines render as their parts", () => {
  const blocks = rows.map(([, input]) => input).filter((input) => input !== "" && !/```\n(a\n\nb|c)$|```js title/.test(input));
  const doc = [];
  const expected = [];
  for (let i = 0; doc.join("\n\n").length < 300_000; i++) {
    const block = blocks[i % blocks.length];
    doc.push(block);
    expected.push(Markdown.render(block));
  }
  assert.equal(Markdown.render(doc.join("\n\n")), expected.join(""));

  const units = ["**b** `c` [t](u) *e* ~~d~~ __u__ & <x> ", "`a|b` x ", "*a*a", "[](a", "a & b < c "];
  for (const unit of units) {
    const one = Markdown.render(unit).slice(3, -4);
    assert.equal(Markdown.render(unit.repeat(20_000)), "<p>" + one.repeat(20_000) + "</p>", unit);
  }
  const cells = "| a | **b** | `c` |\n|:-|-:|:-:|\n" + "| 1 | *2* | x |\n".repeat(30_000);
  const row = Markdown.render("| a | **b** | `c` |\n|:-|-:|:-:|\n| 1 | *2* | x |\n");
  const [head, body] = [row.slice(0, row.indexOf("<tbody>") + 7), row.slice(row.indexOf("<tbody>") + 7, -"</tbody></table></div>".length)];
  assert.equal(Markdown.render(cells), head + body.repeat(30_000) + "</tbody></table></div>");
});

// Inputs that make a backtracking rule quadratic. A quadratic rule runs for minutes on these sizes and
// hits the test's time-out; the benchmark holds the speed figure.
test("Markdown.render: adversarial runs finish and escape", () => {
  const n = 200_000;
  const inputs = {
    blanks: "a" + " ".repeat(n) + "b",
    hashes: "#".repeat(n),
    heading_hashes: "# " + "# ".repeat(n / 2) + "x",
    stars: "*a".repeat(n / 2),
    bars: "|".repeat(n) + "\n" + "|-".repeat(n / 2),
    backticks: "`a".repeat(n / 2),
    brackets: "[".repeat(n) + "](" + "a".repeat(n),
    link_openers: "[](a".repeat(n / 4),
    link_titles: "[a](b c".repeat(n / 7),
    fence_blanks: "```" + " ".repeat(n) + "x",
    list_blanks: "-" + " ".repeat(n) + "x\n" + " ".repeat(n) + "- y",
    underscores: "__a".repeat(n / 3),
    tildes: "~~a".repeat(n / 3),
  };
  for (const [name, text] of Object.entries(inputs)) {
    const html = Markdown.render(text);
    // Only the renderer's own tags remain once the known ones are taken out.
    const rest = html.replace(/<\/?(p|br|h[1-6]|hr|ul|ol|li|blockquote|pre|code|strong|em|del|table|thead|tbody|tr|th|td|div|span)( (class|data-lang|data-mermaid|style)="[^"<>]*")*>/g, "");
    assert.ok(html.length > 0 && !rest.includes("<"), name);
  }
});

// A long text drawn over frames renders in pieces of whole blocks: the pieces, joined, are render's
// markup at any size a frame asks for, and each piece past the first starts a block of its own.
test("Markdown.start: pieces of whole blocks that join into render's markup", () => {
  const doc = rows.map(([, input]) => input).join("\n\n");
  const inputs = [doc, doc.replace(/\n/g, "\r\n"), "", "one line", "a\n\n\n\nb\n", "```\nunclosed\n\nfence", "x".repeat(70_000) + "\n\n- a\n- b"];
  for (const text of inputs) {
    for (const size of [0, 1, 40, 4096, 1e9]) {
      const steps = Markdown.start(text);
      const pieces = [];
      for (let guard = 0; !steps.done; guard++) {
        assert.ok(guard <= text.length + 1, "start() never ends");
        pieces.push(steps.next(size));
      }
      assert.equal(pieces.join(""), Markdown.render(text), JSON.stringify([text.slice(0, 30), size]));
      for (const piece of pieces.slice(1)) assert.match(piece, /^(<(p|h[1-6]|hr|ul|ol|blockquote|pre|div)[ >]|$)/, JSON.stringify(piece.slice(0, 40)));
      // Nothing more once done.
      assert.equal(steps.next(size), "");
    }
  }
});
