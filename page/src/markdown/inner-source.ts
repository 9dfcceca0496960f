// An edited list, quote or table written with the file's own text for every
// part of it the user did not touch: the other items keep their markers,
// indentation and blank lines, the other rows their padding. Only the lines
// of the edited item, paragraph or row are written anew, and those keep the
// marker and prefixes of the lines they replace.
//
// The Markdown parser knows where each inner block lay (a `BlockTree`); the
// editor's blocks are paired with those by identity, by equality (changed and
// changed back), and by place (edited where they stood). Anything the
// pairing cannot account for gives up, and the whole block is written in the
// editor's dialect as before.

import type { Node } from "@milkdown/kit/prose/model";
import stringWidth from "string-width";

/** Where a block lay in its text, with its inner blocks for lists, items, quotes and tables. */
export interface BlockTree {
  type: string;
  from: number;
  to: number;
  children?: BlockTree[];
}

/** The containers whose inner blocks are written one by one. */
const CONTAINERS = new Set(["list", "listItem", "blockquote", "table"]);

interface Positioned {
  type?: string;
  children?: Positioned[];
  position?: { start?: { offset?: number }; end?: { offset?: number } };
}

/** The tree of a Markdown node's positions, containers opened; null when a position is missing. */
export function blockTreeOf(node: Positioned): BlockTree | null {
  const from = node.position?.start?.offset;
  const to = node.position?.end?.offset;
  if (typeof from !== "number" || typeof to !== "number" || !node.type) return null;
  const tree: BlockTree = { type: node.type, from, to };
  if (CONTAINERS.has(node.type) && node.children) {
    const children: BlockTree[] = [];
    for (const child of node.children) {
      const inner = blockTreeOf(child);
      if (!inner) return tree;
      children.push(inner);
    }
    tree.children = children;
  }
  return tree;
}

/** A tree's offsets moved by `by`. */
export function shiftedTree(tree: BlockTree, by: number): BlockTree {
  const moved: BlockTree = { type: tree.type, from: tree.from + by, to: tree.to + by };
  if (tree.children) moved.children = tree.children.map((child) => shiftedTree(child, by));
  return moved;
}

/** What the editor adds that the file does not say: heading ids, column widths, a list item's shown number. */
const UNSAID = new Set(["id", "colwidth", "label"]);

/** The same block as the file's but for what the editor adds to it. */
export function sameBlock(a: Node, b: Node | null | undefined): boolean {
  if (!b) return false;
  if (a === b) return true;
  if (a.type !== b.type) return false;
  for (const key of new Set([...Object.keys(a.attrs), ...Object.keys(b.attrs)])) {
    if (!UNSAID.has(key) && JSON.stringify(a.attrs[key]) !== JSON.stringify(b.attrs[key])) return false;
  }
  if (a.isTextblock) return a.content.eq(b.content);
  if (a.childCount !== b.childCount) return false;
  for (let i = 0; i < a.childCount; i++) if (!sameBlock(a.child(i), b.child(i))) return false;
  return true;
}

export interface InnerWriter {
  /** The file's text (the offsets of the trees count into it) and its line break. */
  text: string;
  eol: string;
  /** The kit's Markdown for one block on its own, without the final line break. */
  write(node: Node): string;
}

const LIST = /^(?:bullet_list|ordered_list)$/;
const MARKER = /^([-+*]|\d{1,9}[.)])([ \t]*)/;

function lineStart(text: string, at: number): number {
  let i = at;
  while (i > 0 && text[i - 1] !== "\n" && text[i - 1] !== "\r") i--;
  return i;
}

/** A line's prefix as the prefix of the lines that go on inside the same containers: list markers become spaces. */
function spaced(prefix: string): string {
  return prefix.replace(/[-+*]|\d{1,9}[.)]|\[[ xX]\]/g, (m) => " ".repeat(m.length));
}

/** How far an item's text is indented past its marker, from the marker's text (`- `, `10. `, `-   `). */
function markerWidth(opening: string): number | null {
  const m = MARKER.exec(opening);
  if (!m) return null;
  const space = m[2]!.length;
  return m[1]!.length + (space >= 1 && space <= 4 ? space : 1);
}

