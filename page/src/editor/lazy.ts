// Lazy rendering of long documents. A document of thousands of top-level
// blocks would make the editor build thousands of DOM subtrees (code editors,
// tables, images) before anything shows. Here only the top-level blocks in a
// window around the visible part of the pane, plus the blocks holding the
// selection and pinned positions, are rendered for real; every other
// top-level block is a placeholder of its estimated height. The document is
// never changed: node decorations say which blocks are real, and the node
// views follow them.
//
// The plug-in also draws the decorations of the page-wide decoration sources
// (AI proposals, ghost text) in every rich editor, lazy or not.
//
// Importing this module adds the renderer to every rich editor.

import { createTimer, type Ctx, type MilkdownPlugin } from "@milkdown/kit/ctx";
import { EditorStateReady, editorStateCtx, editorViewTimerCtx, nodeViewCtx } from "@milkdown/kit/core";
import { DOMSerializer, type Node, type NodeType, type Schema } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey, Selection, TextSelection, type EditorState, type Transaction } from "@milkdown/kit/prose/state";
import { Decoration, DecorationSet, type EditorView, type NodeView, type NodeViewConstructor } from "@milkdown/kit/prose/view";
import { $prose } from "@milkdown/kit/utils";
import { LAZY_MIN_BLOCKS, onOpeningDocument, OPENING_DOCUMENT, POSITIONS_UNCHANGED, registerLazyController, type LazyController } from "./lazy-controller";
import { firstIndexWhere, lastIndexWhere } from "./bisect";
import { blockStarts, carryBlockStarts, indexAt } from "./block-starts";
import { elementAt, topBlockOf } from "./position";
import { blockBox, gatherRuns, setPlaceholderHeight } from "./placeholder-runs";
import { richEditorParts } from "./rich-editor";

// ---- constants ------------------------------------------------------------------------

/**
 * The first window holds the first blocks whose estimated heights fill the
 * pane and this many pixels more: about one screen, since every real block in
 * it is built in the one task that shows the document. The window then grows
 * to its full size a few blocks a frame.
 */
export const INITIAL_MARGIN_PX = 100;
/** A refresh makes at most this many blocks real beyond the visible ones; the rest follow in the next frames. */
export const GROW_BLOCKS = 4;
/** The width estimates assume before anything has been measured. */
export const DEFAULT_WIDTH = 700;
/** Pane height assumed while the pane reports none. */
const DEFAULT_PANE_HEIGHT = 800;
/** A window may hold this many blocks more than four times the visible range before it is cut down. */
const WINDOW_SLACK_BLOCKS = 60;
const FACTOR_MIN = 0.25;
const FACTOR_MAX = 4;
/** A page move keeps this much of the last page in view. */
const PAGE_OVERLAP_PX = 40;
/** Smaller shifts of the visible content are not worth a scroll. */
const SHIFT_EPSILON_PX = 0.5;

export const LAZY_KEY = new PluginKey<LazyState>("tolva-lazy");

/** Resolved once the renderer has settled the node views the editor view is built with; the view waits for it. */
export const TolvaLazyViewsReady = createTimer("TolvaLazyViewsReady");

// ---- state -------------------------------------------------------------------------------

export type LazyState =
  | { active: false }
  | {
      active: true;
      /** The window: every top-level block overlapping [from, to) is real. */
      from: number;
      to: number;
      /** Positions whose top-level blocks are real until the window moves. */
      pins: readonly number[];
      /** The real markers. */
      decorations: DecorationSet;
    };

/** Transaction meta under `LAZY_KEY`. */
export interface LazyMeta {
  /** Sets the window and clears the pins. */
  window?: readonly [number, number];
  /** Adds a pin. */
  pin?: number;
}

/** The decoration-spec flag of a real marker. */
const REAL = { tolvaReal: true };

const isRealMarker = (deco: Decoration) => (deco.spec as { tolvaReal?: unknown }).tolvaReal === true;
const hasRealMarker = (decos: readonly Decoration[]) => decos.some(isRealMarker);

export function lazyState(state: EditorState): LazyState | undefined {
  return LAZY_KEY.getState(state);
}


/** First and last index of the blocks overlapping [from, to); last < first when there are none. */
function windowBlocks(doc: Node, from: number, to: number): [number, number] {
  const starts = blockStarts(doc);
  if (starts.length === 0 || to <= from) return [0, -1];
  return [indexAt(starts, from), indexAt(starts, to - 1)];
}

/** Indices of the blocks that are real: the window's, the selection's and the pinned ones, in order. */
function realIndices(doc: Node, from: number, to: number, selection: Selection, pins: readonly number[]): number[] {
  const starts = blockStarts(doc);
  if (starts.length === 0) return [];
  const real = new Set<number>();
  const [first, last] = windowBlocks(doc, from, to);
  for (let i = first; i <= last; i++) real.add(i);
  real.add(indexAt(starts, selection.from));
  real.add(indexAt(starts, selection.to));
  for (const pin of pins) real.add(indexAt(starts, pin));
  return [...real].sort((a, b) => a - b);
}

