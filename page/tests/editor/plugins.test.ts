// The rich editor's own plug-ins: heading ids, ordered-list labels, find and
// replace, and the changed-range helper they share.

import { describe, expect, it, vi } from "vitest";
import { Node, Schema } from "@milkdown/kit/prose/model";
import { EditorState, Selection, TextSelection, type Transaction } from "@milkdown/kit/prose/state";
import { EditorView } from "@milkdown/kit/prose/view";
import { blocksBetween, changedRange, type ChangedRange } from "../../src/editor/changed-range";
import { findState, searchDocument, searchInSlices, searchRange } from "../../src/editor/find";
import { HEADING_ID_KEY, HeadingIdsStep, headingIdPlugin, withHeadingIds } from "../../src/editor/heading-ids";
import { POSITIONS_UNCHANGED } from "../../src/editor/lazy-controller";
import { seeded } from "../markdown/generate";
import { endOfText, mountEach } from "./mount";

const open = mountEach();

const ids = (doc: Node) => {
  const out: string[] = [];
  doc.descendants((node) => {
    if (node.type.name === "heading") out.push(String(node.attrs["id"]));
    return !node.isTextblock;
  });
  return out;
};

describe("heading ids", () => {
  it("numbers repeated slugs, skips blank headings and renumbers after a rename", async () => {
    const m = await open("# Intro\n\n## intro\n\n#\n\n> ### Deep  Dive\n\n# Intro\n");
    const view = m.handle.view;
    expect(ids(view.state.doc)).toEqual(["intro", "intro-#2", "", "deep-dive", "intro-#3"]);
    view.dispatch(view.state.tr.insertText(" one", endOfText(m, "Intro")));
    expect(ids(view.state.doc)).toEqual(["intro-one", "intro", "", "deep-dive", "intro-#2"]);
  });

  it("writes many ids in one history-less step that keeps undo and the caret intact", async () => {
    const text = Array.from({ length: 60 }, (_, i) => `# Same\n\npara ${i}`).join("\n\n") + "\n";
    const m = await open(text);
    const view = m.handle.view;
    // A user edit deep inside the stretch that the id rewrite will cover.
    view.dispatch(view.state.tr.insertText("!", endOfText(m, "para 40")));
    const dispatch = vi.spyOn(view, "dispatch");
    const { schema } = view.state;
    const caret = endOfText(m, "para 40!");
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, caret)));
    view.dispatch(view.state.tr.insert(0, schema.nodes["heading"]!.create({ level: 1 }, schema.text("Same"))));

    const idWrites = dispatch.mock.calls.map(([tr]) => tr as Transaction).filter((tr) => tr.getMeta(HEADING_ID_KEY));
    expect(idWrites).toHaveLength(1);
    expect(idWrites[0]!.steps).toHaveLength(1);
    expect(idWrites[0]!.steps[0]).toBeInstanceOf(HeadingIdsStep);
    expect(idWrites[0]!.getMeta("addToHistory")).toBe(false);
    expect(idWrites[0]!.getMeta(POSITIONS_UNCHANGED)).toBe(true);
    expect(ids(view.state.doc)).toEqual(["same", ...Array.from({ length: 60 }, (_, i) => `same-#${i + 2}`)]);
    const $caret = view.state.selection.$head;
    expect([$caret.parent.textContent, $caret.parentOffset]).toEqual(["para 40!", 8]);

    m.handle.command("undo");
    m.handle.command("undo");
    expect(m.handle.getMarkdown()).toBe(text);
    expect(ids(view.state.doc)).toEqual(["same", ...Array.from({ length: 59 }, (_, i) => `same-#${i + 2}`)]);
  });

  it("numbers consecutive runs of blocks as one document when they share their seen slugs", async () => {
    const m = await open("# Same\n\ntext\n\n## same\n\n# Other\n\n# Same\n");
    const schema = m.handle.view.state.schema;
    const bare: Node[] = [];
    m.handle.view.state.doc.forEach((block) => bare.push(block.type.name === "heading" ? block.type.create({ ...block.attrs, id: "" }, block.content) : block));
    const whole = withHeadingIds(schema.topNodeType.create(null, bare));
    const seen = new Map<string, number>();
    const runs = [bare.slice(0, 3), bare.slice(3)].map((run) => withHeadingIds(schema.topNodeType.create(null, run), undefined, seen));
    expect([...ids(runs[0]!), ...ids(runs[1]!)]).toEqual(ids(whole));
    expect(ids(whole)).toEqual(["same", "same-#2", "other", "same-#3"]);
  });

  it("leaves ids alone while paused and sets them at the next change after", () => {
    const schema = new Schema({
      nodes: {
        doc: { content: "block+" },
        paragraph: { group: "block", content: "text*", toDOM: () => ["p", 0] },
        heading: { group: "block", content: "text*", attrs: { id: { default: "" } }, toDOM: () => ["h1", 0] },
        text: {},
      },
    });
    let paused = true;
    const state = EditorState.create({ schema, plugins: [headingIdPlugin(undefined, () => paused)] });
    const view = new EditorView(document.createElement("div"), { state });
    try {
      view.dispatch(view.state.tr.insert(0, schema.nodes["heading"]!.create(null, schema.text("Paused Heading"))));
      expect(ids(view.state.doc)).toEqual([""]);
      paused = false;
      view.dispatch(view.state.tr.insertText("!", view.state.doc.firstChild!.nodeSize - 1));
      expect(ids(view.state.doc)).toEqual(["paused-heading!"]);
    } finally {
      view.destroy();
    }
  });
});