/** `text`'s lines after the first, each given `prefix` (blank ones without its trailing space). */
function indentRest(text: string, prefix: string, eol: string): string {
  const lines = text.split(/\r?\n/);
  return lines.map((line, i) => (i === 0 ? line : line === "" ? prefix.trimEnd() + line : prefix + line)).join(eol);
}

/**
 * Pairs `next`'s children with `old`'s: the same node or an equal one where
 * the order allows, then the ones left between two pairs in the same number
 * on both sides, in order (edited where they stood). -1 for a child that is new.
 */
function pair(next: Node, old: Node): number[] {
  const index = new Map<Node, number>();
  old.forEach((child, _o, i) => index.set(child, i));
  const pairs: number[] = [];
  let after = -1;
  next.forEach((child) => {
    let j = index.get(child);
    if (j === undefined && after + 1 < old.childCount && sameBlock(child, old.child(after + 1))) j = after + 1;
    if (j !== undefined && j > after) {
      pairs.push(j);
      after = j;
    } else pairs.push(-1);
  });
  // Runs of new children between pairs that match the old ones left over one for one were edited in place.
  let i = 0;
  while (i < pairs.length) {
    if (pairs[i] !== -1) {
      i++;
      continue;
    }
    let end = i;
    while (end < pairs.length && pairs[end] === -1) end++;
    const before = i === 0 ? -1 : pairs[i - 1]!;
    const behind = end === pairs.length ? old.childCount : pairs[end]!;
    if (behind - before - 1 === end - i) for (let k = i; k < end; k++) pairs[k] = before + 1 + (k - i);
    i = end;
  }
  return pairs;
}

/**
 * `node`'s Markdown with the file's own text for its untouched parts, where
 * `old` (read from `tree`) is what it replaced; null when that cannot be
 * told. The text starts where the block starts on its first line, and its
 * other lines carry their whole prefixes.
 */
export function writeInner(node: Node, old: Node, tree: BlockTree, w: InnerWriter): string | null {
  const { text } = w;
  if (sameBlock(node, old)) return text.slice(tree.from, tree.to);
  if (node.type !== old.type || !tree.children || tree.children.length !== old.childCount) return null;
  const kind = node.type.name;
  if (LIST.test(kind)) return writeList(node, old, tree, w);
  if (kind === "blockquote") return writeQuote(node, old, tree, w);
  if (kind === "table") return writeTable(node, old, tree, w);
  return null;
}

/** A block of a container: its own text again, or written anew with `cont` before its later lines. */
function writeChild(node: Node, old: Node | null, tree: BlockTree | null, cont: string, w: InnerWriter): string | null {
  if (old && tree) {
    const inner = writeInner(node, old, tree, w);
    if (inner !== null) return inner;
  }
  return indentRest(w.write(node), cont, w.eol);
}

/** The text between old children `j` and `j + 1`. */
const gapAfter = (tree: BlockTree, j: number, text: string) => text.slice(tree.children![j]!.to, tree.children![j + 1]!.from);

/** Children joined by the file's text between them, or `fresh` where they were not neighbours. */
function joinChildren(node: Node, old: Node, tree: BlockTree, w: InnerWriter, fresh: () => string, write: (child: Node, j: number) => string | null, afterFirst?: string): string | null {
  const pairs = pair(node, old);
  const out: string[] = [];
  let prev = -2;
  for (let i = 0; i < node.childCount; i++) {
    const child = node.child(i);
    const j = pairs[i]!;
    if (i === 1 && afterFirst !== undefined) out.push(afterFirst);
    else if (i > 0) {
      // Neighbours in the file keep what lay between them; others take a gap of the file's, else a fresh one.
      if (j >= 0 && prev >= 0 && j === prev + 1) out.push(gapAfter(tree, prev, w.text));
      else if (j > 0) out.push(gapAfter(tree, j - 1, w.text));
      else if (prev >= 0 && prev + 1 < tree.children!.length) out.push(gapAfter(tree, prev, w.text));
      else out.push(fresh());
    }
    const written = write(child, j);
    if (written === null) return null;
    out.push(written);
    prev = j;
  }
  // Blank lines the container holds after its last block (its quote markers on them) stay with it.
  const children = tree.children!;
  const tail = children.length > 0 ? w.text.slice(children[children.length - 1]!.to, tree.to) : "";
  if (/^[\s>]*$/.test(tail)) out.push(tail);
  return out.join("");
}

