// Texts with reference definitions are parsed in pieces, each with the
// definitions it may use in front of it, and still give the kit's document
// for the whole text (blocks and where each came from) over the READMEs of
// the page's packages, the CommonMark examples, the editor's corpus and
// generated documents with definitions strewn in; a line the scanner
// misreads is found out and the whole text parsed instead.
import { createRequire } from "node:module";
import { join } from "node:path";
import type { Node } from "@milkdown/kit/prose/model";
import { beforeAll, describe, expect, it } from "vitest";
import { readmes as readmesIn } from "../../../bench/reader/corpus.mjs";
import { createChunkedParser, type Parse } from "../../src/markdown/chunked-parser";
import { plainDefinition, referencedKeys } from "../../src/markdown/definitions";
import { sourceSpansOf } from "../../src/markdown/source-spans";
import { splitMarkdown, type CutAt } from "../../src/markdown/splitter";
import { CORPUS } from "./corpus";
import { generateMarkdown } from "./generate";
import { createKit, type Kit } from "./kit";

let kit: Kit;
beforeAll(async () => {
  kit = await createKit();
});

/** A parser that counts its calls and the longest text it was handed. */
function counted(parse: Parse) {
  const seen = { calls: 0, longest: 0 };
  const counting: Parse = (t) => {
    seen.calls++;
    seen.longest = Math.max(seen.longest, t.length);
    return parse(t);
  };
  return { seen, counting };
}

/** Null when the chunked parse gives the whole text's blocks and spans; else where it differs. */
function differs(text: string, chunkSize: number, cutAt: CutAt = "blocks"): string | null {
  const whole = kit.kitParse(text);
  const pieces = createChunkedParser({ parse: kit.kitParse, chunkSize, cutAt }).parse(text);
  if (!pieces.eq(whole)) {
    for (let i = 0; i < Math.max(whole.childCount, pieces.childCount); i++) {
      const a = i < whole.childCount ? whole.child(i) : null;
      const b = i < pieces.childCount ? pieces.child(i) : null;
      if (!a || !b || !a.eq(b)) return `block ${i}: whole ${JSON.stringify(a?.toJSON()).slice(0, 300)}\n pieces ${JSON.stringify(b?.toJSON()).slice(0, 300)}`;
    }
  }
  const a = JSON.stringify(sourceSpansOf(whole));
  const b = JSON.stringify(sourceSpansOf(pieces));
  return a === b ? null : `spans differ`;
}

/** How many texts the splitter cut while they held candidate definitions. */
function cutWithDefinitions(texts: string[], chunkSize: number): number {
  return texts.filter((t) => {
    const chunks = splitMarkdown(t, chunkSize, "blocks");
    return chunks.pieces.length > 1 && chunks.definitions.length > 0;
  }).length;
}

const commonmark = (): string[] => {
  const require = createRequire(import.meta.url);
  const spec = require("commonmark-spec") as { tests: { markdown: string }[] };
  return spec.tests.map((t) => t.markdown.replace(/→/g, "\t"));
};

/** A generated document with definitions before and after it, references to them throughout, and to a label never defined. */
function withDefinitions(seed: number, size: number): string {
  const labels = ["home", "Docs Page", "api", "中文 链接", "x"];
  const lines = generateMarkdown({ seed, size }).split("\n");
  let n = seed;
  const body = lines.map((l, i) => (i % 9 === 4 && /^\p{L}/u.test(l) ? `${l} see [${labels[n++ % labels.length]}] and [nothing][]` : l));
  const before = `[api]: https://example.com/api "API"\n[Home]: </home page>`;
  const after = `[docs  page]: https://example.com/docs 'Docs'\n[中文 链接]: /zh\n[X]: /x (paren title)\n[home]: /second-home-loses`;
  return `${before}\n\n${body.join("\n")}\n\n${after}\n`;
}

