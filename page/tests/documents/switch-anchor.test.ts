// The block at the top carried across a view switch when finding it takes the
// block lexer a while: what the user does meanwhile wins over a block found
// late, and no lexing is done that the switch does not need.
import { afterEach, beforeAll, beforeEach, describe, expect, it, vi } from "vitest";
import { ANCHOR_WAIT_MS } from "../../src/documents/mode";
import { PAGE_LEX_LIMIT, textBlockOffsets } from "../../src/documents/anchor";
import type { EditorFactory } from "../../src/documents/editor";
import { rawOffset } from "../../src/markdown/line-breaks";
import { nextTask } from "../../src/markdown/next-task";
import { blockOffsets } from "../../src/reader/markdown";
import { fakeEditorFactory, setup, type FakeEditor, type Setup } from "./harness";

// The block lexer's worker: joins the slices it is sent and answers the
// blocks `delayMs` later.
const lexer = vi.hoisted(() => {
  const state = { delayMs: 0, made: [] as { posts: string[]; terminated: boolean }[], lex: (_text: string): number[] => [] };
  class FakeLexer {
    onmessage: ((event: { data: unknown }) => void) | null = null;
    onerror: ((event: { message: string }) => void) | null = null;
    private parts: string[] = [];
    private record = { posts: [] as string[], terminated: false };
    constructor() {
      state.made.push(this.record);
    }
    postMessage(message: { type: string; text: string }) {
      this.record.posts.push(message.type);
      this.parts.push(message.text);
      if (message.type !== "blocks") return;
      const text = this.parts.join("");
      setTimeout(() => {
        if (!this.record.terminated) this.onmessage?.({ data: { type: "blocks", id: 1, offsets: state.lex(text) } });
      }, state.delayMs);
    }
    terminate() {
      this.record.terminated = true;
    }
  }
  return Object.assign(state, { FakeLexer });
});
vi.mock("../../src/reader/worker?worker&inline", () => ({ default: lexer.FakeLexer }));

beforeAll(async () => {
  lexer.lex = blockOffsets;
  // Loaded once here, so a switch under fake timers does not wait on the module loader.
  await Promise.all([import("../../src/reader/worker?worker&inline"), import("../../src/reader/transfer")]);
});
beforeEach(() => {
  vi.stubGlobal("Worker", lexer.FakeLexer);
  lexer.made.length = 0;
  lexer.delayMs = 0;
});
afterEach(() => {
  vi.unstubAllGlobals();
  vi.useRealTimers();
});

/** A text long enough for the worker, different for each call, so no earlier lex is reused. */
let texts = 0;
function longText(): string {
  texts += 1;
  const out = [`# Text ${texts}`];
  for (let i = 1; out.join("\n\n").length < PAGE_LEX_LIMIT * 1.5; i += 1) out.push(`P${i}. 第 ${i} 段：words enough to make a paragraph of a long document.`);
  return out.join("\n\n") + "\n";
}

const LEFT = 700; // the block at the top of the view left
const SHOWN = 650; // the block at the top where the new view's scroll fraction puts it

type Anchored = FakeEditor & { top: number; scrollToOffset: ReturnType<typeof vi.fn> };

/**
 * Editors that know their top block: the rich one by document position (its
 * blocks 10 apart), the text views by offset into the text.
 */
function anchoredEditors(made: FakeEditor[]): Record<"rich" | "source" | "reader", EditorFactory> {
  const make = (kind: "rich" | "source" | "reader"): EditorFactory => async (options) => {
    const editor = (await fakeEditorFactory(kind, made)(options)) as Anchored;
    const offsets = blockOffsets(options.content);
    editor.top = SHOWN;
    editor.scrollToOffset = vi.fn();
    if (kind === "rich") {
      const doc = { forEach: (f: (node: unknown, offset: number) => void) => offsets.forEach((_o, i) => f(null, i * 10)) };
      return Object.assign(editor, {
        view: { state: { doc } },
        getPosition: () => ({ mode: "rich", anchor: 0, scrollTop: 0, top: { pos: editor.top * 10, offset: 0 } }),
      });
    }
    return Object.assign(editor, { topOffset: () => ({ offset: offsets[editor.top]! + 5, inset: 0 }) });
  };
  return { rich: make("rich"), source: make("source"), reader: make("reader") };
}