describe("ordered list labels", () => {
  const labels = (doc: Node) => {
    const out: string[] = [];
    doc.descendants((node) => {
      if (node.type.name === "list_item") out.push(`${node.attrs["listType"]} ${node.attrs["label"]}`);
      return true;
    });
    return out;
  };

  it("turns a bullet list whose first item became ordered into an ordered list counted from 1", async () => {
    const m = await open("- a\n- b\n- c\n");
    const view = m.handle.view;
    const item = view.state.doc.firstChild!.firstChild!;
    view.dispatch(view.state.tr.setNodeMarkup(1, undefined, { ...item.attrs, listType: "ordered" }));
    expect(view.state.doc.firstChild!.type.name).toBe("ordered_list");
    expect(labels(view.state.doc)).toEqual(["ordered 1.", "ordered 2.", "ordered 3."]);
  });

  it("labels the items of a list starting at 5 from 5 after an edit or an undo, but leaves programmatic changes alone", async () => {
    const m = await open("5. a\n6. b\n");
    const view = m.handle.view;
    const { schema } = view.state;
    const item = () => schema.nodes["list_item"]!.create(null, schema.nodes["paragraph"]!.create(null, schema.text("z")));
    // Another plug-in's change (a paste is put right where it lands, see pasted-html.ts).
    view.dispatch(view.state.tr.insert(1, item()).setMeta("another-plugin", true));
    expect(labels(view.state.doc)).toEqual(["bullet •", "ordered 5.", "ordered 6."]);
    view.dispatch(view.state.tr.insert(1, item()));
    expect(labels(view.state.doc)).toEqual(["ordered 5.", "ordered 6.", "ordered 7.", "ordered 8."]);
    m.handle.command("undo");
    expect(labels(view.state.doc)).toEqual(["ordered 5.", "ordered 6."]);
  });
});

describe("table alignment", () => {
  const aligns = (doc: Node) => {
    const rows: string[] = [];
    doc.descendants((node) => {
      if (node.type.name === "table_row" || node.type.name === "table_header_row") {
        const cells: string[] = [];
        node.forEach((cell) => cells.push(String(cell.attrs["alignment"])));
        rows.push(cells.join(" "));
        return false;
      }
      return true;
    });
    return rows;
  };

  it("gives a cell put into a table its column's alignment, in the editor's own plug-in's place, and leaves other tables alone", async () => {
    const m = await open("| a | b |\n|:-|:-:|\n| 1 | 2 |\n\npara\n\n| c | d |\n|-:|-|\n| 3 | 4 |\n");
    const view = m.handle.view;
    const keys = view.state.plugins.map((p) => (p as unknown as { key: string }).key);
    expect(keys.some((k) => k.startsWith("TOLVA_KEEP_TABLE_ALIGN"))).toBe(true);
    expect(keys.some((k) => k.startsWith("MILKDOWN_KEEP_TABLE_ALIGN"))).toBe(false);
    expect(aligns(view.state.doc)).toEqual(["left center", "left center", "right null", "right null"]);
    const { schema } = view.state;
    const first = view.state.doc.firstChild!;
    const cell = (text: string) => schema.nodes["table_cell"]!.create({ alignment: "right" }, schema.nodes["paragraph"]!.create(null, schema.text(text)));
    // A new row whose cells came in with another alignment, as a paste may bring them.
    view.dispatch(view.state.tr.insert(first.nodeSize - 1, schema.nodes["table_row"]!.create(null, [cell("5"), cell("6")])));
    expect(aligns(view.state.doc)).toEqual(["left center", "left center", "left center", "right null", "right null"]);
  });
});

