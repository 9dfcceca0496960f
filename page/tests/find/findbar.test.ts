import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { countText, createFindBar, selectionQuery, TYPING_PAUSE_MS, type FindableEditor } from "../../src/find";

function fakeEditor(kind = "rich") {
  let query = "";
  let index = 0;
  const count = () => (query === "" ? 0 : 3);
  const result = () => ({ count: count(), index });
  const find = {
    set: vi.fn((q: string) => {
      query = q;
      index = 0;
      return result();
    }),
    go: vi.fn((step: number) => {
      index = (index + step + count()) % Math.max(1, count());
      return result();
    }),
    replace: vi.fn(() => result()),
    replaceAll: vi.fn(() => ({ count: 0, index: 0 })),
    finish: vi.fn(),
  };
  return { kind, find } as FindableEditor & { find: typeof find };
}

describe("the find bar", () => {
  let bar: HTMLElement;
  beforeEach(() => {
    document.body.innerHTML = `<div id="findbar" hidden></div>`;
    bar = document.getElementById("findbar")!;
    window.getSelection()?.removeAllRanges();
    vi.useFakeTimers();
  });
  afterEach(() => {
    vi.useRealTimers();
  });
  const query = () => bar.querySelector<HTMLInputElement>(".find-query")!;
  const count = () => bar.querySelector(".find-count")!.textContent;
  /** A key in the query field, its search not begun yet. */
  const key_in = (text: string) => {
    query().value = text;
    query().dispatchEvent(new Event("input"));
  };
  /** A key and a pause in typing. */
  const type = (text: string) => {
    key_in(text);
    vi.advanceTimersByTime(TYPING_PAUSE_MS);
  };
  const key = (el: HTMLElement, k: string, shiftKey = false) =>
    el.dispatchEvent(new KeyboardEvent("keydown", { key: k, shiftKey, bubbles: true, cancelable: true }));

  it.each([
    [null, "x", ""],
    [{ count: 3, index: 0 }, "", ""],
    [{ count: 3, index: 1 }, "x", "2/3"],
    [{ count: 0, index: 0 }, "x", "无结果"],
  ])("counts %o for %j as %j", (result, q, text) => expect(countText(result, q)).toBe(text));

  it("takes a short one-line selection as the query", () => {
    expect(selectionQuery("word")).toBe("word");
    expect(selectionQuery("a\nb")).toBeNull();
    expect(selectionQuery("x".repeat(99))).toBe("x".repeat(99));
    expect(selectionQuery("x".repeat(100))).toBeNull();
    expect(selectionQuery("")).toBeNull();
  });

  it("searches as the user types, steps with Enter and Shift+Enter and finishes on Escape", () => {
    const editor = fakeEditor();
    const find = createFindBar({ element: bar, getEditor: () => editor });
    find.show(false);
    expect(find.open).toBe(true);
    expect(document.activeElement).toBe(query());
    type("cat");
    expect(count()).toBe("1/3");
    key(query(), "Enter");
    expect(count()).toBe("2/3");
    key(query(), "Enter", true);
    key(query(), "Enter", true);
    expect(count()).toBe("3/3");
    key(query(), "Escape");
    expect(find.open).toBe(false);
    expect(editor.find.finish).toHaveBeenCalledTimes(1);
    find.go(1);
    expect(find.open).toBe(true);
    expect(editor.find.go).toHaveBeenCalledTimes(3);
  });

  it("keeps the previous query when the selection is 150 characters long", () => {
    const editor = fakeEditor();
    const find = createFindBar({ element: bar, getEditor: () => editor });
    find.show();
    type("cat");
    find.close();
    const p = document.createElement("p");
    p.textContent = "y".repeat(150);
    document.body.append(p);
    window.getSelection()!.selectAllChildren(p);
    find.show();
    expect(query().value).toBe("cat");
  });

  it("shows the replace row and replaces only outside the reader", () => {
    let editor = fakeEditor();
    const find = createFindBar({ element: bar, getEditor: () => editor });
    find.show(true);
    expect(bar.classList.contains("with-replace")).toBe(true);
    type("cat");
    bar.querySelector<HTMLButtonElement>(".replace-all")!.click();
    expect(editor.find.replaceAll).toHaveBeenCalledTimes(1);
    expect(count()).toBe("无结果");
    editor = fakeEditor("reader");
    find.refresh();
    expect(bar.classList.contains("with-replace")).toBe(false);
    find.show(true);
    expect(bar.classList.contains("with-replace")).toBe(false);
    bar.querySelector<HTMLButtonElement>(".replace-all")!.click();
    bar.querySelector<HTMLButtonElement>(".toggle-replace")!.click();
    expect(editor.find.replaceAll).not.toHaveBeenCalled();
    expect(bar.classList.contains("with-replace")).toBe(false);
  });

  it("drops a late answer once the bar closed or a newer search began", async () => {
    const answers: ((r: { count: number; index: number }) => void)[] = [];
    const editor = {
      kind: "reader",
      find: { set: () => new Promise<{ count: number; index: number }>((r) => answers.push(r)), go: () => ({ count: 0, index: 0 }), finish: vi.fn() },
    };
    const find = createFindBar({ element: bar, getEditor: () => editor });
    find.show();
    type("a");
    type("ab");
    answers[2]({ count: 5, index: 0 });
    answers[1]({ count: 9, index: 0 });
    await Promise.resolve();
    await Promise.resolve();
    expect(count()).toBe("1/5");
    type("abc");
    find.close();
    answers[3]({ count: 7, index: 0 });
    await Promise.resolve();
    await Promise.resolve();
    expect(count()).toBe("");
  });

  it("shows a count handed ahead of the answer at once, unless a newer key came, and steps only on the answer", async () => {
    const asked: { counted: (r: { count: number; index: number }) => void; answer: (r: { count: number; index: number }) => void }[] = [];
    const editor = {
      kind: "rich",
      find: {
        set: (_query: string, _cancelled?: () => boolean, counted?: (r: { count: number; index: number }) => void) =>
          new Promise<{ count: number; index: number }>((answer) => asked.push({ counted: counted!, answer })),
        go: vi.fn(() => ({ count: 6, index: 1 })),
        finish: vi.fn(),
      },
    };
    const find = createFindBar({ element: bar, getEditor: () => editor });
    find.show();
    type("ab");
    asked[1]!.counted({ count: 6, index: 0 });
    expect(count()).toBe("1/6");
    key(query(), "Enter");
    expect(editor.find.go).not.toHaveBeenCalled();
    asked[1]!.answer({ count: 6, index: 0 });
    await vi.advanceTimersByTimeAsync(0);
    expect(editor.find.go).toHaveBeenCalledTimes(1);
    expect(count()).toBe("2/6");
    // A count for a query the user has typed past stays off the bar.
    type("abc");
    key_in("abcd");
    asked[2]!.counted({ count: 2, index: 0 });
    expect(count()).toBe("");
  });

  it("shows keys at once and searches once typing pauses, cancelling the search that runs", () => {
    const asked: { query: string; cancelled?: () => boolean }[] = [];
    const editor = {
      kind: "rich",
      find: {
        set: (query: string, cancelled?: () => boolean) => {
          asked.push({ query, cancelled });
          return new Promise<{ count: number; index: number }>(() => {});
        },
        go: vi.fn(() => ({ count: 0, index: 0 })),
        finish: vi.fn(),
      },
    };
    const find = createFindBar({ element: bar, getEditor: () => editor });
    find.show();
    expect(asked).toHaveLength(1);
    expect(asked[0]!.cancelled!()).toBe(false);
    key_in("p");
    // The running search is told to stop by the key, not by the pause after it.
    expect(asked[0]!.cancelled!()).toBe(true);
    key_in("pa");
    key_in("pai");
    vi.advanceTimersByTime(TYPING_PAUSE_MS - 1);
    expect(asked).toHaveLength(1);
    vi.advanceTimersByTime(1);
    expect(asked.map((a) => a.query)).toEqual(["", "pai"]);
    expect(asked[1]!.cancelled!()).toBe(false);
    // Escape while it runs: closed at once on the query as typed, whose search,
    // answering later here, is told to stop with the one before; nothing left to start.
    key_in("pain");
    key(query(), "Escape");
    expect(find.open).toBe(false);
    expect(editor.find.finish).toHaveBeenCalledTimes(1);
    expect(asked.map((a) => a.query)).toEqual(["", "pai", "pain"]);
    expect(asked[1]!.cancelled!()).toBe(true);
    expect(asked[2]!.cancelled!()).toBe(true);
    vi.advanceTimersByTime(TYPING_PAUSE_MS * 4);
    expect(asked).toHaveLength(3);
  });

  it("steps, replaces and closes on the answer of the query as typed, however soon after the keys", async () => {
    const editor = fakeEditor();
    const find = createFindBar({ element: bar, getEditor: () => editor });
    find.show(true);
    key_in("dog");
    key(query(), "Enter");
    expect(editor.find.set).toHaveBeenLastCalledWith("dog", expect.any(Function), expect.any(Function));
    expect(count()).toBe("2/3");
    key_in("cow");
    bar.querySelector<HTMLButtonElement>(".replace-one")!.click();
    expect(editor.find.set).toHaveBeenLastCalledWith("cow", expect.any(Function), expect.any(Function));
    expect(editor.find.set.mock.invocationCallOrder.at(-1)!).toBeLessThan(editor.find.replace.mock.invocationCallOrder.at(-1)!);
    key_in("hen");
    key(query(), "Escape");
    expect(editor.find.set).toHaveBeenLastCalledWith("hen", expect.any(Function), expect.any(Function));
    expect(editor.find.set.mock.invocationCallOrder.at(-1)!).toBeLessThan(editor.find.finish.mock.invocationCallOrder.at(-1)!);
    find.show(true);

    // An answer that comes later: the step waits for it, and is dropped with it by a newer key.
    let answer!: (r: { count: number; index: number }) => void;
    const late = { kind: "reader", find: { set: () => new Promise<{ count: number; index: number }>((r) => (answer = r)), go: vi.fn(() => ({ count: 4, index: 1 })), finish: vi.fn() } };
    const other = createFindBar({ element: bar, getEditor: () => late });
    other.show();
    key_in("cat");
    key(bar.querySelector<HTMLInputElement>(".find-query")!, "Enter");
    expect(late.find.go).not.toHaveBeenCalled();
    answer({ count: 4, index: 0 });
    await vi.advanceTimersByTimeAsync(0);
    expect(late.find.go).toHaveBeenCalledTimes(1);
    expect(count()).toBe("2/4");
    key_in("cats");
    await vi.advanceTimersByTimeAsync(TYPING_PAUSE_MS);
    const forCats = answer;
    key(query(), "Enter");
    key_in("catsx");
    forCats({ count: 1, index: 0 });
    await vi.advanceTimersByTimeAsync(0);
    expect(late.find.go).toHaveBeenCalledTimes(1);
    expect(count()).toBe("");
  });
});
