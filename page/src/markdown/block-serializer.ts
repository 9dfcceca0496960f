// Serialises a document one top-level unit at a time and remembers each
// unit's Markdown by node identity. Editor documents are immutable and
// ProseMirror keeps unchanged top-level nodes across transactions, so an
// autosave after a small edit only serialises the blocks that changed.
//
// Units are serialised in batches through the kit's own serializer, with a
// sentinel paragraph after each unit; the kit always joins top-level blocks
// with one blank line, so the batch output splits back into unit texts. The
// one exception is adjacent lists, whose bullet alternation crosses blocks:
// they always form one unit. Anything unexpected in a batch falls back to the
// kit's whole-document output.

import type { Node, Schema } from "@milkdown/kit/prose/model";
import { nextTask, TIME_SLICE_MS } from "./chunked-parser";

export type Serialize = (doc: Node) => string;

export interface BlockSerializerOptions {
  /** The kit's own serializer (document to text). */
  serialize: Serialize;
  schema: Schema;
  now?: () => number;
  yieldToEventLoop?: () => Promise<void>;
}

export interface BlockSerializer {
  serialize(doc: Node): string;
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

const BATCH_END = `\n\n${SENTINEL}\n`;
const BATCH_SEPARATOR = `\n\n${SENTINEL}\n\n`;
const LISTS = new Set(["bullet_list", "ordered_list"]);

type Unit = Node[];

interface CacheEntry {
  nodes: Unit;
  text: string;
}

function isList(node: Node | undefined): boolean {
  return node !== undefined && LISTS.has(node.type.name);
}

/** Top-level units, or null when the document has nothing but a trailing empty paragraph. */
export function unitsOf(doc: Node): Unit[] | null {
  const nodes: Node[] = [];
  doc.forEach((node) => {
    nodes.push(node);
  });
  const last = nodes[nodes.length - 1];
  // The kit drops a final empty paragraph, which the editor keeps for the caret.
  if (last && last.type.name === "paragraph" && last.content.size === 0) nodes.pop();
  if (nodes.length === 0) return null;
  const units: Unit[] = [];
  for (const node of nodes) {
    const prev = units[units.length - 1];
    if (prev && isList(node) && isList(prev[prev.length - 1])) prev.push(node);
    else units.push([node]);
  }
  return units;
}

function joinUnits(texts: string[]): string {
  const out = texts.join("\n\n");
  return out === "" || out.endsWith("\n") || out.endsWith("\r") ? out : `${out}\n`;
}

export function createBlockSerializer({
  serialize: kit,
  schema,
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
  function* collect(units: Unit[], batchSize: number): Generator<void, string[] | null, void> {
    const texts: string[] = new Array<string>(units.length);
    const missing: number[] = [];
    units.forEach((unit, i) => {
      const text = cached(unit);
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

  return {
    serialize(doc) {
      const units = unitsOf(doc);
      if (!units) return kit(doc);
      const steps = collect(units, SYNC_BATCH);
      for (;;) {
        const step = steps.next();
        if (step.done) return step.value ? joinUnits(step.value) : kit(doc);
      }
    },

    async serializeAsync(doc) {
      const units = unitsOf(doc);
      if (!units) return kit(doc);
      const steps = collect(units, ASYNC_BATCH);
      let sliceStart = now();
      for (;;) {
        const step = steps.next();
        if (step.done) return step.value ? joinUnits(step.value) : kit(doc);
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
          if (cached(unit) === null) batch.push(unit);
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