function realMarkers(doc: Node, from: number, to: number, selection: Selection, pins: readonly number[]): DecorationSet {
  const starts = blockStarts(doc);
  const decos = realIndices(doc, from, to, selection, pins).map((i) => Decoration.node(starts[i]!, starts[i]! + doc.child(i).nodeSize, {}, REAL));
  return decos.length === 0 ? DecorationSet.empty : DecorationSet.create(doc, decos);
}

/**
 * The markers of the state before `tr`, mapped through it, when they still
 * mark exactly the blocks that must be real now; null when they do not (a
 * block split, joined or pasted in). Building a set afresh matches every
 * marker against every top-level block, which at thousands of blocks was the
 * largest part of a keystroke's state update; mapping touches the markers only.
 */
function mappedMarkers(previous: DecorationSet, tr: Transaction, doc: Node, from: number, to: number, selection: Selection, pins: readonly number[]): DecorationSet | null {
  const want = realIndices(doc, from, to, selection, pins);
  const mapped = previous.map(tr.mapping, doc);
  const found = mapped.find();
  if (found.length !== want.length) return null;
  found.sort((a, b) => a.from - b.from);
  const starts = blockStarts(doc);
  for (let j = 0; j < want.length; j++) {
    const i = want[j]!;
    const deco = found[j]!;
    if (!isRealMarker(deco) || deco.from !== starts[i] || deco.to !== starts[i]! + doc.child(i).nodeSize) return null;
  }
  return mapped;
}

/** True when the old markers already make every block the new selection needs real. */
function selectionStaysReal(doc: Node, from: number, to: number, before: Selection, after: Selection): boolean {
  const starts = blockStarts(doc);
  const [first, last] = windowBlocks(doc, from, to);
  const previous = new Set([indexAt(starts, before.from), indexAt(starts, before.to)]);
  return [after.from, after.to].every((pos) => {
    const i = indexAt(starts, pos);
    return (first <= i && i <= last) || previous.has(i);
  });
}

const clamp = (value: number, lo: number, hi: number) => Math.min(hi, Math.max(lo, value));

/**
 * The window (block indices) a refresh moves to: every visible block
 * [top, bottom], widened towards the target [from, to] one block down and one
 * up in turn, until `budget` blocks outside the current window [first, last]
 * have been taken in. Blocks that are real already come for free.
 */
export function grownWindow(
  visible: readonly [number, number],
  target: readonly [number, number],
  current: readonly [number, number],
  budget: number,
): [number, number] {
  const [first, last] = current;
  const costs = (i: number) => (i < first || i > last ? 1 : 0);
  let [lo, hi] = visible;
  const [from, to] = [Math.min(target[0], lo), Math.max(target[1], hi)];
  let left = budget;
  while ((lo > from || hi < to) && left > 0) {
    if (hi < to) left -= costs(++hi);
    if (lo > from && left > 0) left -= costs(--lo);
  }
  return [lo, hi];
}

/** The first window of a document: the first blocks up to `height` px of placeholder height. */
function initialWindow(doc: Node, height: number): [number, number] {
  let total = 0;
  let to = 0;
  for (let i = 0; i < doc.childCount && total < height; i++) {
    const node = doc.child(i);
    total += placeholderHeight(node, DEFAULT_WIDTH);
    to += node.nodeSize;
  }
  return [0, to];
}

function activeState(doc: Node, selection: Selection, from: number, to: number, pins: readonly number[]): LazyState {
  return { active: true, from, to, pins, decorations: realMarkers(doc, from, to, selection, pins) };
}

/** The plug-in state after `tr`. */
function applyLazy(tr: Transaction, value: LazyState, oldState: EditorState, newState: EditorState): LazyState {
  if (!value.active) return value;
  const meta = tr.getMeta(LAZY_KEY) as LazyMeta | undefined;
  const selectionChanged = !oldState.selection.eq(newState.selection);
  if (!meta && !tr.docChanged && !selectionChanged) return value;

  let { from, to, pins } = value;
  if (tr.docChanged) carryBlockStarts(oldState.doc, newState.doc);
  if (tr.docChanged && !tr.getMeta(POSITIONS_UNCHANGED)) {
    const [oldFirst, oldLast] = windowBlocks(oldState.doc, from, to);
    from = tr.mapping.map(from, -1);
    to = tr.mapping.map(to, 1);
    pins = pins.map((pin) => tr.mapping.map(pin));
    // A change that swallows the window's end (replacing the whole document,
    // say) would stretch the window over everything that came in and render
    // all of it at once. Keep it to the number of blocks it had; the next
    // refresh places it around what is visible.
    const keep = Math.max(1, oldLast - oldFirst + 1);
    const [first, last] = windowBlocks(tr.doc, from, to);
    if (last - first + 1 > keep + WINDOW_SLACK_BLOCKS) {
      const starts = blockStarts(tr.doc);
      const end = first + keep - 1;
      to = starts[end]! + tr.doc.child(end).nodeSize;
    }
  }
  if (meta?.window) {
    [from, to] = meta.window;
    pins = [];
  }
  if (typeof meta?.pin === "number" && !pins.includes(meta.pin)) pins = [...pins, meta.pin];

  const size = newState.doc.content.size;
  from = clamp(from, 0, size);
  to = clamp(to, from, size);
  pins = pins.map((pin) => clamp(pin, 0, size));

  if (!meta && !tr.docChanged && selectionStaysReal(newState.doc, from, to, oldState.selection, newState.selection)) return value;
  if (!meta && tr.docChanged) {
    const decorations = mappedMarkers(value.decorations, tr, newState.doc, from, to, newState.selection, pins);
    if (decorations) return { active: true, from, to, pins, decorations };
  }
  return activeState(newState.doc, newState.selection, from, to, pins);
}

