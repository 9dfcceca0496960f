// The engine runs the Markdown parser slowly until it has compiled it: the
// first screen of the first long document a page opens took 120–160 ms to
// parse 4 KB, about ten times the pace of the pieces after it. So once the
// page is idle after its first editor showed, the parser reads a little of
// every construct a few times, one task each, and the first document the
// user opens is read at the compiled pace.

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

const ROUNDS = 6;
/** After the page's first editor showed, before anything is read: the page's own start-up is over by then. */
const AFTER_MS = 1200;

let state: "cold" | "warming" | "warm" = "cold";

/**
 * Warms `parse` once per page, from `AFTER_MS` on, one parse a task; `alive`
 * says the editor it belongs to is still there (otherwise the next editor
 * made warms it). A page that read a long text has warmed it already: `done`.
 */
export function warmParser(win: Window, parse: (text: string) => Node, alive: () => boolean, done = false): void {
  if (state !== "cold") return;
  if (done) {
    state = "warm";
    return;
  }
  state = "warming";
  let round = 0;
  const step = () => {
    if (!alive()) {
      state = round > 0 ? "warm" : "cold";
      return;
    }
    try {
      parse(SAMPLE);
    } catch {
      // Nothing depends on it.
    }
    round += 1;
    if (round < ROUNDS) win.setTimeout(step, 0);
    else state = "warm";
  };
  win.setTimeout(step, AFTER_MS);
}
