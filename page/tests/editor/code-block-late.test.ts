// Code blocks met before the code editors are loaded: the block shows its
// code on its card, the real view takes over that card when the editors
// arrive, and a caret and keys put into the block meanwhile are not lost.

import { describe, expect, it, vi } from "vitest";
import { TextSelection } from "@milkdown/kit/prose/state";
import "../../src/editor/plugins";
import { afterFrame, mountEach, until, type Mounted } from "./mount";

// The code editors arrive when a test lets them.
let release: () => void = () => {};
const arrived = new Promise<void>((resolve) => (release = resolve));
vi.mock("../../src/editor/code-block-kit", async (importOriginal) => {
  await arrived;
  return importOriginal();
});

const open = mountEach();
const TEXT = "Intro\n\n```js\nlet a = 1;\n```\n\nAfter\n\n```\nother\n```\n";
const card = (m: Mounted) => m.root.querySelector<HTMLElement>(".milkdown-code-block")!;

function codeStart(m: Mounted, nth = 0): number {
  const starts: number[] = [];
  m.handle.view.state.doc.forEach((n, offset) => {
    if (n.type.name === "code_block") starts.push(offset + 1);
  });
  return starts[nth]!;
}

function press(target: Element, key: string): boolean {
  return target.dispatchEvent(new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true }));
}

describe("code blocks before their editors are in", () => {
  // One document across the steps: the editors arrive once per test file.
  it("shows the code on the card, holds a caret and keys put there, and hands them to the editor built in that card", async () => {
    const m = await open(TEXT);
    const shown = card(m);
    expect(shown.querySelector(".milkdown-code-block-placeholder")?.textContent).toBe("let a = 1;");
    expect(shown.querySelector(".cm-editor")).toBeNull();

    // The text changes meanwhile (an edit from elsewhere): the card follows.
    const { view } = m.handle;
    view.dispatch(view.state.tr.insertText("0", codeStart(m) + "let a = 1".length));
    expect(shown.querySelector(".milkdown-code-block-placeholder")?.textContent).toBe("let a = 10;");

    // The caret after "let " and three keys, typed before the editors are in; the caret was in the other
    // block first, which must not take it back when the editors come.
    view.focus();
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, codeStart(m, 1) + 2)));
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, codeStart(m) + 4)));
    // Keys go to the editing element, not the card.
    const keys = view.dom;
    expect([press(keys, "b"), press(keys, "Backspace"), press(keys, "x")]).toEqual([false, false, false]);
    expect(press(keys, "Shift")).toBe(true);
    expect(view.state.doc.child(1).textContent).toBe("let a = 10;");

    release();
    // The code editors load as a module of their own, which a busy machine takes its time over.
    await vi.waitFor(() => expect(card(m).querySelector(".cm-editor")).not.toBeNull(), { timeout: 20_000 });
    // Builds wait for a frame: one the other block wrongly asked for has run by now.
    await afterFrame();
    await until(() => expect(view.state.doc.child(1).textContent).toBe("let xa = 10;"));
    expect(card(m)).toBe(shown);
    expect(m.root.querySelectorAll(".milkdown-code-block")[1]!.querySelector(".cm-editor")).toBeNull();
    expect(shown.querySelector(".milkdown-code-block-placeholder")).toBeNull();
    expect(m.handle.getMarkdown()).toBe(TEXT.replace("let a = 1;", "let xa = 10;"));

    // A block opened now is the real view from the start.
    const next = await open("```\nplain\n```\n");
    next.handle.view.focus();
    next.handle.view.dispatch(next.handle.view.state.tr.setSelection(TextSelection.create(next.handle.view.state.doc, codeStart(next))));
    expect(card(next).querySelector(".cm-editor")).not.toBeNull();
  });
});