// ---- heights -----------------------------------------------------------------------------

const LINE_PX = 28;

/** Estimated height of a top-level block at content width `width`. */
export function estimateHeight(node: Node, width: number): number {
  const perLine = Math.max(20, width / 9);
  const lines = (chars: number) => Math.max(1, Math.ceil(chars / perLine));
  switch (node.type.name) {
    case "heading":
      return 64;
    case "code_block":
      return node.textContent.split("\n").length * 22 + 70;
    case "table":
      return node.childCount * 46 + 24;
    case "image-block":
      return 320;
    case "hr":
      return 40;
    case "bullet_list":
    case "ordered_list":
      return (node.childCount + lines(node.textContent.length)) * LINE_PX + 16;
    default:
      return lines(node.textContent.length) * LINE_PX + 16;
  }
}

interface Measured {
  height: number;
  estimate: number;
  /** The factor generation it was counted in. */
  generation: number;
}

export interface TypeStats {
  /** Blocks counted, the sums of their measured heights and of their estimates, and the factor. */
  blocks: number;
  measured: number;
  estimated: number;
  factor: number;
}

// Page-wide: measured heights live as long as their nodes; the per-type
// factors until the content width changes.
const measuredHeights = new WeakMap<Node, Measured>();
const typeStats = new Map<string, TypeStats>();
let generation = 0;
let factorWidth: number | undefined;

/** Records the real height of a top-level block and lets its type's factor learn from it. */
export function recordMeasuredHeight(node: Node, height: number, width: number): void {
  const previous = measuredHeights.get(node);
  // Measured again unchanged (each refresh measures the whole window): nothing to learn, and no estimate to work out.
  if (previous && previous.generation === generation && previous.height === height) return;
  const estimate = estimateHeight(node, width);
  const name = node.type.name;
  let stats = typeStats.get(name);
  if (!stats) typeStats.set(name, (stats = { blocks: 0, measured: 0, estimated: 0, factor: 1 }));
  if (previous && previous.generation === generation) {
    stats.blocks--;
    stats.measured -= previous.height;
    stats.estimated -= previous.estimate;
  }
  measuredHeights.set(node, { height, estimate, generation });
  stats.blocks++;
  stats.measured += height;
  stats.estimated += estimate;
  stats.factor = stats.estimated > 0 ? clamp(stats.measured / stats.estimated, FACTOR_MIN, FACTOR_MAX) : 1;
}

/** The learned factor of a block type, undefined while nothing was measured. */
export function typeFactor(name: string): number | undefined {
  return typeStats.get(name)?.factor;
}

/** What has been learned so far, per block type. */
export function learnedHeights(): Record<string, Readonly<TypeStats>> {
  return Object.fromEntries([...typeStats].map(([name, stats]) => [name, { ...stats }]));
}

/** Notes the content width a refresh works at; a change forgets every learned factor. */
export function noteContentWidth(width: number): void {
  if (factorWidth !== undefined && width !== factorWidth) {
    typeStats.clear();
    generation++;
  }
  factorWidth = width;
}

/** Height of a block's placeholder: its measured height, else its estimate scaled by its type's factor. */
export function placeholderHeight(node: Node, width: number): number {
  const measured = measuredHeights.get(node);
  if (measured) return measured.height;
  return Math.round(estimateHeight(node, width) * (typeFactor(node.type.name) ?? 1));
}

// ---- decoration sources ------------------------------------------------------------------

/** Answers decorations for an editor state: a set, a list, or nothing. */
export type DecorationSourceFn = (state: EditorState) => DecorationSet | readonly Decoration[] | null | undefined | void;

const sources: DecorationSourceFn[] = [];
let sourcesVersion = 0;
const drawn = new WeakMap<EditorState, { version: number; set: DecorationSet }>();

/** Adds a page-wide decoration source, drawn in every rich editor; the returned function removes it. */
export function registerDecorationSource(source: DecorationSourceFn): () => void {
  sources.push(source);
  sourcesVersion++;
  return () => {
    const i = sources.indexOf(source);
    if (i < 0) return;
    sources.splice(i, 1);
    sourcesVersion++;
  };
}

