// Serialises a document one top-level unit at a time and remembers each
// unit's Markdown by node identity. Editor documents are immutable and
// ProseMirror keeps unchanged top-level nodes across transactions, so an
// autosave after a small edit only serialises the blocks that changed.
//
// A block that came from a parse and was never touched is written back as
// the very text it was read from (see `seed`), with the original text
// between it and its neighbours: a save changes only the lines of the
// blocks the user edited. Reference definitions, blank lines
// and anything else outside the blocks stay where they were.
//
// Edited units are serialised in batches through the kit's own serializer,
// with a sentinel paragraph after each unit; the kit always joins top-level
// blocks with one blank line, so the batch output splits back into unit
// texts. The one exception is adjacent lists, whose bullet alternation
// crosses blocks: they always form one unit. Anything unexpected in a batch
// falls back to the kit's whole-document output.

import type { Node, Schema } from "@milkdown/kit/prose/model";
import { nextTask, TIME_SLICE_MS } from "./chunked-parser";
import { sameBlock, writeInner } from "./inner-source";
import type { Span } from "./source-spans";
import { htmlBlockStart } from "./splitter";

export type Serialize = (doc: Node) => string;

export interface BlockSerializerOptions {
  /** The kit's own serializer (document to text). */
  serialize: Serialize;
  schema: Schema;
  /**
   * The editor's parser. Given, an edited list, quote or table that keeps its
   * untouched parts' text is checked to read back as the editor's block, and
   * written wholly in the dialect otherwise.
   */
  parse?: (text: string) => Node;
  now?: () => number;
  yieldToEventLoop?: () => Promise<void>;
}

export interface BlockSerializer {
  /**
   * Remembers that the top-level nodes of `doc` were parsed from `text`, the
   * n-th from `spans[n]`. While such a node stays in a document, it is written
   * as that text.
   */
  seed(doc: Node, text: string, spans: readonly Span[], parsed?: Node): void;
  serialize(doc: Node): string;
  /** The document wholly in the program's dialect, as the kit writes it, kept source text aside. */
  serializeDialect(doc: Node): string;
  /** Same text as `serialize`, produced in slices of about 12 ms. */
  serializeAsync(doc: Node): Promise<string>;
  /**
   * Fills the cache for `doc` for about `budgetMs`. True while units remain;
   * false when finished or when a batch failed (warming then stops).
   */
  warm(doc: Node, budgetMs: number): boolean;
}

export const SYNC_BATCH = 200;
export const ASYNC_BATCH = 20;
export const SENTINEL = "\uE000";
/** Edited lists, quotes and tables up to this long are read back before their kept text is used. */
export const CHECKED_CHARS = 16_384;

const BATCH_END = `\n\n${SENTINEL}\n`;
const BATCH_SEPARATOR = `\n\n${SENTINEL}\n\n`;
const LISTS = new Set(["bullet_list", "ordered_list"]);
/** Blocks whose last paragraph takes in a following line that is not set off by a blank line. */
const LAZY_ENDS = new Set([...LISTS, "blockquote"]);

type Unit = Node[];

interface CacheEntry {
  nodes: Unit;
  text: string;
}

/** One parsed text and where its top-level blocks lie in it. */
interface Source {
  text: string;
  spans: readonly Span[];
  /** The line break the text uses; edited blocks are written with it. */
  eol: string;
  /** Node type of each original block. */
  types: readonly string[];
  /** The original tables by block index, to know one again after a column drag. */
  tables: ReadonlyMap<number, Node>;
  /** The blocks as read, by index. */
  blocks: readonly (Node | undefined)[];
}

/** A unit written anew, with its blocks and their types. */
interface Written {
  text: string;
  nodes: Node[];
  types: string[];
}

interface Origin {
  source: Source;
  index: number;
}

/** A unit written as its source text, and the span of original blocks it stands for. */
interface Anchor {
  first: number;
  last: number;
}

