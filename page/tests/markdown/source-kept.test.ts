// Saving keeps the file's own text for every block the user did not touch,
// and what it writes for an edited block reads back as the editor showed it.

import { beforeAll, describe, expect, it } from "vitest";
import type { Node } from "@milkdown/kit/prose/model";
import { history, undo } from "@milkdown/kit/prose/history";
import { AllSelection, EditorState, TextSelection, type Transaction } from "@milkdown/kit/prose/state";
import { createBlockSerializer } from "../../src/markdown/block-serializer";
import { sourceSpansOf } from "../../src/markdown/source-spans";
import { createKit, endOfTextIn as after, type Kit } from "./kit";

let kit: Kit;
beforeAll(async () => {
  kit = await createKit({ chunkSize: 64 });
});

/** A serializer that knows where `doc`'s blocks came from in `text`. */
function seeded(text: string, doc: Node) {
  const spans = sourceSpansOf(doc);
  if (!spans) throw new Error("no source spans");
  const serializer = createBlockSerializer({ serialize: kit.serialize, schema: kit.schema });
  serializer.seed(doc, text, spans);
  return serializer;
}

/** Start position of the top-level block at `index`. */
function blockPos(doc: Node, index: number): number {
  let pos = 0;
  for (let i = 0; i < index; i++) pos += doc.child(i).nodeSize;
  return pos;
}

type Edit = (doc: Node, tr: Transaction) => Transaction;
const typeAfter =
  (needle: string, typed = "Z"): Edit =>
  (doc, tr) =>
    tr.insertText(typed, after(doc, needle));

describe("untouched blocks keep their bytes", () => {
  const texts: Record<string, string> = {
    "the file's own forms": "Title\n=====\n\n* one\n+ two\n\nSome  *text*  with [ref][r] and a\nsoft break.\n\n[r]: https://example.com  \"T\"\n\n\n\n    indented code\n\n***\n",
    "no final line break": "# a\n\nlast line",
    "CRLF": "# a\r\n\r\npara\r\n\r\n- x\r\n",
    "a <br /> line at the end": "para\n\n<br />\n",
    "a long text parsed in pieces": Array.from({ length: 40 }, (_, i) => `## Part ${i}\n\n* item ${i}\n\nText ${i}.`).join("\n\n") + "\n",
  };
  it.each(Object.entries(texts))("%s", (_name, text) => {
    const doc = kit.parse(text);
    expect(seeded(text, doc).serialize(doc)).toBe(text);
  });
});

