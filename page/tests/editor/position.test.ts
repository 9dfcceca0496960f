// Reading positions, heading lists and heading jumps. jsdom has no layout, so
// each top-level block gets a fake box: blocks stacked in document order,
// 100 px tall unless a test makes one taller, under a pane 500 px high.

import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { registerLazyController, type LazyController } from "../../src/editor/lazy-controller";
import { Schema, type Node } from "@milkdown/kit/prose/model";
import { Transform } from "@milkdown/kit/prose/transform";
import { blockStarts, carryBlockStarts, RESTORE_MS } from "../../src/editor/position";
import { mountRich, unmount, type Mounted } from "./mount";

const HEIGHT = 100;
const PANE_TOP = 40;
let heights: number[] = [];
let current: Mounted | null = null;
let observed: { callback: () => void; target: Element }[] = [];
/** Size observers watching the editor's element. */
const editorObservers = () => observed.filter((o) => o.target === current?.handle.view.dom);

class FakeResizeObserver {
  constructor(private readonly callback: () => void) {}
  observe(target: Element) {
    observed.push({ callback: this.callback, target });
  }
  unobserve() {}
  disconnect() {
    observed = observed.filter((o) => o.callback !== this.callback);
  }
}

function layout(this: Element): DOMRect {
  const m = current;
  if (!m) return new DOMRect();
  if (this === m.pane) return new DOMRect(0, PANE_TOP, 800, 500);
  const { view } = m.handle;
  const blocks: Element[] = [];
  view.state.doc.forEach((_node, offset) => blocks.push(view.nodeDOM(offset) as Element));
  const block = blocks.find((b) => b === this || b.contains(this));
  if (!block) return new DOMRect();
  const index = blocks.indexOf(block);
  let top = PANE_TOP - m.pane.scrollTop;
  for (let i = 0; i < index; i++) top += heights[i] ?? HEIGHT;
  return new DOMRect(0, top, 800, heights[index] ?? HEIGHT);
}

beforeEach(() => {
  heights = [];
  observed = [];
  vi.stubGlobal("ResizeObserver", FakeResizeObserver);
  vi.spyOn(Element.prototype, "getBoundingClientRect").mockImplementation(layout);
});
afterEach(async () => {
  vi.restoreAllMocks();
  vi.unstubAllGlobals();
  vi.useRealTimers();
  if (current) await unmount(current);
  current = null;
});

const text = "# One\n\npara a\n\n## Two\n\npara b\n\n> ### Three\n\npara c\n\n- item\n\n  #### Four\n\nlast\n";

async function open(content = text): Promise<Mounted> {
  current = await mountRich(content);
  Object.defineProperty(current.pane, "clientHeight", { value: 500 });
  let scrollTop = 0;
  Object.defineProperty(current.pane, "scrollTop", { get: () => scrollTop, set: (v: number) => (scrollTop = v) });
  return current;
}

const blockStart = (m: Mounted, index: number) => {
  let pos = 0;
  for (let i = 0; i < index; i++) pos += m.handle.view.state.doc.child(i).nodeSize;
  return pos;
};

const nextFrame = () => new Promise((resolve) => requestAnimationFrame(resolve));

describe("headings", () => {
  it("lists headings at any depth with their absolute positions", async () => {
    const m = await open();
    const list = m.handle.headings();
    expect(list.map((h) => [h.level, h.text])).toEqual([[1, "One"], [2, "Two"], [3, "Three"], [4, "Four"]]);
    for (const h of list) expect(m.handle.view.state.doc.nodeAt(h.pos)?.textContent).toBe(h.text);
  });

  it("knows which heading the reader is in, and jumps to one 12 px below the pane's top", async () => {
    const m = await open();
    const list = m.handle.headings();
    expect(m.handle.activeHeading(list)).toBe(0);
    m.pane.scrollTop = 150; // "Two" (block 2) now starts 50 px below the top
    expect(m.handle.activeHeading(list)).toBe(1);
    m.pane.scrollTop = 0;
    expect(m.handle.activeHeading([])).toBe(-1);

    m.handle.scrollToHeading(list[2]!);
    expect(m.pane.scrollTop).toBe(4 * HEIGHT - 12);
    const { $head } = m.handle.view.state.selection;
    expect([$head.parent.textContent, $head.parentOffset]).toEqual(["Three", 0]);
  });
});

describe("getPosition", () => {
  it("reports the caret, the scroll offset and the block at the top", async () => {
    const m = await open();
    m.pane.scrollTop = 250;
    const position = m.handle.getPosition();
    expect(position).toEqual({ mode: "rich", anchor: m.handle.view.state.selection.anchor, scrollTop: 250, top: { pos: blockStart(m, 2), offset: 50 } });
  });
});

