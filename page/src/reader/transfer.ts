// What crosses between the reader's page and its worker in bulk. One
// postMessage clones the whole string on the main thread (over 100 ms for
// tens of megabytes), so a long text goes over in slices, each cloned in a
// task of its own, and the worker joins them before it starts paging; the
// pages' figures and the headings come back packed.

import type { ReaderHeading } from "../editor/handle";
import { nextTask } from "../markdown/next-task";

/** Characters per message: cloning one slice stays a few milliseconds. */
export const TEXT_SLICE_CHARS = 1 << 20;

/** Where the slices of `text` end; never between the two halves of a surrogate pair. */
export function sliceEnds(text: string, size = TEXT_SLICE_CHARS): number[] {
  const ends: number[] = [];
  let at = 0;
  while (at < text.length) {
    let end = Math.min(text.length, at + size);
    const before = text.charCodeAt(end - 1);
    if (end < text.length && before >= 0xd800 && before <= 0xdbff) end += 1;
    ends.push(end);
    at = end;
  }
  return ends;
}

export type TextMessage = { type: "text"; text: string } | { type: "open"; text: string };

/**
 * Posts `text` as "text" messages ending with "open" (the last slice), letting
 * other tasks run between them. A short text is one "open", as always. Stops
 * without "open" when `cancelled` turns true.
 */
export async function sendText(
  post: (message: TextMessage) => void,
  text: string,
  options: { size?: number; pause?: () => Promise<void>; cancelled?: () => boolean } = {},
): Promise<void> {
  const pause = options.pause ?? nextTask;
  const ends = sliceEnds(text, options.size);
  let from = 0;
  for (let i = 0; i < ends.length - 1; i += 1) {
    post({ type: "text", text: text.slice(from, ends[i]) });
    from = ends[i]!;
    await pause();
    if (options.cancelled?.()) return;
  }
  post({ type: "open", text: text.slice(from) });
}

/** The worker's side: gathers "text" slices; "open" answers the whole text. */
export function createTextAssembler() {
  let parts: string[] = [];
  return {
    take(message: TextMessage): string | null {
      if (message.type === "text") {
        parts.push(message.text);
        return null;
      }
      parts.push(message.text);
      const whole = parts.length === 1 ? parts[0]! : parts.join("");
      parts = [];
      return whole;
    },
  };
}

/**
 * The heading entries as the worker hands them over: their ids and texts in
 * one string, the rest in typed arrays. Tens of thousands of small objects
 * cost the page's thread tens of milliseconds to take out of a message; this
 * form is a handful of objects, and the entries are made again in a few.
 */
export interface PackedHeadings {
  /** Each heading's id, then its text. */
  strings: string;
  /** Length of each of those strings, in that order. */
  lengths: Uint32Array;
  levels: Uint8Array;
  pos: Float64Array;
  pages: Uint32Array;
}

export function packHeadings(list: readonly ReaderHeading[]): { packed: PackedHeadings; transfer: ArrayBuffer[] } {
  const lengths = new Uint32Array(list.length * 2);
  const levels = new Uint8Array(list.length);
  const pos = new Float64Array(list.length);
  const pages = new Uint32Array(list.length);
  const strings: string[] = [];
  list.forEach((h, i) => {
    strings.push(h.id, h.text);
    lengths[2 * i] = h.id.length;
    lengths[2 * i + 1] = h.text.length;
    levels[i] = h.level;
    pos[i] = h.pos;
    pages[i] = h.page;
  });
  const packed = { strings: strings.join(""), lengths, levels, pos, pages };
  return { packed, transfer: [lengths.buffer, levels.buffer, pos.buffer, pages.buffer] };
}

export function unpackHeadings(packed: PackedHeadings): ReaderHeading[] {
  const out: ReaderHeading[] = [];
  let at = 0;
  const next = (i: number) => packed.strings.slice(at, (at += packed.lengths[i]!));
  for (let i = 0; i < packed.levels.length; i += 1) {
    const id = next(2 * i);
    const text = next(2 * i + 1);
    out.push({ id, text, level: packed.levels[i]!, pos: packed.pos[i]!, page: packed.pages[i]! });
  }
  return out;
}

/** What the page keeps of each page: where it starts in the text, its estimated height, its note and its first block. */
export interface PageInfo {
  offset: number;
  height: number;
  note?: string;
  block: number;
}

/** The pages' figures as the worker hands them over, in typed arrays (the notes, few, as pairs). */
export interface PackedPages {
  offsets: Float64Array;
  heights: Float64Array;
  blocks: Int32Array;
  notes: [number, string][];
}

export function packPages(list: readonly PageInfo[]): { packed: PackedPages; transfer: ArrayBuffer[] } {
  const offsets = new Float64Array(list.length);
  const heights = new Float64Array(list.length);
  const blocks = new Int32Array(list.length);
  const notes: [number, string][] = [];
  list.forEach((p, i) => {
    offsets[i] = p.offset;
    heights[i] = p.height;
    blocks[i] = p.block;
    if (p.note !== undefined) notes.push([i, p.note]);
  });
  return { packed: { offsets, heights, blocks, notes }, transfer: [offsets.buffer, heights.buffer, blocks.buffer] };
}

export function unpackPages(packed: PackedPages): PageInfo[] {
  const out: PageInfo[] = [];
  for (let i = 0; i < packed.offsets.length; i += 1) out.push({ offset: packed.offsets[i]!, height: packed.heights[i]!, block: packed.blocks[i]! });
  for (const [i, note] of packed.notes) out[i]!.note = note;
  return out;
}
