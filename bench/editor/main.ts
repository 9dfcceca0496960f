// The benchmark page. Each run opens one document in a fresh page, either in
// the program's rich editor ("ours", with lazy rendering of long documents)
// or in the plain editor kit ("plain": its own parser and serializer, no
// slicing, no cache, everything rendered), and measures it. The runner
// (run.mjs) calls `window.__bench.run(kind, bytes)`; the Chromium checks of
// lazy rendering (e2e/lazy.test.mjs) open documents through
// `window.__bench.open(text)`.

import { Crepe, CrepeFeature } from "@milkdown/crepe";
import { editorViewCtx, parserCtx, ParserReady, schemaCtx, serializerCtx } from "@milkdown/kit/core";
import type { MilkdownPlugin } from "@milkdown/kit/ctx";
import type { Node, Schema } from "@milkdown/kit/prose/model";
import type { EditorView } from "@milkdown/kit/prose/view";
import { createBlockSerializer, SENTINEL } from "../../page/src/markdown/block-serializer";
import { createRichEditor, type RichEditorHandle } from "../../page/src/editor/rich-editor";
import { estimateHeight, lazyState, learnedHeights } from "../../page/src/editor/lazy";
import { lazyControllerOf } from "../../page/src/editor/lazy-controller";
import { generateDocument } from "./generate";

type Kind = "ours" | "plain";

export interface Result {
  kind: Kind;
  bytes: number;
  chars: number;
  blocks: number;
  /** From the start of opening to the first frame that shows the editor with content. */
  firstPaintMs: number;
  /**
   * Top-level blocks inside the pane at that frame that were still
   * placeholders (0: the first screen showed real content), and how many
   * blocks were rendered for real then.
   */
  firstScreenPlaceholders: number;
  realBlocksAtFirstPaint: number;
  /** Wall time of parsing the opening text. */
  parseMs: number;
  /** Longest main-thread task within the parse (long-task entries: 50 ms and more only). */
  parseLongestTaskMs: number;
  /** Longest gap between timer ticks within the parse (also sees stalls under 50 ms). */
  parseLongestGapMs: number;
  /** The five longest of those gaps, and how many exceeded 50 ms. */
  parseTopGapsMs: number[];
  parseGapsOver50: number;
  /** Longest main-thread task anywhere while opening, view creation included. */
  openLongestTaskMs: number;
  /** Serialising the whole document from a cold cache: total and largest synchronous slice. */
  serializeTotalMs: number;
  serializeLargestSliceMs: number;
  /** Top-level blocks handed to the kit's serializer by the save after a one-character edit, and its time. */
  reserializedBlocks: number;
  reserializeMs: number;
}

type Span = { start: number; end: number };

const longTasks: Span[] = [];
new PerformanceObserver((list) => {
  for (const t of list.getEntries()) longTasks.push({ start: t.startTime, end: t.startTime + t.duration });
}).observe({ type: "longtask", buffered: true });

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/** Longest part of any span that lies inside the window. */
function longestWithin(spans: readonly Span[], window: Span): number {
  let longest = 0;
  for (const s of spans) longest = Math.max(longest, Math.min(s.end, window.end) - Math.max(s.start, window.start));
  return longest;
}

function gapStats(gaps: readonly Span[], window: Span) {
  const within = gaps.map((g) => Math.min(g.end, window.end) - Math.max(g.start, window.start)).filter((d) => d > 0);
  within.sort((a, b) => b - a);
  return { parseTopGapsMs: within.slice(0, 5).map(Math.round), parseGapsOver50: within.filter((d) => d > 50).length };
}

