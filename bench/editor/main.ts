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
import { TextSelection } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { createBlockSerializer, SENTINEL } from "../../page/src/markdown/block-serializer";
import { createRichEditor, richEditorParts, type RichEditorHandle } from "../../page/src/editor/rich-editor";
import "../../page/src/editor/parse-workers";
import { estimateHeight, lazyState, learnedHeights } from "../../page/src/editor/lazy";
import { lazyControllerOf } from "../../page/src/editor/lazy-controller";
import { blockBox } from "../../page/src/editor/placeholder-runs";
import { generateDocument, type Shape } from "./generate";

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
    const r = blockBox(el);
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

// ?serial-parse: every piece parsed on the page, as before the parse workers.
if (new URLSearchParams(location.search).has("serial-parse")) richEditorParts.parseAhead = undefined;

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

/**
 * Watches for the first frame whose editor shows content (a long document
 * goes into the view in stages, so that frame can come before opening has
 * finished); the answer is its time, 0 while there is none.
 */
function watchFirstScreen(root: HTMLElement): () => number {
  let shownAt = 0;
  const watch = () => {
    const pm = root.querySelector<HTMLElement>(".ProseMirror");
    if (pm && pm.style.visibility !== "hidden" && pm.childElementCount > 1) shownAt = performance.now();
    else requestAnimationFrame(watch);
  };
  requestAnimationFrame(watch);
  return () => shownAt;
}

async function run(kind: Kind, bytes: number, seed = 7): Promise<Result> {
  const text = generateDocument(bytes, seed);
  const root = document.getElementById("editor")!;
  const pane = document.getElementById("pane")!;
  await frame();

  const start = performance.now();
  const beat = heartbeat();
  const shown = watchFirstScreen(root);
  const opened = kind === "ours" ? await openOurs(root, pane, text) : await openPlain(root, text);
  const created = performance.now();
  await frame();
  const painted = shown() || performance.now();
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

// ---- the engine benchmark (desktop.mjs): real key events, in WebKitGTK and Chromium ------

export interface EngineResult {
  kind: Kind;
  shape: Shape;
  bytes: number;
  blocks: number;
  /** From the start of opening to the first frame that shows content. */
  firstScreenMs: number;
  /** From the start of opening until the whole document is in and the editor is done opening. */
  fullyEditableMs: number;
  /** Keydown to the frame after it, one key at a time, in the middle of the document. */
  keyMs: number[];
  /** Keys typed that reached the document. */
  keysLanded: number;
  /** Page Down (from the key reaching the page) to the end of the first painted frame whose pane shows no placeholder. */
  pageDownMs: number[];
  /** Frames after a Page Down in which the pane still showed a placeholder area. */
  pageDownBlankFrames: number;
  /** PSS of all the engine's processes, before opening and with the document open (MB). */
  pssEmptyMb: number;
  pssOpenMb: number;
  /** With ?profile: medians of where a keystroke's time goes. */
  profile?: unknown;
}

/** Asks the runner for something it does outside the page (a real key, a memory reading). */
async function askRunner(path: string): Promise<string> {
  const reply = await fetch(path, { method: "POST" });
  if (!reply.ok) throw new Error(`${path}: ${reply.status}`);
  return reply.text();
}

/** Per key measured: keydown to the frame's callback, and from there to the frame painted (style, layout, paint). */
const frameParts: [number, number][] = [];

/** Resolves with the time from the next keydown to the frame painted after it. */
function nextKeyToFrame(timeoutMs: number): Promise<number> {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      window.removeEventListener("keydown", onKey, true);
      resolve(Number.NaN);
    }, timeoutMs);
    function onKey() {
      clearTimeout(timer);
      window.removeEventListener("keydown", onKey, true);
      const t0 = performance.now();
      requestAnimationFrame(() => {
        const inFrame = performance.now();
        // A message posted in the frame callback runs once that frame is painted.
        const channel = new MessageChannel();
        channel.port1.onmessage = () => {
          const end = performance.now();
          frameParts.push([inFrame - t0, end - inFrame]);
          resolve(end - t0);
        };
        channel.port2.postMessage(0);
      });
    }
    window.addEventListener("keydown", onKey, true);
  });
}

/**
 * Whether a placeholder shows in the pane. The blocks lie top to bottom, so
 * the first one in view is found by bisection: reading the rectangles of all
 * of a long document's placeholders would take longer than the frame it
 * judges.
 */
