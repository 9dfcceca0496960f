// Lazy rendering of long documents: when an editor turns lazy, which blocks
// are real, how the window, pins and markers follow transactions, the height
// estimates, and the decoration sources drawn through the renderer. jsdom has
// no layout, so the editors here sit in a pane outside the document: the
// renderer then never re-measures or moves its window by itself, and every
// window is the one a test set. Scrolling and measuring are checked in
// Chromium (e2e/lazy.test.mjs).

import { afterEach, describe, expect, it, vi } from "vitest";
import { Crepe } from "@milkdown/crepe";
import { editorViewCtx, parserCtx } from "@milkdown/kit/core";
import type { Node, Schema } from "@milkdown/kit/prose/model";
import { TextSelection, type Transaction } from "@milkdown/kit/prose/state";
import { Decoration, DecorationSet, type EditorView } from "@milkdown/kit/prose/view";
import {
  LAZY_KEY,
  estimateHeight,
  grownWindow,
  lazyRenderer,
  lazyState,
  noteContentWidth,
  placeholderHeight,
  recordMeasuredHeight,
  registerDecorationSource,
  typeFactor,
  type LazyMeta,
} from "../../src/editor/lazy";
import { lazyControllerOf, POSITIONS_UNCHANGED } from "../../src/editor/lazy-controller";
import { MAX_RUN } from "../../src/editor/placeholder-runs";
import { blockStarts } from "../../src/editor/position";
import { createRichEditor, type RichEditorHandle } from "../../src/editor/rich-editor";
import { fakeServices, stubBrowserApis } from "./mount";

// ---- fixtures --------------------------------------------------------------------------

const paragraphs = (n: number, first = 0) => Array.from({ length: n }, (_, i) => `para ${first + i}`).join("\n\n") + "\n";

/**
 * "para N" is one line: 1 x 28 + 16 px. The pane reports no height here, so the
 * first window is 800 + 100 px and holds 21 of them (20 x 44 < 900 <= 21 x 44).
 */
const FIRST_WINDOW = 21;

interface Opened {
  view: EditorView;
  pane: HTMLElement;
  handle?: RichEditorHandle;
  crepe?: Crepe;
}

const opened: Opened[] = [];
afterEach(async () => {
  for (const o of opened.splice(0)) {
    if (o.handle) await o.handle.destroy();
    else await o.crepe?.destroy();
  }
});

/** A rich editor with the renderer, in a pane that is not part of the document. */
async function open(content: string): Promise<Opened & { handle: RichEditorHandle }> {
  stubBrowserApis();
  const pane = document.createElement("div");
  const root = document.createElement("div");
  pane.append(root);
  const handle = await createRichEditor({ ...fakeServices(), root, content, scroller: pane });
  const o = { view: handle.view, pane, handle };
  opened.push(o);
  return o;
}

/** The kit parsing the content itself while it builds its first state, with the renderer added. */
async function openInKit(content: string): Promise<Opened> {
  stubBrowserApis();
  const pane = document.createElement("div");
  const root = document.createElement("div");
  pane.append(root);
  const crepe = new Crepe({ root, defaultValue: content });
  crepe.editor.use(lazyRenderer(pane));
  await crepe.create();
  const o = { view: crepe.editor.ctx.get(editorViewCtx), pane, crepe };
  opened.push(o);
  return o;
}

const startOf = (view: EditorView, i: number) => blockStarts(view.state.doc)[i]!;
const elementOf = (view: EditorView, i: number) => view.nodeDOM(startOf(view, i)) as HTMLElement;
const isPlaceholder = (view: EditorView, i: number) => elementOf(view, i).classList.contains("tolva-lazy");

/** Indices of the top-level blocks rendered for real. */
function realBlocks(view: EditorView): number[] {
  const out: number[] = [];
  for (let i = 0; i < view.state.doc.childCount; i++) if (!isPlaceholder(view, i)) out.push(i);
  return out;
}

const range = (from: number, to: number) => Array.from({ length: to - from + 1 }, (_, i) => from + i);

function active(view: EditorView) {
  const s = lazyState(view.state);
  if (!s?.active) throw new Error("the renderer is not active");
  return s;
}

const dispatchMeta = (view: EditorView, meta: LazyMeta, tr: Transaction = view.state.tr) => view.dispatch(tr.setMeta(LAZY_KEY, meta));

