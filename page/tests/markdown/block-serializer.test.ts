import { beforeAll, describe, expect, it } from "vitest";
import type { Node } from "@milkdown/kit/prose/model";
import { EditorState } from "@milkdown/kit/prose/state";
import { createBlockSerializer, SENTINEL, unitsOf, type BlockSerializerOptions } from "../../src/markdown/block-serializer";
import { CORPUS } from "./corpus";
import { generateMarkdown } from "./generate";
import { createKit, type Kit } from "./kit";

let kit: Kit;
beforeAll(async () => {
  kit = await createKit();
});

/** A block serializer over the kit's, recording the document of every kit call. */
function spied(extra: Partial<BlockSerializerOptions> = {}, onCall = () => {}) {
  const calls: Node[] = [];
  const serializer = createBlockSerializer({
    schema: kit.schema,
    serialize: (doc) => {
      calls.push(doc);
      onCall();
      return kit.serialize(doc);
    },
    ...extra,
  });
  return { serializer, calls };
}

const sentinelCount = (doc: Node) => {
  let n = 0;
  doc.forEach((child) => {
    if (child.textContent === SENTINEL) n++;
  });
  return n;
};

const topIndex = (doc: Node, pred: (n: Node) => boolean) => {
  let index = -1;
  doc.forEach((child, _offset, i) => {
    if (index < 0 && pred(child)) index = i;
  });
  return index;
};

const posOf = (doc: Node, index: number) => {
  let pos = 0;
  for (let i = 0; i < index; i++) pos += doc.child(i).nodeSize;
  return pos;
};

describe("block serializer output equals the kit's serializer", () => {
  const corpus = Object.entries(CORPUS);
  const generated = [11, 12, 13, 14].map((seed): [string, string] => [
    `seed ${seed}`,
    // The last one has more units than one synchronous batch takes.
    generateMarkdown({ seed, size: seed === 14 ? 40000 : 15000, bigTableRows: seed === 12 ? 40 : 0 }),
  ]);

  it("for every example text and generated document, synchronously and in slices", async () => {
    const failures: string[] = [];
    for (const [name, text] of [...corpus, ...generated]) {
      const doc = kit.kitParse(text);
      const expected = kit.serialize(doc);
      if (createBlockSerializer({ serialize: kit.serialize, schema: kit.schema }).serialize(doc) !== expected) failures.push(`${name} (sync)`);
      const async = createBlockSerializer({ serialize: kit.serialize, schema: kit.schema });
      if ((await async.serializeAsync(doc)) !== expected) failures.push(`${name} (async)`);
      // Second round: everything comes from the cache.
      if (async.serialize(doc) !== expected) failures.push(`${name} (cached)`);
    }
    expect(failures).toEqual([]);
  });

  it("after edits, re-serialising only the touched unit", () => {
    const doc = kit.kitParse(generated[0]![1]);
    const { serializer, calls } = spied();
    serializer.serialize(doc);
    calls.length = 0;

    // Typing into one paragraph keeps every other top-level node object.
    const para = topIndex(doc, (n) => n.type.name === "paragraph" && n.textContent.length > 0);
    const tr = EditorState.create({ doc }).tr.insertText("typed ", posOf(doc, para) + 1);
    expect(serializer.serialize(tr.doc)).toBe(kit.serialize(tr.doc));
    expect(calls).toHaveLength(1);
    expect(calls[0]!.childCount).toBe(2); // the edited paragraph and its sentinel

    calls.length = 0;
    expect(serializer.serialize(tr.doc)).toBe(kit.serialize(tr.doc));
    expect(calls).toHaveLength(0);
  });

  it("with empty paragraphs inside and at the end, as the editor leaves them", () => {
    const { serializer } = spied();
    const doc = kit.kitParse("# title\n\ntext\n\n- list\n");
    const empty = () => kit.schema.nodes["paragraph"]!.create();
    let tr = EditorState.create({ doc }).tr.insert(doc.content.size, empty());
    expect(serializer.serialize(tr.doc)).toBe(kit.serialize(tr.doc));
    tr = tr.insert(posOf(tr.doc, 1), empty());
    expect(serializer.serialize(tr.doc)).toBe(kit.serialize(tr.doc));
    // Markdown has no empty paragraph: it is written as nothing rather than as a `<br />` tag.
    expect(serializer.serialize(tr.doc)).toBe("# title\n\ntext\n\n- list\n");
  });

  it("keeps the kit's bullet alternation when lists become or stop being adjacent", () => {
    const { serializer } = spied();
    const doc = kit.kitParse("- a\n- b\n\nbetween\n\n- c\n\n1. d\n\n- e\n");
    expect(serializer.serialize(doc)).toBe(kit.serialize(doc));

    // Removing the paragraph joins the first two lists: the second must switch to "*".
    const joined = EditorState.create({ doc }).tr.delete(posOf(doc, 1), posOf(doc, 2)).doc;
    const text = serializer.serialize(joined);
    expect(text).toBe(kit.serialize(joined));
    expect(text).toMatch(/^- a\n- b\n\n\* c\n/);

    // Typing into the second list of the unit must not reuse the unit's text.
    const typed = EditorState.create({ doc: joined }).tr.insertText("x", posOf(joined, 1) + 3).doc;
    expect(serializer.serialize(typed)).toBe(kit.serialize(typed));
    expect(kit.serialize(typed)).toContain("* xc");

    // Putting a paragraph back between them splits the unit again.
    const para = kit.schema.nodes["paragraph"]!.create(null, kit.schema.text("again"));
    const split = EditorState.create({ doc: joined }).tr.insert(posOf(joined, 1), para).doc;
    expect(serializer.serialize(split)).toBe(kit.serialize(split));
  });
});