describe("an edit changes only the edited block", () => {
  const cases: [name: string, text: string, edit: Edit, expected: string][] = [
    [
      "a paragraph between a setext heading and reference definitions",
      "Title\n=====\n\n* one\n* two\n\nSee [the site][r].\n\n[r]: https://example.com\n\nEnd  *here*.\n",
      typeAfter("See"),
      "Title\n=====\n\n* one\n* two\n\nSeeZ [the site](https://example.com).\n\n[r]: https://example.com\n\nEnd  *here*.\n",
    ],
    [
      "a heading directly followed by a paragraph",
      "Head\n----\nbody text\n\n* a\n",
      typeAfter("Head"),
      "## HeadZ\nbody text\n\n* a\n",
    ],
    [
      "the last block of a file without a final line break",
      "# a\n\nlast line",
      typeAfter("last"),
      "# a\n\nlastZ line\n",
    ],
    ["a CRLF file", "# a\r\n\r\n* x\r\n* y\r\n\r\nend\r\n", typeAfter("y"), "# a\r\n\r\n* x\r\n* yZ\r\n\r\nend\r\n"],
    [
      "a file of LF and CRLF lines (READMEs joined): an edited block keeps its own line breaks",
      "```\ncode\n```\n\n# Installation\r\n> `npm install`\r\n\r\nThis package contains\r\ntype definitions.\r\n",
      typeAfter("package"),
      "```\ncode\n```\n\n# Installation\r\n> `npm install`\r\n\r\nThis packageZ contains\r\ntype definitions.\r\n",
    ],
    [
      "a block removed: the definitions around it stay",
      "one\n\n[a]: /a\n\ntwo\n\n[b]: /b\n\nthree\n",
      (doc, tr) => tr.delete(blockPos(doc, 1), blockPos(doc, 2)),
      "one\n\n[a]: /a\n\n[b]: /b\n\nthree\n",
    ],
    [
      "a paragraph split in two",
      "one\n\ntwo words\n\nthree\n",
      (doc, tr) => tr.split(after(doc, "two")),
      // A paragraph's leading space is content; the kit writes it as a reference.
      "one\n\ntwo\n\n&#x20;words\n\nthree\n",
    ],
    [
      "a paragraph added after an unclosed fence that ran to the end",
      "intro\n\n```\ncode\n",
      (doc, tr) => tr.insert(doc.content.size, kit.schema.nodes["paragraph"]!.create(null, kit.schema.text("after"))),
      "intro\n\n```\ncode\n```\n\nafter\n",
    ],
  ];
  it.each(cases)("%s", (_name, text, edit, expected) => {
    const doc = kit.parse(text);
    const serializer = seeded(text, doc);
    const next = edit(doc, EditorState.create({ doc }).tr).doc;
    const out = serializer.serialize(next);
    expect(out).toBe(expected);
    // And it reads back as the edited document.
    expect(kit.parse(out).toJSON()).toEqual(kit.parse(serializer.serializeDialect(next)).toJSON());
  });

  it("writes the same asynchronously as synchronously", async () => {
    const [, text, edit, expected] = cases[0]!;
    const doc = kit.parse(text);
    const next = edit(doc, EditorState.create({ doc }).tr).doc;
    expect(await seeded(text, doc).serializeAsync(next)).toBe(expected);
  });
});