async function opened(mode: "rich" | "source", text = longText()): Promise<{ t: Setup; text: string; offsets: number[] }> {
  const made: FakeEditor[] = [];
  const t = await setup({ files: { "/n/long.md": text }, setup: { editors: anchoredEditors(made) } });
  await t.docs.openPath("/n/long.md", { mode });
  (t.editor() as Anchored).top = LEFT;
  return { t, text, offsets: blockOffsets(text) };
}

const press = (key: string, target: EventTarget = document.body) =>
  target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));

/** A key the editor itself acts on, and so cancels, pressed in its text. */
function pressInEditor(key: string) {
  const text = document.createElement("div");
  document.getElementById("editor")!.append(text);
  text.addEventListener("keydown", (event) => event.preventDefault());
  press(key, text);
}

describe("a block found after the switch stopped waiting for it", () => {
  // The caret at a block's start, or (in the source view placed by its scroll fraction alone) at the line at the top.
  const where = (to: "rich" | "source", offsets: number[], block: number, inBlock = 0) =>
    to === "rich" ? { mode: "rich", anchor: block * 10, top: { pos: block * 10, offset: 0 } } : { mode: "source", anchor: offsets[block]! + inBlock };

  // What the user does: during the switch, and once it is done. Then whether the block left is placed when the lexer answers.
  const cases: [string, () => void, () => void, boolean][] = [
    ["nothing", () => {}, () => {}, true],
    ["Shift alone during the switch", () => press("Shift"), () => {}, true],
    ["keys typed during the switch (held, then typed at the top)", () => ["H", "i"].forEach((k) => press(k)), () => {}, false],
    ["Enter in the text, cancelled by the editor", () => {}, () => pressInEditor("Enter"), false],
    ["Page Down in the text, cancelled by the editor", () => {}, () => pressInEditor("PageDown"), false],
  ];
  for (const [from, to] of [["rich", "source"], ["source", "rich"]] as const) {
    it.each(cases)(`${from} → ${to}, the user does %s`, async (_what, during, after, placedLate) => {
      const { t, offsets } = await opened(from);
      vi.useFakeTimers();
      lexer.delayMs = ANCHOR_WAIT_MS + 1000;
      const switching = t.docs.switchMode(to);
      await vi.advanceTimersByTimeAsync(0);
      during();
      await vi.advanceTimersByTimeAsync(ANCHOR_WAIT_MS + 100);
      await switching;
      const next = t.editor();
      expect(next.kind).toBe(to);
      // Given up waiting: the caret at the block at the top, and any held keys typed there.
      const typed = next.log.filter((entry) => entry !== "position");
      expect(next.log).toEqual(["position", ...typed]);
      expect(next.positions).toEqual([where(to, offsets, SHOWN, 5)]);
      after();
      await vi.advanceTimersByTimeAsync(2000);
      expect(lexer.made.length).toBeGreaterThan(0);
      if (placedLate) {
        expect(next.log).toEqual(["position", "position"]);
        expect(next.positions[1]).toEqual(where(to, offsets, LEFT));
      } else expect(next.log).toEqual(["position", ...typed]);
    });
  }
});

describe("source → rich, a long text", () => {
  it.each([true, false])("hands the rich editor the source view's offset; opened there (%s), it is not placed again", async (openedThere) => {
    const text = longText();
    const offsets = blockOffsets(text);
    const editors = anchoredEditors([]);
    const asked: (number | undefined)[] = [];
    const rich: EditorFactory = async (options) => {
      asked.push(options.openAt);
      return Object.assign(await editors.rich(options), { openedAt: openedThere });
    };
    const t = await setup({ files: { "/n/long.md": text }, setup: { editors: { ...editors, rich } } });
    await t.docs.openPath("/n/long.md", { mode: "source" });
    (t.editor() as Anchored).top = LEFT;
    await t.docs.switchMode("rich");
    const next = t.editor();
    expect(next.kind).toBe("rich");
    expect(asked.at(-1)).toBe(offsets[LEFT]! + 5);
    expect(next.positions).toEqual(openedThere ? [] : [{ mode: "rich", anchor: LEFT * 10, top: { pos: LEFT * 10, offset: 0 } }]);
  });
});