/** The real markers of `state` (when lazy) with every source's decorations. */
function decorationsOf(state: EditorState): DecorationSet {
  const cached = drawn.get(state);
  if (cached && cached.version === sourcesVersion) return cached.set;
  const own = LAZY_KEY.getState(state);
  const base = own?.active ? own.decorations : DecorationSet.empty;
  const sets: DecorationSet[] = [];
  const extra: Decoration[] = [];
  for (const source of sources) {
    const answer = source(state);
    if (!answer) continue;
    if (answer instanceof DecorationSet) {
      if (answer !== DecorationSet.empty) sets.push(answer);
    } else {
      extra.push(...answer);
    }
  }
  let set = base;
  if (base === DecorationSet.empty && sets.length === 1 && extra.length === 0) set = sets[0]!;
  else if (sets.length > 0 || extra.length > 0) set = base.add(state.doc, [...sets.flatMap((s) => s.find()), ...extra]);
  drawn.set(state, { version: sourcesVersion, set });
  return set;
}

// ---- node views --------------------------------------------------------------------------

/** The node each top-level block element currently shows, to walk from one block's element to the next. */
const shownNode = new WeakMap<Element, Node>();

/** NodeView members the wrapper hands through to the kit's view. */
const FORWARDED = ["selectNode", "deselectNode", "setSelection", "stopEvent", "ignoreMutation", "destroy"] as const;

interface Editor {
  /** Settled once: by the first state when the kit is given the content, else by the opening document. */
  decision: boolean | undefined;
  /** The start-up step has run; a decision now can no longer reach the view's construction. */
  started: boolean;
  /** Content width the estimates of new placeholders use. */
  width: number;
  /** A placeholder or real top-level block came, went or changed height since the runs were last gathered. */
  runsChanged: boolean;
}

function isTopLevel(doc: Node, pos: number, node: Node): boolean {
  const starts = blockStarts(doc);
  if (starts.length === 0) return false;
  const i = indexAt(starts, pos);
  return starts[i] === pos && doc.child(i) === node;
}

function realView(
  editor: Editor,
  kit: NodeViewConstructor | undefined,
  ...args: Parameters<NodeViewConstructor>
): NodeView {
  const [node, view] = args;
  let current = node;
  let base: NodeView;
  if (kit) {
    base = kit(...args);
  } else {
    const spec = node.type.spec.toDOM?.(node);
    base = spec ? DOMSerializer.renderSpec(view.dom.ownerDocument, spec) : { dom: view.dom.ownerDocument.createElement("div") };
  }
  const real: NodeView = {
    dom: base.dom,
    contentDOM: base.contentDOM,
    update(next, decorations, inner) {
      // Without its marker the block goes back to a placeholder: refusing makes the editor rebuild it.
      if (!hasRealMarker(decorations)) return false;
      const accepted = base.update ? base.update(next, decorations, inner) : next.sameMarkup(current) && (base.contentDOM != null || next.isLeaf);
      if (accepted) {
        current = next;
        shownNode.set(real.dom, next);
      }
      return accepted;
    },
  };
  for (const name of FORWARDED) {
    const member = base[name] as ((...a: unknown[]) => unknown) | undefined;
    if (typeof member === "function") (real as unknown as Record<string, unknown>)[name] = (...a: unknown[]) => member.apply(base, a);
  }
  // A real block gone from between two runs of placeholders joins them.
  const destroy = real.destroy;
  real.destroy = () => {
    editor.runsChanged = true;
    destroy?.();
  };
  if (base.multiType) real.multiType = true;
  shownNode.set(real.dom, node);
  return real;
}

function placeholderView(node: Node, view: EditorView, editor: Editor): NodeView {
  const dom = view.dom.ownerDocument.createElement("div");
  dom.className = "tolva-lazy";
  dom.contentEditable = "false";
  setPlaceholderHeight(dom, placeholderHeight(node, editor.width));
  shownNode.set(dom, node);
  editor.runsChanged = true;
  let current = node;
  return {
    dom,
    update(next, decorations) {
      if (hasRealMarker(decorations)) return false;
      if (next !== current) {
        current = next;
        setPlaceholderHeight(dom, placeholderHeight(next, editor.width));
        shownNode.set(dom, next);
        editor.runsChanged = true;
      }
      return true;
    },
    ignoreMutation: () => true,
    destroy: () => void (editor.runsChanged = true),
  };
}

/** The lazy factory of one block type, over the kit's own view for it (if any). */
function lazyFactory(kit: NodeViewConstructor | undefined, editor: Editor): NodeViewConstructor {
  return (node, view, getPos, outer, inner) => {
    const pos = getPos();
    if (pos === undefined || !isTopLevel(view.state.doc, pos, node)) {
      // A nested block: the kit's view, or the ordinary rendering when it has none.
      return kit ? kit(node, view, getPos, outer, inner) : (null as unknown as NodeView);
    }
    if (!hasRealMarker(outer)) return placeholderView(node, view, editor);
    editor.runsChanged = true;
    return realView(editor, kit, node, view, getPos, outer, inner);
  };
}