describe("setPosition", () => {
  it("restores only the scroll offset of a source position, and puts an anchor beyond the end at the end", async () => {
    const m = await open();
    const caret = m.handle.view.state.selection.anchor;
    m.handle.setPosition({ mode: "source", anchor: 12, scrollTop: 300 });
    expect(m.pane.scrollTop).toBe(300);
    expect(m.handle.view.state.selection.anchor).toBe(caret);

    m.handle.setPosition({ mode: "rich", anchor: 1e9, scrollTop: 0 });
    const end = m.handle.view.state.doc.content.size;
    expect(m.handle.view.state.selection.head).toBe(end - 1);
    for (const junk of [null, "x", { mode: "rich" }, { top: { pos: "1" } }]) m.handle.setPosition(junk);
    expect(m.pane.scrollTop).toBe(0);
  });

  it("keeps the top block in place while content above it grows, until the user scrolls", async () => {
    const m = await open();
    const top = { pos: blockStart(m, 3), offset: 20 };
    m.handle.setPosition({ mode: "rich", anchor: 1, scrollTop: 0, top });
    expect(m.pane.scrollTop).toBe(3 * HEIGHT + 20);
    await nextFrame();

    heights[0] = 400; // an image above finished loading
    editorObservers().forEach((o) => o.callback());
    await nextFrame();
    expect(m.pane.scrollTop).toBe(300 + 3 * HEIGHT + 20);
    expect(m.handle.getPosition().top).toEqual(top);

    document.dispatchEvent(new KeyboardEvent("keydown"));
    heights[1] = 400;
    editorObservers().forEach((o) => o.callback());
    m.pane.scrollTop = 10;
    await nextFrame();
    expect(m.pane.scrollTop).toBe(10);
  });

  it("gives up after five seconds", async () => {
    const m = await open();
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    m.handle.setPosition({ mode: "rich", anchor: 1, scrollTop: 0, top: { pos: blockStart(m, 1), offset: 0 } });
    await nextFrame();
    vi.advanceTimersByTime(RESTORE_MS - 1);
    heights[0] = 200;
    editorObservers().forEach((o) => o.callback());
    await nextFrame();
    expect(m.pane.scrollTop).toBe(200);
    vi.advanceTimersByTime(1);
    heights[0] = 300;
    editorObservers().forEach((o) => o.callback());
    await nextFrame();
    expect(m.pane.scrollTop).toBe(200);
  });
});

describe("with the lazy renderer", () => {
  it("asks it for the top block, block scrolling and a re-check", async () => {
    const m = await open();
    const lazy: LazyController = {
      refresh: vi.fn(),
      reveal: vi.fn(),
      topBlock: vi.fn(() => ({ pos: 7, offset: 3 })),
      scrollToBlock: vi.fn(),
    };
    const unregister = registerLazyController(m.handle.view, lazy);
    expect(m.handle.getPosition().top).toEqual({ pos: 7, offset: 3 });

    const four = m.handle.headings()[3]!;
    m.handle.scrollToHeading(four);
    // "Four" sits inside the list: the list, its top-level block, is scrolled to.
    expect(lazy.scrollToBlock).toHaveBeenLastCalledWith({ pos: blockStart(m, 6), offset: -12 });

    m.handle.setPosition({ mode: "rich", anchor: 1, scrollTop: 0, top: { pos: 9, offset: 4 } });
    expect(lazy.scrollToBlock).toHaveBeenLastCalledWith({ pos: 9, offset: 4 });
    expect(lazy.refresh).toHaveBeenCalled();

    m.handle.find.set("para");
    expect(lazy.reveal).toHaveBeenCalledWith(m.handle.view.state.doc.resolve(blockStart(m, 1) + 1).pos);
    unregister();
  });
});

describe("block starts carried through an edit", () => {
  const schema = new Schema({ nodes: { doc: { content: "block+" }, paragraph: { group: "block", content: "text*" }, text: {} } });
  const para = (text: string) => schema.nodes["paragraph"]!.create(null, text ? schema.text(text) : null);
  const walked = (doc: Node) => {
    const out: number[] = [];
    doc.forEach((_node, offset) => out.push(offset));
    return out;
  };
  const at = (tr: Transform, block: number, offset = 1) => walked(tr.doc)[block]! + offset;

  it("match a walk over every block, edit after edit", () => {
    let doc = schema.nodes["doc"]!.create(null, Array.from({ length: 40 }, (_, i) => para(`block ${i}`)));
    blockStarts(doc);
    const edits: [string, (tr: Transform) => void][] = [
      ["typing in a block", (tr) => tr.insert(at(tr, 20, 3), schema.text("abc"))],
      ["typing in the first block", (tr) => tr.insert(at(tr, 0), schema.text("x"))],
      ["typing in the last block", (tr) => tr.insert(at(tr, 39, 2), schema.text("yz"))],
      ["deleting within a block", (tr) => tr.delete(at(tr, 10, 1), at(tr, 10, 4))],
      ["emptying a block", (tr) => tr.delete(at(tr, 11), at(tr, 12) - 2)],
      ["a block replaced by a longer one", (tr) => tr.replaceWith(at(tr, 5, 0), at(tr, 6, 0), para("a much longer block now"))],
      ["Enter: a block split", (tr) => tr.split(at(tr, 15, 3))],
      ["two blocks joined", (tr) => tr.join(at(tr, 15, 0))],
      ["edits in two blocks", (tr) => tr.insert(at(tr, 2), schema.text("p")).insert(at(tr, 30), schema.text("q"))],
      ["a block deleted", (tr) => tr.delete(at(tr, 3, 0), at(tr, 4, 0))],
      ["typing after all that", (tr) => tr.insert(at(tr, 25, 2), schema.text("k"))],
      ["an attribute-free no-op", (tr) => tr.insert(at(tr, 25, 2), schema.text("k")).delete(at(tr, 25, 2), at(tr, 25, 3))],
    ];
    for (const [name, edit] of edits) {
      const tr = new Transform(doc);
      edit(tr);
      carryBlockStarts(doc, tr.doc);
      expect(blockStarts(tr.doc), name).toEqual(walked(tr.doc));
      doc = tr.doc;
    }
  });
});