describe("a rich editor left while a long text still goes in", () => {
  it("source → rich → source: the second switch does not wait for the first, and the block comes back exactly", async () => {
    const text = longText();
    const offsets = blockOffsets(text);
    const editors = anchoredEditors([]);
    let opening = 0;
    let armed = false;
    // Once armed, a rich editor that never finishes opening unless it is left.
    const rich: EditorFactory = (options) => {
      if (!armed) return editors.rich(options);
      opening++;
      return new Promise((_resolve, reject) => options.signal?.addEventListener("abort", () => reject(new Error("left"))));
    };
    const t = await setup({ files: { "/n/long.md": text }, setup: { editors: { ...editors, rich } } });
    await t.docs.openPath("/n/long.md", { mode: "source" });
    (t.editor() as Anchored).top = LEFT;
    armed = true;
    const toRich = t.docs.switchMode("rich");
    while (opening === 0) await nextTask();
    await t.docs.switchMode("source");
    await toRich;
    const source = t.editor() as Anchored;
    expect(source.kind).toBe("source");
    expect(source.getMarkdown()).toBe(text);
    expect(source.scrollToOffset).toHaveBeenCalledWith(offsets[LEFT]! + 5);
  });

  it.each([
    ["reader", "reader", "LF", "\n"],
    ["reader", "source", "CRLF", "\r\n"],
    ["source", "reader", "CRLF", "\r\n"],
    ["source", "source", "LF", "\n"],
  ] as const)("%s → rich, left for %s (%s): that view opens at the place read before the rich editor", async (from, to, _name, eol) => {
    const text = longText().replace(/\n/g, eol);
    const editors = anchoredEditors([]);
    let armed = false;
    const rich: EditorFactory = (options) =>
      armed ? new Promise((_resolve, reject) => options.signal?.addEventListener("abort", () => reject(new Error("left")))) : editors.rich(options);
    const asked: (number | undefined)[] = [];
    const target: EditorFactory = async (options) => {
      asked.push(options.openAt);
      return editors[to](options);
    };
    const t = await setup({ files: { "/n/long.md": text }, setup: { editors: { ...editors, rich, [to]: target } } });
    await t.docs.openPath("/n/long.md", { mode: from });
    (t.editor() as Anchored).top = LEFT;
    asked.length = 0;
    armed = true;
    const toRich = t.docs.switchMode("rich");
    await nextTask();
    await t.docs.switchMode(to);
    await toRich;
    expect(t.editor().kind).toBe(to);
    // The text views count a CRLF as one character; the offset handed over is the file's own.
    expect(asked).toEqual([rawOffset(text, blockOffsets(text)[LEFT]! + 5)]);
  });
});

describe("rich → reader or source, a long text", () => {
  it.each([
    ["reader", "LF", "\n"],
    ["reader", "CRLF, the editor holding the source view's LF text", "\r\n"],
    ["source", "LF", "\n"],
    ["source", "CRLF, the editor holding the source view's LF text", "\r\n"],
  ] as const)("hands the %s the offset of the rich editor's block in the text it gets (%s)", async (to, _name, eol) => {
    const text = longText().replace(/\n/g, eol);
    const lf = text.replace(/\r\n/g, "\n");
    const editors = anchoredEditors([]);
    const asked: (number | undefined)[] = [];
    // The rich editor knows its blocks' offsets in its LF text only, as one opened from the source view does.
    const rich: EditorFactory = async (options) =>
      Object.assign(await editors.rich(options), { blockOffset: (block: number, at: string) => (at === lf ? blockOffsets(lf)[block]! : null) });
    const target: EditorFactory = async (options) => {
      asked.push(options.openAt);
      return editors[to](options);
    };
    const t = await setup({ files: { "/n/long.md": text }, setup: { editors: { ...editors, rich, [to]: target } } });
    await t.docs.openPath("/n/long.md", { mode: "rich" });
    (t.editor() as Anchored).top = LEFT;
    await t.docs.switchMode(to);
    expect(t.editor().kind).toBe(to);
    const at = asked.at(-1)!;
    expect(text.slice(at, at + 6)).toBe(`P${LEFT}. `);
  });

  // Moved again after it showed the block, the reader paints another place for a frame (unfilled pages, a blank pane).
  it.each([
    ["opened at the block: nothing moves it", true],
    ["not opened there: the remembered place, then the block", false],
  ])("the reader %s", async (_name, openedAt) => {
    const editors = anchoredEditors([]);
    const reader: EditorFactory = async (options) => Object.assign(await editors.reader(options), { openedAt, scrollToBlock: vi.fn() });
    const t = await setup({ files: { "/n/long.md": longText() }, setup: { editors: { ...editors, reader } } });
    await t.docs.openPath("/n/long.md", { mode: "rich" });
    (t.editor() as Anchored).top = LEFT;
    await t.docs.switchMode("reader");
    for (let i = 0; i < 5; i += 1) await nextTask();
    const shown = t.editor() as Anchored & { scrollToBlock: ReturnType<typeof vi.fn> };
    expect(shown.kind).toBe("reader");
    expect(shown.positions.length > 0).toBe(!openedAt);
    expect(shown.scrollToBlock.mock.calls).toEqual(openedAt ? [] : [[LEFT]]);
  });
});