describe("an edit inside a list, quote or table changes only the edited part's lines", () => {
  /** The position of the innermost node of `type` whose text contains `needle`. */
  const nodeWith = (doc: Node, type: string, needle: string) => {
    let found = -1;
    doc.descendants((node, pos) => {
      if (node.type.name === type && node.textContent.includes(needle)) found = pos;
      return true;
    });
    if (found < 0) throw new Error(`no ${type} with ${needle}`);
    return found;
  };
  const deleteBefore = (needle: string, n: number): Edit => (doc, tr) => tr.delete(after(doc, needle) - n, after(doc, needle));
  const enterAfter = (needle: string, typed: string): Edit => (doc, tr) => {
    const at = after(doc, needle);
    // Paragraph and item split, as Enter at an item's end does.
    return tr.split(at, 2).insertText(typed, at + 4);
  };
  const removeItem = (needle: string): Edit => (doc, tr) => {
    const at = nodeWith(doc, "list_item", needle);
    return tr.delete(at, at + doc.nodeAt(at)!.nodeSize);
  };
  const tick = (needle: string): Edit => (doc, tr) => {
    const at = nodeWith(doc, "list_item", needle);
    return tr.setNodeMarkup(at, undefined, { ...doc.nodeAt(at)!.attrs, checked: true });
  };
  // jszip's CHANGES.md: a nested "+" item under "-" items, and a list of " - " items.
  const sponsors = "- Add sponsorship files.\n    + If you appreciate the time spent maintaining JSZip then I would really appreciate [your sponsorship](https://github.com/sponsors/Stuk).\n- Consolidate metadata types\n";
  const v210 = "### v2.1.0, 2014-02-06\n - split the files and use Browserify\n - packaging change : instead of 4 files\n - add component/bower support\n - rename variable: 'byte' is a reserved word\n - add support for the unicode path extra field\n - ensure that the generated files have a header\n\n### v2.0.0\n";
  const cases: [name: string, text: string, edit: Edit, expected: string][] = [
    ["a word cut from an item over a nested one", sponsors, deleteBefore("sponsorship", 4), sponsors.replace("sponsorship", "sponsor")],
    ["a key at the end of a \" - \" item", v210, typeAfter("packaging change : instead of 4 files"), v210.replace("4 files", "4 filesZ")],
    ["a new \" - \" item", v210, enterAfter("bower support", "new"), v210.replace("bower support\n", "bower support\n - new\n")],
    ["a \" - \" item removed", v210, removeItem("add component"), v210.replace(" - add component/bower support\n", "")],
    ["a loose list's new item", "- a\n\n- b\n\n- c\n", enterAfter("b", "new"), "- a\n\n- b\n\n- new\n\n- c\n"],
    ["an ordered item's second paragraph", "1) one\n2) two\n\n   more\n3) three\n", typeAfter("more"), "1) one\n2) two\n\n   moreZ\n3) three\n"],
    ["a box ticked", "* [ ] a\n* [ ] b\n", tick("b"), "* [ ] a\n* [x] b\n"],
    ["a list in a quote", "> a\n>\n>  * x\n>  * y\n", typeAfter("y"), "> a\n>\n>  * x\n>  * yZ\n"],
    ["a quote in a list item", "- a\n\n  > q\n  >\n  > r\n- b\n", typeAfter("r"), "- a\n\n  > q\n  >\n  > rZ\n- b\n"],
    ["nested quotes with a blank quoted line", ">>- one\n>>\n  >  > two\n", typeAfter("one"), ">>- oneZ\n>>\n  >  > two\n"],
    ["a padded table's row, by display width", "| h  | 名字 |\n| -- | ---- |\n| 1  | 甲   |\n| 22 | 乙   |\n", typeAfter("甲"), "| h  | 名字 |\n| -- | ---- |\n| 1  | 甲Z  |\n| 22 | 乙   |\n"],
    ["a tight table's row", "|h|i|\n|:-|-:|\n|1|2|\n|3|4|\n", typeAfter("3"), "|h|i|\n|:-|-:|\n|1|2|\n|3Z|4|\n"],
    ["a table's header", "h | i\n--|--\n1 | 2\n", typeAfter("h"), "hZ | i\n--|--\n1 | 2\n"],
    ["an item beside one with a reference link", "- see [the site][r]\n- two\n\n[r]: https://example.com\n", typeAfter("two"), "- see [the site][r]\n- twoZ\n\n[r]: https://example.com\n"],
    ["a new item in the CRLF part of a file of LF and CRLF lines", "# a\n\nintro\n\n* x\r\n* y\r\n", enterAfter("y", "new"), "# a\n\nintro\n\n* x\r\n* y\r\n* new\r\n"],
    ["a nested item in a CRLF file", "* a\r\n* b\r\n  * c\r\n  * d\r\n", typeAfter("c"), "* a\r\n* b\r\n  * cZ\r\n  * d\r\n"],
  ];
  it.each(cases)("%s", (_name, text, edit, expected) => {
    const doc = kit.parse(text);
    const serializer = createBlockSerializer({ serialize: kit.serialize, schema: kit.schema, parse: kit.parse });
    serializer.seed(doc, text, sourceSpansOf(doc)!);
    const next = edit(doc, EditorState.create({ doc }).tr).doc;
    const out = serializer.serialize(next);
    expect(out).toBe(expected);
    expect(kit.parse(out).toJSON()).toEqual(kit.parse(serializer.serializeDialect(next)).toJSON());
  });

  it("a part it cannot account for writes the whole block in the dialect", () => {
    // A column added: no row is the file's any more.
    const text = "|a|b|\n|-|-|\n|1|2|\n";
    const doc = kit.parse(text);
    const table = doc.firstChild!;
    const widened = table.type.create(table.attrs, [0, 1].map((r) => {
      const row = table.child(r);
      return row.type.create(row.attrs, [...Array.from({ length: row.childCount }, (_, c) => row.child(c)), row.child(0)]);
    }));
    const next = doc.type.create(null, [widened]);
    expect(seeded(text, doc).serialize(next)).toBe(kit.serialize(next));
  });
});

