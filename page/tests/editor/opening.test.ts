import { afterEach, describe, expect, it, vi } from "vitest";
import { history, undoDepth } from "@milkdown/kit/prose/history";
import { Schema, type Node } from "@milkdown/kit/prose/model";
import { EditorState, Plugin, Selection, type Transaction } from "@milkdown/kit/prose/state";
import { EditorView } from "@milkdown/kit/prose/view";
import { nextTask } from "../../src/markdown/chunked-parser";
import { setSourceSpans } from "../../src/markdown/source-spans";
import { registerLazyController } from "../../src/editor/lazy-controller";
import { baseKeymap } from "@milkdown/kit/prose/commands";
import { keymap } from "@milkdown/kit/prose/keymap";
import { claimKeys, doneOpening, holdKeys, sendKeysTo } from "../../src/editor/early-keys";
import { fakeServices, stubBrowserApis } from "./mount";
import { createRichEditor, LONG_TEXT } from "../../src/editor/rich-editor";
import { placeOpeningCaret } from "../../src/documents/caret-carry";
import { OPEN_BATCH_BLOCKS, OPEN_EARLY_BLOCKS, OPEN_FIRST_BLOCKS, OpeningStopped, openingGuard, stagedOpening } from "../../src/editor/opening";

const schema = new Schema({
  nodes: {
    doc: { content: "block+" },
    paragraph: { group: "block", content: "text*", toDOM: () => ["p", 0] },
    text: {},
  },
});

const blocksOf = (n: number) => Array.from({ length: n }, (_, i) => schema.node("paragraph", null, schema.text(`block ${i}`)));
const docOf = (n: number): Node => schema.node("doc", null, blocksOf(n));
const blockStart = (doc: Node, index: number) => {
  let pos = 0;
  for (let i = 0; i < index; i++) pos += doc.child(i).nodeSize;
  return pos;
};

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
  document.body.replaceChildren();
});

/**
 * An empty view with the guard, the history and optional extra plug-ins, and
 * a staged opening on it; `install` and `announce` are counted, and every
 * state the view goes through is kept.
 */
function opening(extra: Plugin[] = [], withRoom = (d: Node) => d, long = false, stop?: () => boolean, screenText?: number) {
  const guard = openingGuard();
  const state = EditorState.create({ schema, plugins: [guard.plugin, history(), ...extra] });
  const host = document.body.appendChild(document.createElement("div"));
  const view = new EditorView(host, { state });
  views.push(view);
  const states: EditorState[] = [];
  view.setProps({ dispatchTransaction: (tr: Transaction) => void (view.updateState(view.state.apply(tr)), states.push(view.state)) });
  const install = vi.fn((doc: Node) => {
    view.updateState(EditorState.create({ schema, doc, selection: Selection.atStart(doc), plugins: view.state.plugins }));
  });
  const announce = vi.fn();
  const stages = stagedOpening({ view, guard, withIds: (d) => d, withRoom, announce, install, long, stop, screenText });
  return { view, guard, install, announce, states, stages };
}

