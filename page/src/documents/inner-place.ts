// Where the pane's top lies inside the block at the top, in terms every view
// can read back: the code line there when the block shows code, and how far
// down the block it is as a share of the block's height. A block is placed by
// its start; without this, a tall block (a 50-line code block, a long table or
// list) came back with its first line at the top, a screen or more above the
// line the user was reading.

/**
 * The pane's top inside the block at the top: `line` is a code line counted
 * from 0, `share` a share of the height, `chars` the share of the block's
 * text before the line at the top. Views wrap a paragraph at other widths, so
 * a share of its height lands on another line (or past a one-line block's
 * only line) in the next view; a share of its text lands on the same words.
 */
export interface InnerPlace {
  line?: number;
  share: number;
  chars?: number;
}

/** A block shows less than this above the pane's top: it is at its own start, nothing to carry. */
const AT_START_PX = 2;

export function isInnerPlace(value: unknown): value is InnerPlace {
  const v = value as InnerPlace | null;
  if (typeof v?.share !== "number" || !(v.share >= 0 && v.share < 1)) return false;
  if (v.chars !== undefined && !(typeof v.chars === "number" && v.chars >= 0 && v.chars < 1)) return false;
  return v.line === undefined || (Number.isInteger(v.line) && v.line >= 0);
}

// ---- the rendered views (the rich editor, the reader) ---------------------------------------

interface CodeLines {
  count: number;
  /** Top of line `i` on the screen. */
  top(i: number): number;
  /** The line at screen height `y`. */
  at(y: number): number;
}

/** The code lines of a block element: CodeMirror's lines, or the text of a `pre` (the reader's, a code card's). */
function codeLinesOf(el: HTMLElement): CodeLines | null {
  const content = el.querySelector<HTMLElement>(".cm-content");
  if (content) return editorLines(content);
  const pre = el.matches("pre") ? el : el.querySelector<HTMLElement>("pre");
  if (!pre) return null;
  const code = pre.querySelector<HTMLElement>("code") ?? pre;
  const text = code.textContent ?? "";
  const count = text.replace(/\n$/, "").split("\n").length;
  const box = code.getBoundingClientRect();
  if (count === 0 || box.height === 0) return null;
  const height = box.height / count;
  return {
    count,
    top: (i) => box.top + i * height,
    at: (y) => Math.max(0, Math.min(count - 1, Math.floor((y - box.top) / height))),
  };
}

/**
 * CodeMirror's lines. It renders only the lines near the screen: the others
 * are gaps of their height, counted here as that many lines of the height
 * of those it rendered.
 */
function editorLines(content: HTMLElement): CodeLines | null {
  const parts = [...content.children].filter((el): el is HTMLElement => el.classList.contains("cm-line") || el.classList.contains("cm-gap"));
  const shown = parts.find((el) => el.classList.contains("cm-line"));
  const height = shown?.getBoundingClientRect().height ?? 0;
  if (!shown || height <= 0) return null;
  const runs = parts.map((el) => {
    const box = el.getBoundingClientRect();
    return { top: box.top, bottom: box.bottom, lines: el.classList.contains("cm-line") ? 1 : Math.max(1, Math.round(box.height / height)) };
  });
  const count = runs.reduce((n, run) => n + run.lines, 0);
  return {
    count,
    top(i) {
      let first = 0;
      for (const run of runs) {
        if (i < first + run.lines) return run.top + (i - first) * height;
        first += run.lines;
      }
      return runs[runs.length - 1]!.bottom;
    },
    at(y) {
      let first = 0;
      for (const run of runs) {
        if (y < run.bottom) return first + Math.max(0, Math.min(run.lines - 1, Math.floor((y - run.top) / height)));
        first += run.lines;
      }
      return count - 1;
    },
  };
}

/** The first code line of `block` whose top shows in `pane` (a line cut at the top does not count); null when none does. */
export function firstCodeLineShown(pane: HTMLElement, block: HTMLElement): number | null {
  const lines = codeLinesOf(block);
  if (!lines) return null;
  const { top, bottom } = pane.getBoundingClientRect();
  const at = lines.at(top);
  const line = lines.top(at) >= top - 1 ? at : at + 1;
  return line < lines.count && lines.top(line) < bottom ? line : null;
}

// ---- the words of a wrapped block ------------------------------------------------------------

interface TextRun {
  node: Text;
  from: number;
}