describe("source → reader", () => {
  it("opens the reader at the source view's exact offset, without lexing the text for a block number", async () => {
    const { t, offsets } = await opened("source");
    vi.useFakeTimers();
    lexer.delayMs = 3000;
    const switching = t.docs.switchMode("reader");
    await vi.advanceTimersByTimeAsync(100);
    await switching;
    const reader = t.editor() as Anchored;
    expect(reader.kind).toBe("reader");
    expect(reader.scrollToOffset).toHaveBeenCalledWith(offsets[LEFT]! + 5);
    expect(lexer.made).toEqual([]);
  });
});

describe("source → reader or 分屏, a file with CRLF line breaks", () => {
  it.each(["reader", "split"] as const)("opens the %s at the source view's exact line, an offset of the file's own text", async (to) => {
    const text = longText().replace(/\n/g, "\r\n");
    const lf = text.replace(/\r\n/g, "\n");
    const editors = anchoredEditors([]);
    const asked: (number | undefined)[] = [];
    // The source view holds the text with LF line breaks, as CodeMirror does.
    const source: EditorFactory = async (options) => {
      const editor = (await editors.source({ ...options, content: options.content.replace(/\r\n/g, "\n") })) as Anchored;
      asked.push(options.openAt);
      return editor;
    };
    const reader: EditorFactory = async (options) => {
      asked.push(options.openAt);
      return editors.reader(options);
    };
    const t = await setup({ files: { "/n/long.md": text }, setup: { editors: { ...editors, source, reader } } });
    await t.docs.openPath("/n/long.md", { mode: "source" });
    (t.editor() as Anchored).top = LEFT;
    expect(t.editor().getMarkdown()).toBe(lf);
    asked.length = 0;
    await t.docs.switchMode(to === "split" ? "source" : to, to === "split");
    // The line the source view had at its top (5 characters into the block), in the file's own text.
    expect(asked[0]).toBe(rawOffset(text, blockOffsets(lf)[LEFT]! + 5));
  });
});

describe("the block lexer", () => {
  it("lexes a short text on the page, and a long one in a worker", async () => {
    const short = "# 标题\n\n段落一\n\n- 列表\n";
    expect(await textBlockOffsets(short)).toEqual(blockOffsets(short));
    expect(lexer.made).toEqual([]);
    const long = longText();
    expect(await textBlockOffsets(long)).toEqual(blockOffsets(long));
    expect(lexer.made).toEqual([{ posts: ["blocks"], terminated: true }]);
  });

  it("stops sending a long text's slices once another text's blocks are wanted", async () => {
    const long = "P. words\n\n".repeat(350_000); // over three slices
    const first = textBlockOffsets(long);
    while (lexer.made[0]?.posts.length !== 1) await nextTask();
    void textBlockOffsets("# other\n");
    expect(await first).toBeNull();
    for (let i = 0; i < 10; i += 1) await nextTask();
    expect(lexer.made).toEqual([{ posts: ["text"], terminated: true }]);
  });
});
