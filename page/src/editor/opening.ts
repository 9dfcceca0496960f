// Putting a freshly parsed document into a rich editor's view without holding
// the page. The view is built once, empty, and the document goes in by
// transactions: a new editor state would make every plug-in view of the kit
// (menus, toolbars, handles) be torn down and built again, and switching the
// view between read-only and editable restyles every element of a long
// document. A long document starts to show while the rest is still being
// parsed. Until all of it is in, a guard keeps every change but the user's own
// from it: a plug-in would treat the opening as an edit (table fixing rewrites
// uneven tables). The user may type from the first screen on; the blocks still
// to come go in after what they typed.

import { Fragment, type Node } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey, Selection, type Transaction } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { nextTask } from "../markdown/chunked-parser";
import type { BlocksAround } from "../markdown/chunked-parser";
import { sourceSpansOf, type Span } from "../markdown/source-spans";
import type { InnerPlace } from "../documents/inner-place";
import { lastIndexWhere } from "./bisect";
import { textCaretNear } from "./text-caret";
import { LAZY_MIN_BLOCKS, OPENING_DOCUMENT, POSITIONS_UNCHANGED, lazyControllerOf } from "./lazy-controller";
import { pageStarting } from "../page-start";

/**
 * A document goes in by stages: first this many top-level blocks, then the
 * rest a batch per task. The view builds every block's element in one
 * update, so thousands of blocks at once would hold the page for hundreds of
 * milliseconds. The first stage holds more blocks than the lazy renderer's
 * first window can (a screen, 40 px a block at the smallest estimate), so
 * that window is the one the whole document gets.
 */
export const OPEN_FIRST_BLOCKS = 80;
export const OPEN_BATCH_BLOCKS = 300;
/**
 * While a long text is being parsed, its first blocks show once this many
 * are parsed: as many as make a document render lazily, so the lazy
 * renderer, which decides on the first document it is shown, decides as it
 * would on the whole one.
 */
export const OPEN_EARLY_BLOCKS = LAZY_MIN_BLOCKS;

/** Transaction meta: an edit on the user's behalf (keys typed before the editor could take them). */
export const USER_EDIT = "tolvaUserEdit";

/**
 * What the user does to the page: a transaction dispatched while one of these
 * is being handled, or before the next task, is theirs (the editor reads the
 * typed text from the page within the event's task).
 */
const USER_EVENTS = ["keydown", "keypress", "beforeinput", "input", "compositionend", "paste", "cut", "drop"] as const;

export interface OpeningGuard {
  readonly plugin: Plugin;
  /** Whether only opening transactions may change the document now. */
  readonly holding: boolean;
  /**
   * Makes the plug-ins' follow-up transactions wait while the guard holds: a
   * document change they would append is turned away anyway, and working it
   * out for every stage walks the whole, growing document (table alignment
   * resolves every cell it was handed).
   */
  quiet(plugins: readonly Plugin[]): void;
  /** From now on only opening transactions and the user's own edits in `view` may change the document. */
  hold(view: EditorView): void;
  /** Whether the user changed the document while the guard held. */
  readonly edited: boolean;
  /** Lets every change through again; true when some change was turned away meanwhile. */
  release(): boolean;
}

export function openingGuard(): OpeningGuard {
  let holding = false;
  let turnedAway = false;
  let edited = false;
  let userTurn = false;
  let unhook: (() => void) | null = null;
  const plugin = new Plugin({
    key: new PluginKey("tolva-opening"),
    filterTransaction(tr) {
      if (!holding || !tr.docChanged || tr.getMeta(OPENING_DOCUMENT) === true) return true;
      if (userTurn || tr.getMeta(USER_EDIT) === true) {
        edited = true;
        return true;
      }
      turnedAway = true;
      return false;
    },
  });
  type Append = NonNullable<Plugin["spec"]["appendTransaction"]>;
  const quieted = new WeakSet<Append>();
  return {
    plugin,
    get holding() {
      return holding;
    },
    get edited() {
      return edited;
    },
    quiet(plugins) {
      for (const p of plugins) {
        const spec = p.spec as { appendTransaction?: Append };
        const append = spec.appendTransaction;
        if (!append || quieted.has(append)) continue;
        const quiet: Append = function (this: Plugin, ...args) {
          return holding ? null : append.apply(this, args);
        };
        quieted.add(quiet);
        spec.appendTransaction = quiet;
      }
    },
    hold(view) {
      holding = true;
      turnedAway = false;
      edited = false;
      const doc = view.dom.ownerDocument;
      const win = doc.defaultView ?? window;
      let timer: number | undefined;
      const mark = (event: Event) => {
        if (!(event.target instanceof win.Node) || !view.dom.contains(event.target)) return;
        userTurn = true;
        if (timer === undefined) {
          timer = win.setTimeout(() => {
            timer = undefined;
            userTurn = false;
          }, 0);
        }
      };
      for (const type of USER_EVENTS) doc.addEventListener(type, mark, true);
      unhook = () => {
        for (const type of USER_EVENTS) doc.removeEventListener(type, mark, true);
        if (timer !== undefined) win.clearTimeout(timer);
        timer = undefined;
        userTurn = false;
      };
    },
    release() {
      holding = false;
      unhook?.();
      unhook = null;
      return turnedAway;
    },
  };
}