function writeList(node: Node, old: Node, tree: BlockTree, w: InnerWriter): string | null {
  const { text, eol } = w;
  const items = tree.children!;
  if (items.length === 0 || JSON.stringify({ ...node.attrs, spread: null }) !== JSON.stringify({ ...old.attrs, spread: null })) return null;
  const openings = items.map((item) => text.slice(item.from, item.children?.[0]?.from ?? item.to));
  const linePrefix = spaced(text.slice(lineStart(text, items[0]!.from), items[0]!.from));
  const pairs = pair(node, old);
  // A new item takes the marker of the item before it (the next one's at the start), numbered on.
  let last: string | null = null;
  const opening = (i: number): string | null => {
    const j = pairs[i]!;
    if (j >= 0) return openings[j]!;
    const base = last ?? openings[pairs.find((p) => p >= 0) ?? 0]!;
    const m = MARKER.exec(base);
    if (!m) return null;
    const number = /^\d/.test(m[1]!) ? String(Number.parseInt(m[1]!, 10) + (last === null ? 0 : 1)) + m[1]!.slice(-1) : m[1]!;
    const checked = node.child(i).attrs["checked"];
    return number + (m[2] || " ") + (checked === true ? "[x] " : checked === false ? "[ ] " : "");
  };
  const fresh = () => eol + (node.attrs["spread"] ? linePrefix.trimEnd() + eol : "") + linePrefix;
  let index = 0;
  return joinChildren(node, old, tree, w, fresh, (child, j) => {
    const open = opening(index++);
    if (open === null) return null;
    last = open;
    const itemTree = j >= 0 ? items[j]! : null;
    const oldItem = j >= 0 ? old.child(j) : null;
    if (oldItem && itemTree && sameBlock(child, oldItem)) return text.slice(itemTree.from, itemTree.to);
    return writeItem(child, oldItem, itemTree, open, w, linePrefix, node);
  });
}

/** A list item: its marker, then its blocks, each line after the first indented past the marker. */
function writeItem(node: Node, old: Node | null, tree: BlockTree | null, opening: string, w: InnerWriter, linePrefix: string, list: Node): string | null {
  const { eol } = w;
  const width = markerWidth(opening);
  if (width === null || node.childCount === 0) return null;
  const cont = linePrefix + " ".repeat(width);
  // A box ticked or cleared changes in the marker's text only.
  let open = opening;
  if (old && old.attrs["checked"] !== node.attrs["checked"]) {
    if (typeof node.attrs["checked"] !== "boolean" || !/\[[ xX]\]/.test(opening)) return null;
    open = opening.replace(/\[[ xX]\]/, node.attrs["checked"] ? "[x]" : "[ ]");
  }
  // The text of a block begins after the marker; an empty item's marker stands alone.
  const spacedOpen = /[ \t]$/.test(open) ? open : open + " ";
  const fresh = () => eol + (node.attrs["spread"] ? cont.trimEnd() + eol : "") + cont;
  if (!old || !tree || !tree.children || tree.children.length !== old.childCount || tree.children.length === 0) {
    // The kit writes the item (it knows the item's own forms, such as one that starts with a quote),
    // under the marker and indentation of the file's.
    const lines = w.write(list.type.create(list.attrs, [node])).split(/\r?\n/);
    const kitWidth = markerWidth(lines[0] ?? "");
    if (kitWidth === null) return null;
    const first = lines[0]!.slice(kitWidth);
    const rest = lines.slice(1).map((line) => (line.trim() === "" ? cont.trimEnd() : cont + line.slice(Math.min(kitWidth, line.length - line.trimStart().length))));
    return [spacedOpen + first, ...rest].join(eol);
  }
  const body = joinChildren(node, old, tree, w, fresh, (child, j) => writeChild(child, j >= 0 ? old.child(j) : null, j >= 0 ? tree.children![j]! : null, cont, w));
  return body === null ? null : open + body;
}

