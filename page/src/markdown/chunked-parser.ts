// Parses long Markdown texts in pieces. The kit's parser gets slower than
// linear on long inputs and holds the page for the whole call; parsing
// ~64 K-character pieces keeps each call short and the total lower. The
// result must be the document the kit would build from the whole text, so
// every doubt (short texts, a piece that ends inside an open construct, a
// table slice that parses oddly, definitions the scanner cannot vouch for)
// falls back to larger inputs. A piece is parsed with the reference
// definitions it may use written in front of it (see definitions.ts).

import type { MilkdownPlugin } from "@milkdown/kit/ctx";
import { createSlice, createTimer } from "@milkdown/kit/ctx";
import { ParserReady, editorStateTimerCtx, parserCtx, remarkCtx } from "@milkdown/kit/core";
import type { Node } from "@milkdown/kit/prose/model";
import { DefinitionTable, DefinitionsMisread, type PieceDefinitions } from "./definitions";
import { createMdastParse } from "./mdast-parse";
import type { Ahead, ParseAhead } from "./parse-ahead";
import { shiftedTree, type BlockTree } from "./inner-source";
import { definitionsIn, definitionsOf, setSourceSpans, sourceSpansOf, watchParse, withSourceSpans, type Span } from "./source-spans";
import { nextTask } from "./next-task";
import { CHUNK_SIZE, htmlBlockStart, splitMarkdown, type Chunks, type CutAt } from "./splitter";

export { nextTask };

export type Parse = (text: string) => Node;

export interface ChunkedParserOptions {
  /** The kit's own parser (text to document). */
  parse: Parse;
  /**
   * Piece size; texts under twice this size are parsed whole. One kit call
   * cannot be interrupted, so `parseAsync` holds the page for at least one
   * piece: a smaller size gives shorter stalls at a similar total cost.
   */
  chunkSize?: number;
  /** Where pieces may end (see `splitMarkdown`). */
  cutAt?: CutAt;
  /** Size of the first piece; the next ones double up to `chunkSize` (see `splitMarkdown`). */
  firstChunkSize?: number;
  /** Clock for `parseAsync`'s time slices. */
  now?: () => number;
  /** Lets the event loop run; `parseAsync` awaits it between slices. */
  yieldToEventLoop?: () => Promise<void>;
  /** Has the pieces parsed ahead elsewhere while `parseAsync` builds nodes (see parse-ahead.ts). */
  parseAhead?: ParseAhead;
}

/**
 * Hears, between slices, the top-level blocks parsed so far: always a prefix
 * of the final document's blocks, with where each starts in the text (NaN
 * where the parse did not tell). Answers true when it did work of its own,
 * which then gets a task to itself.
 */
export type ParseProgress = (blocks: readonly Node[], starts: readonly number[]) => boolean;

/** Blocks parsed out of the middle of a text (see `parseAround`). */
export interface BlocksAround {
  /** Consecutive top-level blocks, the first one holding the asked offset (or starting after it). */
  blocks: Node[];
  /** Where the first of them starts in the text. */
  from: number;
  /** Where each of them starts in the text, when told. */
  starts?: number[];
}

export interface ChunkedParser {
  parse(text: string): Node;
  /**
   * The blocks from the one at `at` on, at least `length` characters of
   * text, parsed on their own as their pieces would be in `parse`; null when
   * the text is not cut in pieces or the blocks cannot be told apart. The
   * caller checks them against the whole parse, since a piece parsed out of
   * order may sit inside a construct an earlier piece opened.
   */
  parseAround(text: string, at: number, length: number): BlocksAround | null;
  /** Same result as `parse`, giving the event loop a turn whenever a slice has run out. */
  parseAsync(text: string, progress?: ParseProgress): Promise<Node>;
}

export const TIME_SLICE_MS = 12;