function isList(node: Node | undefined): boolean {
  return node !== undefined && LISTS.has(node.type.name);
}

/**
 * Top-level units, or null when the document has nothing but a trailing
 * empty paragraph. `keep` tells a final empty paragraph that stands for text
 * of the file (a `<br />` line) from the one the editor adds for the caret.
 */
export function unitsOf(doc: Node, keep: (node: Node) => boolean = () => false): Unit[] | null {
  const nodes: Node[] = [];
  doc.forEach((node) => {
    nodes.push(node);
  });
  const last = nodes[nodes.length - 1];
  // The kit drops a final empty paragraph, which the editor keeps for the caret.
  if (last && last.type.name === "paragraph" && last.content.size === 0 && !keep(last)) nodes.pop();
  if (nodes.length === 0) return null;
  const units: Unit[] = [];
  for (const node of nodes) {
    const prev = units[units.length - 1];
    if (prev && isList(node) && isList(prev[prev.length - 1])) prev.push(node);
    else units.push([node]);
  }
  return units;
}

function endLine(out: string, eol = "\n"): string {
  return out === "" || out.endsWith("\n") || out.endsWith("\r") ? out : out + eol;
}

function joinUnits(texts: string[]): string {
  return endLine(texts.filter((t) => t !== "").join("\n\n"));
}

/** Markdown has no empty paragraph: it is written as nothing, and the kit cannot batch a unit that writes nothing. */
function isEmptyParagraph(unit: Unit): boolean {
  const only = unit.length === 1 ? unit[0]! : null;
  return only !== null && only.type.name === "paragraph" && only.content.size === 0;
}

