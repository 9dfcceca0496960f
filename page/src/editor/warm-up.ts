// The engine runs the Markdown parser slowly until it has compiled it: the
// first screen of the first long document a page opens took 120–160 ms to
// parse 4 KB, about ten times the pace of the pieces after it. And the first
// frame that shows headings, code, bold and the rest took 185 ms to lay out
// where the same frame later takes 80: each face of each font is looked up
// on first use. So once the page is idle after its first editor showed, the
// parser reads a little of every construct a few times, one task each, and a
// sample of the editor's markup is laid out once, out of sight, so the first
// document the user opens is read and drawn at the warm pace.

import type { Node } from "@milkdown/kit/prose/model";

const SAMPLE = [
  "# 标题 Title with `code` and a [link][ref]\n\n",
  "A paragraph with *emphasis*, **strong**, ~~struck~~, <span>inline html</span>, $x^2$, https://example.com and a note[^1].\n",
  "Second line: an ![image](a.png \"title\"), a [link](https://example.com \"t\"), a hard break  \nand an escaped \\* star.\n\n",
  "## 第二节\n\n中文段落，包含**粗体**、*斜体*、`行内代码`和[链接](https://example.com)。\n\n",
  "- item one\n- [ ] a task\n- [x] done\n  1. nested\n  2. second\n\n",
  "> quoted *text*\n> on two lines\n\n",
  "```js\nconst x = 1;\nfunction f(a) {\n  return a * 2;\n}\n```\n\n",
  "    indented code\n\n",
  "| a | b | c |\n| :- | :-: | -: |\n| 1 | **2** | `3` |\n| x | y | z |\n\n",
  '<div align="center">\n  <img src="logo.png" width="100">\n</div>\n\n',
  "$$\n\\sum_{i=1}^{n} i\n$$\n\n",
  "Setext heading\n---\n\n***\n\n",
  "[![badge](https://img.example/badge.svg)](https://example.com) [ref] <https://example.org>\n\n",
  "[^1]: The note.\n[ref]: https://example.com/ref \"Ref\"\n",
].join("");

/**
 * The editor's markup for the faces its styles use (see editor.css), a few
 * at a time: each is laid out and taken away in a task of its own (all of
 * them at once took 146 ms).
 */
const FACES = [
  "<h1>标题 Title</h1><h2>二级 Heading</h2>",
  "<h3>三级 Heading</h3><h4>Four</h4><h6>Six</h6>",
  "<p>正文 text <strong>粗体 bold</strong> <em>斜体 italic</em> <strong><em>both</em></strong></p>",
  "<p><code>code 代码</code> <a href=\"#\">link</a> <del>struck</del> ■ ✓ → “”</p><blockquote><p>引用 quote</p></blockquote>",
  "<ul><li><p>列表 item</p></li></ul><ol><li><p>one</p></li></ol><table><tbody><tr><th>表头 head</th><td>单元格 cell</td></tr></tbody></table>",
  '<div class="milkdown-code-block"><div class="cm-editor"><div class="cm-content"><div class="cm-line">const x = "代码";</div></div></div></div>',
];

function layOut(doc: Document, html: string): void {
  const host = doc.createElement("div");
  host.className = "milkdown";
  host.setAttribute("aria-hidden", "true");
  host.style.cssText = "position:absolute;left:-10000px;top:0;width:640px;visibility:hidden;pointer-events:none";
  host.innerHTML = `<div class="ProseMirror">${html}</div>`;
  doc.body.append(host);
  void host.offsetHeight;
  host.remove();
}

/** The user's last key, click or scroll: a step waits until they have been still this long. */
const STILL_MS = 1000;
const INPUT = ["keydown", "pointerdown", "wheel"] as const;

/** Parses of the sample after the faces. */
export const ROUNDS = 6;
/** After the page's first editor showed, before anything is read: the page's own start-up is over by then. */
export const AFTER_MS = 1200;

let state: "cold" | "warming" | "warm" = "cold";
/** The newest editor's parser: the one warmed. */
let target: { parse: (text: string) => Node; alive: () => boolean } | null = null;
const TRIES = 10;

/**
 * Warms up once per page, from `AFTER_MS` after the first editor showed on,
 * one step a task, each once the user has been still for `STILL_MS`: the
 * faces, then the newest editor's parser (`parse`, while `alive` says it is
 * there). A page that read a long text has warmed up already: `done`.
 */
export function warmUp(win: Window, parse: (text: string) => Node, alive: () => boolean, done = false): void {
  if (done) state = "warm";
  if (state === "warm") return;
  target = { parse, alive };
  if (state === "warming") return;
  state = "warming";
  let lastInput = 0;
  const heard = () => (lastInput = win.performance.now());
  for (const type of INPUT) win.addEventListener(type, heard, { capture: true, passive: true });
  const finish = (to: typeof state) => {
    state = to;
    target = to === "warm" ? null : target;
    for (const type of INPUT) win.removeEventListener(type, heard, { capture: true });
  };
  const steps = FACES.length + ROUNDS;
  let round = 0;
  let tries = 0;
  const step = () => {
    if (!target?.alive()) {
      // Between two editors: the next one made takes over.
      if (++tries < TRIES) win.setTimeout(step, AFTER_MS);
      else finish("cold");
      return;
    }
    // Never while the user types, clicks or scrolls: each step is a task of up to a few tens of ms.
    const still = win.performance.now() - lastInput;
    if (lastInput > 0 && still < STILL_MS) {
      win.setTimeout(step, STILL_MS - still);
      return;
    }
    try {
      if (round < FACES.length) layOut(win.document, FACES[round]!);
      else target.parse(SAMPLE);
    } catch {
      // Nothing depends on it.
    }
    round += 1;
    if (round < steps) win.setTimeout(step, 0);
    else finish("warm");
  };
  win.setTimeout(step, AFTER_MS);
}
