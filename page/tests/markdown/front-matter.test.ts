import { beforeAll, describe, expect, it } from "vitest";
import { createBlockSerializer } from "../../src/markdown/block-serializer";
import { createFrontMatterKeeper, splitFrontMatter } from "../../src/markdown/front-matter";
import { createKit, type Kit } from "./kit";

let kit: Kit;
beforeAll(async () => {
  kit = await createKit();
});

describe("front matter", () => {
  it.each([
    ["a YAML block", "---\ntitle: x\ntags: [a]\n---\n# Hi\n", "---\ntitle: x\ntags: [a]\n---\n"],
    ["blank lines after it", "---\na: 1\n---\n\n\n# Hi\n", "---\na: 1\n---\n\n\n"],
    ["a dotted close", "---\na: 1\n...\ntext\n", "---\na: 1\n...\n"],
    ["CRLF lines and a byte order mark", "\uFEFF---\r\na: 1\r\n---\r\n\r\ntext\r\n", "\uFEFF---\r\na: 1\r\n---\r\n\r\n"],
    ["an empty block", "---\n---\ntext\n", "---\n---\n"],
    ["nothing but the block", "---\na: 1\n---", "---\na: 1\n---"],
    ["no closing fence", "---\na: 1\n\ntext\n", ""],
    ["a thematic break followed by a blank line", "---\n\ntext\n\n---\n", ""],
    ["a block not on the first line", "\n---\na: 1\n---\n", ""],
  ])("splits off %s", (_name, text, frontMatter) => {
    const split = splitFrontMatter(text);
    expect(split.frontMatter).toBe(frontMatter);
    expect(split.frontMatter + split.body).toBe(text);
  });

  it("survives a round trip through the editor unchanged, and an edit of the body", () => {
    const text = "---\ntitle: 标题\ntags: [a, b]\n---\n\n# Hi\n\n- item\n";
    const keeper = createFrontMatterKeeper();
    const serializer = createBlockSerializer({ serialize: kit.serialize, schema: kit.schema });
    const doc = kit.parse(keeper.take(text));
    expect(keeper.restore(serializer.serialize(doc))).toBe(text);

    // The kit alone turns the block into a rule and a setext heading.
    expect(kit.serialize(kit.parse(text))).not.toContain("title: 标题\ntags: [a, b]\n---");

    const edited = kit.parse(`${keeper.take(text)}\nmore\n`);
    expect(keeper.restore(serializer.serialize(edited))).toBe(`${keeper.frontMatter}# Hi\n\n- item\n\nmore\n`);
    expect(keeper.frontMatter).toBe("---\ntitle: 标题\ntags: [a, b]\n---\n\n");
  });

  it("keeps a body typed below a block that had no line break after it on its own line", () => {
    const keeper = createFrontMatterKeeper();
    expect(keeper.take("---\na: 1\n---")).toBe("");
    expect(keeper.restore("")).toBe("---\na: 1\n---");
    expect(keeper.restore("text\n")).toBe("---\na: 1\n---\ntext\n");
    keeper.take("plain\n");
    expect(keeper.restore("plain\n")).toBe("plain\n");
  });
});