describe("block serializer fallbacks", () => {
  it("hands a document of one empty paragraph straight to the kit", () => {
    const { serializer, calls } = spied();
    const doc = kit.kitParse("");
    expect(serializer.serialize(doc)).toBe(kit.serialize(doc));
    expect(calls).toEqual([doc]);
  });

  it("serialises the whole document when a block contains the sentinel character", () => {
    const { serializer, calls } = spied();
    const doc = kit.kitParse(`# title\n\nplain\n\nwith ${SENTINEL} inside\n`);
    expect(serializer.serialize(doc)).toBe(kit.serialize(doc));
    expect(calls.at(-1)).toBe(doc);
  });
});

describe("block serializer slicing and warming", () => {
  const text = generateMarkdown({ seed: 21, size: 12000 });

  it("yields to the event loop whenever batches have run past 12 ms", async () => {
    let clock = 0;
    let turns = 0;
    const yieldToEventLoop = async () => {
      turns++;
    };
    // Each kit call takes 13 ms on this clock, so every batch ends a slice.
    const { serializer, calls } = spied({ now: () => clock, yieldToEventLoop }, () => (clock += 13));
    const doc = kit.kitParse(text);
    expect(await serializer.serializeAsync(doc)).toBe(kit.serialize(doc));
    expect(calls.length).toBe(Math.ceil(unitsOf(doc)!.length / 20));
    expect(calls.every((c) => sentinelCount(c) <= 20)).toBe(true);
    expect(turns).toBe(calls.length);
  });

  it("warms within its budget until the document is cached, then serialises without the kit", () => {
    let clock = 0;
    const { serializer, calls } = spied({ now: () => clock }, () => (clock += 10));
    const doc = kit.kitParse(text);
    const units = unitsOf(doc)!.length;

    // A 15 ms budget on a clock that moves 10 ms per kit call allows two batches of 20 units.
    const answers: boolean[] = [];
    for (let more = true; more && answers.length < 1000; ) {
      more = serializer.warm(doc, 15);
      answers.push(more);
    }
    const rounds = Math.ceil(units / 40);
    expect(answers).toEqual([...Array<boolean>(rounds - 1).fill(true), false]);
    expect(calls).toHaveLength(Math.ceil(units / 20));

    calls.length = 0;
    expect(serializer.serialize(doc)).toBe(kit.serialize(doc));
    expect(calls).toHaveLength(0);
  });

  it("restarts on another document, and stops for good after a failed batch", () => {
    const { serializer, calls } = spied();
    const first = kit.kitParse(text);
    const second = kit.kitParse(generateMarkdown({ seed: 22, size: 3000 }));
    expect(serializer.warm(first, 0)).toBe(true);
    while (serializer.warm(second, 1000));
    while (serializer.warm(first, 1000));
    calls.length = 0;
    serializer.serialize(first);
    expect(calls).toHaveLength(0);

    // The sentinel character in the first unit makes the first batch unsplittable.
    const broken = kit.kitParse(`${SENTINEL}\n\n${text}`);
    calls.length = 0;
    expect(serializer.warm(broken, 1000)).toBe(false);
    expect(serializer.warm(broken, 1000)).toBe(false);
    expect(calls).toHaveLength(1);
    expect(serializer.serialize(broken)).toBe(kit.serialize(broken));
  });
});