/** The block's text nodes and where each starts in its text; null for a block without text, or a drawing. */
function textRunsOf(block: HTMLElement): { runs: TextRun[]; length: number } | null {
  if (block.querySelector("svg, canvas")) return null;
  const doc = block.ownerDocument;
  const walker = doc.createTreeWalker(block, 4 /* NodeFilter.SHOW_TEXT */);
  const runs: TextRun[] = [];
  let length = 0;
  for (let node = walker.nextNode() as Text | null; node; node = walker.nextNode() as Text | null) {
    if (node.data.length === 0) continue;
    runs.push({ node, from: length });
    length += node.data.length;
  }
  const measures = typeof doc.createRange === "function" && typeof doc.createRange().getBoundingClientRect === "function";
  return length > 0 && measures ? { runs, length } : null;
}

/** The box of character `i` of the block's text (null when it takes no room: white space folded away). */
function charBox(runs: readonly TextRun[], i: number): DOMRect | null {
  let lo = 0;
  let hi = runs.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (runs[mid]!.from <= i) lo = mid;
    else hi = mid - 1;
  }
  const run = runs[lo]!;
  const range = run.node.ownerDocument.createRange();
  range.setStart(run.node, i - run.from);
  range.setEnd(run.node, i - run.from + 1);
  const box = range.getBoundingClientRect();
  return box.height > 0 ? box : null;
}

/** The first character at or after `i` that takes room, with its box. */
function shownCharFrom(runs: readonly TextRun[], length: number, i: number): { at: number; box: DOMRect } | null {
  for (let at = i; at < length && at < i + 64; at++) {
    const box = charBox(runs, at);
    if (box) return { at, box };
  }
  return null;
}

/** The share of `block`'s text before the first character on the line at height `y`; null when it cannot be told. */
function charsAt(block: HTMLElement, y: number): number | null {
  const text = textRunsOf(block);
  if (!text) return null;
  // Lines run down in the order of the text: the first character whose box reaches below `y` is on that line.
  let lo = 0;
  let hi = text.length;
  let laidOut = false;
  while (lo < hi) {
    const mid = (lo + hi) >> 1;
    const shown = shownCharFrom(text.runs, text.length, mid);
    laidOut ||= shown !== null;
    if (!shown || shown.box.bottom > y) hi = mid;
    else lo = Math.min(hi, shown.at + 1);
  }
  return laidOut && lo < text.length ? Math.min(0.999, lo / text.length) : null;
}

/** The top of the line holding the character at the share `chars` of `block`'s text; null when it cannot be told. */
function charsTop(block: HTMLElement, chars: number): number | null {
  const text = textRunsOf(block);
  if (!text) return null;
  return shownCharFrom(text.runs, text.length, Math.floor(chars * text.length))?.box.top ?? null;
}

/** Where `pane`'s top lies inside `block` (an element whose top is at or above it); null at the block's very start. */
export function readInnerPlace(pane: HTMLElement, block: HTMLElement): InnerPlace | null {
  const paneTop = pane.getBoundingClientRect().top;
  const box = block.getBoundingClientRect();
  if (box.height <= 0 || paneTop - box.top < AT_START_PX || paneTop >= box.bottom) return null;
  const inner: InnerPlace = { share: Math.min(0.999, (paneTop - box.top) / box.height) };
  const lines = codeLinesOf(block);
  if (lines && paneTop >= lines.top(0)) inner.line = lines.at(paneTop + AT_START_PX);
  else if (!lines) {
    const chars = charsAt(block, paneTop + AT_START_PX);
    // The line at the top is the block's first: the block is read from its start, whatever its height here.
    if (chars === 0) return null;
    if (chars !== null) inner.chars = chars;
  }
  return inner;
}

/** Scrolls `pane` so that the place inside `block` is at its top; false when the block is not laid out. */
export function applyInnerPlace(pane: HTMLElement, block: HTMLElement, inner: InnerPlace): boolean {
  const box = block.getBoundingClientRect();
  if (box.height <= 0) return false;
  const lines = inner.line === undefined ? null : codeLinesOf(block);
  const words = !lines && inner.chars !== undefined ? charsTop(block, inner.chars) : null;
  const y = lines && inner.line! < lines.count ? lines.top(inner.line!) : (words ?? box.top + inner.share * box.height);
  const delta = y - pane.getBoundingClientRect().top;
  if (Math.abs(delta) >= 1) pane.scrollTop += delta;
  return true;
}

// ---- the text (the source view) ---------------------------------------------------------------

