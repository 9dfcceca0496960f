// Tab, Shift+Tab and Escape as the rich editor takes them: keys meant for the
// editor stay in it, what Tab writes reads back as typed, and an Escape the
// editor did nothing with is still free for the page.

import { describe, expect, it } from "vitest";
import { TextSelection } from "@milkdown/kit/prose/state";
import { freeEscape } from "../../src/keys";
import { endOfText, mountEach, type Mounted } from "./mount";

const open = mountEach();

const KEY_CODES: Record<string, number> = { Tab: 9, Escape: 27 };

function press(m: Mounted, key: string, shiftKey = false): KeyboardEvent {
  const e = new KeyboardEvent("keydown", { key, code: key, keyCode: KEY_CODES[key], shiftKey, bubbles: true, cancelable: true });
  m.handle.view.dom.dispatchEvent(e);
  return e;
}

function caretAt(m: Mounted, pos: number): void {
  const { view } = m.handle;
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, pos)));
}

/** The caret right before `text` (or after it, with `after`). */
const at = (m: Mounted, text: string, after = false) => endOfText(m, text) - (after ? 0 : text.length);

describe("Tab and Shift+Tab in the rich editor", () => {
  it.each([
    ["Tab at a paragraph's start indents it", "Typed here.\n", "Typed", false, false, "　　Typed here.\n"],
    ["Tab at a paragraph's end", "Typed here.\n", "here.", true, false, "Typed here.　　\n"],
    ["Tab in a quoted paragraph", "> Quoted.\n", "Quoted", false, false, "> 　　Quoted.\n"],
    ["Shift+Tab takes the indent away again", "　　Typed here.\n", "here.", true, true, "Typed here.\n"],
    ["Shift+Tab right after an indent takes that one", "Typed 　　here.\n", "here.", false, true, "Typed here.\n"],
    ["Shift+Tab takes away spaces an older file starts with", "&#x20;   Typed.\n", "Typed.", true, true, "Typed.\n"],
    ["Shift+Tab without an indent changes nothing", "Typed here.\n", "here.", true, true, "Typed here.\n"],
    ["Tab nests a list item under the one before", "- one\n- two\n", "two", false, false, "- one\n  - two\n"],
    ["Tab in a first list item, which cannot nest, writes nothing", "- one\n- two\n", "one", false, false, "- one\n- two\n"],
    ["Shift+Tab lifts a nested item", "- one\n  - two\n", "two", false, true, "- one\n- two\n"],
    ["Tab in a table moves to the next cell", "| a | b |\n| - | - |\n| c | d |\n", "c", false, false, "| a | b |\n| - | - |\n| c | d |\n"],
  ])("%s", async (_name, text, near, after, shift, saved) => {
    const m = await open(text);
    caretAt(m, at(m, near, after));
    const e = press(m, "Tab", shift);
    // Nothing after the editor sees the key: the focus does not move on.
    expect(e.defaultPrevented).toBe(true);
    const markdown = m.handle.getMarkdown();
    expect(markdown).toBe(saved);
    // Saved and opened again, the document reads as it did.
    const typed = m.handle.view.state.doc.textContent;
    m.handle.setMarkdown(markdown);
    expect(m.handle.view.state.doc.textContent).toBe(typed);
  });

  it("moves to the next cell of a table and keeps the caret in the editor", async () => {
    const m = await open("| a | b |\n| - | - |\n| c | d |\n");
    caretAt(m, at(m, "c", true));
    press(m, "Tab");
    expect(m.handle.view.state.selection.$from.parent.textContent).toBe("d");
  });

  it("leaves Tab to the page in a read-only editor", async () => {
    const m = await open("Typed here.\n", { readonly: true });
    expect(press(m, "Tab").defaultPrevented).toBe(false);
    expect(press(m, "Tab", true).defaultPrevented).toBe(false);
  });
});

describe("Escape in the rich editor", () => {
  it("is cancelled by the editor yet still free for the page", async () => {
    const m = await open("Typed here.\n");
    caretAt(m, at(m, "here", true));
    const e = press(m, "Escape");
    expect(e.defaultPrevented).toBe(true);
    expect(freeEscape(e)).toBe(true);
  });

  it("is not free once something before the editor took it", async () => {
    const m = await open("Typed here.\n");
    const takeFirst = (e: Event) => e.preventDefault();
    window.addEventListener("keydown", takeFirst, true);
    try {
      expect(freeEscape(press(m, "Escape"))).toBe(false);
    } finally {
      window.removeEventListener("keydown", takeFirst, true);
    }
  });
});
