// The reader worker's side: paging, slicing, heading and footnote ids, the
// lead, rendering rules, search counts and the word count, over plain text.
import { describe, expect, test } from "vitest";
import { blockOffsets, createMarked, createSlugger } from "../../src/reader/markdown";
import { normalise, normalisedOffset, normalisedOffsets } from "../../src/markdown/line-breaks";
import { countMatches, countWords, pageAt, paginate, renderLead, renderPage, PAGE_TOKEN_LIMIT } from "../../src/reader/paging";

const marked = createMarked();
const table = (rows: number) =>
  ["| 名称 | value |", "| --- | --- |", ...Array.from({ length: rows }, (_, i) => `| 行${i} | cell${i} |`)].join("\n");

// A document with CJK text, a code block, a table, headings and many paragraphs, long enough for several pages.
function fixture(): string {
  const parts: string[] = ["# 开篇 Intro", "这是第一段中文，混合 English words。"];
  for (let i = 0; i < 120; i += 1) {
    if (i % 30 === 0) parts.push(`## 第${i / 30 + 1}章`);
    if (i === 40) parts.push("```js\nconst needle = 'in code';\n```");
    if (i === 70) parts.push(table(5));
    parts.push(`段落 ${i}：阅读器分页测试。Paragraph number ${i} with filler text to take room on the page.`);
  }
  parts.push("末尾的 needle 在这里。");
  return parts.join("\n\n");
}

