// Cuts a long Markdown text into pieces that the kit can parse one at a time
// and still produce the document it would have produced for the whole text.
// This is a line scanner, not a parser: it only needs to know enough to avoid
// cutting inside a construct that spans lines (fences, HTML blocks, block
// quotes and lists). Whatever it gets wrong is healed by the parser joining
// pieces again (see chunked-parser.ts), so every rule errs towards not cutting.
// It also lists the lines that may be reference definitions (see
// definitions.ts), and leaves a text whole when one may be anything else.

import { candidateLabel, definitionKey, type DefinitionLine } from "./definitions";

export const CHUNK_SIZE = 65536;

export interface Chunks {
  /** Consecutive pieces; their concatenation is the whole text. */
  pieces: string[];
  /** Indices of pieces that hold exactly one big GFM table. */
  tables: Set<number>;
  /** Lines that may be reference definitions, in text order; a piece may refer to any of them. */
  definitions: DefinitionLine[];
  /** Some other line is shaped like a definition: each piece's parse must show it is none. */
  unlisted: boolean;
}

/** HTML block kinds whose end is a pattern rather than a blank line. */
export const HTML_BLOCKS: ReadonlyArray<{ start: RegExp; end: RegExp }> = [
  { start: /^<(?:script|pre|style|textarea)(?:[\s>]|$)/i, end: /<\/(?:script|pre|style|textarea)>/i },
  { start: /^<!--/, end: /-->/ },
  { start: /^<\?/, end: /\?>/ },
  { start: /^<![A-Za-z]/, end: />/ },
  { start: /^<!\[CDATA\[/, end: /\]\]>/ },
];

/** What may stand before a definition on its line: indentation, quote and list markers. */
const CONTAINER_PREFIX = /^(?:[ \t]|>|(?:[-+*]|\d{1,9}[.)])(?=[ \t]))*/;
const CONTAINER_START = /^(?:>|[-+*](?:[ \t]|$)|\d{1,9}[.)](?:[ \t]|$))/;
const ATX_HEADING = /^#{1,6}(?:[ \t]|$)/;
const FENCE_OPEN = /^(`{3,})[^`]*$|^(~{3,}).*$|^(\${2,})[^$]*$/;
const DELIMITER_ROW = /^\|?[ \t]*:?-+:?[ \t]*(?:\|[ \t]*:?-+:?[ \t]*)*\|?[ \t]*\r?$/;
const BLANK = /^[ \t]*$/;

interface Fence {
  char: string;
  length: number;
}

function indentation(line: string): number {
  let col = 0;
  for (const ch of line) {
    if (ch === " ") col += 1;
    else if (ch === "\t") col += 4 - (col % 4);
    else break;
  }
  return col;
}

/**
 * How a bracketed label that starts at `from` ends on this line: as a
 * definition's (`]:`), as no label (another bracket), or not yet.
 */
function labelEnd(line: string, from: number): "definition" | "none" | "open" {
  for (let i = from; i < line.length; i++) {
    const c = line.charCodeAt(i);
    if (c === 92 /* \ */) i++;
    else if (c === 91 /* [ */) return "none";
    else if (c === 93 /* ] */) return line.charCodeAt(i + 1) === 58 /* : */ ? "definition" : "none";
  }
  return "open";
}

/** Returns the HTML block kind a trimmed line opens and leaves unclosed, with whether it matched at all. */
export function htmlBlockStart(trimmed: string): { matched: boolean; open: RegExp | null } {
  for (const kind of HTML_BLOCKS) {
    if (kind.start.test(trimmed)) {
      return { matched: true, open: kind.end.test(trimmed.slice(1)) ? null : kind.end };
    }
  }
  return { matched: false, open: null };
}

function closesFence(trimmed: string, fence: Fence): boolean {
  let n = 0;
  while (n < trimmed.length && trimmed[n] === fence.char) n++;
  return n >= fence.length && BLANK.test(trimmed.slice(n));
}

/** Where a line's leading spaces and tabs end. */
function leadEnd(line: string): number {
  let i = 0;
  for (let c = line.charCodeAt(0); c === 32 || c === 9; c = line.charCodeAt(++i));
  return i;
}

/** End of the line starting at `start`, excluding its line break. */
function lineEnd(text: string, start: number): number {
  const nl = text.indexOf("\n", start);
  return nl < 0 ? text.length : nl;
}

/** Line content without a CRLF's carriage return, which CommonMark treats as part of the line ending. */
function lineAt(text: string, start: number, end: number): string {
  return end > start && text.charCodeAt(end - 1) === 13 ? text.slice(start, end - 1) : text.slice(start, end);
}

/**
 * Looks for a big table whose header line starts at `start`. Returns the end
 * offset (after its last row's line break) or -1.
 */
function tableEnd(text: string, start: number): number {
  const headerEnd = lineEnd(text, start);
  if (headerEnd >= text.length) return -1;
  const delimStart = headerEnd + 1;
  const delimEnd = lineEnd(text, delimStart);
  if (delimEnd >= text.length) return -1; // the delimiter row must end with a line break
  if (!DELIMITER_ROW.test(text.slice(delimStart, delimEnd))) return -1;
  let pos = delimEnd + 1;
  while (pos < text.length) {
    const end = lineEnd(text, pos);
    const line = lineAt(text, pos, end);
    if (BLANK.test(line)) return pos;
    if (line[0] !== "|") return -1; // a lazy row that the table would swallow
    pos = end < text.length ? end + 1 : end;
  }
  return text.length;
}