describe("find and replace", () => {
  it("finds non-overlapping matches case-insensitively, within one block, counting an inline image as one position", async () => {
    const m = await open("abab ABA\n\nx ![i](a.png) ab\n\nxa\n\nby\n");
    const { view } = m.handle;
    expect(m.handle.find.set("aba")).toEqual({ count: 2, index: 0 });
    expect(m.handle.find.set("ab")).toEqual({ count: 4, index: 0 });
    for (const { from, to } of findState(view.state).matches) expect(view.state.doc.textBetween(from, to).toLowerCase()).toBe("ab");
    expect(view.dom.querySelectorAll(".find-match")).toHaveLength(4);
    expect(view.dom.querySelectorAll(".find-current")).toHaveLength(1);
    expect(m.handle.find.set("ab").count).toBe(4);
    expect(m.handle.find.set("ab ab").count).toBe(1);
    expect(m.handle.find.set("xaby").count).toBe(0);
    expect(m.handle.find.set("").count).toBe(0);
    expect(view.dom.querySelectorAll(".find-match")).toHaveLength(0);
  });

  it("moves through matches with wrap-around and selects the current one on finish", async () => {
    const m = await open("one two one two one\n");
    const { find, view } = m.handle;
    find.set("one");
    expect(find.go(-1)).toEqual({ count: 3, index: 2 });
    expect(find.go(1)).toEqual({ count: 3, index: 0 });
    expect(find.go(4)).toEqual({ count: 3, index: 1 });
    find.finish();
    expect(findState(view.state).query).toBe("");
    const { from, to } = view.state.selection;
    expect([from, to]).toEqual([9, 12]);
    expect(m.handle.find.go(1)).toEqual({ count: 0, index: 0 });
  });

  it("replaces one match or all of them, and an undo brings every match back", async () => {
    const m = await open("cat and cat\n\nno cat here\n");
    const { find } = m.handle;
    find.set("cat");
    expect(find.replace("dog")).toEqual({ count: 2, index: 0 });
    expect(m.handle.getMarkdown()).toBe("dog and cat\n\nno cat here\n");
    expect(find.replaceAll("cow")).toEqual({ count: 0, index: 0 });
    expect(m.handle.getMarkdown()).toBe("dog and cow\n\nno cow here\n");
    m.handle.command("undo");
    expect(findState(m.handle.view.state).matches).toHaveLength(2);
    expect(m.handle.getMarkdown()).toBe("dog and cat\n\nno cat here\n");
  });

  it("finds in slices what one search finds, and stops once a newer search cancels it", async () => {
    const text = "ab ab\n\n- ab\n- xab\n\n> ab b a\n\n| ab | a |\n| - | - |\n| b | ab |\n\n<div>ab</div>\n\n```\nab\n```\n\nend ab\n";
    const m = await open(text);
    const doc = m.handle.view.state.doc;
    let pauses = 0;
    const pause = async () => {
      pauses += 1;
    };
    for (const query of ["ab", "A", "b a", "zz"]) {
      pauses = 0;
      expect(await searchInSlices(doc, query, () => false, { budgetMs: 0, pause })).toEqual(searchRange(doc, query));
      // The blocks are read once; a later query searches what was read without pausing.
      expect(pauses).toBe(query === "ab" ? doc.childCount : 0);
    }
    // A copy with nodes of its own has nothing read yet.
    const unread = Node.fromJSON(doc.type.schema, doc.toJSON());
    let calls = 0;
    expect(await searchInSlices(unread, "ab", () => ++calls >= 3, { budgetMs: 0, pause })).toBeNull();
    expect(calls).toBe(3);
    expect(await searchInSlices(unread, "ab", () => false, { budgetMs: 0, pause })).toEqual(searchRange(doc, "ab"));

    // Through the editor: an answer that is not cancelled marks what a direct search marks.
    const long = await open(Array.from({ length: 4000 }, (_, i) => `para ${i} with words to find`).join("\n\n") + "\n");
    let newer = false;
    const stale = long.handle.find.set("words", () => newer);
    newer = true;
    await stale;
    expect(findState(long.handle.view.state).query).toBe("");
    // The count is handed over first, the matches marked a frame later.
    const counts: unknown[] = [];
    const answering = long.handle.find.set("ord", () => false, (result) => {
      counts.push(result);
      expect(findState(long.handle.view.state).query).toBe("");
    });
    const answer = await answering;
    expect(counts).toEqual([{ count: 4000, index: 0 }]);
    expect(answer).toEqual({ count: 4000, index: 0 });
    expect(findState(long.handle.view.state).matches).toEqual(searchRange(long.handle.view.state.doc, "ord"));
  });

  it("finds in one pass over the document's text what a search block by block finds", async () => {
    const m = await open(
      "Straße ABC abc\n\n**bo**ld and *it*alic, a [li](https://x.y)nk\n\n中文的查找，查找中文\n\n- item ab\n  - deep ab\n\n> quoted ab\n\n| ab | x |\n| - | - |\n| y | ab |\n\n<div>ab html</div>\n\n```\ncode ab\nab\n```\n\nx ![i](a.png) ab\n",
    );
    const doc = m.handle.view.state.doc;
    const cases: [query: string, shown: string[]][] = [
      ["ABC", ["abc", "abc"]],
      ["bold", ["bold"]],
      ["italic, a link", ["italic, a link"]],
      ["查找", ["查找", "查找"]],
      ["中文", ["中文", "中文"]],
      ["ab", Array(10).fill("ab")],
      // A line break matches inside a code block only, never across two blocks.
      ["b\na", ["b\na"]],
      ["", []],
      ["nowhere", []],
    ];
    for (const [query, shown] of cases) {
      const matches = searchDocument(doc, query);
      expect(matches, query).toEqual(searchRange(doc, query));
      expect(
        matches.filter((x) => !x.inner).map((x) => doc.textBetween(x.from, x.to).toLowerCase()),
        query,
      ).toEqual(shown);
    }
    // The raw HTML block shows its source: its match is inside it.
    const html = searchDocument(doc, "html");
    expect(html).toHaveLength(1);
    expect(String(doc.nodeAt(html[0]!.from)!.attrs["value"]).slice(html[0]!.inner!.start, html[0]!.inner!.end)).toBe("html");
  });

  it("finds past a megabyte of text, and after an edit reads only the block it changed", async () => {
    const m = await open("start\n");
    const schema = m.handle.view.state.schema;
    const line = "some words of a long note that goes on and on, ".repeat(4);
    let doc = schema.node(
      "doc",
      null,
      Array.from({ length: 6000 }, (_, i) => schema.node("paragraph", null, schema.text(i === 5999 ? `${line}needle at the end` : line))),
    );
    expect(doc.textContent.length).toBeGreaterThan(1_000_000);
    const [last] = searchDocument(doc, "Needle");
    expect(last).toEqual({ from: doc.content.size - 1 - "needle at the end".length, to: doc.content.size - 1 - " at the end".length });
    expect(searchDocument(doc, "long note")).toHaveLength(24000);
    // An edit at the start moves every match; the blocks it did not change are read from before.
    const tr = EditorState.create({ doc }).tr.insertText("needle ", 1);
    doc = tr.doc;
    let pauses = 0;
    const found = await searchInSlices(doc, "needle", () => false, { budgetMs: 0, pause: async () => void pauses++ });
    expect(found).toEqual(searchRange(doc, "needle"));
    expect(found).toHaveLength(2);
    expect(pauses).toBe(1);
  });

  it("keeps matches right while the document is edited, as a fresh search would find them", async () => {
    const m = await open("ab ab\n\n- ab\n- xab\n\n> ab b a\n\n| ab | a |\n| - | - |\n| b | ab |\n\nend ab\n");
    const { view, find } = m.handle;
    find.set("ab");
    const random = seeded(7);
    for (let i = 0; i < 150; i++) {
      const size = view.state.doc.content.size;
      const pos = Math.floor(random() * size);
      const $pos = view.state.doc.resolve(pos);
      const tr = view.state.tr;
      if (!$pos.parent.isTextblock) continue;
      if (random() < 0.6) tr.insertText(["a", "b", "ab", "x"][Math.floor(random() * 4)]!, pos);
      else if ($pos.parentOffset < $pos.parent.content.size) tr.delete(pos, pos + 1);
      else continue;
      view.dispatch(tr);
      expect(findState(view.state).matches).toEqual(searchRange(view.state.doc, "ab"));
    }
  });
});