function placeholderInPane(pane: HTMLElement): boolean {
  const box = pane.getBoundingClientRect();
  const blocks = pane.querySelector(".ProseMirror")?.children ?? pane.children;
  let lo = 0;
  let hi = blocks.length;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    if (blockBox(blocks[mid]!).bottom > box.top) hi = mid;
    else lo = mid + 1;
  }
  for (let i = lo; i < blocks.length; i++) {
    if (blockBox(blocks[i]!).top >= box.bottom) break;
    if (blocks[i]!.classList.contains("tolva-lazy")) return true;
  }
  return false;
}

/**
 * From the next keydown to the end of the first painted frame after it in
 * which the pane has moved from `topBefore` and shows no placeholder, with
 * the frames before it that showed one; NaN when none within `timeoutMs`.
 */
function keyToContent(pane: HTMLElement, topBefore: number, timeoutMs: number): Promise<{ ms: number; blank: number }> {
  return new Promise((resolve) => {
    let keyAt = 0;
    let blank = 0;
    const timer = setTimeout(() => {
      window.removeEventListener("keydown", onKey, true);
      resolve({ ms: Number.NaN, blank });
    }, timeoutMs);
    const check = () => {
      if (pane.scrollTop !== topBefore) {
        if (!placeholderInPane(pane)) {
          clearTimeout(timer);
          resolve({ ms: performance.now() - keyAt, blank });
          return;
        }
        blank++;
      }
      requestAnimationFrame(afterPaint);
    };
    // A message posted in a frame's callback runs once that frame is painted.
    const afterPaint = () => {
      const channel = new MessageChannel();
      channel.port1.onmessage = check;
      channel.port2.postMessage(0);
    };
    function onKey() {
      window.removeEventListener("keydown", onKey, true);
      keyAt = performance.now();
      requestAnimationFrame(afterPaint);
    }
    window.addEventListener("keydown", onKey, true);
  });
}

/**
 * Where a keystroke's time goes (?profile in the page address): the key's
 * handlers, the engine's own insertion, the editor's state updates, and
 * layout forced by reading geometry, with the callers of the slowest reads.
 */
interface KeyPhases {
  handlersMs: number;
  nativeMs: number;
  stateMs: number;
  taskMs: number;
  rectMs: number;
  rects: number;
}

