// A keystroke changes one top-level block, but the editor view matches every
// top-level block's view against the new document, one by one, on every
// update, and does the same when only a decoration moved (a selection's
// placeholder, say): at 14,000 blocks (a 1 MB document of short paragraphs)
// those walks were most of a keystroke in the desktop engine. When the new
// document has the shown one's top-level blocks but for a few replaced in
// place, only the views of the blocks whose node, decorations or DOM changed
// are updated here. Anything else (blocks added, removed or moved, document-
// level widgets, decorations across blocks, a composition) goes the editor's
// own way, which also takes over when a block's view refuses its update.
//
// This works on the editor view's internal view tree (`docView` and its
// children), whose shape is checked before it is used: with a view library
// that differs, nothing is changed.

import type { Node } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey } from "@milkdown/kit/prose/state";
import type { Decoration, DecorationSource, EditorView } from "@milkdown/kit/prose/view";
import { blockStarts, carryBlockStarts, indexAt } from "./block-starts";

/** The parts of the view library's view tree used here. */
interface Desc {
  parent: Desc | null | undefined;
  node: Node | null;
  children: Desc[];
  dom: globalThis.Node;
  contentDOM: HTMLElement | null;
  outerDeco: readonly Decoration[];
  innerDeco: DecorationSource;
  /** Non-zero when the engine changed the DOM under it; `CHILD_DAMAGE` alone: only below a child. */
  damage: number;
  update(node: Node, outer: readonly Decoration[], inner: DecorationSource, view: EditorView, pos: number): boolean;
  posBeforeChild(child: Desc): number;
}

const CHILD_DAMAGE = 1;

/** More blocks to update than this, and the editor's own walk costs no more. */
export const MAX_BLOCKS = 16;

/** A decoration's members the library keeps internal. */
interface DecorationParts {
  type: { eq(other: unknown): boolean };
  inline: boolean;
  widget: boolean;
}

const parts = (d: Decoration) => d as unknown as DecorationParts;

const enabled = new WeakSet<EditorView>();
const patched = new WeakSet<object>();
/**
 * Document views whose top level is in step with their document: one view
 * per top-level block, of that very node. Taken away while an update runs.
 */
const settled = new WeakSet<Desc>();

function settle(desc: Desc): void {
  if (desc.node && desc.children.length === desc.node.childCount) settled.add(desc);
}

/** What the editor itself compares of a node's own decorations: their kinds and attributes, in order. */
function sameOuter(a: readonly Decoration[], b: readonly Decoration[]): boolean {
  if (a.length !== b.length) return false;
  for (let i = 0; i < a.length; i++) if (!parts(a[i]!).type.eq(parts(b[i]!).type)) return false;
  return true;
}

/** Index of the block holding [from, to) given the blocks' starts and the content size; -1 when it is not inside one block. */
function blockOf(starts: readonly number[], size: number, from: number, to: number): number {
  if (starts.length === 0) return -1;
  const i = indexAt(starts, from);
  const end = i + 1 < starts.length ? starts[i + 1]! : size;
  return starts[i]! <= from && to <= end ? i : -1;
}

/**
 * Every decoration of `source` by the block holding it, as places relative to
 * the block's start with the decoration; null when one is not inside a single
 * block.
 */
function decorationsByBlock(source: DecorationSource, starts: readonly number[], size: number): Map<number, Decoration[]> | null {
  const out = new Map<number, Decoration[]>();
  let across = false;
  source.forEachSet((set) => {
    if (across) return;
    for (const d of set.find()) {
      const i = blockOf(starts, size, d.from, d.to);
      if (i < 0) {
        across = true;
        return;
      }
      const list = out.get(i);
      if (list) list.push(d);
      else out.set(i, [d]);
    }
  });
  return across ? null : out;
}

/** Decorations in one block beyond this many are not matched one by one: the block's view is updated and compares them itself. */
const MATCHED_IN_BLOCK = 64;

/** True when two blocks' decorations are the same, each relative to its own block's start. */
function sameInBlock(a: readonly Decoration[] | undefined, aStart: number, b: readonly Decoration[] | undefined, bStart: number): boolean {
  const x = a ?? [];
  const y = b ?? [];
  if (x.length !== y.length || x.length > MATCHED_IN_BLOCK) return false;
  const taken = new Set<number>();
  for (const d of x) {
    let match = -1;
    for (let m = 0; m < y.length && match < 0; m++) {
      const e = y[m]!;
      if (!taken.has(m) && d.from - aStart === e.from - bStart && d.to - aStart === e.to - bStart && parts(d).type.eq(parts(e).type)) match = m;
    }
    if (match < 0) return false;
    taken.add(match);
  }
  return true;
}

