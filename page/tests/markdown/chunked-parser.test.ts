import { beforeAll, describe, expect, it } from "vitest";
import type { Node } from "@milkdown/kit/prose/model";
import { createChunkedParser, isCompleteParse, trimPieceEnd } from "../../src/markdown/chunked-parser";
import { sourceSpansOf } from "../../src/markdown/source-spans";
import { CHUNK_SIZE, splitMarkdown, type CutAt } from "../../src/markdown/splitter";
import { CORPUS, cuttable } from "./corpus";
import { generateMarkdown } from "./generate";
import { createKit, type Kit } from "./kit";

let kit: Kit;
beforeAll(async () => {
  // The editor's own parser is installed with a tiny chunk size so that the
  // short example texts below are cut too.
  kit = await createKit({ chunkSize: 8 });
});

/** Names of texts whose chunked parse differs from the kit's, and how many were cut at all. */
function differential(texts: Array<[string, string]>, chunkSizes: number[], parse?: (t: string) => Node, cutAt: CutAt = "headings", firstChunkSize?: number) {
  const failures: string[] = [];
  let cut = 0;
  for (const chunkSize of chunkSizes) {
    const chunked = parse ?? createChunkedParser({ parse: kit.kitParse, chunkSize, cutAt, firstChunkSize }).parse;
    for (const [name, text] of texts) {
      if (splitMarkdown(text, chunkSize, cutAt, firstChunkSize).pieces.length > 1) cut++;
      if (!chunked(text).eq(kit.kitParse(text))) failures.push(`${name} @${chunkSize}`);
    }
  }
  return { failures, cut };
}

describe("chunked parse equals the kit's parse", () => {
  it("for every example text between headings, through the editor's installed parser", () => {
    expect(kit.parse).not.toBe(kit.kitParse);
    const texts = Object.entries(CORPUS).map(([name, t]): [string, string] => [name, `# a\n\n${t}\n\n# b\n\n${t}\n\n# c\n`]);
    const { failures } = differential(texts, [8], kit.parse);
    expect(failures).toEqual([]);
    // Everything else is cut at least once: footnote definitions forbid cutting, an unclosed comment runs to the end.
    const whole = texts.filter(([, t]) => splitMarkdown(t, 8).pieces.length === 1).map(([n]) => n);
    expect(whole).toEqual(["html unclosed comment", "footnotes"]);
  });

  it("for all example texts in one document at several chunk sizes", () => {
    const joined = cuttable()
      .map((t, i) => `# section ${i}\n\n${t}`)
      .join("\n\n");
    const { failures, cut } = differential([["joined corpus", joined]], [8, 64, 512]);
    expect(failures).toEqual([]);
    expect(cut).toBe(3);
  });

  it("for seeded generated documents, with and without a big table", () => {
    const docs: Array<[string, string]> = [1, 2, 3, 4, 5, 6].map((seed) => [
      `seed ${seed}`,
      generateMarkdown({ seed, size: 10000, bigTableRows: seed % 2 ? 80 : 0 }),
    ]);
    const { failures, cut } = differential(docs, [128, 1024]);
    expect(failures).toEqual([]);
    expect(cut).toBe(docs.length * 2);
    expect(docs.filter(([, t]) => splitMarkdown(t, 1024).tables.size > 0)).toHaveLength(3);
  });

  it("when pieces may end before any top-level block, not only before headings", () => {
    const joined = cuttable()
      .map((t, i) => `# section ${i}\n\n${t}`)
      .join("\n\n");
    const generated = [11, 12, 13].map((seed): [string, string] => [
      `seed ${seed}`,
      generateMarkdown({ seed, size: 20000, bigTableRows: seed % 2 ? 60 : 0 }),
    ]);
    const texts: Array<[string, string]> = [["joined corpus", joined], ...generated];
    const { failures, cut } = differential(texts, [8, 64, 512], undefined, "blocks");
    expect(failures).toEqual([]);
    expect(cut).toBe(texts.length * 3);
    // The finer cut is what keeps pieces short in long sections without headings.
    const longest = (cutAt: CutAt) => Math.max(...splitMarkdown(generated[0]![1], 512, cutAt).pieces.map((p) => p.length));
    expect(longest("blocks")).toBeLessThan(longest("headings"));
  });

  it("when the first pieces are smaller and grow to the chunk size", () => {
    const texts = [21, 22].map((seed): [string, string] => [`seed ${seed}`, generateMarkdown({ seed, size: 20000, bigTableRows: seed % 2 ? 60 : 0 })]);
    const { failures, cut } = differential(texts, [512], undefined, "blocks", 16);
    expect(failures).toEqual([]);
    expect(cut).toBe(texts.length);
  });

  it("when a cut lands inside a block the scanner missed, by joining the next piece", () => {
    for (const [name, inside] of [
      ["lazy fence after quote", "# in code"],
      ["lazy comment after quote", "# in comment"],
    ] as const) {
      const text = CORPUS[name]!;
      expect(splitMarkdown(text, 8).pieces.some((p) => p.startsWith(inside))).toBe(true);
      expect(kit.parse(text).eq(kit.kitParse(text))).toBe(true);
    }
  });

  it("at the real chunk size, with a 100000-character table parsed in row slices", { timeout: 60000 }, () => {
    const row = (i: number) => `| row ${i} | 中文 ${i % 97} | \`x\` ${"w".repeat(i % 13)} |\n`;
    let table = "| name | 名称 | value |\n|:--|:-:|--:|\n";
    for (let i = 0; table.length < 100000; i++) table += row(i);
    const rows = table.split("\n").length - 3;
    const text = `intro\n\n${table}\n${generateMarkdown({ seed: 7, size: 2 * CHUNK_SIZE - table.length + 2000 })}`;
    expect(text.length).toBeGreaterThanOrEqual(2 * CHUNK_SIZE);

    const calls: string[] = [];
    const chunked = createChunkedParser({
      parse: (t) => {
        calls.push(t);
        return kit.kitParse(t);
      },
    });
    const doc = chunked.parse(text);
    expect(doc.eq(kit.kitParse(text))).toBe(true);
    const slices = calls.filter((t) => t.startsWith("| name |"));
    expect(slices.length).toBeGreaterThan(1);
    expect(slices.every((t) => t.length < CHUNK_SIZE + 200)).toBe(true);
    const parsedTable = doc.child(1);
    expect(parsedTable.type.name).toBe("table");
    expect(parsedTable.childCount).toBe(rows + 1);
  });
});