describe("putting the opening document into the view", () => {
  it.each([
    ["short, in one step", 5, 1],
    ["long, in stages", OPEN_FIRST_BLOCKS + 2 * OPEN_BATCH_BLOCKS + 7, 4],
  ])("parsed in one go, %s: the document arrives whole, with no undo step and no new state", async (_name, blocks, steps) => {
    const { view, install, announce, states, stages } = opening();
    const doc = docOf(blocks);
    await stages.finish(doc);
    expect(view.state.doc.eq(doc)).toBe(true);
    expect(install).not.toHaveBeenCalled();
    expect(announce).toHaveBeenCalledWith(doc, false);
    expect(undoDepth(view.state)).toBe(0);
    expect(view.state.selection.from).toBe(1);
    expect(states[0]!.doc.childCount).toBe(Math.min(blocks, OPEN_FIRST_BLOCKS));
    expect(states).toHaveLength(steps);
  });

  it("while parsing: shows the first screen's blocks once there are enough, then a batch at a time, then the rest", async () => {
    const room = (d: Node) => d.copy(d.content.addToEnd(schema.node("paragraph")));
    const { view, guard, install, announce, states, stages } = opening([], room);
    const all = blocksOf(OPEN_FIRST_BLOCKS + 2 * OPEN_BATCH_BLOCKS + 50);
    expect(stages.progress(all.slice(0, OPEN_EARLY_BLOCKS - 1))).toBe(false);
    expect(states).toHaveLength(0);
    // The renderer decides on all that is parsed; the view gets the first screen's worth.
    expect(stages.progress(all.slice(0, OPEN_EARLY_BLOCKS + 10))).toBe(true);
    expect(announce).toHaveBeenCalledTimes(1);
    expect(announce.mock.calls[0]![0].childCount).toBe(OPEN_EARLY_BLOCKS + 10);
    expect(view.state.doc.childCount).toBe(OPEN_FIRST_BLOCKS);
    expect(guard.holding).toBe(true);
    // Not a batch's worth more yet.
    expect(stages.progress(all.slice(0, OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS - 1))).toBe(false);
    expect(stages.progress(all.slice(0, OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS + 10))).toBe(true);
    expect(view.state.doc.childCount).toBe(OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS + 10);

    // Room after the last block comes with the whole document.
    const doc = schema.node("doc", null, [...all, schema.node("paragraph")]);
    await stages.finish(schema.node("doc", null, all));
    expect(view.state.doc.eq(doc)).toBe(true);
    expect(install).not.toHaveBeenCalled();
    expect(announce).toHaveBeenCalledTimes(1);
    expect(guard.holding).toBe(false);
    expect(undoDepth(view.state)).toBe(0);
    expect(states.map((s) => s.doc.childCount)).toEqual([
      OPEN_FIRST_BLOCKS,
      OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS + 10,
      OPEN_FIRST_BLOCKS + 2 * OPEN_BATCH_BLOCKS + 10,
      doc.childCount,
    ]);
  });

  it("a long text shows its first screen as soon as it is parsed, and tells the renderer it is long", async () => {
    const { view, announce, stages } = opening([], (d) => d, true);
    const all = blocksOf(OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS);
    expect(stages.progress(all.slice(0, OPEN_FIRST_BLOCKS - 1))).toBe(false);
    expect(stages.progress(all.slice(0, OPEN_FIRST_BLOCKS))).toBe(true);
    expect(view.state.doc.childCount).toBe(OPEN_FIRST_BLOCKS);
    expect(announce).toHaveBeenCalledWith(expect.anything(), true);
    await stages.finish(schema.node("doc", null, all));
    expect(view.state.doc.childCount).toBe(all.length);
  });

  it("a long text's first screen goes in once its blocks hold a screenful of text, and the next stage follows on from it", async () => {
    // "block 0" … "block 9" are 9 positions each, "block 10" on 10: 11 blocks hold 100.
    const { view, announce, stages } = opening([], (d) => d, true, undefined, 100);
    const all = blocksOf(OPEN_FIRST_BLOCKS + 2 * OPEN_BATCH_BLOCKS);
    expect(stages.progress(all.slice(0, 10))).toBe(false);
    expect(stages.progress(all.slice(0, 12))).toBe(true);
    expect(view.state.doc.childCount).toBe(12);
    expect(announce).toHaveBeenCalledWith(expect.anything(), true);
    expect(stages.progress(all.slice(0, 12 + OPEN_BATCH_BLOCKS))).toBe(true);
    expect(view.state.doc.eq(schema.node("doc", null, all.slice(0, 12 + OPEN_BATCH_BLOCKS)))).toBe(true);
    await stages.finish(schema.node("doc", null, all));
    expect(view.state.doc.eq(schema.node("doc", null, all))).toBe(true);
  });

  describe("opened at a place in the middle", () => {
    /** A parsed document whose block i starts at 10 i in its text. */
    const parsedOf = (blocks: Node[]) => {
      const doc = schema.node("doc", null, blocks);
      setSourceSpans(doc, blocks.map((_b, i) => ({ from: 10 * i, to: 10 * i + 8 })));
      return doc;
    };
    const total = 3 * OPEN_BATCH_BLOCKS + 40;
    const at = 2 * OPEN_BATCH_BLOCKS + 15;
    // The blocks there parsed on their own: equal to the whole parse's, not the same objects.
    const around = () => blocksOf(total).slice(at, at + 30);

    it("shows those blocks first and puts the rest in around them, the block left in place", async () => {
      const { view, install, announce, states, stages } = opening([], (d) => d, true);
      const first = around();
      stages.early(first, 10 * at);
      expect(view.state.doc.childCount).toBe(30);
      expect(view.state.doc.firstChild!.textContent).toBe(`block ${at}`);
      expect(announce).toHaveBeenCalledWith(expect.anything(), true);
      // The parse's progress shows nothing meanwhile.
      expect(stages.progress(blocksOf(OPEN_BATCH_BLOCKS + OPEN_FIRST_BLOCKS))).toBe(false);
      const shownFirst = view.state.doc.firstChild;
      const whole = parsedOf(blocksOf(total));
      await stages.finish(whole);
      expect(view.state.doc.eq(whole)).toBe(true);
      expect(stages.placed).toBe(true);
      expect(install).not.toHaveBeenCalled();
      expect(undoDepth(view.state)).toBe(0);
      // The block shown first is still the one drawn (not replaced), the caret still in it.
      expect(view.state.doc.child(at)).toBe(shownFirst);
      expect(view.state.selection.from).toBe(view.state.doc.resolve(blockStart(view.state.doc, at)).pos + 1);
      expect(states[0]!.doc.childCount).toBe(30);
    });

    it("puts the first block shown at the pane's very top, and keeps it where it then is as the blocks before it go in", async () => {
      const { view, stages } = opening([], (d) => d, true);
      // The pane's top, as the renderer reads it: 3 px above the block shown first (scrolled by the user meanwhile).
      let shown: Node | null = null;
      const controller = {
        refresh: vi.fn(),
        reveal: vi.fn(),
        topBlock: vi.fn(() => {
          let pos = 0;
          view.state.doc.forEach((block, offset) => {
            if (block === shown) pos = offset;
          });
          return { pos, offset: -3 };
        }),
        // Which block it was asked to keep, and where, read as the document stood then.
        scrollToBlock: vi.fn(({ pos, offset }: { pos: number; offset?: number }) => ({ kept: view.state.doc.nodeAt(pos), offset })),
      };
      const unregister = registerLazyController(view, controller);
      try {
        stages.early(around(), 10 * at);
        expect(controller.scrollToBlock.mock.calls).toEqual([[{ pos: 0, offset: 0 }]]);
        shown = view.state.doc.firstChild;
        await stages.finish(parsedOf(blocksOf(total)));
        const kept = controller.scrollToBlock.mock.results.slice(1).map((r) => r.value as { kept: Node | null; offset: number });
        // A batch a task, from the shown blocks backwards: each time the same block, at the same 3 px.
        expect(kept.length).toBe(Math.ceil(at / OPEN_BATCH_BLOCKS));
        for (const k of kept) expect(k.kept === shown && k.offset === -3).toBe(true);
      } finally {
        unregister();
      }
    });

    it("from the text's start, leaves the first block under the editor's top margin", async () => {
      const { view, stages } = opening([], (d) => d, true);
      const controller = { refresh: vi.fn(), reveal: vi.fn(), topBlock: vi.fn(() => null), scrollToBlock: vi.fn() };
      const unregister = registerLazyController(view, controller);
      try {
        stages.early(blocksOf(30), 0);
        expect(controller.scrollToBlock).not.toHaveBeenCalled();
      } finally {
        unregister();
      }
    });

    it("keeps what the user types into the blocks shown first", async () => {
      const { view, guard, install, stages } = opening([], (d) => d, true);
      stages.early(around(), 10 * at);
      view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "t", bubbles: true }));
      view.dispatch(view.state.tr.insertText("typed ", 1));
      await nextTask();
      await stages.finish(parsedOf(blocksOf(total)));
      expect(guard.edited).toBe(true);
      expect(install).not.toHaveBeenCalled();
      expect(stages.placed).toBe(true);
      expect(view.state.doc.childCount).toBe(total);
      expect(view.state.doc.child(at).textContent).toBe(`typed block ${at}`);
      expect(view.state.doc.child(0).textContent).toBe("block 0");
      expect(view.state.doc.lastChild!.textContent).toBe(`block ${total - 1}`);
    });

    it.each([
      ["read alike: the parse's blocks follow on from them", false],
      ["read otherwise: the whole document goes in at the end", true],
    ])("shown from the text's start, %s", async (_name, otherwise) => {
      const { view, install, stages } = opening([], (d) => d, true);
      const all = blocksOf(total);
      const first = otherwise ? [schema.node("paragraph", null, schema.text("read otherwise")), ...blocksOf(30).slice(1)] : blocksOf(30);
      stages.early(first, 0);
      const shownFirst = view.state.doc.child(5);
      expect(stages.progress(all.slice(0, 30 + OPEN_BATCH_BLOCKS - 1))).toBe(false);
      expect(stages.progress(all.slice(0, 30 + OPEN_BATCH_BLOCKS))).toBe(!otherwise);
      expect(view.state.doc.childCount).toBe(otherwise ? 30 : 30 + OPEN_BATCH_BLOCKS);
      // The blocks shown first stay the ones drawn.
      if (!otherwise) expect(view.state.doc.child(5)).toBe(shownFirst);
      await stages.finish(parsedOf(all));
      expect(view.state.doc.eq(schema.node("doc", null, all))).toBe(true);
      expect(install).toHaveBeenCalledTimes(otherwise ? 1 : 0);
    });

    it("the caret put into text beside a picture shown first stays in that text while heading ids are renumbered", async () => {
      const withHeadings = new Schema({
        nodes: {
          doc: { content: "block+" },
          paragraph: { group: "block", content: "text*", toDOM: () => ["p", 0] },
          heading: { group: "block", content: "text*", attrs: { id: { default: "" } }, toDOM: () => ["h2", 0] },
          picture: { group: "block", atom: true, selectable: true, toDOM: () => ["figure"] },
          text: {},
        },
      });
      // Ids as the editor numbers them: a second heading of the same text gets a suffix.
      const withIds = (d: Node) => {
        const seen = new Map<string, number>();
        const blocks: Node[] = [];
        d.forEach((b) => {
          if (b.type.name !== "heading") return void blocks.push(b);
          const n = seen.get(b.textContent) ?? 0;
          seen.set(b.textContent, n + 1);
          blocks.push(b.type.create({ id: n ? `${b.textContent}-${n}` : b.textContent }, b.content));
        });
        return d.type.create(null, blocks);
      };
      const h = (text: string) => withHeadings.node("heading", null, withHeadings.text(text));
      const p = (text: string) => withHeadings.node("paragraph", null, withHeadings.text(text));
      const tail = [withHeadings.node("picture"), h("License"), p("MIT")];
      const all = [h("License"), p("first"), ...tail];
      const guard = openingGuard();
      const host = document.body.appendChild(document.createElement("div"));
      const view = new EditorView(host, { state: EditorState.create({ schema: withHeadings, plugins: [guard.plugin] }) });
      views.push(view);
      const stages = stagedOpening({ view, guard, withIds, withRoom: (d) => d, announce: () => {}, install: () => {}, long: true });
      stages.early(tail, 20);
      expect(view.state.selection.$from.parent.textContent).toBe("License");
      const whole = withHeadings.node("doc", null, all);
      setSourceSpans(whole, all.map((_b, i) => ({ from: 10 * i, to: 10 * i + 8 })));
      await stages.finish(whole);
      expect(stages.placed).toBe(true);
      expect(view.state.doc.child(3).attrs["id"]).toBe("License-1");
      const { $from } = view.state.selection;
      expect([$from.parent.type.name, $from.parent.textContent, $from.parentOffset]).toEqual(["heading", "License", 0]);
    });

    it("puts the whole document in when the blocks shown first are not what the whole parse read there", async () => {
      const { view, install, stages } = opening([], (d) => d, true);
      stages.early([schema.node("paragraph", null, schema.text("read otherwise")), ...around().slice(1)], 10 * at);
      const whole = parsedOf(blocksOf(total));
      await stages.finish(whole);
      expect(install).toHaveBeenCalledTimes(1);
      expect(stages.placed).toBe(false);
      expect(view.state.doc.eq(whole)).toBe(true);
    });
  });

  describe("a block chosen while the document goes in", () => {
    /** A parsed document whose block i starts at 10 i in its text. */
    const parsedOf = (blocks: Node[]) => {
      const doc = schema.node("doc", null, blocks);
      setSourceSpans(doc, blocks.map((_b, i) => ({ from: 10 * i, to: 10 * i + 8 })));
      return doc;
    };
    const total = 3 * OPEN_BATCH_BLOCKS + 40;
    const far = 2 * OPEN_BATCH_BLOCKS + 15;
    const caretBlock = (view: EditorView) => view.state.selection.$from.parent.textContent;
    /** The first state showing `block k` first, alone with its neighbourhood (not the whole document). */
    const shownAlone = (states: EditorState[], k: number) => states.findIndex((s) => s.doc.firstChild!.textContent === `block ${k}` && s.doc.childCount < total);

    it("while the text is parsed: its neighbourhood, parsed on its own, shows at once, and the whole document goes in around it", async () => {
      const { view, install, stages } = opening([], (d) => d, true);
      const all = blocksOf(total);
      expect(stages.progress(all.slice(0, OPEN_FIRST_BLOCKS))).toBe(true);
      const around = vi.fn(() => ({ blocks: blocksOf(total).slice(far, far + 12), from: 10 * far }));
      expect(stages.jump(10 * far + 3, around)).toBe(true);
      expect(around).toHaveBeenCalledTimes(1);
      expect(view.state.doc.childCount).toBe(12);
      expect(caretBlock(view)).toBe(`block ${far}`);
      const drawn = view.state.doc.firstChild;
      // The parse's progress adds nothing to what the user chose.
      expect(stages.progress(all.slice(0, OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS))).toBe(false);
      await stages.finish(parsedOf(all));
      expect(view.state.doc.eq(schema.node("doc", null, all))).toBe(true);
      expect(install).not.toHaveBeenCalled();
      expect(undoDepth(view.state)).toBe(0);
      expect(view.state.doc.child(far)).toBe(drawn);
      expect(caretBlock(view)).toBe(`block ${far}`);
    });

    it.each([
      ["far from what is in: shown alone, the rest around it", far, true],
      ["among the blocks in already: the caret goes there, nothing is put in again", 5, false],
    ])("while the parsed blocks go in, %s", async (_name, k, alone) => {
      const { view, install, states, stages } = opening([], (d) => d, true);
      const all = blocksOf(total);
      expect(stages.progress(all.slice(0, OPEN_FIRST_BLOCKS))).toBe(true);
      const around = vi.fn(() => null);
      const finished = stages.finish(parsedOf(all));
      // Taken by the next stage, from the whole parse: nothing is parsed again.
      expect(stages.jump(10 * k, around)).toBe(true);
      await finished;
      expect(around).not.toHaveBeenCalled();
      expect(shownAlone(states, k) >= 0).toBe(alone);
      if (!alone) expect(states.every((s) => s.doc.firstChild!.textContent === "block 0")).toBe(true);
      expect(view.state.doc.eq(schema.node("doc", null, all))).toBe(true);
      expect(install).not.toHaveBeenCalled();
      expect(caretBlock(view)).toBe(`block ${k}`);
    });

    it("a second choice while the first one's surroundings go in moves there instead", async () => {
      const { view, states, stages } = opening([], (d) => d, true);
      const all = blocksOf(total);
      stages.progress(all.slice(0, OPEN_FIRST_BLOCKS));
      const finished = stages.finish(parsedOf(all));
      stages.jump(10 * far, () => null);
      await nextTask();
      await nextTask();
      await nextTask();
      expect(stages.jump(10 * 150, () => null)).toBe(true);
      await finished;
      expect(shownAlone(states, far)).toBeGreaterThanOrEqual(0);
      expect(shownAlone(states, 150)).toBeGreaterThan(shownAlone(states, far));
      expect(view.state.doc.eq(schema.node("doc", null, all))).toBe(true);
      expect(caretBlock(view)).toBe("block 150");
    });

    it("is refused before anything shows, once the user typed, and once all of it is in", async () => {
      const { view, stages } = opening([], (d) => d, true);
      const around = () => ({ blocks: blocksOf(total).slice(far, far + 3), from: 10 * far });
      expect(stages.jump(10 * far, around)).toBe(false);
      stages.progress(blocksOf(OPEN_FIRST_BLOCKS));
      view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "t", bubbles: true }));
      view.dispatch(view.state.tr.insertText("typed ", 1));
      expect(stages.jump(10 * far, around)).toBe(false);
      await nextTask();
      await stages.finish(parsedOf(blocksOf(total)));
      expect(view.state.doc.firstChild!.textContent).toBe("typed block 0");
      expect(stages.jump(10 * far, around)).toBe(false);
    });
  });

  it("tells where each block shown starts in the text while the rest goes in, until all of it is in or the user types", async () => {
    const total = 3 * OPEN_BATCH_BLOCKS + 40;
    const whole = schema.node("doc", null, blocksOf(total));
    setSourceSpans(whole, blocksOf(total).map((_b, i) => ({ from: 10 * i, to: 10 * i + 8 })));
    const starts = Array.from({ length: total }, (_, i) => 10 * i);
    /** Every block the view shows is told at the offset its text names ("block k" starts at 10 k). */
    const expectStartsTold = (view: EditorView, stages: ReturnType<typeof opening>["stages"]) => {
      view.state.doc.forEach((block, _pos, i) => expect([i, stages.startOf(i)]).toEqual([i, 10 * Number(block.textContent.split(" ")[1])]));
    };
    const at = 2 * OPEN_BATCH_BLOCKS + 15;
    for (const from of ["start", "middle"] as const) {
      const { view, stages } = opening([], (d) => d, true);
      if (from === "start") {
        expect(stages.progress(blocksOf(OPEN_FIRST_BLOCKS), starts)).toBe(true);
        expectStartsTold(view, stages);
        expect(stages.progress(blocksOf(OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS), starts)).toBe(true);
      } else stages.early(blocksOf(total).slice(at, at + 30), 10 * at, false, starts.slice(at, at + 30));
      expectStartsTold(view, stages);
      // The rest goes in a batch a task, before the shown blocks and after them.
      const finished = stages.finish(whole);
      let done = false;
      void finished.then(() => (done = true));
      for (await nextTask(); !done; await nextTask()) expectStartsTold(view, stages);
      expect([from, stages.startOf(0)]).toEqual([from, undefined]);
    }
    const { view, stages } = opening([], (d) => d, true);
    stages.progress(blocksOf(OPEN_FIRST_BLOCKS), starts);
    view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "t", bubbles: true }));
    view.dispatch(view.state.tr.insertText("typed ", 1));
    expect(stages.startOf(1)).toBeUndefined();
  });

  it("asked to stop before its first blocks show, shows none of them", () => {
    const { view, stages } = opening([], (d) => d, true, () => true);
    expect(() => stages.early(blocksOf(30), 0)).toThrow(OpeningStopped);
    expect(() => stages.progress(blocksOf(OPEN_FIRST_BLOCKS))).toThrow(OpeningStopped);
    expect(view.state.doc.textContent).toBe("");
  });

  it("stops between stages when asked, and lets go of the guard", async () => {
    let stopping = false;
    const { guard, stages } = opening([], (d) => d, true, () => stopping);
    expect(stages.progress(blocksOf(OPEN_FIRST_BLOCKS))).toBe(true);
    stopping = true;
    expect(() => stages.progress(blocksOf(OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS))).toThrow(OpeningStopped);
    await expect(stages.finish(docOf(OPEN_FIRST_BLOCKS + 2 * OPEN_BATCH_BLOCKS))).rejects.toThrow(OpeningStopped);
    expect(guard.holding).toBe(false);
  });

  it("when the parse ends in another document than the blocks shown so far (pieces thrown away), that one goes in whole", async () => {
    const { view, guard, install, stages } = opening();
    const early = blocksOf(OPEN_EARLY_BLOCKS + 5);
    expect(stages.progress(early)).toBe(true);
    // Equal blocks, but not the ones handed out: the parser started over.
    const final = schema.node("doc", null, [schema.node("paragraph", null, schema.text("parsed whole")), ...blocksOf(OPEN_BATCH_BLOCKS)]);
    await stages.finish(final);
    expect(view.state.doc.eq(final)).toBe(true);
    expect(install).toHaveBeenCalledTimes(1);
    expect(guard.holding).toBe(false);
  });

  it("keeps what the user types into the first screen while the stages go in, and turns away other changes", async () => {
    const { view, guard, install, stages } = opening();
    // Batches enough to outlast the tasks below however the event loop orders them.
    const doc = docOf(OPEN_FIRST_BLOCKS + 10 * OPEN_BATCH_BLOCKS);
    const done = stages.finish(doc);
    await nextTask();
    await nextTask();
    expect(view.state.doc.childCount).toBeGreaterThan(OPEN_FIRST_BLOCKS);
    // A change nobody asked for (a plug-in's) is turned away.
    const before = view.state.doc;
    view.dispatch(view.state.tr.insertText("plug-in ", 1));
    expect(view.state.doc).toBe(before);
    // A key in the view makes the change of its task the user's.
    view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "t", bubbles: true }));
    view.dispatch(view.state.tr.insertText("typed ", 1));
    expect(view.state.doc.firstChild!.textContent).toBe("typed block 0");
    // The key's turn ends on a zero timer; one set after it runs after it.
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(guard.holding).toBe(true);
    view.dispatch(view.state.tr.insertText("later plug-in ", 1));
    expect(view.state.doc.firstChild!.textContent).toBe("typed block 0");
    await done;
    // The rest went in after it, and nothing replaced the document.
    expect(install).not.toHaveBeenCalled();
    expect(guard.edited).toBe(true);
    expect(view.state.doc.childCount).toBe(doc.childCount);
    expect(view.state.doc.lastChild!.eq(doc.lastChild!)).toBe(true);
    expect(undoDepth(view.state)).toBe(1);
  });

  it("turns away a plug-in's change made while it holds and puts the parsed document in whole", async () => {
    const { view, guard, install, stages } = opening();
    const doc = docOf(OPEN_FIRST_BLOCKS + 2 * OPEN_BATCH_BLOCKS);
    const done = stages.finish(doc);
    await nextTask();
    await nextTask();
    view.dispatch(view.state.tr.insertText("plug-in ", 1));
    // A selection is not an edit and goes through.
    view.dispatch(view.state.tr.setSelection(Selection.atEnd(view.state.doc)));
    expect(view.state.selection.from).toBe(view.state.doc.content.size - 1);
    await done;
    expect(guard.edited).toBe(false);
    expect(install).toHaveBeenCalledTimes(1);
    expect(view.state.doc.eq(doc)).toBe(true);
    view.dispatch(view.state.tr.insertText("typed ", 1));
    expect(view.state.doc.firstChild!.textContent).toBe("typed block 0");
  });

  it("does not ask plug-ins for follow-up changes while it opens, and they work as before after", async () => {
    let asked = 0;
    const rewriter = new Plugin({
      appendTransaction: (trs, _old, state) => {
        if (!trs.some((tr) => tr.docChanged)) return null;
        asked++;
        return state.doc.firstChild?.textContent === "fixed" ? null : state.tr.insertText("fixed", 1, state.doc.firstChild!.nodeSize - 1);
      },
    });
    const { view, install, stages } = opening([rewriter]);
    const doc = docOf(OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS);
    await stages.finish(doc);
    expect(view.state.doc.eq(doc)).toBe(true);
    expect(install).not.toHaveBeenCalled();
    expect(asked).toBe(0);
    view.dispatch(view.state.tr.insertText("x", 1));
    expect(view.state.doc.firstChild!.textContent).toBe("fixed");
  });
});