describe("changed range", () => {
  it("widens a change to whole top-level blocks in both documents, and finds none between equal ones", async () => {
    const m = await open("one\n\ntwo\n\nthree\n");
    const { view } = m.handle;
    const before = view.state.doc;
    expect(changedRange(before, before.copy(before.content))).toBeNull();
    view.dispatch(view.state.tr.insertText("o", endOfText(m, "tw")));
    const range = changedRange(before, view.state.doc)!;
    const second = before.child(0).nodeSize;
    expect(range).toEqual({ from: second, to: second + 6, prevFrom: second, prevTo: second + 5 });
  });
});

describe("changed range against whole-document diffs", () => {
  const schema = new Schema({
    nodes: {
      doc: { content: "block+" },
      paragraph: { group: "block", content: "text*", toDOM: () => ["p", 0] },
      quote: { group: "block", content: "paragraph+", toDOM: () => ["blockquote", 0] },
      text: {},
    },
  });
  const para = (t: string) => schema.node("paragraph", null, t ? [schema.text(t)] : []);

  /** The range as the editor's own diff and position lookups give it, over the whole documents. */
  function reference(prev: Node, next: Node): ChangedRange | null {
    const start = next.content.findDiffStart(prev.content);
    if (start === null) return null;
    const end = next.content.findDiffEnd(prev.content);
    let endNext = end ? end.a : next.content.size;
    let endPrev = end ? end.b : prev.content.size;
    const overlap = start - Math.min(endNext, endPrev);
    if (overlap > 0) {
      endNext += overlap;
      endPrev += overlap;
    }
    const edge = (doc: Node, pos: number, after: boolean) => {
      const $pos = doc.resolve(Math.max(0, Math.min(pos, doc.content.size)));
      return $pos.depth >= 1 ? (after ? $pos.after(1) : $pos.before(1)) : $pos.pos;
    };
    return { from: edge(next, start - 1, false), to: edge(next, endNext + 1, true), prevFrom: edge(prev, start - 1, false), prevTo: edge(prev, endPrev + 1, true) };
  }

  it("gives the whole-document diff's range over random edits, and walks ranges as nodesBetween does", () => {
    const random = seeded(5);
    const pick = (n: number) => Math.floor(random() * n);
    let doc = schema.node("doc", null, Array.from({ length: 30 }, (_, i) => (i % 5 === 2 ? schema.node("quote", null, [para(`q${i}`), para("aa")]) : para(i % 4 ? `p${i} aa` : ""))));
    for (let round = 0; round < 300; round++) {
      const size = doc.content.size;
      const a = pick(size + 1);
      const b = Math.min(size, a + pick(12));
      const state = EditorState.create({ doc });
      let tr: Transaction;
      const kind = pick(5);
      try {
        tr =
          kind === 0
            ? state.tr.insertText(["a", "q", "aa"][pick(3)]!, Selection.near(doc.resolve(a)).from)
            : kind === 1
              ? state.tr.delete(a, b)
              : kind === 2
                ? state.tr.insert(state.doc.resolve(a).depth === 0 ? a : state.doc.resolve(a).before(1), para(`n${round}`))
                : kind === 3
                  ? state.tr.split(Selection.near(doc.resolve(a)).from)
                  : state.tr.replaceWith(0, size, doc.content);
      } catch {
        continue;
      }
      const next = tr.doc;
      // Both lookups must see documents whose block starts were never computed, as well as carried ones.
      expect(changedRange(doc, next)).toEqual(reference(doc, next));
      const from = pick(next.content.size + 1);
      const to = Math.min(next.content.size, from + pick(40));
      const seen: string[] = [];
      const expected: string[] = [];
      blocksBetween(next, from, to, (node, pos, parent, index) => void seen.push(`${node.type.name}@${pos}/${parent?.type.name}:${index}`));
      next.nodesBetween(from, to, (node, pos, parent, index) => void expected.push(`${node.type.name}@${pos}/${parent?.type.name}:${index}`));
      expect(seen).toEqual(expected);
      if (next.childCount > 2 && next.content.size < 2000) doc = next;
    }
  });
});