describe("an edited block reads back as the editor showed it", () => {
  // Each fixture once lost or changed content when its block was saved.
  const faults: [fault: string, text: string, typedAfter: string, expected: string][] = [
    [
      "a list item that starts with a block",
      "1. ```js\n   code\n   ```\n2. > quote\n3. - sub\n4. # head\n",
      "quote",
      "1. ```js\n   code\n   ```\n2. > quoteZ\n3. - sub\n4. # head\n",
    ],
    ["an empty list item", "- milk\n-\n- bread\n", "milk", "- milkZ\n-\n- bread\n"],
    ["an empty quote beside an edited one", "> \n\n> a\n", "a", "> \n\n> aZ\n"],
    ["a link whose text starts with emphasis", "[*NoteWisp* manual](u)\n", "manual", "[*NoteWisp* manualZ](u)\n"],
    ["an empty link", "Badge: [](https://example.com)\n", "Badge", "BadgeZ: [](https://example.com)\n"],
    ["nested emphasis of the same kind", "_foo _bar_ baz_\n", "baz", "_foo bar bazZ_\n"],
    ["line breaks from character references", "foo&#10;&#10;bar\n", "bar", "foo&#10;&#10;barZ\n"],
    ["an address in escaped angle brackets", "&lt;tj@example.com&gt; x\n", " x", "&lt;tj@example.com> xZ\n"],
  ];
  it.each(faults)("%s", (_fault, text, typedAfter, expected) => {
    const doc = kit.parse(text);
    const next = typeAfter(typedAfter)(doc, EditorState.create({ doc }).tr).doc;
    const out = seeded(text, doc).serialize(next);
    expect(out).toBe(expected);
    expect(kit.parse(out).toJSON()).toEqual(next.toJSON());
  });

  it("an empty paragraph is written as nothing, not as a tag", () => {
    const doc = kit.parse("a\n\nb\n");
    const para = kit.schema.nodes["paragraph"]!;
    const next = EditorState.create({ doc }).tr.insert(blockPos(doc, 1), para.create()).doc;
    expect(seeded("a\n\nb\n", doc).serialize(next)).toBe("a\n\nb\n");
    const inside = kit.parse("> a\n\n- b\n-\n\n> \n");
    expect(createBlockSerializer({ serialize: kit.serialize, schema: kit.schema }).serialize(inside)).toBe("> a\n\n- b\n-\n\n>\n");
  });
});