describe("keys typed before the editor shows", () => {
  stubBrowserApis();
  const press = (target: EventTarget, key: string) => {
    const event = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
    target.dispatchEvent(event);
    return event.defaultPrevented;
  };

  it("are held, then typed at the caret in order once the editor takes them, as the user's edits while it opens", async () => {
    const { view, guard, stages } = opening([keymap(baseKeymap)]);
    const release = holdKeys(document);
    const input = document.body.appendChild(document.createElement("input"));
    try {
      // Keys for the body are held; a key for a field, or with Ctrl, is its own.
      for (const key of ["a", "b", "Enter", "c", "x", "Backspace"]) expect(press(document.body, key)).toBe(true);
      expect(press(input, "z")).toBe(false);
      expect(press(document.body, "Shift")).toBe(false);
      const ctrl = new KeyboardEvent("keydown", { key: "s", ctrlKey: true, bubbles: true, cancelable: true });
      document.body.dispatchEvent(ctrl);
      expect(ctrl.defaultPrevented).toBe(false);

      const done = stages.finish(docOf(OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS));
      await nextTask();
      expect(guard.holding).toBe(true);
      expect(sendKeysTo(view)).toBe(true);
      // A key after that goes straight in.
      expect(press(document.body, "d")).toBe(true);
      await done;
      expect(guard.edited).toBe(true);
      expect(view.state.doc.child(0).textContent).toBe("ab");
      expect(view.state.doc.child(1).textContent).toBe("cdblock 0");
      expect(view.state.doc.childCount).toBe(OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS + 1);
    } finally {
      release();
    }
    // Let go: the body's keys are nobody's business again.
    expect(press(document.body, "e")).toBe(false);
  });

  it("claimed by a view switch, wait for it; let go while the editor still opens, go into it at its caret", async () => {
    for (const lateRelease of [false, true]) {
      const { view, stages } = opening([keymap(baseKeymap)]);
      const hold = holdKeys(document);
      const claim = claimKeys(document);
      try {
        expect(press(document.body, "a")).toBe(true);
        const done = stages.finish(docOf(OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS));
        await nextTask();
        // The editor shows: the switch has the keys for now.
        expect(sendKeysTo(view)).toBe(false);
        expect(press(document.body, "b")).toBe(true);
        expect(view.state.doc.child(0).textContent).toBe("block 0");
        // Let go only once the editor is all in, the keys stay the switch's to place.
        if (lateRelease) {
          await done;
          doneOpening(view);
        }
        claim();
        expect(press(document.body, "c")).toBe(true);
        await done;
        expect(view.state.doc.child(0).textContent, String(lateRelease)).toBe(lateRelease ? "block 0" : "abcblock 0");
      } finally {
        claim();
        hold();
        view.destroy();
      }
    }
  });

  it("count as typed while it opened only when they changed the document", async () => {
    // A Backspace at the very start changes nothing: the document is not the user's yet.
    for (const [keys, edited, markdown] of [
      [["Backspace"], false, ""],
      [["Backspace", "k"], true, "k\n"],
    ] as const) {
      const release = holdKeys(document);
      const root = document.body.appendChild(document.createElement("div"));
      try {
        for (const key of keys) expect(press(document.body, key)).toBe(true);
        const handle = await createRichEditor({ ...fakeServices(), root, content: "" });
        expect(handle.getMarkdown(), keys.join()).toBe(markdown);
        expect(handle.editedWhileOpening, keys.join()).toBe(edited);
        await handle.destroy();
      } finally {
        release();
        root.remove();
      }
    }
  });

  it("count, when sent into the rich editor after it shows but before its handle is out, as typed while it opened", async () => {
    // Nothing else reports such a key: the editor makes no change notice before its handle is out.
    const release = holdKeys(document);
    const root = document.body.appendChild(document.createElement("div"));
    try {
      let out = false;
      const creating = createRichEditor({ ...fakeServices(), root, content: "" }).then((handle) => ((out = true), handle));
      let pressed = false;
      while (!out && !pressed) {
        await new Promise((resolve) => setTimeout(resolve, 0));
        if (!out && root.querySelector(".ProseMirror")) pressed = press(document.body, "k");
      }
      const handle = await creating;
      expect(pressed).toBe(true);
      expect(handle.getMarkdown()).toBe("k\n");
      expect(handle.editedWhileOpening).toBe(true);
      await handle.destroy();
    } finally {
      release();
      root.remove();
    }
  });
});

