import { describe, expect, it } from "vitest";
import { CHUNK_SIZE, splitMarkdown } from "../../src/markdown/splitter";

// With a chunk size of 16, any text of 32+ characters may be cut, and a piece
// is long enough to end once it holds the lead paragraph.
const SMALL = 16;
const LEAD = `lead\n${"text ".repeat(8)}\n\n`;

const firstLines = (text: string, chunkSize = SMALL) =>
  splitMarkdown(text, chunkSize).pieces.map((p) => p.split("\n")[0]);

describe("splitMarkdown", () => {
  it("keeps texts under twice the chunk size, and a text with a footnote definition, whole", () => {
    const sections = (n: number) => {
      let text = "";
      for (let i = 0; text.length < n; i++) text += `# section ${i}\n\n${"word ".repeat(2000)}\n\n`;
      return text.slice(0, n);
    };
    expect(splitMarkdown(sections(2 * CHUNK_SIZE - 1)).pieces).toHaveLength(1);
    const cut = splitMarkdown(sections(2 * CHUNK_SIZE));
    expect(cut.pieces.length).toBeGreaterThan(1);
    expect(cut.pieces.join("")).toBe(sections(2 * CHUNK_SIZE));
    expect(splitMarkdown(`${sections(2 * CHUNK_SIZE)}\n\n   [^note]: a footnote\n`).pieces).toHaveLength(1);
    // A reference definition on a line of its own is listed, and the text cut.
    const defined = splitMarkdown(`${sections(2 * CHUNK_SIZE)}\n\n[ref]: https://example.com\n`);
    expect(defined.pieces.length).toBeGreaterThan(1);
    expect(defined.definitions.map((d) => d.key)).toEqual(["REF"]);
  });

  it("starts with a small piece when asked, each next one up to twice as long, until the chunk size", () => {
    const text = Array.from({ length: 400 }, (_, i) => `paragraph ${i} ${"word ".repeat(i % 7)}`).join("\n\n") + "\n";
    const { pieces } = splitMarkdown(text, 1024, "blocks", 64);
    expect(pieces.join("")).toBe(text);
    const sizes = pieces.map((p) => p.length);
    // A piece ends at the first cut point past its target, so it is at most one paragraph longer.
    const paragraph = 50;
    [64, 128, 256, 512, 1024, 1024].forEach((target, i) => {
      expect(sizes[i]).toBeGreaterThanOrEqual(target);
      expect(sizes[i]).toBeLessThan(target + paragraph);
    });
    expect(splitMarkdown(text, 1024, "blocks").pieces[0]!.length).toBeGreaterThanOrEqual(1024);
  });

  it.each([
    ["a heading after a blank line", `${LEAD}# h\n\ntext\n`, ["lead", "# h"]],
    ["a heading directly after text", `${LEAD}text\n# h\n`, ["lead"]],
    ["an indented heading", `${LEAD}   # h\n`, ["lead"]],
    ["a backtick fence", `${LEAD}\`\`\`\n\n# h\n\`\`\`\n\n# after\n`, ["lead", "# after"]],
    ["a tilde fence", `${LEAD}~~~ info ~ with tildes\n\n# h\n~~~\n`, ["lead"]],
    ["a dollar fence", `${LEAD}$$\n\n# h\n$$\n`, ["lead"]],
    ["a shorter closing fence", `${LEAD}\`\`\`\`\n\`\`\`\n\n# h\n\`\`\`\`\n`, ["lead"]],
    ["a tab-indented fence line, which is code", `${LEAD}\t\`\`\`\n\n# h\n`, ["lead", "# h"]],
    ["a closing fence indented three spaces", `${LEAD}\`\`\`\n\n# h\n   \`\`\`\n\n# after\n`, ["lead", "# after"]],
    ["a closing fence after a tab, which is code", `${LEAD}\`\`\`\n\n# h\n\t\`\`\`\n\n# after\n`, ["lead"]],
    ["a closing fence with text after it, which is code", `${LEAD}\`\`\`\n\n# h\n\`\`\` x\n\n# after\n`, ["lead"]],
    ["an indented comment", `${LEAD}  <!-- open\n\n# h\n`, ["lead"]],
    ["an unclosed comment", `${LEAD}<!-- open\n\n# h\n`, ["lead"]],
    ["a comment closed on its line", `${LEAD}<!-- c -->\n\n# h\n`, ["lead", "# h"]],
    ["a script block", `${LEAD}<SCRIPT>\n\n# h\n</script>\n\n# after\n`, ["lead", "# after"]],
    ["a list item's content", `${LEAD}- a\n\n  # h\n`, ["lead"]],
    ["a heading that leaves a list", `${LEAD}- a\n\n# h\n`, ["lead", "# h"]],
    ["a CRLF fence", `${LEAD}\`\`\`\r\nx\r\n\`\`\`\r\n\r\n# h\r\n`, ["lead", "# h\r"]],
  ])("cuts around %s", (_name, text, expected) => {
    expect(firstLines(text)).toEqual(expected);
  });

  it("makes a long table its own piece only when a blank line or the end follows it", () => {
    const table = `| a | b |\n|---|:-:|\n${"| 1 | 2 |\n".repeat(4)}`;
    const split = splitMarkdown(`${LEAD}${table}\n# after\n`, SMALL);
    expect(split.pieces.map((p) => p.split("\n")[0])).toEqual(["lead", "| a | b |", ""]);
    expect(split.pieces[1]).toBe(table);
    expect([...split.tables]).toEqual([1]);

    const atEnd = splitMarkdown(`${LEAD}${table}`, SMALL);
    expect(atEnd.pieces).toEqual([LEAD, table]);
    expect([...atEnd.tables]).toEqual([1]);

    // A following text line would be a lazy row of the table.
    const lazy = splitMarkdown(`${LEAD}${table}not a row\n\n# after\n`, SMALL);
    expect(lazy.tables.size).toBe(0);
    expect(lazy.pieces.map((p) => p.split("\n")[0])).toEqual(["lead", "# after"]);
  });
});