function writeQuote(node: Node, old: Node, tree: BlockTree, w: InnerWriter): string | null {
  const { text, eol } = w;
  const first = tree.children![0];
  if (!first) return null;
  const opening = text.slice(tree.from, first.from);
  if (!/^>[ \t]?$/.test(opening)) return null;
  const cont = spaced(text.slice(lineStart(text, tree.from), tree.from)) + opening;
  const fresh = () => eol + cont.trimEnd() + eol + cont;
  const body = joinChildren(node, old, tree, w, fresh, (child, j) => writeChild(child, j >= 0 ? old.child(j) : null, j >= 0 ? tree.children![j]! : null, cont, w));
  return body === null ? null : opening + body;
}

// ---- tables --------------------------------------------------------------------------

/** A row's cells, split at the pipes that are not escaped. */
function cellsOf(row: string): string[] {
  let line = row.trim();
  if (line.startsWith("|")) line = line.slice(1);
  if (line.endsWith("|") && !line.endsWith("\\|")) line = line.slice(0, -1);
  return line.split(/(?<!\\)\|/).map((c) => c.trim());
}

function alignments(table: Node): string {
  const out: unknown[] = [];
  table.forEach((row) => row.forEach((cell) => out.push(cell.attrs["alignment"] ?? null)));
  return JSON.stringify(out.slice(0, table.firstChild?.childCount ?? 0));
}

function writeTable(node: Node, old: Node, tree: BlockTree, w: InnerWriter): string | null {
  const { text, eol } = w;
  const rows = tree.children!;
  const columns = old.firstChild?.childCount ?? 0;
  let sameShape = node.firstChild?.childCount === columns && alignments(node) === alignments(old) && rows.length >= 2;
  node.forEach((row) => (sameShape &&= row.childCount === columns));
  if (!sameShape) return null;
  const rowText = (j: number) => text.slice(rows[j]!.from, rows[j]!.to);
  // The file's rows all as wide as the header: its columns are padded, and a row written anew is padded to them.
  const widths = stringWidth(rowText(0)) === stringWidth(rowText(1)) ? cellWidths(rowText(0)) : null;
  const piped = rowText(0).trimStart().startsWith("|");
  // Rows written without a space beside any pipe (`|a|b|`) are written so again.
  const tight = !/ \||\| /.test(rowText(0));
  const linePrefix = spaced(text.slice(lineStart(text, rows[1]!.from), rows[1]!.from));
  const header = node.firstChild!;
  const written = (row: Node, index: number): string | null => {
    // The kit writes a table; the row's line of it is taken, and laid out as the file's rows are.
    const table = node.type.create(node.attrs, index === 0 ? [row] : [header, row]);
    const lines = w.write(table).split(/\r?\n/);
    const line = lines[index === 0 ? 0 : 2];
    if (line === undefined) return null;
    const cells = cellsOf(line);
    if (cells.length !== columns) return null;
    const padded = cells.map((c, k) => c + " ".repeat(Math.max(0, (widths?.[k] ?? 0) - stringWidth(c))));
    const bar = tight ? "|" : " | ";
    return piped ? `${bar.trimStart()}${padded.join(bar)}${bar.trimEnd()}` : padded.join(bar);
  };
  const fresh = () => eol + linePrefix;
  let index = 0;
  const afterHeader = gapAfter(tree, 0, text);
  return joinChildren(node, old, tree, w, fresh, (row, j) => {
    const at = index++;
    // The header row is always the header row; the delimiter row lies in the gap after it.
    if ((at === 0) !== (j === 0)) return null;
    if (j >= 0 && sameBlock(row, old.child(j))) return rowText(j);
    return written(row, at);
  }, afterHeader);
}

/** The widths of a padded row's cells, between the single spaces inside the pipes. */
function cellWidths(row: string): number[] {
  let line = row.trim();
  if (line.startsWith("|")) line = line.slice(1);
  if (line.endsWith("|")) line = line.slice(0, -1);
  return line.split(/(?<!\\)\|/).map((c) => Math.max(0, stringWidth(c) - 2));
}
