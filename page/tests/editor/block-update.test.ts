// The block-wise update against the editor's own: the same transactions and
// decorations go to two views, one of them updating changed blocks alone, and
// after every step both must show the same DOM over a view tree in step with
// the document.

import { describe, expect, it, vi } from "vitest";
import { Schema, type Node } from "@milkdown/kit/prose/model";
import { EditorState, Plugin, type Transaction } from "@milkdown/kit/prose/state";
import { Decoration, DecorationSet, EditorView } from "@milkdown/kit/prose/view";
import { MAX_BLOCKS, updateBlocksAlone } from "../../src/editor/block-update";

const schema = new Schema({
  nodes: {
    doc: { content: "block+" },
    paragraph: { group: "block", content: "inline*", toDOM: () => ["p", 0] },
    heading: { group: "block", content: "inline*", toDOM: () => ["h2", 0] },
    quote: { group: "block", content: "paragraph+", toDOM: () => ["blockquote", 0] },
    text: { group: "inline" },
  },
  marks: { strong: { toDOM: () => ["strong", 0] } },
});

/** Decorations in document positions, described so each view can build its own. */
type Deco = { kind: "node" | "inline" | "widget"; from: number; to: number; tag: string };

function build(doc: Node, decos: readonly Deco[]): DecorationSet {
  return DecorationSet.create(
    doc,
    decos.map((d) =>
      d.kind === "node"
        ? Decoration.node(d.from, d.to, { class: d.tag })
        : d.kind === "inline"
          ? Decoration.inline(d.from, d.to, { class: d.tag })
          : Decoration.widget(d.from, () => Object.assign(document.createElement("span"), { className: d.tag }), { key: d.tag }),
    ),
  );
}

const p = (text: string) => schema.node("paragraph", null, text ? [schema.text(text)] : []);

function startDoc(blocks: number): Node {
  const children = [];
  for (let i = 0; i < blocks; i++) children.push(i % 7 === 3 ? schema.node("quote", null, [p(`quoted ${i}`)]) : p(`block ${i} text`));
  return schema.node("doc", null, children);
}

interface Pair {
  fast: EditorView;
  plain: EditorView;
  decos: Deco[];
  /** Applies a transaction built against the fast view's state to both views. */
  step(make: (state: EditorState) => Transaction | null, decos?: Deco[] | ((tr: Transaction) => Deco[])): void;
  destroy(): void;
}

function pair(blocks = 40): Pair {
  const shared = { decos: [] as Deco[] };
  const plugin = () => new Plugin({ props: { decorations: (state) => build(state.doc, shared.decos) } });
  const make = () => new EditorView(document.createElement("div"), { state: EditorState.create({ doc: startDoc(blocks), plugins: [plugin()] }) });
  const fast = make();
  const plain = make();
  updateBlocksAlone(fast);
  return {
    fast,
    plain,
    get decos() {
      return shared.decos;
    },
    step(build, decos) {
      const tr = build(fast.state);
      if (typeof decos === "function") shared.decos = tr ? decos(tr) : shared.decos;
      else if (decos) shared.decos = decos;
      if (tr) {
        fast.dispatch(tr);
        plain.dispatch(plain.state.tr.setMeta("sync", true).replaceWith(0, plain.state.doc.content.size, tr.doc.content));
      } else {
        // Decorations alone: an empty transaction makes both views draw them again.
        fast.dispatch(fast.state.tr);
        plain.dispatch(plain.state.tr);
      }
    },
    destroy() {
      fast.destroy();
      plain.destroy();
    },
  };
}

/** The view tree's top level holds one view per top-level block (widgets aside), each of that very node. */
function inStep(view: EditorView): boolean {
  const desc = (view as unknown as { docView: { node: Node; children: { node: Node; widget?: unknown }[] } }).docView;
  const blocks = desc.children.filter((child) => !child.widget);
  if (desc.node !== view.state.doc || blocks.length !== view.state.doc.childCount) return false;
  return blocks.every((child, i) => child.node === view.state.doc.child(i));
}

function expectSame(views: Pair): void {
  expect(views.fast.dom.innerHTML).toBe(views.plain.dom.innerHTML);
  expect(inStep(views.fast)).toBe(true);
  // Where each top-level element lies in the document, as both views read it back.
  const at = (view: EditorView) => Array.from(view.dom.children, (el) => view.posAtDOM(el.firstChild ?? el, 0));
  expect(at(views.fast)).toEqual(at(views.plain));
}

/** Start of top-level block `i`. */
function startOf(doc: Node, i: number): number {
  let pos = 0;
  for (let j = 0; j < i; j++) pos += doc.child(j).nodeSize;
  return pos;
}

/** Counts the document-level walks of the editor's own update on `view`. */
function countWalks(view: EditorView): () => number {
  const desc = (view as unknown as { docView: { updateChildren: (...a: unknown[]) => unknown } }).docView;
  const spy = vi.spyOn(desc, "updateChildren");
  return () => spy.mock.calls.length;
}