describe("the rich editor's first screen", () => {
  it.each([
    ["a long text: once, before the rest of it is in", true],
    ["a short text: never (the editor is out as soon as it shows)", false],
  ])("is reported for %s", async (_what, long) => {
    stubBrowserApis();
    const paragraph = "一段文字，写得长一些，好让文档够长。".repeat(100) + "\n\n";
    const content = long ? paragraph.repeat(Math.ceil(LONG_TEXT / paragraph.length) + 1) : paragraph;
    const root = document.body.appendChild(document.createElement("div"));
    try {
      const blocksWhenShown: number[] = [];
      let handleOut = false;
      const handle = await createRichEditor({
        ...fakeServices(),
        root,
        content,
        onShown: () => void blocksWhenShown.push(handleOut ? -1 : (root.querySelector(".ProseMirror")?.childElementCount ?? 0)),
      });
      handleOut = true;
      if (long) {
        expect(blocksWhenShown).toHaveLength(1);
        expect(blocksWhenShown[0]).toBeGreaterThan(0);
        expect(blocksWhenShown[0]).toBeLessThan(handle.view.state.doc.childCount);
      } else expect(blocksWhenShown).toEqual([]);
      await handle.destroy();
    } finally {
      root.remove();
    }
  });
});

describe("a rich editor left while a long text goes in", () => {
  it("is hidden at once, stops, and tells where its top was in the text", async () => {
    stubBrowserApis();
    const front = "---\ntitle: 长文\n---\n";
    const paragraph = (i: number) => `第 ${String(i).padStart(5, "0")} 段，写得长一些，好让文档够长。Paragraph text.\n\n`;
    let content = front;
    for (let i = 0; content.length < LONG_TEXT + 1000; i++) content += paragraph(i);
    const root = document.body.appendChild(document.createElement("div"));
    // The pane shows from its top the blocks 100 px each, scrolled so that block 12 is cut 30 px from its top.
    const rect = vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(function (this: Element) {
      if (this === root) return new DOMRect(0, 0, 800, 600);
      const parent = this.parentElement;
      if (parent?.classList.contains("ProseMirror")) return new DOMRect(0, [...parent.children].indexOf(this) * 100 - 1230, 800, 100);
      return new DOMRect();
    });
    const leaving = new AbortController();
    let hiddenAtOnce: boolean | null = null;
    try {
      const opening = createRichEditor({
        ...fakeServices(),
        root,
        scroller: root,
        content,
        signal: leaving.signal,
        onShown: (view) => {
          leaving.abort();
          hiddenAtOnce = (view as { dom: HTMLElement }).dom.style.visibility === "hidden";
        },
      });
      const stopped = await opening.then(
        () => null,
        (e: unknown) => e,
      );
      expect(stopped).toBeInstanceOf(OpeningStopped);
      expect(hiddenAtOnce).toBe(true);
      expect((stopped as OpeningStopped).left?.at).toBe(content.indexOf(paragraph(12)));
      expect((stopped as OpeningStopped).left?.inner).not.toBeNull();
    } finally {
      rect.mockRestore();
      root.remove();
    }
  });
});