function blockTypes(schema: Schema): NodeType[] {
  return Object.values(schema.nodes).filter((type) => type.isBlock && type !== schema.topNodeType);
}

/** Every block type's view made lazy; other views stay as they are. */
function wrapNodeViews(
  kit: Readonly<Record<string, NodeViewConstructor>>,
  schema: Schema,
  editor: Editor,
): Record<string, NodeViewConstructor> {
  const out: Record<string, NodeViewConstructor> = { ...kit };
  for (const type of blockTypes(schema)) out[type.name] = lazyFactory(kit[type.name], editor);
  return out;
}

// ---- refreshing ------------------------------------------------------------------------

/** Elements of top-level blocks for one refresh; neighbours are found by walking siblings. */
class BlockElements {
  readonly starts: number[];
  private readonly found = new Map<number, HTMLElement | null>();

  constructor(
    private readonly view: EditorView,
    readonly doc: Node,
  ) {
    this.starts = blockStarts(doc);
  }

  get count(): number {
    return this.starts.length;
  }

  at(i: number): HTMLElement | null {
    if (this.found.has(i)) return this.found.get(i)!;
    // Looking a block up by position walks the top-level list up to it (a
    // binary search over 14,000 blocks did so a dozen times a frame). The
    // editor's i-th element is the block's while nothing stands between
    // blocks, and the next block's element is the previous one's sibling.
    let el: HTMLElement | null = null;
    const node = this.doc.child(i);
    const direct = this.view.dom.children[i];
    if (direct instanceof HTMLElement && shownNode.get(direct) === node) el = direct;
    const sibling = el ? null : this.found.get(i - 1)?.nextElementSibling;
    if (sibling instanceof HTMLElement && shownNode.get(sibling) === node) el = sibling;
    el ??= elementAt(this.view, this.starts[i]!);
    this.found.set(i, el);
    return el;
  }

  /** First block whose bottom lies below `y`; null when an element is missing. */
  firstBottomBelow(y: number): number | null {
    const found = firstIndexWhere(this.count, (i) => {
      const el = this.at(i);
      return el ? blockBox(el).bottom > y : null;
    });
    return found === null ? null : Math.min(found, this.count - 1);
  }

  /** Last block whose top lies above `y`; null when an element is missing. */
  lastTopAbove(y: number): number | null {
    const found = lastIndexWhere(this.count, (i) => {
      const el = this.at(i);
      return el ? blockBox(el).top < y : null;
    });
    return found === null ? null : Math.max(found, 0);
  }
}

/**
 * A caret near `pos`, after the code block holding it if any: a code block's
 * own editor takes the keys once the caret is inside, so the next Page Down
 * would move within the code.
 */
function outsideCode(doc: Node, pos: number): Selection {
  const near = Selection.near(doc.resolve(pos));
  const $head = near.$head;
  for (let d = $head.depth; d > 0; d--) {
    if ($head.node(d).type.spec.code) return Selection.near(doc.resolve($head.after(d)), 1);
  }
  return near;
}

/**
 * Dispatches a transaction of the renderer's own. In an engine without
 * scroll anchoring (WebKit: it has no `overflow-anchor`, which is how the
 * editor tells), the editor keeps the scroll position itself around every
 * update: it looks up the element at the pane's top before and puts it back
 * after, two forced layouts of the whole document. The renderer moves the
 * pane itself after its window changes, and its selection moves (Page Down,
 * Ctrl+End) come after it has scrolled, so the editor is told the engine
 * anchors, as in Chromium, for these transactions only.
 */
function dispatchOwn(view: EditorView, tr: Transaction): void {
  const style = view.dom.style;
  if ((style as { overflowAnchor?: string }).overflowAnchor != null) {
    view.dispatch(tr);
    return;
  }
  const own = Object.getOwnPropertyDescriptor(style, "overflowAnchor");
  Object.defineProperty(style, "overflowAnchor", { value: "none", configurable: true });
  try {
    view.dispatch(tr);
  } finally {
    if (own) Object.defineProperty(style, "overflowAnchor", own);
    else delete (style as { overflowAnchor?: string }).overflowAnchor;
  }
}

/**
 * A caret key's move (Home, an arrow) is in the page's selection before the
 * editor hears of it, on the selection's change event, a task later. An
 * update of the renderer's that redraws blocks in between would write the
 * editor's older caret back over it (a Tab pressed right after Home, while
 * a document just opened still grows its window, indented the old place):
 * the editor reads it first, as on that event. Called before a transaction
 * is built.
 */
function readCaret(view: EditorView): void {
  if (!view.hasFocus()) return;
  const doc = view.dom.ownerDocument;
  const sel = doc.getSelection();
  if (!sel?.anchorNode || !sel.focusNode || !view.dom.contains(sel.anchorNode)) return;
  const { anchor, head } = view.state.selection;
  try {
    if (view.posAtDOM(sel.anchorNode, sel.anchorOffset) === anchor && view.posAtDOM(sel.focusNode, sel.focusOffset) === head) return;
  } catch {
    // A node the editor does not map: let it read the selection itself.
  }
  doc.dispatchEvent(new Event("selectionchange"));
}