describe("a text with definitions parsed in pieces gives the whole text's document", () => {
  it("for every README of the page's packages it cuts, and for them joined", { timeout: 300_000 }, () => {
    // Those cut with candidate definitions: the others are the chunked parser's own tests.
    const all: string[] = readmesIn(join(__dirname, "../../node_modules"));
    const texts = all.filter((t) => splitMarkdown(t, 1024, "blocks").definitions.length > 0);
    const failures: string[] = [];
    for (const [i, text] of texts.entries()) {
      const d = differs(text, 1024);
      if (d) failures.push(`README ${i}: ${d}`);
    }
    expect(failures).toEqual([]);
    // Most READMEs with definitions on lines of their own are cut, not left whole.
    const withDefs = all.filter((t) => /^\[[^\]]+\]:/m.test(t) && t.length > 4096);
    expect(cutWithDefinitions(withDefs, 1024)).toBeGreaterThan(withDefs.length * 0.6);
    const joined = texts.slice(0, 40).join("\n\n");
    expect(differs(joined, 2048)).toBeNull();
    expect(differs(joined, 8192, "headings")).toBeNull();
  });

  it("for the CommonMark examples and the editor's corpus, all in one text", { timeout: 60_000 }, () => {
    const examples = commonmark().join("\n\n");
    expect(differs(examples, 256)).toBeNull();
    const corpus = Object.values(CORPUS).join("\n\n");
    expect(differs(`${corpus}\n\n${corpus}`, 64)).toBeNull();
  });

  it("for generated documents with definitions, used before and after them, defined twice", () => {
    for (const seed of [1, 2, 3]) {
      const text = withDefinitions(seed, 20_000);
      expect(splitMarkdown(text, 1024, "blocks").definitions.length).toBe(6);
      expect(differs(text, 1024), `seed ${seed}`).toBeNull();
      expect(differs(text.replace(/\n/g, "\r\n"), 1024), `seed ${seed}, CRLF`).toBeNull();
    }
  });

  it("blocks parsed around a place in the text (or from its start) are the whole parse's, from the block at that place on", { timeout: 120_000 }, () => {
    const readmes: string[] = readmesIn(join(__dirname, "../../node_modules"));
    const texts = [
      readmes.filter((t) => splitMarkdown(t, 1024, "blocks").definitions.length > 0).slice(0, 40).join("\n\n"),
      withDefinitions(5, 40_000).replace(/\n/g, "\r\n"),
    ];
    for (const text of texts) {
      const whole = kit.kitParse(text);
      const spans = sourceSpansOf(whole)!;
      const parser = createChunkedParser({ parse: kit.kitParse, chunkSize: 2048, firstChunkSize: 256, cutAt: "blocks" });
      // Where it cannot tell (a block begun a piece or more before the place) it answers nothing; else exactly.
      let asked = 0;
      let answered = 0;
      for (let fraction = 0.01; fraction < 1; fraction += 0.0123) {
        const at = Math.floor(text.length * fraction);
        const around = parser.parseAround(text, at, 6000);
        asked++;
        if (!around) continue;
        answered++;
        let index = 0;
        while (index + 1 < spans.length && spans[index + 1]!.from <= at) index++;
        expect(around.from, `at ${at}`).toBe(spans[index]!.from);
        expect(around.starts, `at ${at}`).toEqual(spans.slice(index, index + around.blocks.length).map((span) => span.from));
        expect(around.blocks.length).toBeGreaterThan(0);
        around.blocks.forEach((block, i) => expect(block.eq(whole.child(index + i)), `at ${at}, block ${index + i}`).toBe(true));
        // A few screens of text, unless the text ends first.
        const end = spans[index + around.blocks.length - 1]!.to;
        expect(end - around.from >= 3000 || index + around.blocks.length === whole.childCount, `at ${at}: ${end - around.from} characters`).toBe(true);
      }
      expect(answered, `${answered} of ${asked}`).toBeGreaterThan(asked * 0.9);
      // From the very start too: a text opened afresh shows its first screen that way.
      const first = parser.parseAround(text, 0, 6000);
      expect(first?.from).toBe(spans[0]!.from);
      first!.blocks.forEach((block, i) => expect(block.eq(whole.child(i)), `block ${i}`).toBe(true));
    }
    expect(createChunkedParser({ parse: kit.kitParse, chunkSize: 2048 }).parseAround("# short\n\ntext\n", 5, 6000)).toBeNull();
  });

  it("where every piece is parsed on its own, with only the definitions it refers to in front", () => {
    const text = withDefinitions(4, 20_000);
    const { seen, counting } = counted(kit.kitParse);
    const doc = createChunkedParser({ parse: counting, chunkSize: 1024, cutAt: "blocks" }).parse(text);
    expect(doc.eq(kit.kitParse(text))).toBe(true);
    expect(seen.calls).toBeGreaterThan(10);
    expect(seen.longest).toBeLessThan(text.length / 3);
    // References resolved through a definition far behind or ahead.
    const hrefs = new Set<string>();
    doc.descendants((n: Node) => {
      for (const m of n.marks) if (m.type.name === "link") hrefs.add(String(m.attrs.href));
    });
    // Besides the generator's own numbered links; the first definition of a label wins.
    const named = [...hrefs].filter((h) => !/\/\d+$/.test(h));
    expect(named).toContain("/home page");
    expect(named.length).toBeGreaterThanOrEqual(3);
    for (const h of named) expect(["/home page", "/x", "/zh", "https://example.com/api", "https://example.com/docs"]).toContain(h);
  });
});