export interface StagedOpeningOptions {
  view: EditorView;
  guard: OpeningGuard;
  /**
   * The next blocks of the document with their heading ids set as they will
   * be in the whole one: called with consecutive runs of blocks, in order;
   * `again` starts the ids over, for a document taken in afresh.
   */
  withIds(doc: Node, again?: boolean): Node;
  /** The whole document as the editor shows it, given it with every heading id set (room after the last block). */
  withRoom(doc: Node): Node;
  /**
   * Hears the first document the view is handed, before it is drawn; `long`
   * says the whole one is long, whatever this first part holds.
   */
  announce(doc: Node, long: boolean): void;
  /**
   * The text is long: its first screen shows as soon as it is parsed, not
   * once enough blocks are in to tell the renderer that it is long.
   */
  long?: boolean;
  /**
   * For a long text: about as much text as the pane can show. Its first
   * screen goes in once the blocks parsed hold this much, not only at
   * `OPEN_FIRST_BLOCKS`: the renderer is told that the text is long anyway,
   * and each block more is parsed and drawn before anything shows.
   */
  screenText?: number;
  /** Puts a whole document in as a new state: the fallback when the stages came out different, or something was turned away. */
  install(doc: Node): void;
  /** Hears that the first blocks are in and shown: the user can type from now on. */
  shown?(): void;
  /** Asked between stages: true stops the opening, which then throws. */
  stop?(): boolean;
}

export interface StagedOpening {
  /**
   * Opens the view at a place in a long text: these blocks (parsed on
   * their own, starting at `from` in the text) show first, at the top, and
   * the whole document goes in around them once it is parsed. Only before
   * anything showed. The parse's progress is then not shown, unless they
   * are the text's first blocks (`atStart`, by default when `from` is 0:
   * only definitions may come before them) and the parse read them alike:
   * it then goes on from them.
   */
  early(blocks: readonly Node[], from: number, atStart?: boolean, starts?: readonly number[]): void;
  /** Whether the view opened with the blocks handed to `early`, and the whole document went in around them. */
  readonly placed: boolean;
  /** Between parse slices, the blocks parsed so far and where they start in the text; true when some went in (the caller then yields). */
  progress(blocks: readonly Node[], starts?: readonly number[]): boolean;
  /** The whole parsed document: the rest goes in a batch per task, then the guard lets go. */
  finish(parsed: Node): Promise<void>;
  /**
   * Goes to the block holding offset `at` of the text while the document
   * goes in (the user chose a heading), without waiting for the blocks
   * before it: that block shows at the pane's top, `gap` px below it, with
   * the caret at its start, and the rest goes in around it. While the text
   * is still parsed, `around` parses its neighbourhood on its own. False
   * when it cannot (nothing shown yet, the user typed, all of it in).
   */
  jump(at: number, around: () => BlocksAround | null, gap?: number): boolean;
  /**
   * Where the view's top-level block `index` starts in the text, until the
   * document is all in, unless the user changed it; undefined when unknown.
   */
  startOf(index: number): number | undefined;
}

const destroyed = () => new Error("the editor was destroyed while it opened");

/** Thrown when an opening stops because it was asked to (see `stop`). */
export class OpeningStopped extends Error {
  /** Where the view's top was when it stopped: an offset of the editor's content, and the place inside that block. */
  left?: { at: number; inner: InnerPlace | null };
  constructor() {
    super("the opening was stopped");
  }
}