function caretInto(view: EditorView, i: number) {
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, startOf(view, i) + 2)));
}

// ---- activation -------------------------------------------------------------------------

describe("turning lazy", () => {
  it.each([
    ["the rich editor", 199, false],
    ["the rich editor", 200, true],
    ["the kit parsing itself", 199, false],
    ["the kit parsing itself", 200, true],
  ])("%s with %i top-level blocks: lazy %s", async (how, blocks, lazy) => {
    const { view, pane } = how === "the rich editor" ? await open(paragraphs(blocks)) : await openInKit(paragraphs(blocks));
    expect(view.state.doc.childCount).toBe(blocks);
    expect(lazyState(view.state)?.active).toBe(lazy);
    expect(Boolean(lazyControllerOf(view))).toBe(lazy);
    expect(pane.style.overflowAnchor).toBe(lazy ? "none" : "");
    if (!lazy) {
      expect(view.dom.querySelector(".tolva-lazy")).toBeNull();
      return;
    }
    // The first blocks up to 3000 px of estimated height, then placeholders at their estimates.
    expect(realBlocks(view)).toEqual(range(0, FIRST_WINDOW - 1));
    expect(active(view).to).toBe(startOf(view, FIRST_WINDOW));
    expect(elementOf(view, FIRST_WINDOW).style.height).toBe("44px");
    expect(elementOf(view, FIRST_WINDOW).contentEditable).toBe("false");
  });

  it("keeps its decision for the editor's life, whatever Markdown is set later", async () => {
    const small = await open(paragraphs(20));
    small.handle.setMarkdown(paragraphs(400));
    expect(lazyState(small.view.state)?.active).toBe(false);
    expect(small.view.dom.querySelector(".tolva-lazy")).toBeNull();

    const long = await open(paragraphs(400));
    long.handle.setMarkdown(paragraphs(20, 1000));
    expect(active(long.view)).toBeTruthy();
    expect(realBlocks(long.view)).toEqual(range(0, 19));
    expect(elementOf(long.view, 0).textContent).toBe("para 1000");
  });

  it("does not render a whole new document for real when setting Markdown on a lazy editor", async () => {
    const { view, handle } = await open(paragraphs(300));
    handle.setMarkdown(paragraphs(1500));
    expect(view.state.doc.childCount).toBe(1500);
    // Replacing everything would stretch the mapped window over all 1500 blocks.
    expect(realBlocks(view).length).toBeLessThanOrEqual(FIRST_WINDOW + 60);
    expect(isPlaceholder(view, 1000)).toBe(true);
  });
});

// ---- state rules --------------------------------------------------------------------------

