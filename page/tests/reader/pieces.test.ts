// Tokenising in pieces gives marked's tokens for the whole text (on marked's
// own rules), with every token placed where it stands in the text, over the
// CommonMark examples, the rich editor's corpus, the READMEs of the page's
// packages, generated documents and blocks made to run on past a cut; and a
// cut inside a fence or a list does show in the comparison.
import { createRequire } from "node:module";
import { join } from "node:path";
import type { Token, TokensList } from "marked";
import { describe, expect, test } from "vitest";
import { readmeText } from "../../../bench/reader/corpus.mjs";
import { generateDocument } from "../../../bench/editor/generate";
import { CORPUS } from "../markdown/corpus";
import { generateMarkdown } from "../markdown/generate";
import { createMarked } from "../../src/reader/markdown";
import { lexInPieces, linksIn, nextCut, type PieceOptions } from "../../src/reader/pieces";

const marked = createMarked();
const reference = createMarked({ fast: false });
const normalise = (text: string) => text.replace(/\r\n?/g, "\n");

/** The first token (or the links) where the two lists differ, described; null when they agree. */
function firstDifference(whole: TokensList, pieces: TokensList): string | null {
  for (let i = 0; i < Math.max(whole.length, pieces.length); i += 1) {
    const a = JSON.stringify(whole[i]);
    const b = JSON.stringify(pieces[i]);
    if (a !== b) return `token ${i}:\n whole  ${a?.slice(0, 300)}\n pieces ${b?.slice(0, 300)}`;
  }
  return JSON.stringify(whole.links) === JSON.stringify(pieces.links) ? null : "links differ";
}

/** Tokenises `text` in pieces and compares with the whole text; also checks every token's place. */
function compare(text: string, options: PieceOptions = {}): string | null {
  const src = normalise(text);
  const { tokens, offsets } = lexInPieces(src, marked, options);
  const difference = firstDifference(reference.lexer(text), tokens);
  if (difference) return difference;
  let end = 0;
  for (const [i, token] of (tokens as Token[]).entries()) {
    if (offsets[i]! < end || !src.startsWith(token.raw, offsets[i]!)) return `token ${i} is not at ${offsets[i]}`;
    end = offsets[i]! + token.raw.length;
  }
  return null;
}

/** Every possible cut tried, and the usual pieces. */
const EVERY_CUT = { pieceChars: 1 };

const commonmark = (): string[] => {
  const require = createRequire(import.meta.url);
  const spec = require("commonmark-spec") as { tests: { markdown: string }[] };
  return spec.tests.map((t) => t.markdown.replace(/→/g, "\t"));
};

