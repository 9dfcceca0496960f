// Word counts as the title bar shows them. Chinese, Japanese and Korean
// characters count one each; everything else counts in runs of letters and
// digits, so "don't" and "well-known" are one word and "3.14" is two.

import type { Node } from "@milkdown/kit/prose/model";
import { splitFrontMatter } from "../markdown/front-matter";
import { nextTask } from "../markdown/next-task";

const CJK_CHAR = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/gu;
const WORD = /[\p{L}\p{N}]+(?:['’-][\p{L}\p{N}]+)*/gu;

function countMatches(text: string, pattern: RegExp): number {
  pattern.lastIndex = 0;
  let n = 0;
  while (pattern.exec(text) !== null) n++;
  return n;
}

/** Count of a plain text. */
export function plainCount(text: string): number {
  let cjk = 0;
  const rest = text.replace(CJK_CHAR, () => {
    cjk++;
    return " ";
  });
  return cjk + countMatches(rest, WORD);
}

// Applied in this order; each later rule relies on the earlier ones having run.
const MARKDOWN_REMOVALS: ReadonlyArray<[RegExp, string]> = [
  // Fence lines of backtick and tilde code blocks (the code itself counts).
  [/^ {0,3}(?:`{3,}|~{3,})[^\n]*$/gm, ""],
  // Images down to their alternative text, then links down to their text.
  [/!\[([^\]\n]*)\]\([^)\n]*\)/g, "$1"],
  [/\[([^\]\n]*)\]\([^)\n]*\)/g, "$1"],
  [/<\/?[A-Za-z][^>\n]*>/g, ""],
  // Block markers at line starts, so list numbers are not counted as words.
  [/^ {0,3}(?:#{1,6}|>|[-+*]|\d{1,9}[.)])(?:[ \t]+|$)/gm, ""],
  [/\[[ xX]\][ \t]*/g, ""],
  [/\\(.)/g, "$1"],
  [/[*_~`]/g, ""],
];

/**
 * Count of a Markdown text: markup, link targets and front matter are not
 * words. Only a front-matter block at the very top is skipped; a document that
 * merely uses `---` rules keeps every word between them.
 */
export function markdownCount(text: string): number {
  let rest = splitFrontMatter(text).body;
  for (const [pattern, replacement] of MARKDOWN_REMOVALS) rest = rest.replace(pattern, replacement);
  return plainCount(rest);
}

/** Documents with at least this many top-level blocks are counted block by block. */
export const BLOCK_COUNT_THRESHOLD = 200;

function leafText(leaf: Node): string {
  const alt = leaf.attrs["alt"];
  return typeof alt === "string" && alt !== "" ? alt : " ";
}

/** Text of one top-level block for counting: block boundaries and leaves become spaces (or a leaf's alt). */
export function blockText(block: Node): string {
  if (block.isLeaf) return leafText(block);
  return block.textBetween(0, block.content.size, " ", leafText);
}

/** Blocks not yet counted that a count still takes at once; beyond, it runs in slices. */
const SYNC_COUNT_BLOCKS = 300;
/** Blocks counted between two turns of other tasks. */
const COUNT_SLICE_BLOCKS = 150;

export interface RichWordCounter {
  count(doc: Node): number;
  /**
   * Whether counting `doc` now would hold the thread: many blocks never
   * counted (a long document just opened; in the desktop engine its first
   * count took about half a second).
   */
  isLong(doc: Node): boolean;
  /** `count` block by block, letting other tasks run between slices; null once `cancelled` answers true. */
  countInSlices(doc: Node, cancelled: () => boolean): Promise<number | null>;
}

/**
 * The rich editor's count. A short document counts its serialised Markdown,
 * exactly like the source editor would count the same text; a long one sums
 * per-block plain counts, so typing in one block recounts only that block.
 * Both results are cached by node, and nodes are immutable.
 */
export function createRichWordCounter(markdownOf: (doc: Node) => string): RichWordCounter {
  const byDoc = new WeakMap<Node, number>();
  const byBlock = new WeakMap<Node, number>();
  const blockCount = (block: Node) => {
    let n = byBlock.get(block);
    if (n === undefined) {
      n = plainCount(blockText(block));
      byBlock.set(block, n);
    }
    return n;
  };
  const count = (doc: Node) => {
    const known = byDoc.get(doc);
    if (known !== undefined) return known;
    let total = 0;
    if (doc.childCount < BLOCK_COUNT_THRESHOLD) total = markdownCount(markdownOf(doc));
    else doc.forEach((block) => (total += blockCount(block)));
    byDoc.set(doc, total);
    return total;
  };
  return {
    count,
    isLong(doc) {
      if (byDoc.has(doc) || doc.childCount < BLOCK_COUNT_THRESHOLD) return false;
      let uncounted = 0;
      for (let i = 0; i < doc.childCount && uncounted <= SYNC_COUNT_BLOCKS; i++) if (!byBlock.has(doc.child(i))) uncounted++;
      return uncounted > SYNC_COUNT_BLOCKS;
    },
    async countInSlices(doc, cancelled) {
      for (let from = 0; from < doc.childCount; from += COUNT_SLICE_BLOCKS) {
        for (let i = from; i < Math.min(doc.childCount, from + COUNT_SLICE_BLOCKS); i++) blockCount(doc.child(i));
        await nextTask();
        if (cancelled()) return null;
      }
      return count(doc);
    },
  };
}