describe("window, pins and real markers", () => {
  it("sets windows, adds pins and clamps them to the document", async () => {
    const { view } = await open(paragraphs(300));
    lazyControllerOf(view)!.reveal(startOf(view, 200) + 3);
    expect(active(view).pins).toEqual([startOf(view, 200) + 3]);
    expect(realBlocks(view)).toEqual([...range(0, FIRST_WINDOW - 1), 200]);

    dispatchMeta(view, { window: [startOf(view, 100), startOf(view, 110)] });
    expect(active(view)).toMatchObject({ from: startOf(view, 100), to: startOf(view, 110), pins: [] });
    // The window's blocks, and the block holding the caret.
    expect(realBlocks(view)).toEqual([0, ...range(100, 109)]);

    dispatchMeta(view, { window: [-5, 1e9], pin: 1e9 });
    const size = view.state.doc.content.size;
    expect(active(view)).toMatchObject({ from: 0, to: size, pins: [size] });
  });

  it("maps the window outwards through edits, unless the edit keeps positions", async () => {
    const { view } = await open(paragraphs(300));
    const { schema } = view.state;
    const para = (text: string) => schema.nodes["paragraph"]!.create(null, schema.text(text));
    dispatchMeta(view, { window: [startOf(view, 100), startOf(view, 110)] });
    lazyControllerOf(view)!.reveal(startOf(view, 200));
    const before = active(view);
    const inserted = para("new").nodeSize;

    // At the window's edges a new block lands inside it.
    view.dispatch(view.state.tr.insert(before.from, para("new")));
    view.dispatch(view.state.tr.insert(active(view).to, para("new")));
    expect(active(view)).toMatchObject({ from: before.from, to: before.to + 2 * inserted, pins: [before.pins[0]! + 2 * inserted] });
    expect(realBlocks(view)).toEqual([0, ...range(100, 111), 202]);

    // An edit above shifts everything...
    const shifted = active(view);
    view.dispatch(view.state.tr.insert(0, para("top")));
    expect(active(view)).toMatchObject({ from: shifted.from + inserted, to: shifted.to + inserted });

    // ...unless it says positions stay (a history-less rewrite of attributes).
    const kept = active(view);
    view.dispatch(view.state.tr.insert(0, para("top")).setMeta(POSITIONS_UNCHANGED, true));
    expect(active(view)).toMatchObject({ from: kept.from, to: kept.to, pins: kept.pins });
  });

  it("makes the caret's block real without moving the window, and keeps the state for moves that need nothing new", async () => {
    const { view } = await open(paragraphs(300));
    const initial = active(view);

    caretInto(view, 10);
    expect(lazyState(view.state)).toBe(initial);

    // Far outside the window (a jump from find or the outline).
    caretInto(view, 250);
    const far = active(view);
    expect([far.from, far.to]).toEqual([initial.from, initial.to]);
    expect(realBlocks(view)).toEqual([...range(0, FIRST_WINDOW - 1), 250]);

    // Within that block, or back into the window: nothing new becomes real.
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, startOf(view, 250) + 4)));
    expect(lazyState(view.state)).toBe(far);
    caretInto(view, 5);
    expect(lazyState(view.state)).toBe(far);

    // A selection reaching from the window to another far block.
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, startOf(view, 5) + 2, startOf(view, 280) + 2)));
    expect(realBlocks(view)).toEqual([...range(0, FIRST_WINDOW - 1), 280]);
  });

  it("keeps marking exactly the window's and the caret's blocks through typing, splits, joins and pasted blocks", async () => {
    const { view } = await open(paragraphs(300));
    const { schema } = view.state;
    const para = (text: string) => schema.nodes["paragraph"]!.create(null, schema.text(text));
    caretInto(view, 105);
    dispatchMeta(view, { window: [startOf(view, 100), startOf(view, 110)] });
    const marked = () =>
      active(view)
        .decorations.find()
        .map((d) => blockStarts(view.state.doc).indexOf(d.from))
        .sort((a, b) => a - b);
    const expectReal = (indices: number[]) => {
      expect(marked()).toEqual(indices);
      expect(realBlocks(view)).toEqual(indices);
    };
    expectReal(range(100, 109));

    view.dispatch(view.state.tr.insertText("typed"));
    expectReal(range(100, 109));
    // Enter in the middle of the window: both halves real.
    view.dispatch(view.state.tr.split(view.state.selection.from));
    expectReal(range(100, 110));
    // Joined back.
    view.dispatch(view.state.tr.join(startOf(view, 106)));
    expectReal(range(100, 109));
    // Three blocks pasted inside the window, and typing in a placeholder far away.
    view.dispatch(view.state.tr.insert(startOf(view, 103), [para("a"), para("b"), para("c")]));
    expectReal(range(100, 112));
    view.dispatch(view.state.tr.insertText("far", startOf(view, 250) + 2));
    expectReal(range(100, 112));
    expect(isPlaceholder(view, 250)).toBe(true);
  });

  it("keeps the editor's own scroll keeping (two forced layouts in WebKit) out of the renderer's transactions only", async () => {
    const { view } = await open(paragraphs(300));
    const measured = vi.spyOn(view.dom, "getBoundingClientRect");
    // As in WebKit, which has no overflow-anchor: the editor keeps the position itself around an update.
    Object.defineProperty(view.dom.style, "overflowAnchor", { value: undefined, configurable: true });
    dispatchMeta(view, { pin: startOf(view, 200) });
    expect(measured).toHaveBeenCalled();
    measured.mockClear();
    lazyControllerOf(view)!.reveal(startOf(view, 250));
    expect(realBlocks(view)).toContain(250);
    expect(measured).not.toHaveBeenCalled();
    expect((view.dom.style as { overflowAnchor?: string }).overflowAnchor).toBeUndefined();
  });

  it("lets real blocks take edits in place and placeholders follow their nodes' size", async () => {
    const { view } = await open(paragraphs(300));
    const real = elementOf(view, 3);
    view.dispatch(view.state.tr.insertText("typed", startOf(view, 3) + 2));
    expect(elementOf(view, 3)).toBe(real);
    expect(real.textContent).toBe("ptypedara 3");

    const placeholder = elementOf(view, 150);
    view.dispatch(view.state.tr.insertText("x".repeat(200), startOf(view, 150) + 2));
    expect(elementOf(view, 150)).toBe(placeholder);
    // 208 characters at 700 px: 3 lines.
    expect(placeholder.style.height).toBe("100px");
    expect(isPlaceholder(view, 150)).toBe(true);
  });
});