describe("chunked parser fallbacks and slicing", () => {
  const lead = `lead\n${"text ".repeat(8)}\n\n`;
  const table = `| h | i |\n|---|---|\n${Array.from({ length: 30 }, (_, i) => `| ${i} | x |\n`).join("")}`;
  const text = `${lead}${table}\n# after\n\ntext\n`;

  it("parses a table piece as ordinary text when a row slice does not come back as one table", () => {
    const calls: string[] = [];
    let sabotaged = false;
    const chunked = createChunkedParser({
      chunkSize: 32,
      parse: (t) => {
        calls.push(t);
        if (!sabotaged && t.startsWith("| h |")) {
          sabotaged = true;
          return kit.kitParse(`${t}\n\nstray paragraph`);
        }
        return kit.kitParse(t);
      },
    });
    expect(splitMarkdown(text, 32).tables.size).toBe(1);
    expect(chunked.parse(text).eq(kit.kitParse(text))).toBe(true);
    expect(calls).toContain(table.trimEnd());
  });

  /** A parser whose every kit call takes 5 ms of a fake clock, counting the turns it gives the event loop. */
  function clocked() {
    const count = { clock: 0, turns: 0 };
    const chunked = createChunkedParser({
      chunkSize: 32,
      parse: (t) => {
        count.clock += 5;
        return kit.kitParse(t);
      },
      now: () => count.clock,
      yieldToEventLoop: async () => {
        count.turns++;
      },
    });
    return { chunked, count };
  }

  it("gives the event loop a turn between kit calls once a 12 ms slice has run out", async () => {
    const { chunked, count } = clocked();
    const doc = await chunked.parseAsync(text);
    expect(doc.eq(kit.kitParse(text))).toBe(true);
    // Every third 5 ms kit call crosses the 12 ms slice.
    expect(count.turns).toBeGreaterThan(0);
    expect(count.turns).toBeLessThan(count.clock / 12 + 1);
  });

  it("tells its progress between slices: blocks that are the final document's first ones, where they start, growing, and a turn of their own when used", async () => {
    const { chunked, count } = clocked();
    const seen: Node[][] = [];
    const told: number[][] = [];
    const doc = await chunked.parseAsync(text, (blocks, starts) => {
      seen.push([...blocks]);
      told.push([...starts]);
      return seen.length % 2 === 0;
    });
    const spans = sourceSpansOf(doc)!;
    for (const [i, starts] of told.entries()) expect(starts).toEqual(spans.slice(0, seen[i]!.length).map((span) => span.from));
    expect(doc.eq(kit.kitParse(text))).toBe(true);
    expect(seen.length).toBeGreaterThan(2);
    expect(count.turns).toBe(seen.length + Math.floor(seen.length / 2));
    for (const [i, blocks] of seen.entries()) {
      if (i > 0) expect(blocks.length).toBeGreaterThanOrEqual(seen[i - 1]!.length);
      blocks.forEach((block, j) => expect(block.eq(doc.child(j))).toBe(true));
    }
    expect(seen.at(-1)!.length).toBeGreaterThan(0);
  });

  it.each([
    ["a closed fence", "```\ncode\n```", true],
    ["an unclosed fence", "```\ncode", false],
    ["a fence swallowed by a longer one", "````\n```", false],
    ["a closed dollar fence", "$$\nx\n$$", true],
    ["indented code ending at the cut", "    code  \n\n", true],
    ["an unclosed comment", "text\n\n<!-- open", false],
    ["a comment closed on its line", "<!-- closed -->", true],
    ["an unclosed processing instruction in a list", "- a\n\n  <?php", false],
    ["plain text", "text", true],
    ["nothing", "", true],
  ])("judges a piece ending in %s complete: %s", (_name, piece, complete) => {
    expect(isCompleteParse(kit.kitParse(trimPieceEnd(piece)), piece)).toBe(complete);
  });

  it.each([
    ["para  \n\n\n", "para  "],
    ["    code  \n \n", "    code  "],
    ["no break  ", "no break  "],
    ["a\r\n\r\n", "a"],
  ])("trims the end of piece %j from its first trailing line break", (piece, trimmed) => {
    expect(trimPieceEnd(piece)).toBe(trimmed);
  });
});