const FENCE_LINE = /^ {0,3}(`{3,}|~{3,})[^\n]*$/gm;

/** Where the fenced code block holding `at` opens (its fence line's start), or -1 outside one. */
export function fenceAround(text: string, at: number): number {
  let open: { start: number; fence: string } | null = null;
  FENCE_LINE.lastIndex = 0;
  for (let m = FENCE_LINE.exec(text); m && m.index < at; m = FENCE_LINE.exec(text)) {
    const fence = m[1]!;
    if (!open) open = { start: m.index, fence };
    else if (fence[0] === open.fence[0] && fence.length >= open.fence.length && m[0].trim() === fence) open = null;
  }
  return open ? open.start : -1;
}

const lineStart = (text: string, at: number) => text.lastIndexOf("\n", at - 1) + 1;
const blockEnd = (text: string, from: number) => {
  const end = text.indexOf("\n\n", from);
  return end < 0 ? text.length : end;
};

/** The place inside its block of the line starting at `at` in `text` (plain LF line breaks); null at a block's start. */
export function innerPlaceInText(text: string, at: number): InnerPlace | null {
  const fence = fenceAround(text, at);
  if (fence >= 0 && at > fence) {
    // On the fence line itself, the block is at its start.
    const line = countLines(text, fence, at) - 1;
    if (line < 0) return null;
    return { line, share: Math.min(0.999, (at - fence) / Math.max(1, fenceEnd(text, fence) - fence)) };
  }
  const start = text.lastIndexOf("\n\n", at - 1);
  const from = start < 0 ? 0 : start + 2;
  if (at <= from) return null;
  // A share of the block's characters: the rendered views put the same words back at the top.
  const share = Math.min(0.999, (at - from) / Math.max(1, blockEnd(text, at) - from));
  return { share, chars: share };
}

function countLines(text: string, from: number, to: number): number {
  let n = 0;
  for (let i = text.indexOf("\n", from); i >= 0 && i < to; i = text.indexOf("\n", i + 1)) n++;
  return n;
}

/** The end of the fenced block opening at `fence`: after its closing fence line, or the text's end. */
function fenceEnd(text: string, fence: number): number {
  const opening = /^ {0,3}(`{3,}|~{3,})/.exec(text.slice(fence, fence + 200))?.[1] ?? "```";
  FENCE_LINE.lastIndex = text.indexOf("\n", fence) + 1 || text.length;
  for (let m = FENCE_LINE.exec(text); m; m = FENCE_LINE.exec(text)) {
    if (m[1]![0] === opening[0] && m[1]!.length >= opening.length && m[0].trim() === m[1]) return m.index + m[0].length;
  }
  return text.length;
}

/**
 * The start of the line at the place `inner` inside the block that starts at
 * `at` in `text` (plain LF line breaks). An `at` that is itself inside a block
 * (a line of the source view) is already the line and stays.
 */
export function lineAtInnerPlace(text: string, at: number, inner: InnerPlace): number {
  if (at > 0 && text.slice(Math.max(0, at - 2), at) !== "\n\n") return at;
  if (fenceAround(text, at + 1) === at) {
    const end = fenceEnd(text, at);
    if (inner.line !== undefined) {
      let pos = at;
      for (let i = 0; i <= inner.line; i++) {
        const next = text.indexOf("\n", pos);
        if (next < 0 || next + 1 >= end) return pos;
        pos = next + 1;
      }
      return pos;
    }
    return Math.max(at, lineStart(text, at + Math.floor(inner.share * (end - at))));
  }
  return Math.max(at, lineStart(text, at + Math.floor((inner.chars ?? inner.share) * (blockEnd(text, at) - at))));
}

/** How long a place inside a block is held while the view around it settles (real heights replacing estimates). */
export const HOLD_INNER_MS = 1500;
const USER_INPUT = ["wheel", "touchstart", "pointerdown", "keydown"] as const;

/**
 * Puts the place inside `block` at the top of `pane` now and again on every
 * frame while the view settles, until the user scrolls, clicks or types.
 */
export function holdInnerPlace(pane: HTMLElement, block: HTMLElement, inner: InnerPlace): void {
  const doc = pane.ownerDocument;
  const win = doc.defaultView ?? window;
  const until = Date.now() + HOLD_INNER_MS;
  let frame = 0;
  const stop = () => {
    if (frame) win.cancelAnimationFrame(frame);
    frame = 0;
    for (const type of USER_INPUT) doc.removeEventListener(type, stop, true);
  };
  const step = () => {
    frame = 0;
    if (!block.isConnected || Date.now() > until) return stop();
    applyInnerPlace(pane, block, inner);
    frame = win.requestAnimationFrame(step);
  };
  for (const type of USER_INPUT) doc.addEventListener(type, stop, true);
  applyInnerPlace(pane, block, inner);
  frame = win.requestAnimationFrame(step);
}