describe("an edit undone gives the file's bytes back", () => {
  // Excerpts of real files: jszip's CHANGES.md (a nested "+" item under "-" items) and katex's README (badges with "&").
  const changes =
    "### v3.10.1 2022-08-02\n\n- Add sponsorship files.\n    + If you appreciate the time spent maintaining JSZip then I would really appreciate [your sponsorship](https://github.com/sponsors/Stuk).\n- Consolidate metadata types and expose OnUpdateCallback [#851](https://github.com/Stuk/jszip/pull/851) and [#852](https://github.com/Stuk/jszip/pull/852)\n- use `const` instead `var` in example from README.markdown [#828](https://github.com/Stuk/jszip/pull/828)\n\n### v3.10.0 2022-05-20\n";
  const badges =
    "[![npm](https://img.shields.io/npm/v/katex.svg)](https://www.npmjs.com/package/katex)\n[![CI](https://github.com/KaTeX/KaTeX/workflows/CI/badge.svg?branch=main&event=push)](https://github.com/KaTeX/KaTeX/actions?query=workflow%3ACI)\n\nKaTeX is a fast, easy-to-use JavaScript library for TeX math rendering on the web.\n";

  /** Backspaces the `n` characters before the end of `needle`, one transaction each, as keys do. */
  const backspaces = (needle: string, n: number) => (state: EditorState) => {
    const end = after(state.doc, needle);
    for (let at = end; at > end - n; at--) state = state.apply(state.tr.delete(at - 1, at));
    return state;
  };
  /** Selects the picture at the start of the first paragraph and types a key over it. */
  const keyOverFirstPicture = (state: EditorState) => {
    const tr = state.tr.setSelection(TextSelection.create(state.doc, 1, 2));
    return state.apply(tr.insertText("Q"));
  };

  it.each([
    ["a word deleted in a nested list, then undone", changes, backspaces("sponsorship files", 5)],
    ["a badge replaced by a key, then undone", badges, keyOverFirstPicture],
  ] as [string, string, (s: EditorState) => EditorState][])("%s", (_name, text, edit) => {
    const doc = kit.parse(text);
    const serializer = seeded(text, doc);
    const edited = edit(EditorState.create({ doc, plugins: [history()] }));
    // The edit is real: the file would change.
    expect(serializer.serialize(edited.doc)).not.toBe(text);
    let back = edited;
    undo(edited, (tr) => (back = edited.apply(tr)));
    expect(back.doc.eq(doc)).toBe(true);
    // Undone, the edited block is an equal node, not the one read.
    expect(Array.from({ length: doc.childCount }, (_, i) => back.doc.child(i) === doc.child(i))).toContain(false);
    expect(serializer.serialize(back.doc)).toBe(text);
    return expect(serializer.serializeAsync(back.doc)).resolves.toBe(text);
  });

  it("a block changed back keeps its bytes while another is still edited", () => {
    const doc = kit.parse(changes);
    const serializer = seeded(changes, doc);
    let state = EditorState.create({ doc });
    state = state.apply(state.tr.insertText("Z", after(state.doc, "sponsorship files")));
    const at = after(state.doc, "sponsorship files");
    state = state.apply(state.tr.delete(at, at + 1));
    state = state.apply(state.tr.insertText("Y", after(state.doc, "v3.10.0")));
    expect(serializer.serialize(state.doc)).toBe(changes.replace("v3.10.0", "v3.10.0Y"));
  });
});

describe("blocks typed into while the document went in", () => {
  it("are written anew when the parsed document is given, the others keep their bytes", () => {
    const text = "Title\n=====\n\n* one\n+ two\n\nEnd  *here*.\n";
    const parsed = kit.parse(text);
    const spans = sourceSpansOf(parsed);
    if (!spans) throw new Error("no source spans");
    // The editor's document: the same blocks, the first list item typed into.
    const shown = EditorState.create({ doc: parsed }).tr.insertText("Z", after(parsed, "one")).doc;
    const serializer = createBlockSerializer({ serialize: kit.serialize, schema: kit.schema });
    serializer.seed(shown, text, spans, parsed);
    const saved = serializer.serialize(shown);
    expect(saved).toContain("oneZ");
    expect(saved.startsWith("Title\n=====\n\n")).toBe(true);
    expect(saved.endsWith("End  *here*.\n")).toBe(true);
  });

  it("keep the file's text for the parts of them left untouched", () => {
    const text = "Intro.\n\n| a | b |\n| - | - |\n| every while | 7 |\n\n- first item\n- second item\n- third item\n\nEnd.\n";
    const parsed = kit.parse(text);
    const spans = sourceSpansOf(parsed);
    if (!spans) throw new Error("no source spans");
    // A table's cell, and a list item between two others: the rows and items around them keep their bytes.
    for (const [at, expected] of [
      [after(parsed, "a") - 1, text.replace("| a |", "| Qa |")],
      [after(parsed, "second"), text.replace("second item", "secondQ item")],
    ] as const) {
      const shown = EditorState.create({ doc: parsed }).tr.insertText("Q", at).doc;
      const serializer = createBlockSerializer({ serialize: kit.serialize, schema: kit.schema, parse: kit.parse });
      serializer.seed(shown, text, spans, parsed);
      expect(serializer.serialize(shown)).toBe(expected);
    }
  });

  it("split in two (Enter) leave the blocks before and after them with their bytes", () => {
    const text = "Title\n=====\n\n* one\n* two\n\nEnd of *this*.\n\n+ last\n";
    const parsed = kit.parse(text);
    const spans = sourceSpansOf(parsed);
    if (!spans) throw new Error("no source spans");
    const shown = EditorState.create({ doc: parsed }).tr.split(after(parsed, "End")).doc;
    const serializer = createBlockSerializer({ serialize: kit.serialize, schema: kit.schema, parse: kit.parse });
    serializer.seed(shown, text, spans, parsed);
    expect(serializer.serialize(shown)).toBe(text.replace("End of", "End\n\n of"));
  });
});

