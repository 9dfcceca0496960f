// The views benchmark page: opens one generated document in the reader view
// (beside raw marked on the same text, in the same page) or in the source
// editor, and measures it. The runner (run.mjs) calls `window.__bench`.
// e2e/views-reader.test.mjs opens documents here through `open` to check the
// reader's search on a long document.

import { Marked } from "marked";
import { createReader, type Reader } from "../../page/src/reader/reader";
import { buildText } from "../../page/src/source/doc-text";
import { createSourceEditor, type SourceEditor } from "../../page/src/source/source-editor";
import ReaderWorker from "../../page/src/reader/worker?worker&inline";
import { generateDocument } from "../editor/generate";

const pane = document.getElementById("pane")!;
const root = document.getElementById("root")!;

const services = { resolveImage: (src: string) => src, onOpenLink: () => undefined };
const frame = () => new Promise<number>((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0)));

/** Long main-thread tasks (50 ms and more) while `work` runs. */
async function watchLongTasks<T>(work: () => Promise<T>): Promise<{ value: T; longest: number; count: number }> {
  const tasks: number[] = [];
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) tasks.push(entry.duration);
  });
  observer.observe({ type: "longtask", buffered: false });
  const value = await work();
  await frame();
  await new Promise((r) => setTimeout(r, 100));
  for (const entry of observer.takeRecords()) tasks.push(entry.duration);
  observer.disconnect();
  return { value, longest: tasks.length ? Math.max(...tasks) : 0, count: tasks.length };
}

function percentile(values: number[], p: number): number {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((sorted.length - 1) * p))] ?? 0;
}

let current: { destroy(): unknown } | null = null;

async function openReader(text: string): Promise<Reader> {
  await current?.destroy();
  const reader = await createReader({ services, root, scroller: pane, content: text, createWorker: () => new ReaderWorker() });
  current = reader;
  return reader;
}

async function reader(bytes: number, { skipRaw = false } = {}) {
  const text = generateDocument(bytes, 7);
  await frame();

  let leadMs = 0;
  let firstPageMs = 0;
  const start = performance.now();
  const seen = new MutationObserver(() => {
    if (!leadMs && root.querySelector(".reader-page")) leadMs = performance.now() - start;
    if (!firstPageMs && root.querySelector(".reader-page[data-filled='1']")) firstPageMs = performance.now() - start;
  });
  seen.observe(root, { childList: true, subtree: true, attributes: true });
  let words = 0;
  let wordsMs = 0;
  const watched = await watchLongTasks(async () => {
    await current?.destroy();
    const r = await createReader({
      services,
      root,
      scroller: pane,
      content: text,
      createWorker: () => new ReaderWorker(),
      onWordCount: (n) => {
        words = n;
        wordsMs = performance.now() - start;
      },
    });
    current = r;
    const indexedMs = performance.now() - start;
    const painted = (await frame()) - start;
    return { r, indexedMs, painted };
  });
  seen.disconnect();
  while (!wordsMs) await new Promise((r) => setTimeout(r, 20));
  // Scroll through a few screens: the longest task while pages come and go.
  const scroll = await watchLongTasks(async () => {
    for (let i = 0; i < 30; i += 1) {
      pane.scrollTop += pane.clientHeight;
      await frame();
    }
  });
  // Raw marked on the main thread, the same text, after the reader (its garbage would otherwise land in the reader's run).
  await current?.destroy();
  current = null;
  const raw = new Marked({ gfm: true });
  const rawStart = performance.now();
  if (!skipRaw) raw.parse(text);
  const rawParseMs = performance.now() - rawStart;
  const lexStart = performance.now();
  if (!skipRaw) raw.lexer(text);
  const rawLexMs = performance.now() - lexStart;
  return {
    view: "reader",
    bytes: new TextEncoder().encode(text).length,
    chars: text.length,
    rawParseMs,
    rawLexMs,
    leadMs,
    firstPageMs: firstPageMs || watched.value.painted,
    indexedMs: watched.value.indexedMs,
    wordsMs,
    words,
    pages: root.querySelectorAll(".reader-page").length,
    openLongestTaskMs: watched.longest,
    openLongTasks: watched.count,
    scrollLongestTaskMs: scroll.longest,
  };
}

async function source(bytes: number) {
  const text = generateDocument(bytes, 7);
  await current?.destroy();
  root.replaceChildren();
  pane.scrollTop = 0;
  // Generating the text is the benchmark's own work: let its task end before the watch begins.
  await frame();
  const start = performance.now();
  let editor!: SourceEditor;
  let builtMs = 0;
  let words = 0;
  let wordsMs = 0;
  let counted: (n: number) => void = () => undefined;
  const watched = await watchLongTasks(async () => {
    // The way the document module opens it (sourceEditorFromOptions): the text built in slices, then the view.
    const doc = await buildText(text);
    builtMs = performance.now() - start;
    editor = createSourceEditor({ root, scroller: pane, content: doc, onChange: () => undefined, onWordCount: (n) => counted(n) });
    current = editor;
    const painted = (await frame()) - start;
    // The status bar asks for the count once the view is up; a long text's count arrives later.
    const first = editor.getWordCount();
    words = first > 0 || text.length === 0 ? first : await new Promise<number>((resolve) => (counted = resolve));
    wordsMs = performance.now() - start;
    return painted;
  });
  // Caret in the middle, scrolled into view.
  const middle = editor.view.state.doc.lineAt(Math.floor(text.length / 2)).to;
  editor.view.dispatch({ selection: { anchor: middle }, scrollIntoView: true });
  editor.view.focus();
  await frame();
  return { view: "source", bytes: new TextEncoder().encode(text).length, chars: text.length, builtMs, firstPaintMs: watched.value, words, wordsMs, openLongestTaskMs: watched.longest };
}

// Keystroke latency: from the key event to the first frame painted after it.
const latencies: number[] = [];
document.addEventListener(
  "keydown",
  (event) => {
    const t0 = event.timeStamp;
    requestAnimationFrame(() => setTimeout(() => latencies.push(performance.now() - t0), 0));
  },
  true,
);

declare global {
  interface Window {
    __bench: unknown;
  }
}

window.__bench = {
  reader,
  source,
  openReader,
  /** The open reader's find, for the end-to-end checks. */
  find: (query: string) => (current as Reader).find.set(query),
  go: (step: number) => (current as Reader).find.go(step),
  generate: (bytes: number, seed = 7) => generateDocument(bytes, seed),
  resetLatencies: () => latencies.splice(0),
  latencies: () => ({ count: latencies.length, median: percentile(latencies, 0.5), p95: percentile(latencies, 0.95) }),
};