const FENCE_ONLY = /^ {0,3}(?:`{3,}|~{3,}|\${2,})[ \t]*$/;
const INDENTED = /^(?: {4}|\t)/;

function isBlank(text: string): boolean {
  return /^[ \t\r\n]*$/.test(text);
}

function isSpace(code: number): boolean {
  return code === 32 || code === 9 || code === 10 || code === 13;
}

/**
 * Drops trailing white space from the first line break after which only white
 * space follows. Spaces before that break stay: they are content when the
 * piece ends in indented code.
 */
export function trimPieceEnd(text: string): string {
  let end = text.length;
  while (end > 0 && isSpace(text.charCodeAt(end - 1))) end--;
  for (let i = end; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c === 10 || c === 13) return text.slice(0, i);
  }
  return text;
}

function lastLineOf(text: string): string {
  const trimmed = trimPieceEnd(text);
  const line = trimmed.slice(trimmed.lastIndexOf("\n") + 1);
  return line.endsWith("\r") ? line.slice(0, -1) : line;
}

function lastRawHtml(block: Node): string | null {
  let found: string | null = null;
  block.descendants((node) => {
    if (node.type.name === "html") found = String(node.attrs.value ?? "");
    return found === null;
  });
  return found;
}

/**
 * Whether the parse of a piece ended outside any construct that continues into
 * the next piece: an unclosed fence swallows the rest of the piece into a code
 * block, an unclosed HTML block shows up as trailing raw HTML.
 */
export function isCompleteParse(doc: Node, text: string): boolean {
  const last = doc.lastChild;
  if (!last) return true;
  const lastLine = lastLineOf(text);
  if (last.type.name === "code_block") {
    const code = last.textContent;
    const codeLast = code.slice(code.lastIndexOf("\n") + 1);
    // An empty block may be a fence opened on the last line and never closed.
    if (FENCE_ONLY.test(lastLine)) return code !== "" && codeLast !== lastLine.trim();
    return INDENTED.test(lastLine) && codeLast === lastLine.replace(INDENTED, "");
  }
  const html = lastRawHtml(last);
  return html === null || htmlBlockStart(html.replace(/^\s+/, "")).open === null;
}

/**
 * Parses a big table piece in row slices that all share its header and
 * delimiter row. Returns null when any slice does not come back as exactly
 * one table with one row per input row.
 */
function* parseTableRows(piece: string, parse: Parse, chunkSize: number, defs: DefinitionTable | null): Generator<void, Node | null, void> {
  const lines = piece.replace(/[ \t\r\n]+$/, "").split("\n");
  if (lines.length < 3) return null;
  const heading = `${lines[0]}\n${lines[1]}\n`;
  let first: Node | null = null;
  const rows: Node[] = [];
  let i = 2;
  while (i < lines.length) {
    const slice: string[] = [];
    let size = 0;
    while (i < lines.length && (slice.length === 0 || size < chunkSize)) {
      const row = lines[i++] ?? "";
      slice.push(row);
      size += row.length + 1;
    }
    const rowsText = heading + slice.join("\n");
    const known = defs?.forPiece(rowsText);
    const doc = parse((known?.prefix ?? "") + rowsText);
    // Rows hold no definitions of their own: only the prefix's may be found.
    if (defs && known) defs.check(definitionsOf(doc), known, 0, 0);
    // A big table is many kit calls; the page gets its turns between them too.
    yield;
    const table = doc.childCount === 1 ? doc.firstChild : null;
    if (!table || table.type.name !== "table" || table.childCount !== slice.length + 1) return null;
    const header = table.child(0);
    if (header.type.name !== "table_header_row") return null;
    if (!first) {
      first = table;
      rows.push(header);
    }
    for (let r = 1; r < table.childCount; r++) rows.push(table.child(r));
  }
  return first ? first.type.create(first.attrs, rows, first.marks) : null;
}

/** The Markdown tree parser that candidate definition lines are asked about, made on first use. */
let treeParse: ((text: string) => unknown) | null = null;
const findDefinitions = (text: string) => definitionsIn((treeParse ??= createMdastParse())(text), text);

/**
 * The last text's pieces: a text opened at a place in its middle is cut once
 * for the blocks there and for the whole parse that follows, which lets go
 * of them.
 */
let lastSplit: { text: string; key: string; chunks: Chunks } | null = null;

function splitOnce(text: string, chunkSize: number, cutAt: CutAt, firstChunkSize: number): Chunks {
  const key = `${chunkSize} ${cutAt} ${firstChunkSize}`;
  if (lastSplit?.text === text && lastSplit.key === key) return lastSplit.chunks;
  const chunks = splitMarkdown(text, chunkSize, cutAt, firstChunkSize);
  lastSplit = { text, key, chunks };
  return chunks;
}

function around(text: string, at: number, length: number, parse: Parse, chunkSize: number, cutAt: CutAt, firstChunkSize: number): BlocksAround | null {
  const { pieces, definitions, unlisted } = splitOnce(text, chunkSize, cutAt, firstChunkSize);
  if (pieces.length < 2 || at < 0 || at >= text.length) return null;
  let k = 0;
  let start = 0;
  while (k + 1 < pieces.length && start + (pieces[k] ?? "").length <= at) start += (pieces[k++] ?? "").length;
  // A piece may begin inside a block that the piece before opened (the whole
  // parse then joins them): one piece earlier, the block at `at` is far more
  // likely read whole.
  if (k > 0) start -= (pieces[--k] ?? "").length;
  try {
    const defs = definitions.length > 0 || unlisted ? new DefinitionTable(text, definitions, findDefinitions) : null;
    let j = k + 1;
    let acc = pieces[k] ?? "";
    // As much as was asked for after `at` before anything is parsed: the parser is slowest on its first texts.
    while (j < pieces.length && start + acc.length - at < length) acc += pieces[j++] ?? "";
    for (;;) {
      const body = j === pieces.length ? acc : trimPieceEnd(acc);
      const known = defs?.forPiece(body) ?? { prefix: "", count: 0 };
      const doc = parse(known.prefix + body);
      // Ending inside something the next piece goes on with: one more piece.
      if (j < pieces.length && !isCompleteParse(doc, acc)) {
        acc += pieces[j++] ?? "";
        continue;
      }
      const spans = sourceSpansOf(doc);
      if (!spans || spans.length !== doc.childCount || doc.childCount === 0) return null;
      const skip = known.prefix.length;
      const froms = spans.map((span) => span.from - skip + start);
      let first = 0;
      while (first + 1 < froms.length && (froms[first + 1] ?? Infinity) <= at) first++;
      // Only at the text's start may the first block begin after the place: before it there is nothing to show.
      if ((froms[first] ?? Infinity) > at && at > 0) return null;
      const blocks: Node[] = [];
      doc.forEach((block, _offset, i) => {
        if (i >= first) blocks.push(block);
      });
      return { blocks, from: froms[first] ?? start, starts: froms.slice(first) };
    }
  } catch (e) {
    if (e instanceof DefinitionsMisread) return null;
    throw e;
  }
}

/** One step of the piece walk; kept as a generator so the sync and async forms share it. */
function* walk(
  text: string,
  parse: Parse,
  chunkSize: number,
  cutAt: CutAt,
  firstChunkSize: number,
  nodes: Node[],
  starts: number[],
  parseAhead?: ParseAhead,
): Generator<void, Node, void> {
  const { pieces, tables, definitions, unlisted } = splitOnce(text, chunkSize, cutAt, firstChunkSize);
  lastSplit = null;
  if (pieces.length < 2) return parse(text);
  let defs: DefinitionTable | null = null;
  // The exact texts the loop below hands the parser first for each piece.
  let texts: (string | null)[];
  try {
    if (definitions.length > 0 || unlisted) defs = new DefinitionTable(text, definitions, findDefinitions);
    texts = pieces.map((p, k) => {
      if (tables.has(k) || isBlank(p)) return null;
      const body = k === pieces.length - 1 ? p : trimPieceEnd(p);
      return (defs?.forPiece(body).prefix ?? "") + body;
    });
  } catch (e) {
    if (e instanceof DefinitionsMisread) return parse(text);
    throw e;
  }
  const ahead = parseAhead?.(texts) ?? null;
  try {
    return yield* walkPieces(pieces, tables, parse, chunkSize, nodes, starts, ahead, defs);
  } catch (e) {
    if (!(e instanceof DefinitionsMisread)) throw e;
    // Blocks handed out so far may be wrong: the whole text decides.
    nodes.length = 0;
    starts.length = 0;
    return parse(text);
  } finally {
    ahead?.dispose();
  }
}

function* walkPieces(
  pieces: string[],
  tables: Set<number>,
  parse: Parse,
  chunkSize: number,
  nodes: Node[],
  nodeStarts: number[],
  ahead: Ahead | null,
  defs: DefinitionTable | null,
): Generator<void, Node, void> {
  let docOf: Node | null = null;
  // Where each block came from, when every parse told (see source-spans.ts).
  let spans: Span[] | null = [];
  const starts: number[] = [];
  for (let k = 0, at = 0; k < pieces.length; at += (pieces[k] ?? "").length, k++) starts.push(at);
  let i = 0;
  while (i < pieces.length) {
    const piece = pieces[i] ?? "";
    const offset = starts[i] ?? 0;
    if (tables.has(i)) {
      const table = yield* parseTableRows(piece, parse, chunkSize, defs);
      if (table) {
        nodes.push(table);
        nodeStarts.push(offset);
        spans?.push({ from: offset, to: offset + piece.replace(/[ \t\r\n]+$/, "").length, tree: tableTree(piece, offset) });
        i++;
        continue;
      }
    }
    if (isBlank(piece)) {
      i++;
      continue;
    }
    ahead?.reach(i);
    let acc = piece;
    let j = i + 1;
    let known: PieceDefinitions = { prefix: "", count: 0 };
    const parseAcc = () => {
      const body = j === pieces.length ? acc : trimPieceEnd(acc);
      known = defs?.forPiece(body) ?? known;
      return parse(known.prefix + body);
    };
    let doc = parseAcc();
    yield;
    while (j < pieces.length && !isCompleteParse(doc, acc)) {
      acc += pieces[j++] ?? "";
      doc = parseAcc();
      yield;
    }
    const pieceSpans = sourceSpansOf(doc);
    if (defs) {
      defs.check(definitionsOf(doc), known, offset, offset + acc.length);
      // A piece of definitions only makes no block; the kit still gives it an empty paragraph.
      if (!pieceSpans) throw new DefinitionsMisread();
    }
    // From the parsed text (the definitions put before it, then the piece) to the whole text.
    const shift = offset - known.prefix.length;
    if (!(defs && pieceSpans?.length === 0)) {
      docOf ??= doc;
      const told = pieceSpans?.length === doc.childCount;
      doc.forEach((node, _at, n) => {
        nodes.push(node);
        nodeStarts.push(told ? pieceSpans[n]!.from + shift : NaN);
      });
    }
    if (pieceSpans) spans?.push(...pieceSpans.map((s) => ({ ...s, from: s.from + shift, to: s.to + shift, ...(s.tree ? { tree: shiftedTree(s.tree, shift) } : {}) })));
    else spans = null;
    i = j;
  }
  // Every piece was a table: the document type comes from a plain parse of nothing.
  const top = docOf ?? parse("");
  const whole = top.type.create(top.attrs, nodes, top.marks);
  if (spans && spans.length === nodes.length) setSourceSpans(whole, spans);
  return whole;
}

export function createChunkedParser({
  parse,
  chunkSize = CHUNK_SIZE,
  cutAt = "headings",
  firstChunkSize = chunkSize,
  now = () => performance.now(),
  yieldToEventLoop = nextTask,
  parseAhead,
}: ChunkedParserOptions): ChunkedParser {
  return {
    parseAround(text, at, length) {
      return around(text, at, length, parse, chunkSize, cutAt, firstChunkSize);
    },
    parse(text) {
      const steps = walk(text, parse, chunkSize, cutAt, firstChunkSize, [], []);
      for (;;) {
        const step = steps.next();
        if (step.done) return step.value;
      }
    },
    async parseAsync(text, progress) {
      const blocks: Node[] = [];
      const starts: number[] = [];
      const steps = walk(text, parse, chunkSize, cutAt, firstChunkSize, blocks, starts, parseAhead);
      let sliceStart = now();
      try {
        for (;;) {
          const step = steps.next();
          if (step.done) return step.value;
          if (now() - sliceStart > TIME_SLICE_MS) {
            await yieldToEventLoop();
            if (progress?.(blocks, starts)) await yieldToEventLoop();
            sliceStart = now();
          }
        }
      } finally {
        // Stops any parsing ahead when the caller's progress step threw.
        steps.return(undefined as unknown as Node);
      }
    },
  };
}

/** Resolved once the editor's parser has been replaced by the chunked one. */
export const TolvaChunkedParserReady = createTimer("TolvaChunkedParserReady");

/** Where a table piece's rows lie: a line each (the delimiter row no row), from its first pipe to its last character. */
function tableTree(piece: string, offset: number): BlockTree {
  const rows: BlockTree[] = [];
  let at = offset;
  piece.split("\n").forEach((line, n) => {
    const row = line.replace(/[ \t\r]+$/, "");
    if (n !== 1 && row !== "") rows.push({ type: "tableRow", from: at, to: at + row.length });
    at += line.length + 1;
  });
  return { type: "table", from: offset, to: rows[rows.length - 1]?.to ?? offset, children: rows };
}

/** The kit's parser without chunking (it still records source spans), for callers that must bypass chunking. */
export const kitParserCtx = createSlice<Parse | null, "tolvaKitParser">(null, "tolvaKitParser");

/**
 * Editor start-up step that routes every string parse (initial content,
 * replacing the content, pasted Markdown) through the chunked parser.
 */
export function chunkedParser({ chunkSize = CHUNK_SIZE }: { chunkSize?: number } = {}): MilkdownPlugin {
  return (ctx) => {
    ctx.inject(kitParserCtx, null).record(TolvaChunkedParserReady);
    ctx.update(editorStateTimerCtx, (timers) => [...timers, TolvaChunkedParserReady]);
    return async () => {
      await ctx.wait(ParserReady);
      const kit = ctx.get(parserCtx);
      // The kit's parser calls this processor's parse step for every text.
      watchParse(ctx.get(remarkCtx));
      const spanned = withSourceSpans(kit);
      ctx.set(kitParserCtx, spanned);
      ctx.set(parserCtx, createChunkedParser({ parse: spanned, chunkSize }).parse);
      ctx.done(TolvaChunkedParserReady);
      return () => {
        ctx.remove(kitParserCtx).clearTimer(TolvaChunkedParserReady);
      };
    };
  };
}
