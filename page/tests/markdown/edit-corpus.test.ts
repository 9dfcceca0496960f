// One typed character in a real document: the CommonMark examples and
// READMEs of the page's own dependencies. The saved file must differ from
// the original only on the lines of the edited block, and render to the same
// HTML apart from the typed character.

import { readdirSync, readFileSync, statSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { beforeAll, describe, expect, it } from "vitest";
import type { Node } from "@milkdown/kit/prose/model";
import { EditorState } from "@milkdown/kit/prose/state";
import { micromark } from "micromark";
import { gfm, gfmHtml } from "micromark-extension-gfm";
import { createBlockSerializer } from "../../src/markdown/block-serializer";
import { sourceSpansOf } from "../../src/markdown/source-spans";
import { createKit, type Kit } from "./kit";

const TYPED = "\u2603";
const MODULES = join(__dirname, "../../node_modules");

let kit: Kit;
beforeAll(async () => {
  kit = await createKit();
});

/** The examples of the CommonMark spec; the spec writes tabs as arrows. */
function commonmarkExamples(): [string, string][] {
  const require = createRequire(import.meta.url);
  const spec = require("commonmark-spec") as { tests: { markdown: string; number: number }[] };
  return spec.tests.map((t) => [`example ${t.number}`, t.markdown.replace(/→/g, "\t")]);
}

/** READMEs of installed packages between 2 and 16 KB, in a fixed order. */
function readmes(count: number): [string, string][] {
  const dirs: string[] = [];
  for (const name of readdirSync(MODULES).sort()) {
    if (name.startsWith(".")) continue;
    if (name.startsWith("@")) for (const sub of readdirSync(join(MODULES, name)).sort()) dirs.push(`${name}/${sub}`);
    else dirs.push(name);
  }
  const out: [string, string][] = [];
  for (const dir of dirs) {
    const file = join(MODULES, dir, "README.md");
    try {
      const size = statSync(file).size;
      if (size >= 2048 && size <= 16384) out.push([dir, readFileSync(file, "utf8")]);
    } catch {
      // no README
    }
    if (out.length === count) break;
  }
  return out;
}

/**
 * HTML with emphasis nested in emphasis of the same kind flattened: the
 * editor cannot nest them and keeps the outer one's extent instead.
 */
function flattenNesting(html: string): string {
  const depth: Record<string, number> = { em: 0, strong: 0, del: 0 };
  return html.replace(/<(\/?)(em|strong|del)>/g, (tag, close: string, name: string) => {
    if (close) return --depth[name]! > 0 ? "" : tag;
    return depth[name]!++ > 0 ? "" : tag;
  });
}

const render = (text: string) => flattenNesting(micromark(text, { extensions: [gfm()], htmlExtensions: [gfmHtml()], allowDangerousHtml: true }));

/** Spots inside a word of each unmarked text outside code, in order: [top-level block index, position]. */
function wordSpots(doc: Node): [number, number][] {
  const spots: [number, number][] = [];
  doc.forEach((block, blockPos, index) => {
    block.descendants((node, pos) => {
      if (node.type.spec.code) return false;
      if (!node.isText || node.marks.length > 0) return true;
      const m = /[A-Za-z](?=[A-Za-z])/.exec(node.text ?? "");
      if (m) spots.push([index, blockPos + 1 + pos + m.index + 1]);
      return false;
    });
  });
  return spots;
}

const editSpot = (doc: Node) => wordSpots(doc)[0] ?? null;

/** The last spot in a list, quote or table. */
const innerSpot = (doc: Node) => wordSpots(doc).filter(([i]) => /^(?:bullet_list|ordered_list|blockquote|table)$/.test(doc.child(i).type.name)).pop() ?? null;

/** The lines of two texts and how many they share at the start and at the end (what differs lies between). */
function commonEnds(a: string, b: string) {
  const before = a.split("\n");
  const after = b.split("\n");
  let head = 0;
  while (head < before.length && head < after.length && before[head] === after[head]) head++;
  let tail = 0;
  while (tail < before.length - head && tail < after.length - head && before[before.length - 1 - tail] === after[after.length - 1 - tail]) tail++;
  return { before, after, head, tail };
}

const lineOf = (text: string, at: number) => text.slice(0, at).split("\n").length - 1;

interface Outcome {
  untouched: boolean;
  edited: "none" | "ok" | "lines" | "html";
}

function tryDocument(text: string): Outcome | "no spans" {
  const doc = kit.parse(text);
  const spans = sourceSpansOf(doc);
  if (!spans) return "no spans";
  const serializer = createBlockSerializer({ serialize: kit.serialize, schema: kit.schema });
  serializer.seed(doc, text, spans);
  const untouched = serializer.serialize(doc) === text;
  const spot = editSpot(doc);
  if (!spot) return { untouched, edited: "none" };
  const [index, pos] = spot;
  const next = EditorState.create({ doc }).tr.insertText(TYPED, pos).doc;
  const out = serializer.serialize(next);

  const { before, head, tail } = commonEnds(text, out);
  // Adjacent lists are written as one: their markers must stay apart.
  const isList = (i: number) => i >= 0 && i < doc.childCount && /_list$/.test(doc.child(i).type.name);
  let first = index;
  let last = index;
  if (isList(index)) {
    while (isList(first - 1)) first--;
    while (isList(last + 1)) last++;
  }
  const inBlock = head >= lineOf(text, spans[first]!.from) && before.length - 1 - tail <= lineOf(text, spans[last]!.to);
  const same = render(out).replace(TYPED, "") === render(text);
  return { untouched, edited: !same ? "html" : inBlock ? "ok" : "lines" };
}

/** Lines that differ between two texts, from the first to the last that differ. */
function changedLines(a: string, b: string): number {
  const { before, after, head, tail } = commonEnds(a, b);
  return Math.max(before.length, after.length) - head - tail;
}

/**
 * Examples where keeping the meaning takes a change next to the edited block:
 * the block after a rewritten quote needs a blank line to stay out of it (249),
 * an indented block after a rewritten list could join its last item, so it is
 * rewritten too (255, 257, 276).
 */
const NEIGHBOUR_CHANGES = new Set(["example 249", "example 255", "example 257", "example 276"]);

describe("one typed character", () => {
  it("changes only the edited block's lines, which render as before, in every CommonMark example and README", () => {
    const docs = [...commonmarkExamples(), ...readmes(30)];
    expect(docs.length).toBeGreaterThan(670);
    const failures: string[] = [];
    let edited = 0;
    for (const [name, text] of docs) {
      const outcome = tryDocument(text);
      if (outcome === "no spans") {
        failures.push(`${name}: no source positions`);
        continue;
      }
      if (!outcome.untouched) failures.push(`${name}: untouched text changed`);
      if (outcome.edited === "lines" && !NEIGHBOUR_CHANGES.has(name)) failures.push(`${name}: lines outside the edited block changed`);
      if (outcome.edited === "html") failures.push(`${name}: renders differently`);
      if (outcome.edited !== "none") edited++;
    }
    expect(failures).toEqual([]);
    // Most documents have a word to type into.
    expect(edited).toBeGreaterThan(350);
  });

  it("inside a list, quote or table changes only its own line, which renders as before", () => {
    const failures: string[] = [];
    let edited = 0;
    let oneLine = 0;
    for (const [name, text] of [...commonmarkExamples(), ...readmes(30)]) {
      const doc = kit.parse(text);
      const spans = sourceSpansOf(doc);
      const spot = spans ? innerSpot(doc) : null;
      if (!spans || !spot) continue;
      const serializer = createBlockSerializer({ serialize: kit.serialize, schema: kit.schema });
      serializer.seed(doc, text, spans);
      const out = serializer.serialize(EditorState.create({ doc }).tr.insertText(TYPED, spot[1]).doc);
      edited++;
      if (render(out).replace(TYPED, "") !== render(text)) failures.push(`${name}: renders differently`);
      if (changedLines(text, out) === 1) oneLine++;
    }
    expect(failures).toEqual([]);
    expect(edited).toBeGreaterThan(80);
    // Where more lines change, the block is written in the dialect: lazy continuation lines, an item's indented code.
    expect(oneLine / edited).toBeGreaterThan(0.75);
  });
});