export function stagedOpening({ view, guard, withIds, withRoom, announce, install, shown: onShown, long = false, screenText = Infinity, stop }: StagedOpeningOptions): StagedOpening {
  /** Between two stages: the view is still there and still wanted. */
  const goOn = () => {
    if (view.isDestroyed) throw destroyed();
    if (stop?.()) throw new OpeningStopped();
  };
  let started = false;
  let shown = 0;
  /** The parsed blocks so far, heading ids set. */
  const ready: Node[] = [];
  /** The same blocks as parsed. */
  const taken: Node[] = [];
  /** The blocks shown first when the view opened in the middle: as parsed, as shown, and where they start in the text. */
  let early: { raw: readonly Node[]; shown: readonly Node[]; from: number; followed: boolean } | null = null;
  let placed = false;
  /** The whole text is parsed and its blocks go in. */
  let finishing = false;
  /** Where in the text the user asked to go meanwhile, taken by the stage that comes next. */
  let wanted: { at: number; gap: number } | null = null;
  /** Where the view's top-level blocks start in the text, one entry each (NaN where unknown). */
  let viewStarts: number[] = [];
  const startsIn = (spans: readonly Span[], from: number, to: number) => {
    const out: number[] = [];
    for (let i = from; i < to; i++) out.push(spans[i]?.from ?? NaN);
    return out;
  };
  /** `starts` for `count` blocks, NaN past its end. */
  const fitted = (starts: readonly number[] | undefined, count: number) => Array.from({ length: count }, (_, i) => starts?.[i] ?? NaN);
  const opening = () => view.state.tr.setMeta(OPENING_DOCUMENT, true).setMeta("addToHistory", false);
  const docOf = (blocks: readonly Node[]) => view.state.schema.topNodeType.create(null, blocks);

  /**
   * Hands the view its first blocks; `doc` is what the renderer decides on. `atTop`: they come from the middle
   * of the text, and the first of them shows at the pane's very top, as it will once the blocks before it are in
   * (under the editor's top margin now, it would move up by that margin when they come).
   */
  const start = (doc: Node, blocks: readonly Node[], starts: readonly number[] | undefined, atTop = false) => {
    viewStarts = fitted(starts, blocks.length);
    announce(doc, long);
    guard.quiet(view.state.plugins);
    guard.hold(view);
    started = true;
    const tr = opening().replaceWith(0, view.state.doc.content.size, Fragment.fromArray(blocks));
    view.dispatch(tr.setSelection(textCaretNear(tr.doc, 0)));
    view.dom.style.visibility = "";
    if (atTop) lazyControllerOf(view)?.scrollToBlock({ pos: 0, offset: 0 });
    performance.mark("tolva:open-shown");
    onShown?.();
  };
  const append = (blocks: readonly Node[], starts: readonly number[] | undefined) => {
    view.dispatch(opening().insert(view.state.doc.content.size, Fragment.fromArray(blocks)));
    viewStarts.push(...fitted(starts, blocks.length));
  };
  const childrenOf = (doc: Node) => {
    const out: Node[] = [];
    doc.forEach((block) => out.push(block));
    return out;
  };
  /** Puts blocks in before the ones shown, the block at the pane's top kept where it is, to the pixel. */
  const keepingTop = (tr: Transaction) => {
    const lazy = lazyControllerOf(view);
    const top = lazy?.topBlock() ?? null;
    view.dispatch(tr);
    if (lazy && top) lazy.scrollToBlock({ pos: tr.mapping.map(top.pos), offset: top.offset });
  };

  /** The view shows these blocks alone, the first at the pane's top (`gap` px below it), the caret at its start. */
  const showAlone = (blocks: readonly Node[], gap: number, starts: readonly number[] | undefined) => {
    viewStarts = fitted(starts, blocks.length);
    const tr = opening().replaceWith(0, view.state.doc.content.size, Fragment.fromArray(blocks));
    view.dispatch(tr.setSelection(textCaretNear(tr.doc, 0)));
    lazyControllerOf(view)?.scrollToBlock({ pos: 0, offset: -gap });
  };

  /**
   * Puts the rest of `blocks` (lying at `spans` in the text) in around the
   * run [lo, hi) of them the view shows, a batch per task: those before it
   * from the run backwards, then those after. A block asked for meanwhile is
   * shown alone and the rest goes in around it instead. `between` runs once
   * the blocks before the run first shown are in.
   */
  const fill = async (blocks: readonly Node[], spans: readonly Span[], lo: number, hi: number, between?: () => void) => {
    for (;;) {
      await nextTask();
      goOn();
      const asked = wanted;
      wanted = null;
      const index = asked && !guard.edited ? lastIndexWhere(spans.length, (i) => spans[i]!.from <= asked.at) : null;
      if (asked && index !== null && index >= 0) {
        if (index >= lo && index < hi) {
          let pos = 0;
          for (let i = lo; i < index; i++) pos += view.state.doc.child(i - lo).nodeSize;
          view.dispatch(view.state.tr.setSelection(textCaretNear(view.state.doc, pos)));
          lazyControllerOf(view)?.scrollToBlock({ pos, offset: -asked.gap });
        } else {
          lo = index;
          hi = lo + 1;
          let size = blocks[lo]!.nodeSize;
          while (hi < blocks.length && size < screenText && hi - lo < OPEN_FIRST_BLOCKS) size += blocks[hi++]!.nodeSize;
          showAlone(blocks.slice(lo, hi), asked.gap, startsIn(spans, lo, hi));
          // The ids of the blocks first shown were set on their own; these are the whole document's already.
          between = undefined;
        }
        continue;
      }
      if (lo > 0) {
        const from = Math.max(0, lo - OPEN_BATCH_BLOCKS);
        keepingTop(opening().insert(0, Fragment.fromArray(blocks.slice(from, lo))));
        viewStarts = [...startsIn(spans, from, lo), ...viewStarts];
        lo = from;
        continue;
      }
      between?.();
      between = undefined;
      if (hi >= blocks.length) return;
      // What comes after, behind whatever the user typed meanwhile.
      append(blocks.slice(hi, hi + OPEN_BATCH_BLOCKS), startsIn(spans, hi, hi + OPEN_BATCH_BLOCKS));
      hi += OPEN_BATCH_BLOCKS;
    }
  };

  /** The whole document around the blocks shown first (see `early`). */
  const finishAround = async (parsed: Node, first: NonNullable<typeof early>) => {
    let turnedAway = false;
    let same = false;
    const doc = withRoom(withIds(parsed, true));
    try {
      await nextTask();
      goOn();
      const children = childrenOf(parsed);
      const spans = sourceSpansOf(parsed);
      const at = spans && spans.length === children.length ? spans.findIndex((span) => span.from >= first.from) : -1;
      // Parsed out of order, the first blocks may have been read otherwise than in the whole text.
      same = at >= 0 && spans![at]!.from === first.from && at + first.raw.length <= children.length && first.raw.every((block, i) => block.eq(children[at + i]!));
      if (same) {
        const blocks = childrenOf(doc);
        await fill(blocks, spans!, at, at + first.raw.length, () => {
          // The shown blocks' heading ids as the whole document numbers them (an id may be taken earlier in it).
          const ids = opening().setMeta(POSITIONS_UNCHANGED, true);
          view.state.doc.forEach((block, offset, i) => {
            const k = i - at;
            const whole = blocks[i];
            if (k < 0 || k >= first.shown.length || block !== first.shown[k] || !whole || block.eq(whole) || block.nodeSize !== whole.nodeSize) return;
            ids.replaceWith(offset, offset + block.nodeSize, whole);
          });
          // The caret stays where it was: replaced whole, a heading holding it would hand it to the block after.
          if (ids.docChanged) view.dispatch(ids.setSelection(Selection.fromJSON(ids.doc, view.state.selection.toJSON())));
        });
      }
    } finally {
      turnedAway = guard.release();
    }
    placed = same;
    viewStarts = [];
    // Read otherwise, the shown blocks are not this document's: it goes in whole, even over keys typed into them.
    if (!same || (!guard.edited && (turnedAway || !view.state.doc.eq(doc)))) {
      placed = false;
      install(doc);
    }
  };

  /** Whether these first blocks hold a screenful of text. */
  const fills = (blocks: readonly Node[]) => {
    let size = 0;
    for (const block of blocks) if ((size += block.nodeSize) >= screenText) return true;
    return false;
  };

  /** Sets the heading ids of the parsed blocks not yet taken in. */
  const takeIn = (parsed: readonly Node[], again = false) => {
    if (parsed.length <= ready.length) return;
    const next = parsed.slice(ready.length);
    taken.push(...next);
    ready.push(...childrenOf(withIds(docOf(next), again)));
  };

  return {
    early(blocks, from, atStart = from === 0, starts) {
      if (started || view.isDestroyed || blocks.length === 0) return;
      // Left before anything showed: nothing of it is drawn over the view that replaces it.
      goOn();
      const shownBlocks = childrenOf(withIds(docOf(blocks), true));
      early = { raw: blocks, shown: shownBlocks, from, followed: atStart };
      start(docOf(shownBlocks), shownBlocks, starts, !atStart);
    },

    get placed() {
      return placed;
    },

    progress(blocks, starts) {
      goOn();
      if (early) {
        // Shown from the text's start, the parse's blocks follow on from those once it is past them and read
        // them alike; otherwise the whole document goes in around them at the end.
        if (!early.followed || blocks.length - early.raw.length < OPEN_BATCH_BLOCKS) return false;
        const first = early;
        if (!first.raw.every((block, i) => block.eq(blocks[i]!))) {
          first.followed = false;
          return false;
        }
        taken.push(...blocks.slice(0, first.raw.length));
        ready.push(...first.shown);
        shown = first.raw.length;
        early = null;
      }
      const enough = started ? blocks.length - shown >= OPEN_BATCH_BLOCKS : long ? blocks.length >= OPEN_FIRST_BLOCKS || fills(blocks) : blocks.length >= OPEN_EARLY_BLOCKS;
      if (!enough) return false;
      takeIn(blocks);
      if (started) {
        append(ready.slice(shown), starts?.slice(shown, ready.length));
        shown = ready.length;
      } else {
        // The renderer decides on all that is parsed; the view gets what fills the first screen.
        start(docOf(ready), ready.slice(0, OPEN_FIRST_BLOCKS), starts);
        shown = Math.min(OPEN_FIRST_BLOCKS, ready.length);
      }
      return true;
    },

    jump(at, around, gap = 0) {
      if (!started || !guard.holding || guard.edited || view.isDestroyed) return false;
      // Parsed: the stage that comes next goes there.
      if (finishing) {
        wanted = { at, gap };
        return true;
      }
      // Still parsed: the neighbourhood shows now, and the whole document goes in around it at the end.
      const found = around();
      if (!found || found.blocks.length === 0) return false;
      const shownBlocks = childrenOf(withIds(docOf(found.blocks), true));
      early = { raw: found.blocks, shown: shownBlocks, from: found.from, followed: false };
      ready.length = taken.length = 0;
      shown = 0;
      showAlone(shownBlocks, gap, found.starts);
      return true;
    },

    startOf(index) {
      if (!started || guard.edited) return undefined;
      const at = viewStarts[index];
      return at !== undefined && Number.isFinite(at) ? at : undefined;
    },

    async finish(parsed) {
      finishing = true;
      if (early) return finishAround(parsed, early);
      let turnedAway = false;
      let doc = parsed;
      try {
        // Parsing ended with a slice of its own; each stage gets a task too (straight on while the page starts).
        if (!pageStarting()) await nextTask();
        goOn();
        const children = childrenOf(parsed);
        // The parser may have thrown its pieces away and parsed the text whole:
        // the blocks handed out so far are then not this document's.
        const misread = taken.some((block, i) => children[i] !== block);
        if (misread) ready.length = taken.length = 0;
        takeIn(children, misread);
        doc = withRoom(docOf(ready));
        const blocks = childrenOf(doc);
        // What is shown then is wrong: the whole document goes in as a new state below.
        const stale = misread && started;
        if (!started) {
          start(doc, blocks.slice(0, OPEN_FIRST_BLOCKS), startsIn(sourceSpansOf(parsed) ?? [], 0, OPEN_FIRST_BLOCKS));
          shown = Math.min(OPEN_FIRST_BLOCKS, blocks.length);
        }
        // The shown blocks are the document's first ones; the rest, and whatever settling added at the end, follow.
        if (!stale) await fill(blocks, sourceSpansOf(parsed) ?? [], 0, shown);
      } finally {
        if (started) turnedAway = guard.release();
      }
      viewStarts = [];
      // What the user typed meanwhile is theirs to keep; the stages went in after it.
      if (guard.edited) return;
      if (turnedAway || !view.state.doc.eq(doc)) install(doc);
    },
  };
}