describe("a long text opened at a line inside a code block", () => {
  it("tells where its first screen's first block starts, from which the caret's paragraph below is found", async () => {
    stubBrowserApis();
    const paragraph = (i: number) => `第 ${String(i).padStart(5, "0")} 段，写得长一些，好让文档够长。Paragraph text.\n\n`;
    let before = "";
    for (let i = 0; before.length < LONG_TEXT + 1000; i++) before += paragraph(i);
    const fence = "```js\nconst a = 1;\nconst b = 2;\nconsole.log(a + b);\n```\n\n";
    const content = before + fence + "The caret's paragraph.\n\n" + paragraph(99999);
    const openAt = content.indexOf("const b");
    const caret = content.indexOf("The caret's paragraph.") + "The caret's".length;
    const root = document.body.appendChild(document.createElement("div"));
    let firstAt: number | undefined;
    const placed: boolean[] = [];
    let caretIn = "";
    try {
      const handle = await createRichEditor({
        ...fakeServices(),
        root,
        content,
        openAt,
        // As the switch does, on the first screen: read from the line inside the block, the block's closing fence
        // opens one that takes the paragraph in; read from the first block's start, the paragraph is found.
        onShown: (v, _goTo, first) => {
          firstAt = first;
          placed.push(placeOpeningCaret(v, caret, content, openAt));
          if (first !== undefined) placed.push(placeOpeningCaret(v, caret, content, first));
          const { $head } = v.state.selection;
          caretIn = `${$head.parent.textContent}|${$head.parentOffset}`;
        },
      });
      expect(firstAt).toBeDefined();
      expect(firstAt!).toBeLessThanOrEqual(content.indexOf(fence));
      expect(content.slice(firstAt!)).toMatch(/^(第|```)/);
      expect(placed).toEqual([false, true]);
      expect(caretIn).toBe(`The caret's paragraph.|${"The caret's".length}`);
      await handle.destroy();
    } finally {
      root.remove();
    }
  });
});

describe("the rich editor's element", () => {
  it("stands in the kit's styled container from the moment it is in the page", async () => {
    const root = document.body.appendChild(document.createElement("div"));
    const bare: string[] = [];
    const seen = new MutationObserver(() => {
      const editor = root.querySelector(".ProseMirror");
      if (editor && !editor.parentElement?.classList.contains("milkdown")) bare.push(editor.textContent ?? "");
    });
    seen.observe(root, { childList: true, subtree: true });
    try {
      const handle = await createRichEditor({ ...fakeServices(), root, content: "# 标题\n\n一段文字。\n" });
      expect(root.querySelector(".milkdown > .ProseMirror")).not.toBeNull();
      expect(bare).toEqual([]);
      await handle.destroy();
    } finally {
      seen.disconnect();
      root.remove();
    }
  });
});
