// List items as the rich editor draws them: the kit's elements and marker
// classes, a task's marker ticking it, and a new item keeping the caret.

import { describe, expect, it } from "vitest";
import { TextSelection } from "@milkdown/kit/prose/state";
import { afterFrame, endOfText, mountEach, type Mounted } from "./mount";

const open = mountEach();

const TEXT = "- [ ] todo\n- [x] done\n\n1. one\n2. two\n\n- plain\n";

function items(m: Mounted): HTMLElement[] {
  return [...m.root.querySelectorAll<HTMLElement>(".milkdown-list-item-block")];
}

function marker(item: HTMLElement): HTMLElement {
  return item.querySelector<HTMLElement>(":scope > li.list-item > .label-wrapper > .milkdown-icon.label")!;
}

function press(el: HTMLElement): PointerEvent {
  const e = new (globalThis.PointerEvent ?? MouseEvent)("pointerdown", { bubbles: true, cancelable: true }) as PointerEvent;
  el.dispatchEvent(e);
  return e;
}

describe("list items", () => {
  it("are drawn as the kit draws them, each marker with its kind", async () => {
    const m = await open(TEXT);
    const drawn = items(m).map((item) => ({
      kind: [...marker(item).classList].find((c) => ["bullet", "ordered", "checked", "unchecked"].includes(c)),
      text: item.querySelector(":scope > li > .children > .content-dom")?.textContent,
      editable: item.querySelector(":scope > li > .label-wrapper")?.getAttribute("contenteditable"),
    }));
    expect(drawn).toEqual([
      { kind: "unchecked", text: "todo", editable: "false" },
      { kind: "checked", text: "done", editable: "false" },
      { kind: "ordered", text: "one", editable: "false" },
      { kind: "ordered", text: "two", editable: "false" },
      { kind: "bullet", text: "plain", editable: "false" },
    ]);
    expect(marker(items(m)[2]!).textContent).toBe("1.");
    expect(marker(items(m)[3]!).textContent).toBe("2.");
  });

  it("tick or untick a task from its marker, and leave a press on any other marker to the page", async () => {
    const m = await open(TEXT);
    const [todo, done, one] = items(m);
    expect(press(marker(todo!)).defaultPrevented).toBe(true);
    expect(press(marker(done!)).defaultPrevented).toBe(true);
    expect(press(marker(one!)).defaultPrevented).toBe(false);
    expect(m.handle.getMarkdown()).toBe("- [x] todo\n- [ ] done\n\n1. one\n2. two\n\n- plain\n");
    expect(marker(items(m)[0]!).classList.contains("checked")).toBe(true);
    expect(marker(items(m)[1]!).classList.contains("unchecked")).toBe(true);
  });

  it("leave the caret in a new item made by Enter, also a frame later", async () => {
    const m = await open(TEXT);
    const { view } = m.handle;
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, endOfText(m, "plain"))));
    view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "Enter", code: "Enter", keyCode: 13, bubbles: true, cancelable: true }));
    await afterFrame();
    const { $from } = view.state.selection;
    expect($from.parent.textContent).toBe("");
    expect($from.node($from.depth - 1).type.name).toBe("list_item");
    expect(items(m)).toHaveLength(6);
  });
});