function instrument(view: EditorView) {
  const phases: KeyPhases[] = [];
  const slow = new Map<string, { count: number; ms: number }>();
  let cur: (KeyPhases & { at: number; before: number }) | null = null;
  window.addEventListener(
    "keydown",
    () => {
      const at = performance.now();
      cur = { at, before: 0, handlersMs: 0, nativeMs: 0, stateMs: 0, taskMs: 0, rectMs: 0, rects: 0 };
      const mine = cur;
      setTimeout(() => {
        mine.taskMs = performance.now() - at;
        phases.push(mine);
      }, 0);
    },
    true,
  );
  window.addEventListener("keydown", () => cur && (cur.handlersMs = performance.now() - cur.at));
  window.addEventListener("beforeinput", () => cur && (cur.before = performance.now()), true);
  window.addEventListener("input", () => cur && cur.before && (cur.nativeMs = performance.now() - cur.before), true);
  const update = view.updateState.bind(view);
  view.updateState = (state) => {
    const a = performance.now();
    update(state);
    if (cur) cur.stateMs += performance.now() - a;
  };
  const timed = <T extends object>(proto: T, name: keyof T) => {
    const original = proto[name] as unknown as (...a: unknown[]) => unknown;
    (proto as Record<string, unknown>)[name as string] = function (this: unknown, ...a: unknown[]) {
      const t0 = performance.now();
      const r = original.apply(this, a);
      const d = performance.now() - t0;
      if (cur) {
        cur.rectMs += d;
        cur.rects++;
      }
      if (d > 5) {
        const where = (new Error().stack ?? "").split("\n").slice(1, 7).map((l) => l.trim().replace(/\(?https?:[^)]*\)?/g, "")).join(" < ");
        const entry = slow.get(where) ?? { count: 0, ms: 0 };
        entry.count++;
        entry.ms += d;
        slow.set(where, entry);
      }
      return r;
    };
  };
  // The parts of a state update, by name: applying the transaction, the
  // document's DOM, the DOM selection and each plug-in view.
  const parts = new Map<string, number[]>();
  const partOf = (name: string, ms: number) => {
    if (!cur) return;
    const at = cur as unknown as { parts?: Map<string, number> };
    at.parts ??= new Map();
    at.parts.set(name, (at.parts.get(name) ?? 0) + ms);
  };
  const wrap = (owner: Record<string, unknown>, member: string, name: string) => {
    const original = owner[member] as (...a: unknown[]) => unknown;
    if (typeof original !== "function") return;
    owner[member] = function (this: unknown, ...a: unknown[]) {
      const t0 = performance.now();
      try {
        return original.apply(this, a);
      } finally {
        partOf(name, performance.now() - t0);
      }
    };
  };
  const internals = view as unknown as { docView: Record<string, unknown>; domSel: Record<string, unknown>; pluginViews: Record<string, unknown>[] };
  wrap(Object.getPrototypeOf(view.state) as Record<string, unknown>, "applyTransaction", "apply transaction");
  wrap(internals.docView, "update", "document DOM");
  wrap(internals.domSel, "sync", "DOM selection");
  wrap(view as unknown as Record<string, unknown>, "scrollToSelection", "scroll to selection");
  const config = (view.state as unknown as { config: { fields: { name: string; apply: unknown }[] } }).config;
  for (const field of config.fields) wrap(field as unknown as Record<string, unknown>, "apply", `state of ${field.name}`);
  for (const plugin of view.state.plugins) {
    wrap(plugin.spec as unknown as Record<string, unknown>, "appendTransaction", `append of ${(plugin as unknown as { key: string }).key}`);
  }
  const withViews = view.state.plugins.filter((p) => p.spec.view);
  internals.pluginViews.forEach((pv, i) => wrap(pv, "update", `view of ${(withViews[i] as unknown as { key?: string })?.key ?? i}`));
  window.addEventListener(
    "keydown",
    () => {
      const mine = cur as unknown as { parts?: Map<string, number> } | null;
      setTimeout(() => {
        for (const [name, ms] of mine?.parts ?? []) {
          const list = parts.get(name) ?? [];
          list.push(ms);
          parts.set(name, list);
        }
      }, 0);
    },
    true,
  );
  timed(Element.prototype, "getBoundingClientRect");
  timed(Element.prototype, "getClientRects");
  timed(Range.prototype, "getBoundingClientRect");
  timed(Range.prototype, "getClientRects");
  return {
    report() {
      const med = (f: (p: KeyPhases) => number) => {
        const xs = phases.map(f).sort((a, b) => a - b);
        return Math.round(xs[Math.floor(xs.length / 2)] ?? 0);
      };
      return {
        handlersMs: med((p) => p.handlersMs),
        nativeMs: med((p) => p.nativeMs),
        stateMs: med((p) => p.stateMs),
        taskMs: med((p) => p.taskMs),
        toFrameMs: Math.round(frameParts.map((f) => f[0]).sort((a, b) => a - b)[Math.floor(frameParts.length / 2)] ?? 0),
        renderMs: Math.round(frameParts.map((f) => f[1]).sort((a, b) => a - b)[Math.floor(frameParts.length / 2)] ?? 0),
        rectMs: med((p) => p.rectMs),
        rects: med((p) => p.rects),
        partsMs: Object.fromEntries(
          [...parts]
            .map(([name, xs]) => [name, Math.round(xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)]! * 10) / 10] as const)
            .filter(([, ms]) => ms >= 0.5)
            .sort((a, b) => b[1] - a[1]),
        ),
        slowReads: [...slow].sort((a, b) => b[1].ms - a[1].ms).slice(0, 8).map(([where, e]) => `${e.count}x ${Math.round(e.ms)} ms: ${where}`),
      };
    },
  };
}

/**
 * The engine's own layout after a one-character change in the caret's
 * paragraph, as it is and with every placeholder far from it taken out of
 * layout (display: none): how much of a key's layout grows with the number
 * of top-level blocks.
 */
function layoutProbe(view: EditorView) {
  const median = (xs: number[]) => xs.sort((a, b) => a - b)[Math.floor(xs.length / 2)] ?? 0;
  const text = (() => {
    const { node } = view.domAtPos(view.state.selection.head);
    return node.nodeType === 3 ? (node as Text) : null;
  })();
  if (!text) return { layoutMs: -1 };
  const time = () => {
    const xs: number[] = [];
    for (let i = 0; i < 15; i++) {
      text.data += "y";
      const t0 = performance.now();
      void view.dom.offsetHeight;
      xs.push(performance.now() - t0);
      text.data = text.data.slice(0, -1);
      void view.dom.offsetHeight;
    }
    return Math.round(median(xs) * 10) / 10;
  };
  // The editor must not read the probe's changes as typing.
  const observer = (view as unknown as { domObserver: { stop(): void; start(): void } }).domObserver;
  observer.stop();
  const layoutMs = time();
  const placeholders = Array.from(view.dom.querySelectorAll<HTMLElement>(".tolva-lazy"));
  // Most placeholders are out of layout already (the first of each run stands for it); put back what each had.
  const displays = placeholders.map((el) => el.style.display);
  const inLayout = displays.filter((d) => d !== "none").length;
  for (const el of placeholders) el.style.display = "none";
  void view.dom.offsetHeight;
  const layoutWithoutPlaceholdersMs = time();
  placeholders.forEach((el, i) => (el.style.display = displays[i]!));
  void view.dom.offsetHeight;
  observer.start();
  return { layoutMs, layoutWithoutPlaceholdersMs, placeholders: placeholders.length, placeholdersInLayout: inLayout };
}