describe("block-wise update", () => {
  it("updates the block typed in, the blocks whose decorations changed, and nothing else", () => {
    const views = pair();
    try {
      const walks = countWalks(views.fast);
      const doc = views.fast.state.doc;
      const at5 = startOf(doc, 5);
      const at9 = startOf(doc, 9);
      const at20 = startOf(doc, 20);
      const keep = new Map(Array.from({ length: doc.childCount }, (_, i) => [i, views.fast.dom.children[i]]));

      // Typing before decorated blocks shifts their decorations with them.
      views.step(() => null, [
        { kind: "node", from: at9, to: at9 + doc.child(9).nodeSize, tag: "real" },
        { kind: "inline", from: at20 + 2, to: at20 + 6, tag: "hit" },
        { kind: "widget", from: at20 + 3, to: at20 + 3, tag: "ghost" },
      ]);
      const shift = (d: Deco, by: number): Deco => ({ ...d, from: d.from + by, to: d.to + by });
      views.step((s) => s.tr.insertText("xyz", at5 + 3), views.decos.map((d) => shift(d, 3)));
      expectSame(views);
      views.step((s) => s.tr.addMark(at5 + 1, at5 + 5, schema.marks["strong"]!.create()));
      expectSame(views);
      // The node decoration moves to another block, the document unchanged.
      const now = views.fast.state.doc;
      const at12 = startOf(now, 12);
      views.step(() => null, [{ kind: "node", from: at12, to: at12 + now.child(12).nodeSize, tag: "real" }, ...views.decos.slice(1)]);
      expectSame(views);
      // Two blocks at once, one of them inside a quote.
      const at3 = startOf(now, 3);
      views.step((s) => s.tr.insertText("Q", at3 + 2).insertText("!", at12 + 2), [
        { kind: "node", from: at12 + 1, to: at12 + 1 + now.child(12).nodeSize + 1, tag: "real" },
        ...views.decos.slice(1).map((d) => shift(d, 2)),
      ]);
      expectSame(views);

      expect(walks()).toBe(0);
      const untouched = [0, 1, 2, 4, 6, 7, 8, 10, 11, 13, 19, 21, 39];
      for (const i of untouched) expect(views.fast.dom.children[i]).toBe(keep.get(i));
    } finally {
      views.destroy();
    }
  });

  it.each<[string, (s: EditorState) => Transaction | null, ((doc: Node) => Deco[]) | undefined]>([
    ["a block split in two", (s) => s.tr.split(startOf(s.doc, 6) + 4), undefined],
    ["a block deleted", (s) => s.tr.delete(startOf(s.doc, 6), startOf(s.doc, 7)), undefined],
    ["a block's type changed", (s) => s.tr.setNodeMarkup(startOf(s.doc, 6), schema.nodes["heading"]), undefined],
    ["a widget between blocks", () => null, (doc) => [{ kind: "widget", from: startOf(doc, 6), to: startOf(doc, 6), tag: "between" }]],
    ["a decoration across blocks", () => null, (doc) => [{ kind: "inline", from: startOf(doc, 6) + 2, to: startOf(doc, 8) + 2, tag: "across" }]],
    [
      `more than ${MAX_BLOCKS} blocks changed`,
      (s) => {
        const tr = s.tr;
        for (let i = 0; i <= MAX_BLOCKS; i++) tr.insertText("+", tr.mapping.map(startOf(s.doc, i) + 1));
        return tr;
      },
      undefined,
    ],
  ])("leaves %s to the editor's own update, with the same result", (_name, change, decos) => {
    const views = pair();
    try {
      const walks = countWalks(views.fast);
      views.step(change, decos?.(views.fast.state.doc));
      expectSame(views);
      expect(walks()).toBe(1);
      // And typing after it goes the short way again.
      const at = startOf(views.fast.state.doc, 2) + 2;
      views.step((s) => s.tr.insertText("k", at), views.decos.length ? views.decos : undefined);
      expectSame(views);
    } finally {
      views.destroy();
    }
  });

  it("matches the editor's own update over random edits and decorations", () => {
    let seed = 11;
    const random = (n: number) => {
      seed = (seed * 1103515245 + 12345) & 0x7fffffff;
      return (seed >>> 16) % n;
    };
    const views = pair(30);
    try {
      const walks = countWalks(views.fast);
      for (let round = 0; round < 150; round++) {
        const doc = views.fast.state.doc;
        const i = random(doc.childCount);
        const at = startOf(doc, i);
        const node = doc.child(i);
        const inside = node.firstChild?.isTextblock ? at + 2 : at + 1;
        const decos: Deco[] = [];
        for (let d = 0; d < 3; d++) {
          const j = random(doc.childCount);
          const s = startOf(doc, j);
          const size = doc.child(j).nodeSize;
          decos.push(
            d === 0
              ? { kind: "node", from: s, to: s + size, tag: `n${random(3)}` }
              : d === 1
                ? { kind: "inline", from: s + 1, to: s + Math.max(2, size - 1), tag: `i${random(3)}` }
                : { kind: "widget", from: s + 1, to: s + 1, tag: `w${random(3)}` },
          );
        }
        const kind = random(6);
        views.step(
          (s) =>
            kind === 0
              ? s.tr.insertText("ab", inside)
              : kind === 1 && node.textContent.length > 2
                ? s.tr.delete(inside, inside + 1)
                : kind === 2
                  ? s.tr.addMark(at + 1, at + Math.max(2, node.nodeSize - 1), schema.marks["strong"]!.create())
                  : kind === 3 && doc.childCount > 5
                    ? s.tr.delete(at, at + node.nodeSize)
                    : kind === 4
                      ? s.tr.insert(at, p(`new ${round}`))
                      : null,
          // New decorations on their own, else the ones there move with the edit (those it swallows go).
          kind === 5
            ? decos
            : (tr) =>
                views.decos
                  .map((d) => ({ ...d, from: tr.mapping.map(d.from, 1), to: tr.mapping.map(d.to, -1) }))
                  .filter((d) => (d.kind === "widget" ? d.from === d.to : d.from < d.to) && tr.doc.resolve(d.from).depth > 0),
        );
        expectSame(views);
      }
      // Most rounds went the short way (else this compared the editor with itself).
      expect(walks()).toBeLessThan(75);
    } finally {
      views.destroy();
    }
  });
});