// ---- runs of placeholders ------------------------------------------------------------------

describe("runs of placeholders", () => {
  /**
   * The editor element's children as gathered, one letter each: R a real
   * block or widget, H the first placeholder of a run (with its padding), -
   * a placeholder out of layout.
   */
  const gathered = (view: EditorView) =>
    Array.from(view.dom.children as HTMLCollectionOf<HTMLElement>).map((el) => {
      if (!el.classList.contains("tolva-lazy")) return "R";
      if (el.style.display === "none") return el.style.paddingBottom ? "-?" : "-";
      return `H${parseFloat(el.style.paddingBottom || "0")}`;
    });

  /**
   * The same, worked out from scratch from each placeholder's own height:
   * neighbours cut into runs of at most MAX_RUN, the first and the last of
   * each in layout, the first holding the heights of those between.
   */
  const fromScratch = (view: EditorView) => {
    const kids = Array.from(view.dom.children as HTMLCollectionOf<HTMLElement>);
    const own = (el: HTMLElement) => (el.classList.contains("tolva-lazy") ? parseFloat(el.style.height) : null);
    const out: string[] = [];
    let run: number[] = [];
    const close = () => {
      if (run.length > 0) out.push(`H${run.slice(1, -1).reduce((a, b) => a + b, 0)}`, ...run.slice(1, -1).map(() => "-"));
      if (run.length > 1) out.push("H0");
      run = [];
    };
    for (const el of kids) {
      const h = own(el);
      if (h === null) {
        close();
        out.push("R");
        continue;
      }
      run.push(h);
      if (run.length === MAX_RUN) close();
    }
    close();
    return out;
  };

  it("stand for the same heights as they follow window moves, pins, edits near and far, and widgets", async () => {
    const { view } = await open(paragraphs(300));
    const { schema } = view.state;
    const para = (text: string) => schema.nodes["paragraph"]!.create(null, schema.text(text));
    let widgetAt: number | null = null;
    const removeWidget = registerDecorationSource((state) =>
      widgetAt === null ? null : [Decoration.widget(blockStarts(state.doc)[widgetAt]!, () => document.createElement("div"), { side: -1 })],
    );
    try {
      const steps: [string, () => void][] = [
        ["opened", () => {}],
        ["a pin far away splits the run", () => lazyControllerOf(view)!.reveal(startOf(view, 200))],
        ["the window moves and the pin goes", () => dispatchMeta(view, { window: [startOf(view, 100), startOf(view, 110)] })],
        ["typing in the window", () => view.dispatch(view.state.tr.insertText("typed", startOf(view, 105) + 2))],
        ["a placeholder grows", () => view.dispatch(view.state.tr.insertText("x".repeat(200), startOf(view, 150) + 2))],
        ["blocks pasted far away", () => view.dispatch(view.state.tr.insert(startOf(view, 250), [para("a"), para("b")]))],
        ["a far block deleted", () => view.dispatch(view.state.tr.delete(startOf(view, 260), startOf(view, 261)))],
        ["the caret in a far block", () => caretInto(view, 280)],
        ["the caret back: the runs join", () => caretInto(view, 104)],
        ["a widget between placeholders", () => ((widgetAt = 220), view.dispatch(view.state.tr.insertText("!", startOf(view, 104) + 2)))],
        ["the widget gone", () => ((widgetAt = null), view.dispatch(view.state.tr.insertText("!", startOf(view, 104) + 2)))],
        ["the window at the start again", () => dispatchMeta(view, { window: [0, startOf(view, 5)] })],
        ["everything real", () => dispatchMeta(view, { window: [0, view.state.doc.content.size] })],
        ["the window at the end", () => dispatchMeta(view, { window: [startOf(view, 290), view.state.doc.content.size] })],
      ];
      for (const [name, step] of steps) {
        step();
        expect(gathered(view), name).toEqual(fromScratch(view));
      }
      // Eleven real blocks at the end and the caret's: of the other 289, two per run stay in layout.
      expect(view.state.doc.childCount).toBe(301);
      expect(gathered(view).filter((c) => c === "-")).toHaveLength(289 - 2 * 5);
    } finally {
      removeWidget();
    }
  });
});