/** The lazy view of each editor view that renders lazily, for its key handling. */
const lazyViews = new WeakMap<EditorView, LazyView>();

class LazyView {
  private running = false;
  /** The editor element's children when the runs were last gathered: a widget between blocks breaks a run too. */
  private children = -1;
  /** The last refresh stopped short of its target window. */
  private growing = false;
  private pending = 0;
  private scrollFrames: number[] = [];
  private readonly win: Window;
  private anchorStyle = "";
  private unregister: (() => void) | null = null;
  private readonly onScroll = () => this.schedule();

  constructor(
    private readonly view: EditorView,
    private readonly pane: HTMLElement,
    private readonly editor: Editor,
  ) {
    this.win = pane.ownerDocument.defaultView ?? window;
    this.gather();
    this.start();
  }

  private get state(): LazyState | undefined {
    return LAZY_KEY.getState(this.view.state);
  }

  /** Starts listening once the editor turns out to be lazy (when its view is made, or when the opening document arrives). */
  private start(): void {
    if (this.running || !this.state?.active) return;
    this.running = true;
    this.editor.width = this.view.dom.clientWidth || this.editor.width;
    // The browser's own scroll anchoring would fight the compensation below.
    this.anchorStyle = this.pane.style.overflowAnchor;
    this.pane.style.overflowAnchor = "none";
    this.pane.addEventListener("scroll", this.onScroll, { passive: true });
    this.win.addEventListener("resize", this.onScroll);
    const controller: LazyController = {
      refresh: () => this.refresh(),
      reveal: (pos) => this.pin(pos),
      topBlock: () => topBlockOf(this.view, this.pane),
      scrollToBlock: (target) => this.scrollToBlock(target),
    };
    const unregister = registerLazyController(this.view, controller);
    lazyViews.set(this.view, this);
    this.unregister = () => {
      unregister();
      lazyViews.delete(this.view);
    };
    // The first window fills the pane already: the first frame paints it
    // alone, the margins come after (built in that frame's callbacks, they
    // held the first painted text of a 1 MB opening back by 100–200 ms).
    this.scheduleGrowth();
  }

  update(prev: EditorState): void {
    this.gather();
    if (!this.running) this.start();
    else if (prev.doc !== this.view.state.doc) this.schedule();
  }

  /** Gathers the placeholders into runs again when a top-level block came, went or changed height (a keystroke in a real block does neither). */
  gather(): void {
    const count = this.view.dom.childElementCount;
    if (!this.editor.runsChanged && count === this.children) return;
    this.editor.runsChanged = false;
    this.children = count;
    gatherRuns(this.view.dom);
  }

  destroy(): void {
    if (this.pending) this.win.cancelAnimationFrame(this.pending);
    this.pending = 0;
    for (const frame of this.scrollFrames.splice(0)) this.win.cancelAnimationFrame(frame);
    if (!this.running) return;
    this.running = false;
    this.pane.removeEventListener("scroll", this.onScroll);
    this.win.removeEventListener("resize", this.onScroll);
    this.pane.style.overflowAnchor = this.anchorStyle;
    this.unregister?.();
    this.unregister = null;
  }

  private schedule(): void {
    if (this.pending) return;
    this.pending = this.win.requestAnimationFrame(() => {
      this.pending = 0;
      this.refresh();
    });
  }

  /**
   * The margins grow from the frame after the one that shows the new place:
   * growing in that frame's own callbacks delayed its paint (Page Down in
   * the desktop engine, 1 MB: 123 ms to painted content, 100 ms deferred).
   */
  private scheduleGrowth(): void {
    if (this.pending) return;
    this.pending = this.win.requestAnimationFrame(() => {
      this.pending = 0;
      this.schedule();
    });
  }

  private pin(pos: number): void {
    if (this.view.isDestroyed) return;
    readCaret(this.view);
    const size = this.view.state.doc.content.size;
    const meta: LazyMeta = { pin: clamp(Math.round(pos), 0, size) };
    dispatchOwn(this.view, this.view.state.tr.setMeta(LAZY_KEY, meta));
  }