const BLANK_AT_START = /^\r?\n[ \t]*\r?\n/;
const BLANK_AT_END = /\r?\n[ \t]*\r?\n$/;
const HAS_TEXT = /\S/;
const FENCE_OPEN = /^[ \t]*(`{3,}|~{3,}|\${2,})/;

/**
 * Text between two blocks that were not neighbours in the file (one of them
 * edited, or blocks between them removed). It must end the block before it
 * and begin the one after it whatever they are, so it holds a blank line on
 * every side that touches a block; what it carried besides blank lines
 * (reference definitions) stays.
 */
function separate(gap: string, eol: string, blockBefore: boolean, blockAfter: boolean): string {
  let sep = gap.replace(/^[ \t]+/, "").replace(/[ \t]+$/, "");
  const content = HAS_TEXT.test(sep);
  if (blockBefore && (blockAfter || content) && !BLANK_AT_START.test(sep)) sep = (/^\r?\n/.test(sep) ? eol : eol + eol) + sep;
  if (blockAfter && (blockBefore || content) && !BLANK_AT_END.test(sep)) sep += /\r?\n$/.test(sep) ? eol : eol + eol;
  return sep;
}

/**
 * The line break of the block that stood at `k`: files joined from others
 * (READMEs one after another) mix LF and CRLF lines, and a block edited
 * where it stood keeps the breaks of its own lines, not the file's first.
 */
function lineEndAt({ text, spans, eol }: Source, k: number): string {
  const span = spans[k];
  const nl = span ? text.indexOf("\n", span.from) : -1;
  if (nl < 0) return eol;
  return text.charCodeAt(nl - 1) === 13 ? "\r\n" : "\n";
}

/** Several gaps that now make one: their own text in order, one blank line around each. */
function mergeGaps(gaps: string[], eol: string): string {
  const parts = gaps.map((g) => g.trim()).filter((g) => g !== "");
  if (parts.length === 0) return gaps[0] ?? "";
  return eol + eol + parts.join(eol + eol) + eol + eol;
}

/**
 * Whether a block's source leaves a fence or an HTML block open, so that
 * anything written after it would become part of it (possible only for the
 * last block of a file).
 */
function leavesOpen(node: Node, source: string): boolean {
  const trimmed = source.replace(/^[ \t]+/, "");
  const fence = FENCE_OPEN.exec(trimmed);
  if (node.type.name === "code_block" && fence) {
    const mark = fence[1]!;
    const lines = trimmed.split(/\r?\n/);
    const close = (lines[lines.length - 1] ?? "").trim();
    return lines.length < 2 || close.length < mark.length || close !== mark[0]!.repeat(close.length);
  }
  return trimmed.startsWith("<") && htmlBlockStart(trimmed).open !== null;
}

/**
 * Which blocks of the editor's `doc` are the blocks read from the text, as
 * pairs (block shown, block read): all of them but for an empty paragraph
 * the editor added at the end, unless `read` (the document as parsed) tells
 * which were typed into while the document went in. With as many blocks as
 * were read, each is compared with its own; with blocks split or joined,
 * those before the first change and after the last.
 */
function untouchedBlocks(doc: Node, read: Node | undefined, count: number, roomAdded: boolean): [number, number][] {
  const pairs: [number, number][] = [];
  if (!read) {
    for (let i = 0; i < count; i++) pairs.push([i, i]);
    return pairs;
  }
  const shown = doc.childCount - (roomAdded && !(read.lastChild?.type.name === "paragraph" && read.lastChild.content.size === 0) ? 1 : 0);
  if (shown === count) {
    for (let i = 0; i < count; i++) if (sameBlock(doc.child(i), read.child(i))) pairs.push([i, i]);
    return pairs;
  }
  let head = 0;
  while (head < Math.min(shown, count) && sameBlock(doc.child(head), read.child(head))) pairs.push([head, head++]);
  for (let k = 1; k <= Math.min(shown, count) - head && sameBlock(doc.child(shown - k), read.child(count - k)); k++) pairs.push([shown - k, count - k]);
  return pairs;
}

export function createBlockSerializer({
  serialize: kit,
  schema,
  parse,
  now = () => performance.now(),
  yieldToEventLoop = nextTask,
}: BlockSerializerOptions): BlockSerializer {
  const cache = new WeakMap<Node, CacheEntry>();
  let cursor: { doc: Node; units: Unit[]; index: number } | null = null;

  const paragraph = schema.nodes["paragraph"];
  if (!paragraph) throw new Error("schema has no paragraph node");

  function cached(unit: Unit): string | null {
    const first = unit[0];
    const entry = first ? cache.get(first) : undefined;
    if (!entry || entry.nodes.length !== unit.length) return null;
    for (let i = 0; i < unit.length; i++) if (entry.nodes[i] !== unit[i]) return null;
    return entry.text;
  }

  /** Serialises units in one kit call; null when the output does not split cleanly. */
  function serializeBatch(units: Unit[]): string[] | null {
    const content: Node[] = [];
    for (const unit of units) content.push(...unit, paragraph!.create(null, schema.text(SENTINEL)));
    const out = kit(schema.topNodeType.create(null, content));
    if (!out.endsWith(BATCH_END)) return null;
    const texts = out.slice(0, -BATCH_END.length).split(BATCH_SEPARATOR);
    if (texts.length !== units.length || texts.some((t) => t.includes(SENTINEL))) return null;
    units.forEach((unit, i) => cache.set(unit[0]!, { nodes: unit, text: texts[i]! }));
    return texts;
  }

  /**
   * Texts of all units, from the cache or serialised in batches. Texts are
   * collected here rather than re-read from the cache, which two units sharing
   * a first node object could overwrite.
   */
  function* collect(units: Unit[], batchSize: number, skip: (i: number) => boolean = () => false): Generator<void, string[] | null, void> {
    const texts: string[] = new Array<string>(units.length);
    const missing: number[] = [];
    units.forEach((unit, i) => {
      if (skip(i)) return;
      const text = isEmptyParagraph(unit) ? "" : cached(unit);
      if (text === null) missing.push(i);
      else texts[i] = text;
    });
    for (let k = 0; k < missing.length; k += batchSize) {
      const indices = missing.slice(k, k + batchSize);
      const out = serializeBatch(indices.map((i) => units[i]!));
      if (!out) return null;
      indices.forEach((i, n) => {
        texts[i] = out[n]!;
      });
      yield;
    }
    return texts;
  }

  // ---- source text kept ----------------------------------------------------------

  const origins = new WeakMap<Node, Origin>();
  /** The text last seeded: the source of a document whose every block was since edited. */
  let latest: Source | null = null;
  const seeded = (node: Node) => origins.has(node);

  /**
   * A table of `source` after `after` that `node` is but for column widths:
   * a drag changes the editor's table and never its text. Found once, it is
   * known by identity from then on.
   */
  function resizedTable(unit: Unit, source: Source, after: number): Anchor | null {
    const node = unit[0]!;
    if (unit.length !== 1 || node.type.name !== "table") return null;
    for (const [index, original] of source.tables) {
      if (index <= after || !sameBlock(node, original)) continue;
      origins.set(node, { source, index });
      return { first: index, last: index };
    }
    return null;
  }

  /**
   * The original blocks from `after + 1` on, when the unit is those very
   * blocks again: changed and changed back (an edit undone), a block is
   * its file's text once more. Found once, it is known by identity.
   */
  function restored(unit: Unit, source: Source, after: number): Anchor | null {
    const first = after + 1;
    if (first + unit.length > source.spans.length) return null;
    for (let i = 0; i < unit.length; i++) if (!sameBlock(unit[i]!, source.blocks[first + i])) return null;
    unit.forEach((node, i) => origins.set(node, { source, index: first + i }));
    return { first, last: first + unit.length - 1 };
  }

  /** The original blocks a unit stands for, when it is nothing but consecutive untouched blocks of `source`. */
  function originOf(unit: Unit, source: Source): Anchor | null {
    const first = origins.get(unit[0]!);
    if (!first || first.source !== source) return null;
    for (let i = 1; i < unit.length; i++) {
      const o = origins.get(unit[i]!);
      if (!o || o.source !== source || o.index !== first.index + i) return null;
    }
    return { first: first.index, last: first.index + unit.length - 1 };
  }

  interface Plan {
    units: Unit[];
    /** Per unit: the original blocks it is written as, or null when it is serialised. */
    anchors: (Anchor | null)[];
    source: Source;
    /** Per unit written anew: the original block it stands in place of, when it is edited where it stood. */
    places: (number | null)[];
  }

  /** Units edited where they stood: a run between two kept blocks of as many blocks of the same kinds as stood there. */
  function placesOf(units: Unit[], anchors: (Anchor | null)[], source: Source): (number | null)[] {
    const places: (number | null)[] = units.map(() => null);
    let a = -1;
    let run: number[] = [];
    const close = (b: number) => {
      const types = run.flatMap((i) => units[i]!.map((node) => node.type.name));
      if (types.length === b - a - 1 && types.every((t, k) => t === source.types[a + 1 + k])) {
        let k = a + 1;
        for (const i of run) {
          places[i] = k;
          k += units[i]!.length;
        }
      }
      run = [];
    };
    units.forEach((_unit, i) => {
      const anchor = anchors[i];
      if (!anchor) return void run.push(i);
      close(anchor.first);
      a = anchor.last;
    });
    close(source.spans.length);
    return places;
  }

  /**
   * Which units keep their source text: untouched blocks of the document's
   * source, in their original order. Null when no block has source text.
   */
  function plan(doc: Node): Plan | null {
    const units = unitsOf(doc, seeded) ?? [];
    let source: Source | null = null;
    for (const unit of units) {
      source = origins.get(unit[0]!)?.source ?? null;
      if (source) break;
    }
    source ??= latest;
    if (!source) return null;
    const anchors: (Anchor | null)[] = [];
    let after = -1;
    for (const unit of units) {
      const anchor = originOf(unit, source) ?? resizedTable(unit, source, after) ?? restored(unit, source, after);
      // A block moved above blocks it came after is written anew.
      if (anchor && anchor.first > after) {
        anchors.push(anchor);
        after = anchor.last;
      } else anchors.push(null);
    }
    // An indented block after a list belonged to no item; after a list written anew it would join its last item.
    for (let i = 1; i < units.length; i++) {
      const anchor = anchors[i];
      const prev = units[i - 1]!;
      if (anchor && !anchors[i - 1] && isList(prev[prev.length - 1]) && /^[ \t]/.test(source.text.slice(source.spans[anchor.first]!.from))) {
        anchors[i] = null;
      }
    }
    // The file's last block may leave a fence or HTML block open; anything after it would fall inside.
    for (let i = anchors.length - 1; i >= 0; i--) {
      const anchor = anchors[i];
      if (!anchor) continue;
      const span = source.spans[anchor.last]!;
      if (anchor.last === source.spans.length - 1 && i < anchors.length - 1 && leavesOpen(units[i]![units[i]!.length - 1]!, source.text.slice(span.from, span.to))) {
        anchors[i] = null;
      }
      break;
    }
    return { units, anchors, source, places: placesOf(units, anchors, source) };
  }

  /** The document's text: source text for anchored units and the gaps around them, `texts` for the rest. */
  function assemble({ units, anchors, source }: Plan, texts: string[]): string {
    const { text, spans, eol } = source;
    const n = spans.length;
    const gap = (k: number) => text.slice(k === 0 ? 0 : spans[k - 1]!.to, k === n ? text.length : spans[k]!.from);
    const out: string[] = [];
    let ending = false;

    /** Between original blocks a and b (-1 and n at the ends), the edited texts that now stand there. */
    const region = (a: number, b: number, written: Written[]) => {
      const shape = written.flatMap((w) => w.types);
      if (shape.length === b - a - 1 && shape.every((t, k) => t === source.types[a + 1 + k])) {
        // Blocks edited in place: each keeps the text around it, as blocks of the same kinds did.
        // Except after a quote or list: its last paragraph now ends elsewhere and
        // would run on into a block that follows without a blank line.
        let k = a + 1;
        let lazy = false;
        const gapTo = (end: boolean) => (lazy && !end ? separate(gap(k), eol, true, true) : gap(k));
        written.forEach((w) => {
          out.push(gapTo(false));
          const own = keptInside(source, k, w.nodes);
          const lineEnd = lineEndAt(source, k);
          if (own !== null) out.push(own);
          else out.push(lineEnd === "\n" ? w.text : w.text.replace(/\r?\n/g, lineEnd));
          k += w.types.length;
          lazy = LAZY_ENDS.has(w.types[w.types.length - 1]!);
        });
        out.push(gapTo(b === n));
        if (b === n && written.length > 0) ending = true;
        return;
      }
      const edited = written.map((w) => w.text).filter((t) => t !== "");
      const gaps: string[] = [];
      for (let k = a + 1; k <= b; k++) gaps.push(gap(k));
      const atStart = a < 0;
      const atEnd = b === n;
      const m = edited.length;
      if (m === 0) {
        // Neighbours in the file: the text between them as it was.
        if (gaps.length === 1) out.push(gaps[0]!);
        else out.push(separate(mergeGaps(gaps, eol), eol, !atStart, !atEnd));
        return;
      }
      // The gaps around the region stay at its edges, the ones inside it between the edited texts in order.
      const seps: string[] = [gaps[0]!];
      const inner = gaps.slice(1, -1);
      const last = gaps.length > 1 ? gaps[gaps.length - 1]! : atEnd ? "" : eol + eol;
      for (let i = 1; i < m; i++) {
        if (i === m - 1 && inner.length > 1) seps.push(mergeGaps(inner.splice(0), eol));
        else seps.push(inner.shift() ?? eol + eol);
      }
      seps.push(inner.length > 0 ? mergeGaps([...inner, last], eol) : last);
      for (let i = 0; i <= m; i++) {
        out.push(separate(seps[i]!, eol, i > 0 || !atStart, i < m || !atEnd));
        if (i < m) out.push(eol === "\n" ? edited[i]! : edited[i]!.replace(/\r?\n/g, eol));
      }
      if (atEnd) ending = true;
    };

    let a = -1;
    let edited: Written[] = [];
    units.forEach((unit, i) => {
      const anchor = anchors[i];
      if (!anchor) {
        edited.push({ text: texts[i]!, nodes: unit, types: unit.map((node) => node.type.name) });
        return;
      }
      region(a, anchor.first, edited);
      out.push(text.slice(spans[anchor.first]!.from, spans[anchor.last]!.to));
      a = anchor.last;
      edited = [];
    });
    region(a, n, edited);
    const result = out.join("");
    // A file that ended without a line break keeps doing so while its end is untouched.
    return ending ? endLine(result, eol) : result;
  }

  // ---- edited containers, their untouched parts kept ------------------------------

  const inside = new WeakMap<Node, { source: Source; text: string | null }>();
  /** The link reference definitions of a source's text, which a block read on its own needs for its references. */
  const definitionLines = new WeakMap<Source, string>();
  const definitionsOfSource = (source: Source) => {
    let lines = definitionLines.get(source);
    if (lines === undefined) {
      lines = (source.text.match(/^ {0,3}\[(?!\^)[^\]\n]+\]:.*$/gm) ?? []).join("\n");
      definitionLines.set(source, lines);
    }
    return lines;
  };

  /** The kit's Markdown for one block on its own. */
  const writeAlone = (node: Node) => kit(schema.topNodeType.create(null, [node])).replace(/\r?\n$/, "");

  /**
   * Edited blocks that stand where original blocks `k`… stood, written with
   * the file's text for every part of them the user did not touch; null when
   * one of them cannot be (then the kit's text stands for all).
   */
  function keptInside(source: Source, k: number, nodes: Node[]): string | null {
    const parts: string[] = [];
    for (let m = 0; m < nodes.length; m++) {
      const node = nodes[m]!;
      let found = inside.get(node);
      if (!found || found.source !== source) {
        found = { source, text: keptIn(source, k + m, node) };
        inside.set(node, found);
      }
      if (found.text === null) return null;
      if (m > 0) parts.push(source.text.slice(source.spans[k + m - 1]!.to, source.spans[k + m]!.from));
      parts.push(found.text);
    }
    return parts.join("");
  }

  /** Whether unit `i` of a plan is written with the file's text (whole, or for the parts of it left untouched). */
  function ownText(p: Plan, i: number): boolean {
    const place = p.places[i];
    return p.anchors[i] !== null || (place != null && keptInside(p.source, place, p.units[i]!) !== null);
  }

  function keptIn(source: Source, index: number, node: Node): string | null {
    const span = source.spans[index];
    const old = source.blocks[index];
    if (!span?.tree || !old) return null;
    const tree = span.tree;
    const { text } = source;
    const inner = writeInner(node, old, tree, { text, eol: lineEndAt(source, index), write: writeAlone });
    if (inner === null) return null;
    const written = text.slice(span.from, tree.from) + inner;
    // It must read back as the block the editor shows. A long block is not read again: the parse would
    // hold every word count and save for most of a second, and the writing is the one checked on short ones.
    if (parse && written.length <= CHECKED_CHARS) {
      const definitions = definitionsOfSource(source);
      const back = parse(definitions === "" ? written : `${written}\n\n${definitions}\n`);
      if (back.childCount !== 1 || !sameBlock(back.firstChild!, node)) return null;
    }
    return written;
  }

  /** Runs a collection to its end: texts of the units, or null when a batch failed. */
  function drain(steps: Generator<void, string[] | null, void>): string[] | null {
    for (;;) {
      const step = steps.next();
      if (step.done) return step.value;
    }
  }

  function dialect(doc: Node): string {
    const units = unitsOf(doc);
    if (!units) return kit(doc);
    const texts = drain(collect(units, SYNC_BATCH));
    return texts ? joinUnits(texts) : kit(doc);
  }

  /**
   * Whether the user emptied a document that had blocks: nothing but empty
   * text blocks the editor made is left. What lay between the blocks
   * (reference definitions) then goes too; kept, it would be text the user
   * can no longer see in a file they emptied. An empty code block is no
   * such leftover: its fence (and language) shows.
   */
  function emptied(doc: Node): boolean {
    let empty = true;
    doc.forEach((node) => {
      if (!node.isTextblock || node.type.spec.code || node.content.size > 0 || seeded(node)) empty = false;
    });
    if (!empty) return false;
    const source = latest;
    return source !== null && source.spans.length > 0;
  }

  return {
    seed(doc, text, spans, parsed) {
      // The editor may have added one empty paragraph after the last block.
      const room = doc.childCount - spans.length;
      const roomAdded = room === 1 && doc.lastChild?.type.name === "paragraph" && doc.lastChild.content.size === 0;
      const read = parsed?.childCount === spans.length ? parsed : undefined;
      if (room !== 0 && !roomAdded && !read) return;
      const eol = /\r\n/.exec(text)?.index === text.indexOf("\n") - 1 ? "\r\n" : "\n";
      const types: string[] = [];
      const tables = new Map<number, Node>();
      const blocks: (Node | undefined)[] = [];
      const source: Source = { text, spans, eol, types, tables, blocks };
      latest = source;
      for (let i = 0; i < spans.length; i++) {
        // What was read is what the parts left untouched of a block typed into are written from.
        const block = (read ?? doc).child(i);
        types.push(block.type.name);
        blocks[i] = block;
        if (block.type.name === "table") tables.set(i, block);
      }
      // Given the parsed document, a block that differs from its parsed self
      // (typed into while the document went in) is no longer its source text.
      for (const [shown, index] of untouchedBlocks(doc, read, spans.length, roomAdded)) origins.set(doc.child(shown), { source, index });
    },

    serialize(doc) {
      if (emptied(doc)) return "";
      const p = plan(doc);
      if (!p) return dialect(doc);
      const texts = drain(collect(p.units, SYNC_BATCH, (i) => ownText(p, i)));
      return texts ? assemble(p, texts) : kit(doc);
    },

    serializeDialect: dialect,

    async serializeAsync(doc) {
      if (emptied(doc)) return "";
      const p = plan(doc);
      const units = p ? p.units : unitsOf(doc);
      if (!units) return kit(doc);
      const steps = collect(units, ASYNC_BATCH, (i) => p !== null && ownText(p, i));
      let sliceStart = now();
      for (;;) {
        const step = steps.next();
        if (step.done) {
          if (!step.value) return kit(doc);
          return p ? assemble(p, step.value) : joinUnits(step.value);
        }
        if (now() - sliceStart > TIME_SLICE_MS) {
          await yieldToEventLoop();
          sliceStart = now();
        }
      }
    },

    warm(doc, budgetMs) {
      const start = now();
      if (!cursor || cursor.doc !== doc) cursor = { doc, units: unitsOf(doc) ?? [], index: 0 };
      const c = cursor;
      while (c.index < c.units.length) {
        const batch: Unit[] = [];
        while (batch.length < ASYNC_BATCH && c.index < c.units.length) {
          const unit = c.units[c.index++]!;
          // Untouched blocks are written as their source text and need no warming.
          if (!seeded(unit[0]!) && cached(unit) === null) batch.push(unit);
        }
        if (batch.length > 0 && !serializeBatch(batch)) {
          c.index = c.units.length;
          return false;
        }
        if (now() - start >= budgetMs) break;
      }
      return c.index < c.units.length;
    },
  };
}