/**
 * Updates the document view `desc` to `doc` by updating only the views of the
 * top-level blocks that need it; false when the update is not of that kind
 * or a block's view refused it (the editor's own update then finishes it,
 * keeping what was updated here).
 */
function updateBlocks(desc: Desc, doc: Node, outer: readonly Decoration[], inner: DecorationSource, view: EditorView): boolean {
  const old = desc.node;
  if (!old || view.composing || desc.damage & ~CHILD_DAMAGE || !desc.contentDOM) return false;
  if (!doc.sameMarkup(old) || !sameOuter(outer, desc.outerDeco)) return false;
  const a = old.content.content;
  const b = doc.content.content;
  const children = desc.children;
  const count = b.length;
  if (a.length !== count || children.length !== count) return false;
  const todo = new Set<number>();
  for (let i = 0; i < count; i++) {
    const child = children[i]!;
    if (child.node !== a[i]) return false;
    if (a[i] !== b[i] || child.damage) {
      todo.add(i);
      if (todo.size > MAX_BLOCKS) return false;
    }
  }
  // Cached per document, and carried from the last one when a keystroke changed one block.
  carryBlockStarts(old, doc);
  const oldStarts = blockStarts(old);
  const newStarts = blockStarts(doc);
  const locals = (inner as DecorationSource & { locals(node: Node): readonly Decoration[] }).locals(doc);
  for (const d of locals) if (parts(d).inline || parts(d).widget) return false;
  const before = decorationsByBlock(desc.innerDeco, oldStarts, old.content.size);
  const after = decorationsByBlock(inner, newStarts, doc.content.size);
  if (!before || !after) return false;
  for (const i of new Set([...before.keys(), ...after.keys()])) {
    if (todo.has(i) || sameInBlock(before.get(i), oldStarts[i]!, after.get(i), newStarts[i]!)) continue;
    todo.add(i);
    if (todo.size > MAX_BLOCKS) return false;
  }
  for (const i of todo) {
    const node = b[i]!;
    const start = newStarts[i]!;
    const own = locals.filter((d) => d.from === start && d.to === start + node.nodeSize);
    const child = children[i]!;
    const dom = child.dom;
    if (!child.update(node, own, inner.forChild(start, node), view, start)) return false;
    if (child.dom !== dom) {
      const parent = desc.contentDOM;
      if (dom.parentNode === parent) parent.replaceChild(child.dom, dom);
      else parent.insertBefore(child.dom, children[i + 1]?.dom ?? null);
      const tracked = view as unknown as { trackWrites: unknown };
      if (tracked.trackWrites === parent) tracked.trackWrites = null;
    }
  }
  desc.node = doc;
  desc.innerDeco = inner;
  desc.damage = 0;
  return true;
}

function looksLikeViewTree(desc: unknown): desc is Desc {
  const d = desc as Partial<Desc> | null;
  return !!d && Array.isArray(d.children) && typeof d.update === "function" && typeof d.damage === "number" && "innerDeco" in d && "outerDeco" in d && d.node != null;
}

/**
 * Lets `view` update the few top-level blocks an update changes without
 * walking the others, and find where a top-level block's view starts from
 * the document's block starts: the editor adds up the sizes of every block
 * before it, which every node view asking for its position, every DOM change
 * read back and every caret placed did once or more on each keystroke.
 */
export function updateBlocksAlone(view: EditorView): void {
  const docView = (view as unknown as { docView?: unknown }).docView;
  if (!looksLikeViewTree(docView)) return;
  enabled.add(view);
  settle(docView);
  const proto = Object.getPrototypeOf(docView) as Desc;
  if (patched.has(proto)) return;
  patched.add(proto);
  const update = proto.update;
  proto.update = function (this: Desc, node, outer, inner, v, pos) {
    if (this.parent || !v || !enabled.has(v) || (v as unknown as { docView: unknown }).docView !== this) return update.call(this, node, outer, inner, v, pos);
    settled.delete(this);
    const done = updateBlocks(this, node, outer, inner, v) || update.call(this, node, outer, inner, v, pos);
    if (done) settle(this);
    return done;
  };
  const posBeforeChild = proto.posBeforeChild;
  proto.posBeforeChild = function (this: Desc, child) {
    if (!this.parent && settled.has(this)) {
      const i = this.children.indexOf(child);
      if (i >= 0 && child.node === this.node!.content.content[i]) return blockStarts(this.node!)[i]!;
    }
    return posBeforeChild.call(this, child);
  };
}

/** Turns the block-wise update on for the editor it is part of. */
export function blockUpdatePlugin(): Plugin {
  return new Plugin({
    key: new PluginKey("tolva-block-update"),
    view(view) {
      updateBlocksAlone(view);
      return { destroy: () => void enabled.delete(view) };
    },
  });
}