  refresh(): void {
    const { view, pane } = this;
    const state = this.state;
    if (!state?.active || view.isDestroyed || !view.dom.isConnected) return;
    readCaret(view);
    const doc = view.state.doc;
    if (doc.childCount === 0) return;

    const width = view.dom.clientWidth || DEFAULT_WIDTH;
    noteContentWidth(width);
    this.editor.width = width;

    let blocks = new BlockElements(view, doc);
    const [first, last] = windowBlocks(doc, state.from, state.to);
    this.measure(blocks, first, last, width);

    const paneTop = pane.getBoundingClientRect().top;
    const height = pane.clientHeight || DEFAULT_PANE_HEIGHT;
    const paneBottom = paneTop + height;
    const top = blocks.firstBottomBelow(paneTop - height / 2);
    const bottom = blocks.lastTopAbove(paneBottom + height / 2);
    if (top === null || bottom === null) return;
    const visible = Math.max(1, bottom - top + 1);
    if (!this.growing && top >= first && bottom <= last && last - first + 1 <= 4 * visible + WINDOW_SLACK_BLOCKS) return;

    const from = blocks.firstBottomBelow(paneTop - 1.5 * height);
    const to = blocks.lastTopAbove(paneBottom + 1.5 * height);
    const anchor = blocks.firstBottomBelow(paneTop);
    if (from === null || to === null || anchor === null) return;
    const anchorTop = blockBox(blocks.at(anchor)!).top;
    const end = Math.max(from, to);
    // Every real block is built in this task; a jump far away builds only what shows, the margins come a few blocks a frame.
    const [lo, hi] = grownWindow([top, bottom], [from, end], [first, last], GROW_BLOCKS);
    this.growing = lo > from || hi < end;
    const meta: LazyMeta = { window: [blocks.starts[lo]!, blocks.starts[hi]! + doc.child(hi).nodeSize] };
    dispatchOwn(view, view.state.tr.setMeta(LAZY_KEY, meta));
    if (this.growing) this.scheduleGrowth();

    // Blocks above the visible one changed between placeholder and real; keep what is visible in place.
    blocks = new BlockElements(view, view.state.doc);
    const moved = blocks.at(anchor);
    if (!moved) return;
    const shift = blockBox(moved).top - anchorTop;
    if (Math.abs(shift) > SHIFT_EPSILON_PX) pane.scrollTop += shift;
  }

  /** Records the heights of the real blocks in the window: the distance from each block's top to the next one's. */
  private measure(blocks: BlockElements, first: number, last: number, width: number): void {
    const end = Math.min(last, blocks.count - 2);
    let el = first <= end ? blocks.at(first) : null;
    let top = el ? blockBox(el).top : 0;
    for (let i = first; i <= end && el; i++) {
      const next = blocks.at(i + 1);
      if (!next) return;
      const nextTop = blockBox(next).top;
      if (!el.classList.contains("tolva-lazy")) recordMeasuredHeight(blocks.doc.child(i), nextTop - top, width);
      el = next;
      top = nextTop;
    }
  }

  /**
   * Ctrl+Home and Ctrl+End: the caret to the start or end (the selection
   * stretched there with Shift), the pane to that edge. The blocks in
   * between are placeholders the engine's own caret cannot cross, and the
   * end moves as real heights replace estimates, so the pane follows it for
   * two more frames.
   */
  toEdge(end: boolean, extend: boolean): void {
    const { view, pane } = this;
    const doc = view.state.doc;
    const target = end ? Selection.atEnd(doc) : Selection.atStart(doc);
    const selection = extend ? TextSelection.between(view.state.selection.$anchor, target.$head) : target;
    dispatchOwn(view, view.state.tr.setSelection(selection));
    this.scrollNowAndNextFrames(() => {
      pane.scrollTop = end ? pane.scrollHeight : 0;
      this.refresh();
    });
  }

  /** Runs `step` now and on each of the next two frames (real heights replace estimates meanwhile); a later call cancels the frames left. */
  private scrollNowAndNextFrames(step: () => void): void {
    for (const frame of this.scrollFrames.splice(0)) this.win.cancelAnimationFrame(frame);
    const guarded = () => {
      if (!this.view.isDestroyed) step();
    };
    guarded();
    this.scrollFrames.push(
      this.win.requestAnimationFrame(() => {
        guarded();
        this.scrollFrames = [this.win.requestAnimationFrame(guarded)];
      }),
    );
  }

  /**
   * Page Down and Page Up: the pane moves by a page, what it then shows is
   * made real in the same task (so no placeholder is ever painted), and the
   * caret goes to where it was on the screen, as the engine would put it.
   */
  page(down: boolean, extend: boolean): void {
    const { view, pane } = this;
    const height = pane.clientHeight || DEFAULT_PANE_HEIGHT;
    const box = pane.getBoundingClientRect();
    const head = view.state.selection.head;
    let caret: { left: number; top: number } | null = null;
    try {
      const at = view.coordsAtPos(head);
      if (at.top >= box.top && at.top < box.bottom) caret = at;
    } catch {
      caret = null;
    }
    const before = pane.scrollTop;
    pane.scrollTop = before + (down ? 1 : -1) * Math.max(40, height - PAGE_OVERLAP_PX);
    const moved = pane.scrollTop !== before;
    this.refresh();
    // The window's margins follow the new place in the next frames even when
    // this page was real already: the page after it is then real too when
    // asked for, rather than built in the key's task every other time.
    if (moved) {
      this.growing = true;
      this.scheduleGrowth();
    }
    const doc = view.state.doc;
    let target: Selection | null = null;
    if (!moved) target = down ? Selection.atEnd(doc) : Selection.atStart(doc);
    else {
      const left = caret?.left ?? view.dom.getBoundingClientRect().left + 1;
      const top = clamp(caret ? caret.top + 1 : box.top + 1, box.top + 1, box.bottom - 1);
      const found = view.posAtCoords({ left, top });
      if (found) target = outsideCode(doc, found.pos);
    }
    if (!target) return;
    const selection = extend ? TextSelection.between(view.state.selection.$anchor, target.$head) : target;
    dispatchOwn(view, view.state.tr.setSelection(selection));
  }

