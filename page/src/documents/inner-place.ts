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
  // Code inside a taller block (a list item's) names a line only while the pane's top is in it.
  if (lines && paneTop >= lines.top(0) && paneTop < lines.top(lines.count)) inner.line = lines.at(paneTop + AT_START_PX);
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
//
// The views place blocks as the reader's lexer splits the text, and a block
// need not follow a blank line (a code fence, a list, a quote, a table or a
// heading right after a paragraph line) nor end at one (a loose list, blank
// lines in code). The lexer itself is too slow to run on a long text at every
// switch, so the text is read line by line here with the same block rules.

/** A top-level block of a text: from its first line's start to its last non-blank line's end. */
export interface TextBlock {
  start: number;
  end: number;
  /** A fenced code block: its lines are counted from the one after the fence. */
  fenced: boolean;
}

const BLANK = /^[ \t]*$/;
const FENCE_OPEN = /^ {0,3}(`{3,}(?=[^`]*$)|~{3,})/;
const HEADING = /^ {0,3}#{1,6}(?:[ \t]|$)/;
const RULE = /^ {0,3}(?:(?:-[ \t]*){3,}|(?:\*[ \t]*){3,}|(?:_[ \t]*){3,})$/;
const SETEXT = /^ {0,3}(?:=+|-+)[ \t]*$/;
const QUOTE = /^ {0,3}>/;
const ITEM = /^( {0,3})([-*+]|(\d{1,9})[.)])(?:([ \t]+)(\S?)|$)/;
const HTML_BLOCK =
  /^ {0,3}(?:<(script|pre|style|textarea)(?:[\s>]|$)|<!--|<\?|<![A-Za-z]|<!\[CDATA\[|<\/?(?:address|article|aside|base|basefont|blockquote|body|caption|center|col|colgroup|dd|details|dialog|dir|div|dl|dt|fieldset|figcaption|figure|footer|form|frame|frameset|h[1-6]|head|header|hr|html|iframe|legend|li|link|main|menu|menuitem|nav|noframes|ol|optgroup|option|p|param|search|section|summary|table|tbody|td|tfoot|th|thead|title|tr|track|ul)(?:[\s>]|\/>|$))/i;
const HTML_TAG_LINE = /^ {0,3}<\/?[A-Za-z][\w-]*(?:\s[^<>]*)?\/?>[ \t]*$/;
const TABLE_RULE = /^ {0,3}\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*$/;

const indentOf = (line: string) => {
  let n = 0;
  for (const c of line) {
    if (c === " ") n++;
    else if (c === "\t") n += 4 - (n % 4);
    else break;
  }
  return n;
};

/** The line after the one being read (undefined after the last), read only when a table might start. */
type Next = () => string | undefined;

const cells = (row: string) => row.trim().replace(/^\|/, "").replace(/(?<!\\)\|$/, "").split(/(?<!\\)\|/).length;

/** A table's header row `line` with its rule row `next` under it. */
const tableAt = (line: string, next: Next) => {
  if (!line.includes("|")) return false;
  const rule = next();
  return rule !== undefined && rule.includes("|") && TABLE_RULE.test(rule) && cells(line) === cells(rule);
};

/** Where an HTML block opening at `line` ends: at a line holding the end mark, or (null) at a blank line. */
function htmlEnd(line: string): RegExp | null {
  const m = HTML_BLOCK.exec(line);
  if (m?.[1]) return new RegExp(`</${m[1]}>`, "i");
  if (/^ {0,3}<!--/.test(line)) return /-->/;
  if (/^ {0,3}<\?/.test(line)) return /\?>/;
  if (/^ {0,3}<!\[CDATA\[/.test(line)) return /\]\]>/;
  if (/^ {0,3}<![A-Za-z]/.test(line)) return />/;
  return null;
}

/** A line that starts a block of its own even right after a paragraph line. */
function interrupts(line: string, next: Next): boolean {
  if (HEADING.test(line) || FENCE_OPEN.test(line) || RULE.test(line) || QUOTE.test(line) || HTML_BLOCK.test(line)) return true;
  const item = ITEM.exec(line);
  // An empty item, or a numbered one from other than 1, does not end a paragraph.
  if (item && item[5] && (item[3] === undefined || Number(item[3]) === 1)) return true;
  return tableAt(line, next);
}

interface Open {
  kind: "paragraph" | "fence" | "code" | "list" | "quote" | "table" | "html" | "line";
  start: number;
  end: number;
  fence?: string;
  /** A list item's content indent, and its marker's kind (a list of another marker is another list). */
  indent?: number;
  marker?: string;
  until?: RegExp | null;
  closed?: boolean;
  /** A blank line went by since the block's last line. */
  blank?: boolean;
  /** A code fence open inside a list item; `lazy`: the item's last line was paragraph text, which an unindented line may go on. */
  inner?: string;
  lazy?: boolean;
}

const markerKind = (marker: string) => (/\d/.test(marker) ? marker.slice(-1) : marker);

function open(line: string, next: Next, start: number, end: number): Open {
  const block: Open = { kind: "paragraph", start, end };
  const fence = FENCE_OPEN.exec(line);
  if (indentOf(line) >= 4) block.kind = "code";
  else if (fence) Object.assign(block, { kind: "fence", fence: fence[1] });
  else if (HEADING.test(line) || RULE.test(line)) Object.assign(block, { kind: "line", closed: true });
  else if (QUOTE.test(line)) block.kind = "quote";
  else if (ITEM.test(line)) {
    const m = ITEM.exec(line)!;
    const gap = m[4] ? indentOf(m[1] + m[2] + m[4]) - indentOf(m[1] + m[2]) : 1;
    // Five spaces or more after the marker: the item's text is an indented code block, one space in.
    Object.assign(block, { kind: "list", lazy: true, marker: markerKind(m[2]!), indent: m[1]!.length + m[2]!.length + (gap > 4 || !m[5] ? 1 : gap) });
  } else if (HTML_BLOCK.test(line) || HTML_TAG_LINE.test(line)) Object.assign(block, { kind: "html", until: htmlEnd(line) });
  else if (tableAt(line, next)) block.kind = "table";
  if (block.kind === "html" && block.until?.test(line.replace(/^ *<(?:!--|\?|!\[CDATA\[)/, ""))) block.closed = true;
  return block;
}

/** Whether `line` closes a code fence opened with `fence`: the same mark, at least as long, nothing after it. */
function closesFence(line: string, fence: string): boolean {
  const close = FENCE_OPEN.exec(line);
  return !!close && close[1]![0] === fence[0] && close[1]!.length >= fence.length && line.trim() === close[1];
}

/** Whether `line` goes on `block`; it may close the block after it. */
function goesOn(block: Open, line: string, next: Next): boolean {
  const blank = BLANK.test(line);
  switch (block.kind) {
    case "fence": {
      if (closesFence(line, block.fence!)) block.closed = true;
      return true;
    }
    case "code":
      return blank || indentOf(line) >= 4;
    case "list": {
      if (blank) return true;
      if (indentOf(line) >= block.indent!) {
        if (block.inner) {
          if (closesFence(line.trimStart(), block.inner)) block.inner = undefined;
          block.lazy = false;
        } else {
          const fence = FENCE_OPEN.exec(line.trimStart());
          block.inner = fence?.[1];
          block.lazy = !fence && !HEADING.test(line.trimStart()) && indentOf(line) < block.indent! + 4;
        }
        return true;
      }
      const item = ITEM.exec(line);
      if (item && !RULE.test(line) && markerKind(item[2]!) === block.marker) {
        const gap = item[4] ? indentOf(item[1] + item[2] + item[4]) - indentOf(item[1] + item[2]) : 1;
        block.indent = item[1]!.length + item[2]!.length + (gap > 4 || !item[5] ? 1 : gap);
        block.inner = undefined;
        block.lazy = true;
        return true;
      }
      return !!block.lazy && !block.blank && !interrupts(line, next) && !ITEM.test(line);
    }
    case "quote":
      return QUOTE.test(line) || (!blank && !interrupts(line, next));
    case "paragraph":
      if (blank) return false;
      if (SETEXT.test(line)) {
        block.closed = true;
        return true;
      }
      return !interrupts(line, next);
    case "table":
      return !blank && !interrupts(line, next);
    case "html":
      if (block.until) {
        if (block.until.test(line)) block.closed = true;
        return true;
      }
      return !blank;
    default:
      return false;
  }
}

const FENCE_LINE = /^ {0,3}(`{3,}|~{3,})[^\n]*$/gm;

/** The code fences open at some point before `to`, as [opening line's start, closing line's start] (Infinity: still open). */
function fencesBefore(text: string, to: number): [number, number][] {
  const out: [number, number][] = [];
  let open: { start: number; fence: string } | null = null;
  FENCE_LINE.lastIndex = 0;
  for (let m = FENCE_LINE.exec(text); m && m.index < to; m = FENCE_LINE.exec(text)) {
    if (!open) open = { start: m.index, fence: m[1]! };
    else if (closesFence(m[0], open.fence)) {
      out.push([open.start, m.index]);
      open = null;
    }
  }
  if (open) out.push([open.start, Infinity]);
  return out;
}

/**
 * A line at or before `target` where no block is open, so the blocks can be
 * read from there rather than from the text's start (a long text has
 * thousands of lines above the place): an unindented line after a blank one
 * ends every block but a code fence, unless it is another list item.
 */
function freshStart(text: string, target: number): number {
  const fences = fencesBefore(text, target);
  // The fences do not overlap, and the lines are read upwards: only the last one opened above a line can hold it.
  let last = fences.length - 1;
  for (let at = target; at > 0; at = lineStart(text, at - 1)) {
    while (last >= 0 && fences[last]![0] >= at) last--;
    if (last >= 0 && at <= fences[last]![1]) {
      at = fences[last]![0];
      continue;
    }
    const end = text.indexOf("\n", at);
    const line = text.slice(at, end < 0 ? text.length : end);
    if (BLANK.test(line) || indentOf(line) > 0 || ITEM.test(line) || FENCE_OPEN.test(line)) continue;
    if (BLANK.test(text.slice(lineStart(text, at - 1), at - 1))) return at;
  }
  return 0;
}

/** The top-level block holding the line at `at` in `text` (plain LF line breaks); null on a blank line between blocks. */
export function blockAround(text: string, at: number): TextBlock | null {
  const target = lineStart(text, Math.min(at, text.length));
  let block: Open | null = null;
  const done = (b: Open): TextBlock => ({ start: b.start, end: b.end, fenced: b.kind === "fence" });
  const fresh = freshStart(text, target);
  let lineEnd = text.indexOf("\n", fresh);
  for (let from = fresh; from <= text.length; ) {
    const end = lineEnd < 0 ? text.length : lineEnd;
    const nextEnd = end < text.length ? text.indexOf("\n", end + 1) : -1;
    const line = text.slice(from, end);
    const next = () => (end < text.length ? text.slice(end + 1, nextEnd < 0 ? text.length : nextEnd) : undefined);
    const blank = BLANK.test(line);
    if (block && !block.closed && goesOn(block, line, next)) {
      if (!blank) block.end = end;
      block.blank = blank;
    } else {
      if (block && block.start <= target && target < from) return done(block);
      block = blank ? null : open(line, next, from, end);
      if (from === target && !block) return null;
    }
    if (end >= text.length) break;
    from = end + 1;
    lineEnd = nextEnd;
  }
  return block && block.start <= target ? done(block) : null;
}

const lineStart = (text: string, at: number) => text.lastIndexOf("\n", at - 1) + 1;

/** The place inside its block of the line starting at `at` in `text` (plain LF line breaks); null at a block's start. */
export function innerPlaceInText(text: string, at: number): InnerPlace | null {
  const block = blockAround(text, at);
  if (!block || at <= block.start || at > block.end) return null;
  const share = Math.min(0.999, (at - block.start) / Math.max(1, block.end - block.start));
  // On the fence line itself, the block is at its start.
  if (block.fenced) return { line: countLines(text, block.start, at) - 1, share };
  // A share of the block's characters: the rendered views put the same words back at the top.
  return { share, chars: share };
}

function countLines(text: string, from: number, to: number): number {
  let n = 0;
  for (let i = text.indexOf("\n", from); i >= 0 && i < to; i = text.indexOf("\n", i + 1)) n++;
  return n;
}

/**
 * The start of the line at the place `inner` inside the block that starts at
 * `at` in `text` (plain LF line breaks). An `at` that is itself inside a block
 * (a line of the source view) is already the line and stays.
 */
export function lineAtInnerPlace(text: string, at: number, inner: InnerPlace): number {
  const block = blockAround(text, at);
  if (!block || lineStart(text, at) !== block.start) return at;
  const { start, end } = block;
  if (block.fenced && inner.line !== undefined) {
    let pos = start;
    for (let i = 0; i <= inner.line; i++) {
      const next = text.indexOf("\n", pos);
      if (next < 0 || next + 1 >= end) return pos;
      pos = next + 1;
    }
    return pos;
  }
  return Math.max(at, lineStart(text, start + Math.round((inner.chars ?? inner.share) * (end - start))));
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