// Blocks that run on over a blank line and a line at the margin, where a cut may be tried.
const RUNS_ON: Record<string, string> = {
  "fence with blank lines": "intro\n\n```js\nlet a = 1;\n\nlet b = 2;\n\nend\n```\n\nafter\n",
  "tilde fence closed by a longer run": "~~~\nx\n\ny\n~~~~~\n\nafter\n",
  "unclosed fence": "intro\n\n```\ncode\n\nmore\n\n# not a heading\n",
  "fence closed inside a list item only": "- a\n  ```\n\nb\n  ```\n\nc\n",
  "pre block": "<pre>\nkeep\n\nthis\n</pre>\n\nafter\n",
  "script after text": "<script>\nlet a;\n\nlet b;\n</script> tail\n\nafter\n",
  "comment": "<!-- one\n\ntwo\n\nthree -->\n\nafter\n",
  "unclosed comment": "<!-- open\n\n# inside\n",
  "processing instruction": "<?php\n\necho 1;\n\n?>\n\nafter\n",
  declaration: "<!DOCTYPE\n\nhtml>\n\nafter\n",
  cdata: "<![CDATA[\nx\n\ny\n]]>\n\nafter\n",
  "div ends at the blank line": "<div>\n*a*\n\nb\n</div>\n\nafter\n",
  formula: "intro\n\n$$\na = b\n\nc = d\n$$\n\nafter\n",
  "formula closed mid-line": "$$\nx\n\ny $$\n\nafter\n",
  "unclosed formula": "$$\nx\n\ny\n",
  "formula opener inside a paragraph": "text\n$$\nx\n\n$$\ny\n\nz\n$$\n\nafter\n",
  "title over a blank line": '[a]: /url "one\n\ntwo"\n\n[a]\n',
  "title on the next line": "[b]: /url\n'one\n\ntwo'\n\n[b]\n",
  "label over a blank line": "[la\n\nbel]: /url\n\n[la bel]\n",
  "paren title": "[c]: /url (one\n\ntwo)\n\n[c]\n",
  "number label defined before a fence that is tokenised again": "[foo]: /a\n\n[1]: http://b\n```\nx\n\ny\n```\n\nsee [x][foo] and [y][1]\n",
  "definition given twice": "[d]: /one\n\n[d]: /two\n\n[e]: /three\n\nsee [d] and [e]\n",
  "footnote definitions": "text[^1]\n\n[^1]: note\n\n    more\n\nafter\n",
  "list continued after a blank line": "- a\n\n- b\n\n* c\n\n1. d\n\n2) e\n\nafter\n",
  "list item with a blank first line": "-\n\n  foo\n\nbar\n",
  "tab-only line keeps a paragraph": "a\n\t\nb\n\nc\n",
  "tab-only line keeps a quote": "> a\n\t\nb\n\nc\n",
  "ideographic space line": "- a\n\n\u3000\n\nb\n",
  "lazy fence after quote": CORPUS["lazy fence after quote"]!,
  "setext heading after a blank line": "a\n\n===\n\nb\n---\n\nc\n",
  "table then text": "| a | b |\n| - | - |\n| 1 | 2 |\n\nafter\n",
  "indented code then margin": "    code\n\n    more\n\nafter\n",
  "crlf": "# t\r\n\r\n```\r\nx\r\n\r\ny\r\n```\r\n\r\nz\r\n",
};

describe("pieces tokenise as the whole text does", () => {
  test.each(Object.entries(RUNS_ON))("%s", (_name, text) => {
    expect(compare(text, EVERY_CUT)).toBeNull();
    expect(compare(`${text}\n${text}`, EVERY_CUT)).toBeNull();
  });

  test("the CommonMark examples, one by one and all in one text", () => {
    const examples = commonmark();
    for (const text of examples) expect(compare(text, EVERY_CUT), text).toBeNull();
    expect(compare(examples.join("\n\n"), EVERY_CUT)).toBeNull();
  });

  test("the rich editor's corpus, one by one and all in one text", () => {
    for (const text of Object.values(CORPUS)) expect(compare(text, EVERY_CUT), text).toBeNull();
    expect(compare(Object.values(CORPUS).join("\n\n"), EVERY_CUT)).toBeNull();
  });

  test("generated documents", () => {
    for (const seed of [1, 2, 3]) {
      expect(compare(generateMarkdown({ seed, size: 150_000, bigTableRows: seed === 2 ? 80 : 0 }), EVERY_CUT)).toBeNull();
    }
    expect(compare(generateDocument(400_000, 7))).toBeNull();
  });

  test("2.3 MB of READMEs", { timeout: 60_000 }, () => {
    const text = readmeText(2_300_000, join(__dirname, "../../node_modules"));
    expect(compare(text)).toBeNull();
    expect(compare(text, EVERY_CUT)).toBeNull();
  });
});

describe("a bad cut shows", () => {
  const cutAt = (text: string, before: string) => {
    const at = text.indexOf(before);
    return (_src: string, from: number) => (from <= at ? at : text.length);
  };
  const fence = "intro\n\n```\na\n\nb\n```\n\nafter\n";
  const list = "- a\n\n- b\n\nafter\n";

  test("a cut inside a fence or before a list's next item changes the tokens", () => {
    expect(compare(fence, { nextCut: cutAt(fence, "b\n```"), pieceChars: 1, check: false })).not.toBeNull();
    expect(compare(list, { nextCut: cutAt(list, "- b"), pieceChars: 1, check: false })).not.toBeNull();
  });

  test("the check moves a cut that a fence runs over; the cutter never offers one before a list item", () => {
    expect(compare(fence, { nextCut: cutAt(fence, "b\n```"), pieceChars: 1 })).toBeNull();
    expect(nextCut(list, 1)).toBe(list.indexOf("after"));
  });
});