// ---- every block type ---------------------------------------------------------------------

describe("growing the window", () => {
  // visible, target, current window, budget -> new window (block indices)
  it.each([
    ["from nothing: the visible blocks and the budget below, then above", [10, 14], [0, 40], [0, -1], 6, [7, 17]],
    ["blocks real already come for free", [10, 14], [0, 40], [0, 30], 6, [0, 36]],
    ["the target reached within the budget", [10, 14], [8, 16], [0, -1], 6, [8, 16]],
    ["at the document's start, all of the budget goes down", [0, 5], [0, 40], [0, -1], 6, [0, 11]],
    ["visible blocks come whatever the budget", [100, 130], [80, 150], [0, 10], 0, [100, 130]],
    ["a target that does not cover the visible blocks is widened to them", [10, 14], [12, 13], [0, -1], 6, [10, 14]],
  ] as const)("%s", (_name, visible, target, current, budget, expected) => {
    expect(grownWindow(visible, target, current, budget)).toEqual(expected);
  });
});

describe("node views", () => {
  const tail = [
    "# Heading",
    "```js\nconst a = 1;\n```",
    "| a | b |\n| - | - |\n| 1 | 2 |",
    "![photo](a.png)",
    "***",
    "- one\n- two",
    "1. first\n2. second",
    "> quoted\n>\n> ```py\n> x = 1\n> ```\n>\n> - inner",
  ].join("\n\n");

  it("wraps every top-level block type, and nested blocks keep the kit's views", async () => {
    const { view } = await open(paragraphs(250) + "\n" + tail + "\n\nlast\n");
    const count = view.state.doc.childCount;
    const types = range(250, count - 1).map((i) => view.state.doc.child(i).type.name);
    expect(new Set(types)).toEqual(
      new Set(["heading", "code_block", "table", "image-block", "hr", "bullet_list", "ordered_list", "blockquote", "paragraph"]),
    );
    for (let i = 250; i < count; i++) expect(isPlaceholder(view, i)).toBe(true);

    dispatchMeta(view, { window: [startOf(view, 250), view.state.doc.content.size] });
    for (let i = 250; i < count; i++) expect(isPlaceholder(view, i)).toBe(false);
    const dom = (i: number) => elementOf(view, i);
    const at = (name: string) => dom(types.indexOf(name) + 250);
    expect(at("code_block").classList.contains("milkdown-code-block")).toBe(true);
    expect(at("table").classList.contains("milkdown-table-block")).toBe(true);
    expect(at("image-block").classList.contains("milkdown-image-block")).toBe(true);
    expect(at("heading").tagName).toBe("H1");
    expect(at("bullet_list").querySelectorAll(".milkdown-list-item-block")).toHaveLength(2);
    const quote = at("blockquote");
    expect(quote.tagName).toBe("BLOCKQUOTE");
    expect(quote.querySelector(":scope > p")?.textContent).toBe("quoted");
    expect(quote.querySelector(".milkdown-code-block")).not.toBeNull();
    expect(quote.querySelector(".milkdown-list-item-block")).not.toBeNull();
    expect(quote.querySelector(".tolva-lazy")).toBeNull();

    // Out of the window again: back to placeholders.
    dispatchMeta(view, { window: [0, startOf(view, 10)] });
    for (let i = 250; i < count - 1; i++) expect(isPlaceholder(view, i)).toBe(true);
  });
});

// ---- heights -------------------------------------------------------------------------------