describe("lines the scanner cannot vouch for", () => {
  const filler = (n: number) => Array.from({ length: n }, (_, i) => `## part ${i}\n\nsome text for [a] and [b] in part ${i}.`).join("\n\n");

  it.each([
    ["a definition followed by a title line", `[a]: /u\n"title"\n\n${filler(30)}\n`],
    ["a footnote definition", `${filler(30)}\n\n[^a]: note\n`],
  ])("leave the text whole: %s", (_name, text) => {
    expect(splitMarkdown(text, 256, "blocks").pieces).toHaveLength(1);
    expect(differs(text, 256)).toBeNull();
  });

  it.each([
    ["a definition inside a list item", `${filler(15)}\n\n- [a]: /in-list\n\n${filler(15)}\n`, true],
    ["a definition right after a heading", `${filler(15)}\n\n# h\n[a]: /after-heading\n\n${filler(15)}\n`, true],
    ["a label over two lines", `${filler(15)}\n\n[a\nb]: /u\n\n${filler(15)}\n`, true],
    ["a type's index in a list's code", `${filler(15)}\n\n- code:\n\n  \`\`\`ts\n  [key: string]: any;\n  \`\`\`\n\n${filler(15)}\n`, false],
    ["a paragraph's line", `${filler(15)}\n\ntext\n[a]: /not-one\n\n${filler(15)}\n`, false],
  ])("cut the text and leave to the parse of each piece: %s", (_name, text, real) => {
    const chunks = splitMarkdown(text, 256, "blocks");
    expect(chunks.pieces.length).toBeGreaterThan(1);
    expect(chunks.unlisted).toBe(true);
    const { seen, counting } = counted(kit.kitParse);
    expect(createChunkedParser({ parse: counting, chunkSize: 256, cutAt: "blocks" }).parse(text).eq(kit.kitParse(text))).toBe(true);
    // A real definition there is found out, and the whole text parsed instead.
    expect(seen.longest === text.length).toBe(real);
  });

  it("lines that only look like definitions are asked about, and a misread block is found out", () => {
    // Not definitions: a destination then text that is no title, a label of spaces.
    const lookalikes = `${filler(10)}\n\n[a]: /u "t" more\n[ ]: /v\n\n${filler(10)}\n\n[b]: /real\n`;
    expect(splitMarkdown(lookalikes, 256, "blocks").definitions.length).toBe(3);
    expect(differs(lookalikes, 256)).toBeNull();
    // The scanner takes this line for a definition at the margin; the kit reads it inside a fence that a quote's lazy line opened.
    const fenced = `${filler(10)}\n\n> quote\n  \`\`\`\n\n[a]: /in-fence\n\n  \`\`\`\n\n${filler(10)}\n`;
    expect(splitMarkdown(fenced, 256, "blocks").definitions.length).toBe(1);
    expect(differs(fenced, 256)).toBeNull();
  });

  it("a line is taken for a definition without the parser only when no parser could read it otherwise", () => {
    // Each line as the only one after a blank line: what the kit makes of it decides.
    const lines = [
      "[logo]: https://example.com/logo.svg",
      "[Foo Bar]: <https://example.com/a b> 'title'",
      '[npm]: https://img.shields.io/npm/v/x.svg?x="1" "npm version"',
      "[a]: /u (paren title)  ",
      "[a]: <>",
      "[a]: /u\"t\"",
      "[a]: /u \"t\" more",
      "[ ]: /v",
      "[a]: /u(x)",
      "[a\\b]: /u",
      "[a]:",
      "[a]: /u 'unclosed",
      `[${"x".repeat(1000)}]: /u`,
    ];
    for (const line of lines) {
      const doc = kit.kitParse(`${line}\n\ntext\n`);
      const isDefinition = doc.childCount === 1;
      // Never called plain when the kit reads it otherwise; the common forms are.
      if (plainDefinition(line)) expect(isDefinition, line).toBe(true);
    }
    expect(lines.slice(0, 6).every(plainDefinition)).toBe(true);
    expect(lines.slice(6).some(plainDefinition)).toBe(false);
  });

  it("a piece's brackets name every label it may use, and only a few more", () => {
    expect([...referencedKeys("see [Foo  Bar] and [x][ A\nb ] but not \\[c\\] or [d [e]")].sort()).toEqual(["A B", "E", "FOO BAR", "X"].sort());
    expect([...referencedKeys("[a\\]b] [![img](src)][ref]")].sort()).toEqual(["A\\]B", "IMG", "REF"].sort());
  });
});
