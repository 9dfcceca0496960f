import { describe, expect, it, vi } from "vitest";
import { buildHtml, exportStyles, parseImageHtml, printStyles, renderExportArticle } from "../../src/export/html";
import { node, para, text, treeOf } from "./fixtures";

async function article(markdown: string, options: Parameters<typeof renderExportArticle>[1] = {}) {
  const { element, math } = await renderExportArticle(await treeOf(markdown), options);
  return { html: element.innerHTML, element, math };
}

describe("document to HTML", () => {
  // [what, Markdown, fragments that must appear, fragments that must not]
  const cases: [string, string, string[], string[]?][] = [
    ["heading with its id, level clamped", "## Two words", ['<h2 id="two-words">Two words</h2>']],
    ["marks nest with code innermost", "**bold `code`** and ~~gone~~ *it*", ["<strong>bold </strong>", "<strong><code>code</code></strong>", "<del>gone</del>", "<em>it</em>"]],
    // The page is written from the DOM, which keeps " as it is in text (and escapes it in attributes).
    ["escaping in text", `a "q" <b> & it's`, [`a "q" &lt;b&gt; &amp; it's`]],
    ["safe links stay, unsafe ones become text", "[w](https://x.org/?a=1&b=2) [m](mailto:a@b.c) [h](#top) [j](javascript:alert(1))",
      ['<a href="https://x.org/?a=1&amp;b=2">w</a>', '<a href="mailto:a@b.c">m</a>', '<a href="#top">h</a>', " j"], ["javascript"]],
    ["ordered list start 3", "3. a\n4. b", ['<ol start="3">']],
    ["ordered list start 1 has no start", "1. a\n2. b", ["<ol>\n<li>"], ["start="]],
    ["task items", "- [x] done\n- [ ] open", ['<li class="task done"><span class="box"></span><div><p>done</p></div></li>', '<li class="task"><span class="box"></span><div><p>open</p></div></li>']],
    ["code with an alias is captioned by the catalogue name", "```js\nconst a = 1;\n```", ['<figure class="code"><figcaption>JavaScript</figcaption>', '<span class="tok-keyword">const</span>']],
    ["unknown language keeps its word, no highlighting", "```nolang\nx < y\n```", ["<figcaption>nolang</figcaption><pre><code>x &lt; y</code></pre>"], ["tok-"]],
    ["no language, no caption", "```\nplain\n```", ['<figure class="code"><pre><code>plain</code></pre></figure>']],
    ["math block and inline formula", "$$\nx^2\n$$\n\ntext $y$", ['<div class="math-block"><span class="katex-display">', '<span class="katex">']],
    ["table with header, body and alignment", "| a | b |\n|:-|-:|\n| 1 | 2 |", ["<thead><tr><th", ">a</th>", "<tbody><tr><td", "text-align:right", ">2</td>"]],
    ["raw html of images only becomes images", '<p><img src="a.png" width="300"><br><img src="b.png" width="50%"></p>', ['<img alt="" style="width:300px" src="a.png">', '<img alt="" style="width:50%" src="b.png">']],
    ["raw html with text stays text", '<div>hi <img src="a.png"></div>', ['&lt;div&gt;hi &lt;img src="a.png"&gt;&lt;/div&gt;'], ["<img"]],
    ["comments are left out, and a paragraph of nothing else with them", "<!-- prettier-ignore -->\n\nbefore <!-- a\nnote --> after <!---->", ["<p>before  after </p>"], ["<!--", "&lt;!--", "note", "<p></p>"]],
    ["a comment beside images leaves the images", '<p align="center"><!-- logo --><img src="a.png"></p>', ['<p><img alt="" src="a.png"></p>'], ["logo"]],
    ["a comment inside text raw html is dropped from the text", "<div>hi <!-- x --></div>", ["&lt;div&gt;hi &lt;/div&gt;"], ["x --"]],
    ["horizontal rule and credit last", "a\n\n---\n\nb", ["<hr>\n<p>b</p>\n<hr>\n<p class=\"export-credit\">由NoteWisp导出</p>"]],
  ];
  it.each(cases)("%s", async (_what, markdown, present, absent = []) => {
    const { html } = await article(markdown, { image: async (src) => src });
    for (const fragment of present) expect(html).toContain(fragment);
    for (const fragment of absent) expect(html).not.toContain(fragment);
    expect(html.trimEnd().endsWith('<p class="export-credit">由NoteWisp导出</p>')).toBe(true);
  });

  it("reports math only when a formula was rendered", async () => {
    expect((await article("plain")).math).toBe(false);
    expect((await article("a $x$")).math).toBe(true);
  });

  it("resolves every image once, through the DOM, keeping the source when the resolver has nothing", async () => {
    const image = vi.fn(async (src: string) => (src === "ok.png" ? "data:image/png;base64,AAAA" : src === "boom.png" ? Promise.reject(new Error("x")) : null));
    const { element } = await article('![a](ok.png) ![b](none.png) ![c](boom.png) ![q](x".png)', { image });
    const srcs = [...element.querySelectorAll("img")].map((img) => img.getAttribute("src"));
    expect(srcs).toEqual(["data:image/png;base64,AAAA", "none.png", "boom.png", 'x".png']);
    expect(element.querySelector("[data-src]")).toBeNull();
    const missing = await article("![gone](x.png)", { image: async () => null, missingImage: (src, alt) => Object.assign(document.createElement("div"), { className: "image-missing", textContent: alt + src }) });
    expect(missing.element.querySelector(".image-missing")?.textContent).toBe("gonex.png");
  });

  it("renders a diagram as inline SVG, and falls back to its code when the renderer fails", async () => {
    const markdown = "```mermaid\ngraph TD; A-->B\n```";
    const ok = await article(markdown, { diagram: async () => '<svg id="d"><g></g></svg>' });
    expect(ok.html).toContain('<figure class="diagram"><svg id="d"><g></g></svg></figure>');
    const failed = await article(markdown, { diagram: async () => Promise.reject(new Error("bad")) });
    expect(failed.html).toContain('<figure class="code"><figcaption>');
    expect(failed.html).toContain("graph TD; A--&gt;B");
  });

  it("image blocks carry their ratio and caption; hand-built nodes outside the editor's schema still convert", async () => {
    const tree = node("doc", {}, [
      node("image-block", { src: "p.png", alt: "", caption: "图一", ratio: 0.5 }),
      node("heading", { level: 9, id: "" }, [text("deep")], true),
      node("unknown_block", {}, [para(text("inner"))]),
      node("html", { value: '<b title="x">raw</b>' }),
      node("html", { value: '<img src="javascript:x">' }),
    ]);
    const { element } = await renderExportArticle(tree, {});
    expect(element.innerHTML).toContain('<figure class="image"><img alt="图一" style="width:50.0%" src="p.png"><figcaption>图一</figcaption></figure>');
    expect(element.innerHTML).toContain("<h6>deep</h6>");
    expect(element.innerHTML).toContain("<p>inner</p>");
    expect(element.innerHTML).toContain('<p class="raw">&lt;b title="x"&gt;raw&lt;/b&gt;</p>');
    expect(element.innerHTML).toContain('<p class="raw">&lt;img src="javascript:x"&gt;</p>');
  });
});