/** Records every gap between timer ticks until stopped. */
function heartbeat(): { gaps: Span[]; stop(): void } {
  const gaps: Span[] = [];
  let last = performance.now();
  let stopped = false;
  const tick = () => {
    const now = performance.now();
    gaps.push({ start: last, end: now });
    last = now;
    if (!stopped) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  return { gaps, stop: () => void (stopped = true) };
}

/** The plain kit's parse, timed by wrapping its parser. */
function timedKitParser(times: Span): MilkdownPlugin {
  return (ctx) => async () => {
    await ctx.wait(ParserReady);
    const parse = ctx.get(parserCtx);
    ctx.set(parserCtx, (text: string) => {
      times.start = performance.now();
      const doc = parse(text);
      times.end = performance.now();
      return doc;
    });
  };
}

/** Placeholders among the top-level blocks that the pane shows, and the blocks rendered for real. */
function firstScreen(view: EditorView, pane: HTMLElement) {
  const box = pane.getBoundingClientRect();
  let placeholders = 0;
  let real = 0;
  for (const el of Array.from(view.dom.children)) {
    const lazy = el.classList.contains("tolva-lazy");
    if (!lazy && !el.classList.contains("ProseMirror-widget")) real++;
    const r = el.getBoundingClientRect();
    if (lazy && r.bottom > box.top && r.top < box.bottom) placeholders++;
  }
  return { placeholders, real };
}

function middleParagraph(doc: Node): number {
  const positions: number[] = [];
  doc.forEach((node, offset) => {
    if (node.type.name === "paragraph" && node.content.size > 2) positions.push(offset + 2);
  });
  return positions[Math.floor(positions.length / 2)] ?? 1;
}

interface Opened {
  view: EditorView;
  kitSerialize: (doc: Node) => string;
  schema: Schema;
  parse: Span;
}

function mountOurs(root: HTMLElement, pane: HTMLElement, text: string): Promise<RichEditorHandle> {
  return createRichEditor({ root, content: text, scroller: pane, promptCaption: async () => null, onCopy: () => {}, onOpenLink: () => {} });
}

async function openOurs(root: HTMLElement, pane: HTMLElement, text: string): Promise<Opened> {
  const handle = await mountOurs(root, pane, text);
  const ctx = handle.crepe.editor.ctx;
  const mark = (name: string) => performance.getEntriesByName(name).at(-1)?.startTime ?? 0;
  return {
    view: handle.view,
    kitSerialize: ctx.get(serializerCtx),
    schema: ctx.get(schemaCtx),
    parse: { start: mark("tolva:open-parse-start"), end: mark("tolva:open-parse-end") },
  };
}

async function openPlain(root: HTMLElement, text: string): Promise<Opened> {
  const parse = { start: 0, end: 0 };
  const crepe = new Crepe({ root, defaultValue: text, features: { [CrepeFeature.TopBar]: false, [CrepeFeature.AI]: false } });
  crepe.editor.use(timedKitParser(parse));
  await crepe.create();
  const ctx = crepe.editor.ctx;
  return { view: ctx.get(editorViewCtx), kitSerialize: ctx.get(serializerCtx), schema: ctx.get(schemaCtx), parse };
}

async function run(kind: Kind, bytes: number, seed = 7): Promise<Result> {
  const text = generateDocument(bytes, seed);
  const root = document.getElementById("editor")!;
  const pane = document.getElementById("pane")!;
  await frame();

  const start = performance.now();
  const beat = heartbeat();
  // The first frame whose editor shows content: a long document goes into
  // the view in stages, so that frame can come before opening has finished.
  let shownAt = 0;
  const watch = () => {
    const pm = root.querySelector<HTMLElement>(".ProseMirror");
    if (pm && pm.style.visibility !== "hidden" && pm.childElementCount > 1) shownAt = performance.now();
    else requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
  const opened = kind === "ours" ? await openOurs(root, pane, text) : await openPlain(root, text);
  const created = performance.now();
  await frame();
  const painted = shownAt || performance.now();
  const screen = firstScreen(opened.view, pane);
  beat.stop();
  // Long-task entries arrive a little after the tasks end.
  await pause(300);
  const { view, kitSerialize, schema, parse } = opened;

  const result: Result = {
    kind,
    bytes: new TextEncoder().encode(text).length,
    chars: text.length,
    blocks: view.state.doc.childCount,
    firstPaintMs: painted - start,
    firstScreenPlaceholders: screen.placeholders,
    realBlocksAtFirstPaint: screen.real,
    parseMs: parse.end - parse.start,
    parseLongestTaskMs: longestWithin(longTasks, parse),
    parseLongestGapMs: longestWithin(beat.gaps, parse),
    ...gapStats(beat.gaps, parse),
    openLongestTaskMs: longestWithin(longTasks, { start, end: created }),
    serializeTotalMs: 0,
    serializeLargestSliceMs: 0,
    reserializedBlocks: 0,
    reserializeMs: 0,
  };

  let counted = 0;
  const countingKit = (doc: Node) => {
    doc.forEach((n) => {
      if (n.textContent !== SENTINEL) counted++;
    });
    return kitSerialize(doc);
  };

  if (kind === "ours") {
    // A cold cache, serialised in slices as an autosave would.
    const slices: number[] = [];
    let sliceStart = 0;
    const serializer = createBlockSerializer({
      serialize: countingKit,
      schema,
      yieldToEventLoop: () => {
        slices.push(performance.now() - sliceStart);
        return new Promise<void>((resolve) =>
          setTimeout(() => {
            sliceStart = performance.now();
            resolve();
          }, 0),
        );
      },
    });
    const t = (sliceStart = performance.now());
    await serializer.serializeAsync(view.state.doc);
    slices.push(performance.now() - sliceStart);
    result.serializeTotalMs = performance.now() - t;
    result.serializeLargestSliceMs = Math.max(...slices);

    view.dispatch(view.state.tr.insertText("x", middleParagraph(view.state.doc)));
    counted = 0;
    const t2 = performance.now();
    serializer.serialize(view.state.doc);
    result.reserializeMs = performance.now() - t2;
    result.reserializedBlocks = counted;
  } else {
    const t = performance.now();
    kitSerialize(view.state.doc);
    result.serializeTotalMs = result.serializeLargestSliceMs = performance.now() - t;
    view.dispatch(view.state.tr.insertText("x", middleParagraph(view.state.doc)));
    counted = 0;
    const t2 = performance.now();
    countingKit(view.state.doc);
    result.reserializeMs = performance.now() - t2;
    result.reserializedBlocks = counted;
  }
  return result;
}

// ---- for the Chromium checks of lazy rendering ----------------------------------------

let current: RichEditorHandle | null = null;

/** Opens `text` in the rich editor (closing the one before) and waits two frames. */
async function open(text: string): Promise<number> {
  await current?.destroy();
  const root = document.getElementById("editor")!;
  const pane = document.getElementById("pane")!;
  pane.scrollTop = 0;
  current = await mountOurs(root, pane, text);
  await frame();
  await frame();
  return current.view.state.doc.childCount;
}

const lazy = {
  view: () => current!.view,
  handle: () => current!,
  state: () => lazyState(current!.view.state),
  controller: () => lazyControllerOf(current!.view),
  learned: learnedHeights,
  estimate: estimateHeight,
};

declare global {
  interface Window {
    __bench: { run: typeof run; open: typeof open; generate: typeof generateDocument; frame: typeof frame; lazy: typeof lazy };
  }
}
window.__bench = { run, open, generate: generateDocument, frame, lazy };