/**
 * Where a piece may end: before an ATX heading that follows a blank line, or
 * before any top-level block that follows a blank line. The finer cut gives
 * pieces of about the chunk size even in long sections, for callers that want
 * each kit call short; both cut only where no construct continues.
 */
export type CutAt = "headings" | "blocks";

/**
 * `firstChunkSize`, when smaller than `chunkSize`, is the size of the first
 * piece; each next piece may be twice the size of the one before, up to
 * `chunkSize`. A parser runs slowly until the engine has compiled it, so its
 * first calls are kept short.
 */
export function splitMarkdown(text: string, chunkSize = CHUNK_SIZE, cutAt: CutAt = "headings", firstChunkSize = chunkSize): Chunks {
  const whole: Chunks = { pieces: [text], tables: new Set(), definitions: [], unlisted: false };
  if (text.length < 2 * chunkSize) return whole;

  const pieces: string[] = [];
  const tables = new Set<number>();
  const definitions: DefinitionLine[] = [];
  let unlisted = false;
  // A label opened on an earlier line of the same block and not closed yet.
  let labelOpen = false;
  // The line before was a candidate definition: the next one must be blank or another.
  let inRun = false;
  let pieceStart = 0;
  let fence: Fence | null = null;
  let htmlEnd: RegExp | null = null;
  let inContainer = false;
  let prevBlank = true;
  let runs = 0;

  let pos = 0;
  while (pos < text.length) {
    const end = lineEnd(text, pos);
    const next = end < text.length ? end + 1 : end;
    const line = lineAt(text, pos, end);
    const start = pos;
    pos = next;

    // Most lines are read once and let go; the engine runs this scan before
    // its compilers have caught up, so each line costs as few steps as
    // possible: a regular expression only where the first character allows it.
    const lead = leadEnd(line);
    if (fence) {
      if (line[lead] === fence.char && indentation(line) < 4 && closesFence(line.slice(lead), fence)) fence = null;
      prevBlank = false;
      continue;
    }
    if (htmlEnd) {
      if (htmlEnd.test(line)) htmlEnd = null;
      prevBlank = false;
      continue;
    }
    if (lead === line.length) {
      prevBlank = true;
      labelOpen = inRun = false;
      continue;
    }

    // Definitions: listed are whole lines at the margin, in runs between
    // blank lines. Other lines shaped like one (in a list's code, after a
    // paragraph's line, a label over lines) are left to the parse of their
    // piece, which finds out a real definition among them (see definitions.ts);
    // a footnote definition leaves the text whole.
    let shaped = false;
    if (labelOpen) {
      const end = labelEnd(line, 0);
      labelOpen = end === "open";
      if (end === "definition") unlisted = true;
    } else if (line.includes("[")) {
      const content = line.slice((CONTAINER_PREFIX.exec(line)?.[0] ?? "").length);
      if (content.charCodeAt(0) === 91) {
        const end = labelEnd(content, 1);
        labelOpen = end === "open";
        if (end === "definition" && content.charCodeAt(1) === 94 /* ^ */) return whole;
        shaped = end === "definition";
      }
    }
    const label = shaped && (prevBlank || inRun) ? candidateLabel(line) : null;
    if (shaped && label === null) unlisted = true;
    if (label !== null) {
      if (!inRun) runs++;
      definitions.push({ from: start, to: start + line.length, key: definitionKey(label), run: runs - 1 });
      inRun = true;
    } else if (inRun) return whole;

    const indent = lead === 0 ? 0 : indentation(line);
    const trimmed = lead === 0 ? line : line.slice(lead);
    const first = trimmed.charCodeAt(0);
    // `>`, `-`, `+`, `*` or a digit.
    const containerStart = indent < 4 && (first === 62 || first === 45 || first === 43 || first === 42 || (first >= 48 && first <= 57)) && CONTAINER_START.test(trimmed);

    if (indent === 0 && !containerStart && (prevBlank || !inContainer)) {
      inContainer = false;
      const cuttable = cutAt === "blocks" || ATX_HEADING.test(trimmed);
      if (prevBlank && cuttable && start - pieceStart >= Math.min(chunkSize, firstChunkSize * 2 ** pieces.length)) {
        pieces.push(text.slice(pieceStart, start));
        pieceStart = start;
      }
      if (prevBlank && line[0] === "|") {
        const tEnd = tableEnd(text, start);
        if (tEnd >= 0 && tEnd - start > chunkSize) {
          if (start > pieceStart) pieces.push(text.slice(pieceStart, start));
          tables.add(pieces.length);
          pieces.push(text.slice(start, tEnd));
          pieceStart = tEnd;
          pos = tEnd;
          prevBlank = false;
          continue;
        }
      }
    } else if (containerStart) {
      inContainer = true;
    }

    if (indent === 0 || (indent < 4 && !inContainer)) {
      // A fence opens with `, ~ or $; every HTML block kind that ends on a pattern with <.
      const m = first === 96 || first === 126 || first === 36 ? FENCE_OPEN.exec(trimmed) : null;
      if (m) {
        const run = m[1] ?? m[2] ?? m[3] ?? "";
        fence = { char: run[0] ?? "`", length: run.length };
        if (indent === 0) inContainer = false;
      } else if (first === 60) {
        const html = htmlBlockStart(trimmed);
        if (html.matched) {
          htmlEnd = html.open;
          if (indent === 0) inContainer = false;
        }
      }
    }
    prevBlank = false;
  }

  if (pieceStart < text.length) pieces.push(text.slice(pieceStart));
  return { pieces, tables, definitions, unlisted };
}