describe("paging", () => {
  test("pages close at the token limit; offsets point into the text; headings know their page", () => {
    const text = fixture();
    const { pages, headings } = paginate(text, marked);
    expect(pages.length).toBeGreaterThan(4);
    for (const page of pages) {
      expect(page.tokens.length).toBeLessThanOrEqual(PAGE_TOKEN_LIMIT);
      expect(page.height).toBeGreaterThanOrEqual(32);
      const first = page.tokens[0]!;
      expect(text.slice(first.offset, first.offset + first.token.raw.length)).toBe(first.token.raw);
    }
    expect(headings.map((h) => h.text)).toEqual(["开篇 Intro", "第1章", "第2章", "第3章", "第4章"]);
    for (const h of headings) {
      expect(pages[h.page]!.tokens.some((p) => p.offset === h.pos)).toBe(true);
      expect(text.slice(h.pos)).toMatch(/^#{1,2} /);
    }
  });

  test("search counts per page over raw text; CJK, code and table cells all count", () => {
    const { pages } = paginate(fixture(), marked);
    const counts = countMatches(pages, "NEEDLE");
    expect(counts.reduce((a, b) => a + b, 0)).toBe(2);
    expect(counts.at(-1)).toBe(1);
    expect(countMatches(pages, "行3").reduce((a, b) => a + b, 0)).toBe(1);
    expect(countMatches(pages, "阅读器分页").reduce((a, b) => a + b, 0)).toBe(120);
    expect(countMatches(pages, "").every((n) => n === 0)).toBe(true);
  });

  test("a table of 33 rows becomes two pages of 32 and 1 rows; 32 rows stay in the flow", () => {
    const big = paginate(`intro\n\n${table(33)}\n\nafter`, marked).pages;
    const slices = big.filter((p) => p.table);
    expect(slices.map((p) => p.height)).toEqual([55 + 34 * 32, 55 + 34]);
    expect(countMatches(slices, "cell32")).toEqual([0, 1]);
    // A slice shows its header and its own rows' cells, each time it is drawn.
    const last = renderPage(slices[1]!, marked);
    expect(last).toMatch(/^<div class="reader-table">.*<th>名称<\/th>.*<td>行32<\/td>\s*<td>cell32<\/td>/s);
    expect(last).not.toContain("cell31");
    expect(renderPage(slices[1]!, marked)).toBe(last);
    expect(slices[1]!.offset).toBeGreaterThan(slices[0]!.offset);
    expect(paginate(`intro\n\n${table(32)}`, marked).pages.some((p) => p.table)).toBe(false);
  });

  test("big code blocks are sliced by 120 lines, formulas never", () => {
    const body = Array.from({ length: 300 }, (_, i) => `line ${i} ${"x".repeat(30)}`).join("\n");
    expect(body.length).toBeGreaterThan(9600);
    const code = paginate("```js\n" + body + "\n```", marked).pages;
    expect(code.map((p) => p.height)).toEqual([42 + 24 * 120, 42 + 24 * 120, 42 + 24 * 60]);
    expect(code[1]!.offset).toBe(("```js\n" + body).indexOf("line 120 "));
    for (const lang of ["tex", "LaTeX", "math inline"]) {
      const pages = paginate("```" + lang + "\n" + body + "\n```", marked).pages;
      expect(pages).toHaveLength(1);
      expect(renderPage(pages[0]!, marked)).toContain('data-reader-math="block"');
    }
  });

  test("footnotes: references link to a note page at the end; the first definition wins", () => {
    const { pages } = paginate("Text[^a] and more.\n\n[^a]: First note\n    continued.\n\n[^a]: Second\n\nEnd.", marked);
    const note = pages.at(-1)!;
    expect(note.note).toEqual({ id: "reader-note-a", label: "a" });
    expect(note.height).toBe(75);
    expect(pages.filter((p) => p.note)).toHaveLength(1);
    const html = renderPage(note, marked);
    expect(html).toMatch(/^<aside class="reader-note" id="reader-note-a"><sup>a<\/sup>/);
    expect(html).toContain("continued.");
    expect(html).not.toContain("Second");
    expect(renderPage(pages[0]!, marked)).toContain('<a href="#reader-note-a">a</a>');
  });

  test("an empty document is one empty page", () => {
    expect(paginate("", marked).pages).toEqual([{ tokens: [], offset: 0, height: 32, block: 0 }]);
  });
});

describe("rendering", () => {
  // Block tags carry where they start in the text; the rules below are about the rest.
  const untagged = (html: string) => html.replace(/ data-offset="\d+"(?: data-block="\d+")?/g, "");
  const html = (text: string) => untagged(renderPage(paginate(text, marked).pages[0]!, marked));

  test("the pages, drawn in any order and again, together are the whole text's HTML", () => {
    // Reference links defined further on, and raw <a> tags whose state runs on into the next blocks (no links made from URLs inside).
    const part = (i: number) =>
      `## Part ${i}\n\nSee **[api][${i}]** and <a href="#x"> www.example.com\n\nwww.example.com/${i} inside\n\n` +
      `- item *${i}* [api][${i}]\n- \`code\` <a> www.example.org </a> www.example.org\n\npress <kbd>K\n\nthen a & b\n\n</kbd> done\n\n` +
      `| a | b |\n| - | - |\n| *x* | [y][${i}] |\n\n> quote _${i}_ www.example.net\n\n[${i}]: https://e.com/${i}\n\n`;
    const text = Array.from({ length: 120 }, (_, i) => part(i)).join("");
    const { pages } = paginate(text, marked);
    expect(pages.length).toBeGreaterThan(20);
    const drawn = pages.map(() => "");
    for (let i = pages.length - 1; i >= 0; i -= 1) drawn[i] = renderPage(pages[i]!, marked);
    for (const [i, page] of pages.entries()) expect(renderPage(page, marked)).toBe(drawn[i]);
    const whole = marked.parser(marked.lexer(text).filter((t) => t.type !== "space"));
    expect(untagged(drawn.join("")).replace(/ id="[^"]*"/g, "")).toBe(whole.replace(/ id="[^"]*"/g, ""));
  });

  test.each([
    ["<script>alert(1)</script>", "&lt;script&gt;alert(1)&lt;/script&gt;"],
    // A block of raw HTML is its source, line by line (the page keeps white space in it).
    ['<p align="center">\n<b>x</b>\n</p>\n\nnext', '<p class="reader-html">&lt;p align=&quot;center&quot;&gt;\n&lt;b&gt;x&lt;/b&gt;\n&lt;/p&gt;</p>'],
    ["a <kbd>b</kbd> c", "<p>a &lt;kbd&gt;b&lt;/kbd&gt; c</p>"],
    ["![猫 cat](pics/cat.png \"title\")", '<img loading="lazy" data-reader-src="pics/cat.png" alt="猫 cat" title="title">'],
    ["```mermaid\ngraph TD; A-->B\n```", '<div class="reader-diagram" data-reader-diagram><pre>graph TD; A--&gt;B</pre></div>'],
    ["```py\nx < 1\n```", "<pre><code>x &lt; 1</code></pre>"],
    ["$$\nE = mc^2\n$$", '<div class="reader-math" data-reader-math="block">E = mc^2</div>'],
    ["cost $x^2$ now", '<span class="reader-math" data-reader-math="inline">x^2</span>'],
    ["from $5 to $6", "from $5 to $6"],
    ["# Intro\n\n# Intro\n\n## ???", '<h2 id="heading">'],
  ])("%j", (text, expected) => {
    expect(html(text)).toContain(expected);
  });

  test("heading ids: repeats count on per base, a taken id grows a suffix", () => {
    const slug = createSlugger();
    expect(["Intro", "Intro", "Intro", "intro-2", "C'est là!", "  "].map(slug)).toEqual([
      "intro", "intro-2", "intro-3", "intro-2-2", "cest-là", "heading",
    ]);
  });

  test("the lead: none up to 9600 characters, the first screen above that", () => {
    expect(renderLead("a".repeat(9600), marked)).toBeNull();
    const lead = renderLead("# Start\n\n" + "word ".repeat(2000), marked);
    expect(lead).toContain('<h1 id="start">Start</h1>');
  });

  test("the lead from a block in the middle: it comes first, its reference links resolve through definitions anywhere", () => {
    const filler = Array.from({ length: 300 }, (_, i) => `Paragraph ${i} of filler text.`).join("\r\n\r\n");
    // The first line only looks like a definition: it is a paragraph, and must neither show nor take the next line in.
    const text = `[data-ref]::before { content: "x" }\r\n[top]: https://example.com/top\r\n\r\n${filler}\r\n\r\n## Here\r\n\r\nSee [the top][top] and [the end][end].\r\n\r\n${filler}\r\n\r\n[end]: https://example.com/end\r\n`;
    const raw = text.indexOf("## Here");
    const at = normalisedOffset(text, raw);
    expect(normalise(text).startsWith("## Here", at)).toBe(true);
    const lead = renderLead(text, marked, at)!;
    expect(lead.startsWith('<h2 id="here">Here</h2>')).toBe(true);
    expect(lead).toContain('<a href="https://example.com/top">the top</a>');
    expect(lead).toContain('<a href="https://example.com/end">the end</a>');
    // The whole text's pages agree on which page holds that block.
    const { pages } = paginate(text, marked);
    const page = pageAt(pages, at);
    expect(pages[page]!.offset).toBeLessThanOrEqual(at);
    expect(page + 1 === pages.length || pages[page + 1]!.offset > at).toBe(true);
    expect(renderPage(pages[page]!, marked)).toContain(`data-offset="${at}"`);
  });

  test.each([
    ["no CR", "a\nb\nc", 4, 4],
    ["after two CRLFs", "a\r\nb\r\nc", 6, 4],
    ["between CR and LF", "a\r\nb", 2, 2],
    ["a lone CR counts as it stands", "a\rb\r\nc", 5, 4],
  ])("normalised offsets: %s", (_name, text, raw, expected) => {
    expect(normalisedOffset(text, raw)).toBe(expected);
    // Many at once, in one pass, agree with one at a time.
    const all = Array.from({ length: text.length + 1 }, (_, i) => i);
    expect(normalisedOffsets(text, all)).toEqual(all.map((i) => normalisedOffset(text, i)));
  });
});

test("word count: one per Han character, runs of letters and digits otherwise, markup and definitions left out", () => {
  const { pages } = paginate("# 标题 Title\n\n中文abc 测试 don't 3.14\n\n[ref]: http://example.com/very/long\n\n```\ncode here\n```", marked);
  // 标 题 Title | 中 文 abc 测 试 don t 3 14 (a Han character is taken alone first) | code here
  expect(countWords(pages, 0, pages.length)).toBe(3 + 9 + 2);
});

test("block offsets skip blank runs and definitions (one given twice too), and agree with the pages' block numbers", () => {
  // marked drops the second definition of a label from its tokens; what follows still starts where it stands.
  const text = "# A\n\npara one\n\n[x]: http://a.b\n\n[x]: http://again\n\n- item\n- item\n\n```\ncode\n```\n\n> quote";
  const offsets = blockOffsets(text);
  expect(offsets.map((o) => text.slice(o, o + 3))).toEqual(["# A", "par", "- i", "```", "> q"]);
  const tagged = paginate(text, marked).pages.flatMap((p) => p.tokens.filter((t) => t.block >= 0).map((t) => [t.block, t.offset]));
  expect(tagged).toEqual(offsets.map((o, i) => [i, o]));
});