describe("height estimates", () => {
  let schema: Schema;
  let parse: (text: string) => Node;

  const block = (markdown: string) => parse(markdown).firstChild!;

  it.each([
    ["heading", "## A heading with a long title that would wrap", 700, 64],
    ["code block, 3 lines", "```\na\nb\nc\n```", 700, 3 * 22 + 70],
    ["table, header and 2 rows", "| a | b |\n| - | - |\n| 1 | 2 |\n| 3 | 4 |", 700, 3 * 46 + 24],
    ["image block", "![photo](a.png)", 700, 320],
    ["horizontal rule", "***", 700, 40],
    ["bullet list, 3 items, 3 characters", "- a\n- b\n- c", 700, (3 + 1) * 28 + 16],
    ["ordered list, 2 items, 160 characters", `1. ${"x".repeat(80)}\n2. ${"y".repeat(80)}`, 700, (2 + 3) * 28 + 16],
    ["paragraph, 77 characters (one line at 700 px)", "x".repeat(77), 700, 28 + 16],
    ["paragraph, 78 characters", "x".repeat(78), 700, 2 * 28 + 16],
    ["paragraph, 100 characters at 90 px (20 per line at least)", "x".repeat(100), 90, 5 * 28 + 16],
    ["quote", "> twelve chars", 700, 28 + 16],
  ])("%s", async (_label, markdown, width, expected) => {
    if (!parse) {
      const { handle } = await open("x\n");
      parse = handle.crepe.editor.ctx.get(parserCtx);
      schema = handle.view.state.schema;
    }
    expect(estimateHeight(block(markdown), width)).toBe(expected);
    expect(schema).toBeDefined();
  });
});

describe("learned heights", () => {
  afterEach(() => {
    // Forget what the tests taught: a change of width resets the factors.
    noteContentWidth(1);
    noteContentWidth(2);
  });

  it("scales estimates by each type's measured factor, clamped, and forgets factors when the width changes", async () => {
    const { view } = await open("x\n");
    const { schema } = view.state;
    const para = (text: string) => schema.nodes["paragraph"]!.create(null, schema.text(text));
    const heading = schema.nodes["heading"]!.create({ level: 1 }, schema.text("h"));
    const [a, b, c, fresh] = [para("a"), para("b"), para("c"), para("fresh")];
    noteContentWidth(700);

    recordMeasuredHeight(a, 440, 700);
    expect(typeFactor("paragraph")).toBe(4);
    expect(placeholderHeight(fresh, 700)).toBe(176);
    expect(placeholderHeight(a, 700)).toBe(440);
    expect(placeholderHeight(heading, 700)).toBe(64);

    // Measuring a block again replaces its share instead of adding to it.
    recordMeasuredHeight(a, 22, 700);
    expect(typeFactor("paragraph")).toBe(0.5);
    recordMeasuredHeight(b, 0, 700);
    recordMeasuredHeight(c, 0, 700);
    expect(typeFactor("paragraph")).toBe(0.25);
    expect(placeholderHeight(fresh, 700)).toBe(11);

    noteContentWidth(700);
    expect(typeFactor("paragraph")).toBe(0.25);
    noteContentWidth(640);
    expect(typeFactor("paragraph")).toBeUndefined();
    expect(placeholderHeight(fresh, 700)).toBe(44);
    // Measured heights stay with their nodes; a block measured before the reset counts afresh.
    expect(placeholderHeight(a, 640)).toBe(22);
    recordMeasuredHeight(a, 88, 640);
    expect(typeFactor("paragraph")).toBe(2);
  });
});

// ---- decoration sources --------------------------------------------------------------------

describe("decoration sources", () => {
  it.each([20, 300])("are drawn in an editor of %i blocks, as lists and as sets, until removed", async (blocks) => {
    const removeList = registerDecorationSource((state) => [Decoration.node(0, state.doc.firstChild!.nodeSize, { class: "from-list" })]);
    const removeSet = registerDecorationSource((state) => {
      const last = blockStarts(state.doc).at(-1)!;
      return DecorationSet.create(state.doc, [Decoration.inline(last + 1, last + 3, { class: "from-set" })]);
    });
    const removeNothing = registerDecorationSource(() => null);
    try {
      const { view } = await open(paragraphs(blocks));
      expect(elementOf(view, 0).classList.contains("from-list")).toBe(true);
      // The last block is a placeholder in the long document; make it real to see its inline decoration.
      if (blocks > 200) caretInto(view, blocks - 1);
      expect(elementOf(view, blocks - 1).querySelector(".from-set")?.textContent).toBe("pa");
      expect(realBlocks(view)).toEqual(blocks > 200 ? [...range(0, FIRST_WINDOW - 1), blocks - 1] : range(0, blocks - 1));

      removeList();
      removeSet();
      view.dispatch(view.state.tr.insertText("!", startOf(view, 0) + 1));
      expect(view.dom.querySelector(".from-list, .from-set")).toBeNull();
    } finally {
      removeList();
      removeSet();
      removeNothing();
    }
  });
});