describe("cuts and links", () => {
  test.each([
    ["after a blank line, at the margin", "a\n\nb\n", 3],
    ["after a line of spaces", "a\n   \nb\n", 6],
    ["not after a tab-only line", "a\n\t\nb\n", 6],
    ["not before an indented line", "a\n\n  b\n\nc\n", 8],
    ["not before a list item, ordered or not", "a\n\n- b\n\n1. c\n\n2) d\n\n+\n\ne\n", 23],
    ["a line of digits is no list item", "a\n\n2024 was\n", 3],
  ])("%s", (_name, text, at) => {
    expect(nextCut(text, 1)).toBe(at);
  });

  test("a text sees only the definitions its brackets can name", () => {
    const links = { foo: { href: "/f", title: null }, "a b": { href: "/ab", title: null }, x: { href: "/x", title: null } } as TokensList["links"];
    expect(Object.keys(linksIn("no brackets at all", links))).toEqual([]);
    expect(Object.keys(linksIn("see [Foo] and [A\n  B][] and [y]", links)).sort()).toEqual(["a b", "foo"]);
    // As the mask looks a label up: what follows the last "[" in it, as written.
    expect(Object.keys(linksIn("[t][a\\[x]", links))).toEqual(["x"]);
  });
});

describe("inline tokens made on demand", () => {
  /**
   * Goes through a lazily tokenised text's inline texts once, drops them, then
   * makes each top-level token's again from the last to the first (twice) and
   * compares with the tokens the whole text's lexing gives it.
   */
  function lazyDifference(text: string): string | null {
    const src = normalise(text);
    const eager = lexInPieces(src, marked).tokens;
    const { tokens, inline } = lexInPieces(src, marked, { lazyInline: true });
    const store = inline!;
    const ranges: [number, number][] = tokens.map(() => [0, 0]);
    for (let i = 0; i < store.length; i += 1) {
      store.first(i);
      const range = ranges[store.owner(i)]!;
      if (range[1] === 0) range[0] = i;
      range[1] = i + 1;
    }
    store.clear(0, store.length);
    for (let round = 0; round < 2; round += 1) {
      for (let i = tokens.length - 1; i >= 0; i -= 1) {
        store.fill(...ranges[i]!);
        const made = JSON.stringify(tokens[i]);
        store.clear(...ranges[i]!);
        if (made !== JSON.stringify(eager[i])) return `round ${round}, token ${i}:\n eager ${JSON.stringify(eager[i]).slice(0, 300)}\n lazy  ${made.slice(0, 300)}`;
      }
    }
    return null;
  }

  test("they are the whole text's, whatever order they are made in, and again after being dropped", () => {
    // An <a> or <pre> left open in one paragraph changes how the next ones are read; a definition further on names a link.
    const state = "see <a href='x'> here\n\nwww.example.com\n\n</a> and <pre> [ref]\n\nwww.example.org\n\n</pre>\n\n[ref]: /r\n";
    expect(lazyDifference(state)).toBeNull();
    expect(lazyDifference(Object.values(CORPUS).join("\n\n"))).toBeNull();
    expect(lazyDifference(commonmark().join("\n\n"))).toBeNull();
    expect(lazyDifference(generateMarkdown({ seed: 2, size: 150_000, bigTableRows: 80 }))).toBeNull();
  });

  test("a text cannot be made before the texts ahead of it were gone through", () => {
    const { inline } = lexInPieces("a *b*\n\nc _d_\n", marked, { lazyInline: true });
    expect(() => inline!.first(1)).toThrow(/out of order/);
    expect(() => inline!.fill(0, 2)).toThrow(/before it was gone through/);
  });
});