describe("parseImageHtml", () => {
  const cases: [string, ReturnType<typeof parseImageHtml>][] = [
    ['<p><img src="a.png" alt="x"><br/><img src=\'b.png\' width=300></p>', [{ src: "a.png", alt: "x", width: null }, { src: "b.png", alt: "", width: "300px" }]],
    ['<center><div><img SRC=a.png WIDTH="12.5PX"></div></center>', [{ src: "a.png", alt: "", width: "12.5PX" }]],
    ['<img src="a.png" width="auto">', [{ src: "a.png", alt: "", width: null }]],
    ['<img src="a.png"> text', null],
    ['<img src="JavaScript:alert(1)">', null],
    ['<img src=" ">', null],
    ["<br>", null],
    ["", null],
  ];
  it.each(cases)("%s", (raw, expected) => expect(parseImageHtml(raw)).toEqual(expected));
});

describe("the standalone page", () => {
  it("is one page with one style element, no script, and KaTeX rules only when there is math", async () => {
    const plain = await buildHtml(await treeOf("# T\n\n<script>alert(1)</script>"), 'a "b" <c>', {});
    expect(plain.startsWith('<!doctype html>\n<html lang="zh-CN">\n<head>\n<meta charset="utf-8">')).toBe(true);
    expect(plain).toContain("<title>a &quot;b&quot; &lt;c&gt;</title>");
    expect(plain.match(/<style>/g)).toHaveLength(1);
    expect(plain).not.toMatch(/<script/i);
    expect(plain).not.toContain(".katex");
    expect(plain).toContain("@media print {\n@page { margin: 16mm 15mm; }");
    expect(plain.trimEnd().endsWith('<p class="export-credit">由NoteWisp导出</p></article>\n</body>\n</html>')).toBe(true);
  });

  it("scopes every rule", () => {
    for (const line of exportStyles(".s").split("\n")) expect(line.startsWith(".s ")).toBe(true);
    expect(printStyles("#print-root ")).toContain("#print-root .tolva-export thead { display: table-header-group; }");
    expect(exportStyles()).toContain(".tolva-export figure.code .tok-comment { color: #6e7781; font-style: italic; }");
  });
});