async function engine(kind: Kind, bytes: number, keys = 200, shape: Shape = "long", seed = 7): Promise<EngineResult> {
  const text = generateDocument(bytes, seed, shape);
  const root = document.getElementById("editor")!;
  const pane = document.getElementById("pane")!;
  await frame();
  // The page's memory settles about a second after it has loaded; read before, it wanders by tens of megabytes.
  await pause(2000);
  const pssEmptyMb = Number(await askRunner("/pss"));

  const start = performance.now();
  const shown = watchFirstScreen(root);
  const view = kind === "ours" ? (await mountOurs(root, pane, text)).view : (await openPlain(root, text)).view;
  const fullyEditableMs = performance.now() - start;
  await frame();
  const firstScreenMs = (shown() || performance.now()) - start;

  // The caret in a paragraph in the middle, shown in the pane.
  const at = middleParagraph(view.state.doc);
  view.focus();
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, at)).scrollIntoView());
  await frame();
  await frame();
  await pause(1000);

  const probe = new URLSearchParams(location.search).has("profile") ? instrument(view) : null;
  const before = view.state.doc.textContent.length;
  const keyMs: number[] = [];
  for (let i = 0; i < keys; i++) {
    const measured = nextKeyToFrame(5000);
    await askRunner("/key?name=x");
    keyMs.push(await measured);
    await pause(30);
  }
  await pause(500);
  const keysLanded = view.state.doc.textContent.length - before;
  const profile = probe ? { ...probe.report(), ...layoutProbe(view) } : undefined;

  const pageDownMs: number[] = [];
  let pageDownBlankFrames = 0;
  for (let i = 0; i < 10; i++) {
    // Up to two seconds of frames, until the pane has moved and shows no placeholder.
    const measured = keyToContent(pane, pane.scrollTop, 2000);
    await askRunner("/key?name=Page_Down");
    const { ms, blank } = await measured;
    pageDownMs.push(ms);
    pageDownBlankFrames += blank;
    await pause(300);
  }
  await pause(500);
  const pssOpenMb = Number(await askRunner("/pss"));
  return {
    kind,
    shape,
    bytes: new TextEncoder().encode(text).length,
    blocks: view.state.doc.childCount,
    firstScreenMs,
    fullyEditableMs,
    keyMs,
    keysLanded,
    pageDownMs,
    pageDownBlankFrames,
    pssEmptyMb,
    pssOpenMb,
    ...(profile ? { profile } : {}),
  };
}

// A page opened as ?readme shows a long note that starts like a README (lists
// on the first screen), for looking at in an engine without remote control.
export const README_START = "# Project\n\nSome intro text.\n\n- first item\n- second item\n- third item\n\n1. one\n2. two\n\n- [ ] task\n- [x] done\n\n";
if (new URLSearchParams(location.search).has("readme")) void open(README_START + generateDocument(200_000, 3));

// A page opened as ?engine=KIND,BYTES,KEYS runs the engine benchmark by itself
// and hands its result to the runner (the WebKitGTK host has no remote control).
const auto = new URLSearchParams(location.search).get("engine");
if (auto) {
  const [k, b, n, shape] = auto.split(",");
  engine(k as Kind, Number(b), Number(n), (shape || "long") as Shape)
    .then((r) => fetch("/result", { method: "POST", body: JSON.stringify(r) }))
    .catch((e: unknown) => fetch("/result", { method: "POST", body: JSON.stringify({ error: String(e) }) }));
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
  box: blockBox,
};

declare global {
  interface Window {
    __bench: { run: typeof run; engine: typeof engine; open: typeof open; generate: typeof generateDocument; frame: typeof frame; lazy: typeof lazy };
  }
}
window.__bench = { run, engine, open, generate: generateDocument, frame, lazy };