describe("column widths are the editor's, not the file's", () => {
  /** Every cell of the first column of the table at top-level `index` given a width, as a column drag does. */
  const widen: (index: number, width: number) => Edit = (index, width) => (doc, tr) => {
    const start = blockPos(doc, index);
    doc.child(index).descendants((node, pos) => {
      if (node.type.name === "table_cell" || node.type.name === "table_header") {
        const row = doc.resolve(start + 1 + pos);
        if (row.index() === 0) tr.setNodeMarkup(start + 1 + pos, undefined, { ...node.attrs, colwidth: [width] });
      }
      return node.type.name === "table" || node.type.name === "table_row";
    });
    return tr;
  };
  const text = "# T\n\n|a|b|\n|:-|-:|\n|中文|x|\n\nafter\n";

  it.each([
    ["a drag", (doc: Node, tr: Transaction) => widen(1, 180)(doc, tr), text],
    ["a drag, then typing elsewhere", (doc: Node, tr: Transaction) => typeAfter("after")(tr.doc, widen(1, 180)(doc, tr)), text.replace("after", "afterZ")],
  ] as [string, Edit, string][])("%s leaves the table's text as it was", (_name, edit, expected) => {
    const doc = kit.parse(text);
    const next = edit(doc, EditorState.create({ doc }).tr).doc;
    expect(next.child(1).eq(doc.child(1))).toBe(false);
    expect(seeded(text, doc).serialize(next)).toBe(expected);
  });

  it("a table typed into after a drag is written anew", () => {
    const doc = kit.parse(text);
    const tr = widen(1, 180)(doc, EditorState.create({ doc }).tr);
    const next = typeAfter("中文")(tr.doc, tr).doc;
    expect(seeded(text, doc).serialize(next)).toContain("中文Z");
  });
});

describe("a document the user emptied", () => {
  // The shape of unified's README: a heading with a reference image, text, and definitions at the end.
  const text = "# ![unified][logo]\n\n**unified** lets you [inspect][] text.\n\n## Use\n\nMore.\n\n[logo]: https://example.com/logo.svg\n\n[inspect]: #inspect\n";

  it("is saved empty: no reference definitions the user cannot see stay behind", () => {
    const doc = kit.parse(text);
    const state = EditorState.create({ doc });
    const next = state.tr.setSelection(new AllSelection(doc)).deleteSelection().doc;
    expect(next.textContent).toBe("");
    const serializer = seeded(text, doc);
    expect(serializer.serialize(next)).toBe("");
    return expect(serializer.serializeAsync(next)).resolves.toBe("");
  });

  it("a code block put into the emptied document is written, though it holds no text yet", () => {
    const doc = kit.parse(text);
    const emptied = EditorState.create({ doc }).tr.setSelection(new AllSelection(doc)).deleteSelection().doc;
    const block = kit.schema.nodes.code_block!.create({ language: "mermaid" });
    const next = EditorState.create({ doc: emptied }).tr.replaceWith(0, emptied.content.size, block).doc;
    expect(seeded(text, doc).serialize(next)).toContain("```mermaid");
  });

  it("a file of nothing but definitions, opened and untouched, keeps them", () => {
    const only = "[a]: /a\n[b]: /b\n";
    const doc = kit.parse(only);
    expect(seeded(only, doc).serialize(doc)).toBe(only);
  });
});
