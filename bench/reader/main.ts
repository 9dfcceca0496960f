// The reader benchmark page: opens one document in the program's reader view
// (its worker included) with a status line that shows the word count as the
// status bar does, and measures the opening. Opened as ?reader=FILE it runs
// by itself (the runner, desktop.mjs, cannot drive WebKitGTK), posts the
// first screen's and the outline's times to /progress as soon as it has them
// (a run that never finishes still tells that much) and its result to /result.

import { createReader } from "../../page/src/reader/reader";
import ReaderWorker from "../../page/src/reader/worker?worker&inline";

const pane = document.getElementById("pane")!;
const root = document.getElementById("root")!;
const status = document.getElementById("status")!;
const services = { resolveImage: (src: string) => src, onOpenLink: () => undefined };

const pause = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));
/** Resolves at the frame after the one that is being prepared (what was just changed is painted). */
const painted = () => new Promise<number>((resolve) => requestAnimationFrame(() => setTimeout(() => resolve(performance.now()), 0)));

/**
 * The longest time the page's thread was not free, seen as the longest gap
 * between zero-delay timers (the engines have no common long-task report).
 */
function heartbeat() {
  let last = performance.now();
  let longest = 0;
  let running = true;
  const tick = () => {
    const now = performance.now();
    longest = Math.max(longest, now - last);
    last = now;
    if (running) setTimeout(tick, 0);
  };
  setTimeout(tick, 0);
  return () => {
    running = false;
    return longest;
  };
}

export interface ReaderResult {
  bytes: number;
  chars: number;
  /** From the start of opening: the first frame with text in the view. */
  firstScreenMs: number;
  /** The page index (the reader's handle) in place. */
  indexMs: number;
  /** The outline's headings known: the reader's early list, or the paged document's if that came first. */
  outlineMs: number;
  headings: number;
  /** The frame that shows the word count, and the count. */
  wordsMs: number;
  words: number;
  longestTaskMs: number;
  /**
   * After the word count: from scrolling the pane to its end to the frame that
   * shows the last page drawn; -1 when it was not there within 20 s.
   */
  lastPageMs: number;
}

/** Scrolls the pane to its end (again as pages drawn there change height) until the last page is drawn. */
async function lastPage(): Promise<number> {
  const start = performance.now();
  const drawn = () => {
    // At the end the spacer below the drawn pages is empty and the page right above it is filled.
    const spacer = root.querySelector(".reader-document")?.lastElementChild as HTMLElement | null;
    const last = spacer?.previousElementSibling as HTMLElement | null;
    return spacer?.style.height === "0px" && last?.dataset.filled === "1";
  };
  while (!drawn()) {
    if (performance.now() - start > 20_000) return -1;
    pane.scrollTop = pane.scrollHeight;
    await painted();
  }
  return (await painted()) - start;
}

async function reader(file: string): Promise<ReaderResult> {
  const text = await (await fetch(file)).text();
  status.textContent = "全文 0 字";
  await painted();
  await pause(500);

  const start = performance.now();
  const stop = heartbeat();
  let firstScreenMs = 0;
  const seen = new MutationObserver(() => {
    if (firstScreenMs || !root.querySelector(".reader-page")?.textContent?.trim()) return;
    firstScreenMs = -1;
    void painted().then((t) => {
      firstScreenMs = t - start;
      void fetch("/progress", { method: "POST", body: JSON.stringify({ firstScreenMs }) });
    });
  });
  seen.observe(root, { childList: true, subtree: true });
  let outlineMs = 0;
  let headings = 0;
  const outlined = (count: number) => {
    if (outlineMs) return;
    outlineMs = performance.now() - start;
    headings = count;
    void fetch("/progress", { method: "POST", body: JSON.stringify({ outlineMs, headings }) });
  };
  let shown: (n: number) => void = () => undefined;
  const counted = new Promise<number>((resolve) => (shown = resolve));
  const handle = await createReader({
    services,
    root,
    scroller: pane,
    content: text,
    createWorker: () => new ReaderWorker(),
    onHeadings: (list) => outlined(list.length),
    onWordCount: (n) => {
      status.textContent = `全文 ${n} 字`;
      void painted().then(() => shown(n));
    },
  });
  const indexMs = performance.now() - start;
  outlined(handle.headings().length);
  const words = await counted;
  const wordsMs = performance.now() - start;
  const longestTaskMs = stop();
  seen.disconnect();
  const lastPageMs = await lastPage();
  await handle.destroy();
  return { bytes: new TextEncoder().encode(text).length, chars: text.length, firstScreenMs, indexMs, outlineMs, headings, wordsMs, words, longestTaskMs, lastPageMs };
}

const auto = new URLSearchParams(location.search).get("reader");
if (auto) {
  reader(auto)
    .then((r) => fetch("/result", { method: "POST", body: JSON.stringify(r) }))
    .catch((e: unknown) => fetch("/result", { method: "POST", body: JSON.stringify({ error: String(e) }) }));
}