  private scrollToBlock({ pos, offset = 0 }: { pos: number; offset?: number }): void {
    const { view, pane } = this;
    if (view.isDestroyed || view.state.doc.childCount === 0) return;
    const starts = blockStarts(view.state.doc);
    const start = starts[indexAt(starts, clamp(Math.round(pos), 0, view.state.doc.content.size))]!;
    this.pin(start);
    this.scrollNowAndNextFrames(() => {
      const current = blockStarts(view.state.doc);
      const el = elementAt(view, current[indexAt(current, start)]!);
      if (!el) return;
      pane.scrollTop += blockBox(el).top - pane.getBoundingClientRect().top + offset;
      this.refresh();
    });
  }
}

// ---- start-up step and plug-in ------------------------------------------------------------

const firstWindowHeight = (pane: HTMLElement) => (pane.clientHeight || DEFAULT_PANE_HEIGHT) + INITIAL_MARGIN_PX;

function lazyPlugin(pane: HTMLElement, editor: Editor): Plugin<LazyState> {
  return new Plugin<LazyState>({
    key: LAZY_KEY,
    state: {
      init(_config, state) {
        // The kit was handed a long document itself: decided here, and the start-up step wraps the views.
        if (editor.decision === undefined && !editor.started && state.doc.childCount >= LAZY_MIN_BLOCKS) editor.decision = true;
        if (editor.decision !== true) return { active: false };
        const [from, to] = initialWindow(state.doc, firstWindowHeight(pane));
        return activeState(state.doc, state.selection, from, to, []);
      },
      apply(tr, value, oldState, newState) {
        // The editor opens empty and is handed its document by transactions; the first of them starts the renderer.
        if (!value.active && editor.decision === true && tr.getMeta(OPENING_DOCUMENT) === true) {
          const [from, to] = initialWindow(newState.doc, firstWindowHeight(pane));
          return activeState(newState.doc, newState.selection, from, to, []);
        }
        return applyLazy(tr, value, oldState, newState);
      },
    },
    props: {
      decorations: decorationsOf,
      handleKeyDown(view, event) {
        const lazy = lazyViews.get(view);
        if (!lazy || event.altKey || event.isComposing) return false;
        const mod = event.ctrlKey || event.metaKey;
        if (mod && (event.key === "End" || event.key === "Home")) lazy.toEdge(event.key === "End", event.shiftKey);
        else if (!mod && (event.key === "PageDown" || event.key === "PageUp")) lazy.page(event.key === "PageDown", event.shiftKey);
        else return false;
        return true;
      },
    },
    view(view) {
      performance.mark("tolva:view-created");
      const unhook = onOpeningDocument(view, (doc, long) => {
        if (editor.decision !== undefined) return;
        editor.decision = long || doc.childCount >= LAZY_MIN_BLOCKS;
        // Still showing the empty document the kit started with, so redrawing with the new views costs nothing.
        if (editor.decision) view.setProps({ nodeViews: wrapNodeViews(view.props.nodeViews ?? {}, view.state.schema, editor) });
      });
      const lazy = new LazyView(view, pane, editor);
      return {
        update: (_view, prev) => lazy.update(prev),
        destroy: () => {
          unhook();
          lazy.destroy();
        },
      };
    },
  });
}

function startUpStep(editor: Editor): MilkdownPlugin {
  return (ctx: Ctx) => {
    ctx.record(TolvaLazyViewsReady);
    ctx.update(editorViewTimerCtx, (timers) => [...timers, TolvaLazyViewsReady]);
    return async () => {
      await ctx.wait(EditorStateReady);
      performance.mark("tolva:state-ready");
      // The kit's views are all registered by now (they register once the schema is ready).
      editor.started = true;
      if (editor.decision === true) {
        const state = ctx.get(editorStateCtx);
        ctx.update(nodeViewCtx, (views) => Object.entries(wrapNodeViews(Object.fromEntries(views), state.schema, editor)));
      }
      ctx.done(TolvaLazyViewsReady);
      return () => {
        ctx.clearTimer(TolvaLazyViewsReady);
      };
    };
  };
}

/** The renderer's start-up step and plug-in for one editor, given its scrolling pane. */
export function lazyRenderer(pane: HTMLElement): MilkdownPlugin[] {
  const editor: Editor = { decision: undefined, started: false, width: DEFAULT_WIDTH, runsChanged: false };
  return [startUpStep(editor), $prose(() => lazyPlugin(pane, editor))].flat();
}

richEditorParts.lazy = lazyRenderer;
