// A code block's code editor is built after the frame that first shows the
// block, not inside it; a block the user selects gets it at once.

import { beforeAll, describe, expect, it, vi } from "vitest";
import { NodeSelection } from "@milkdown/kit/prose/state";
import "../../src/editor/plugins";
import { loadCodeBlockKit } from "../../src/editor/code-block-late";
import { afterFrame, mountEach, until, type Mounted } from "./mount";

/** The kit's blocks share one observer; this one lets a test say when a block comes into view. */
const observed = new Map<Element, IntersectionObserverCallback>();
class ControlledObserver {
  constructor(private readonly callback: IntersectionObserverCallback) {}
  observe(target: Element) {
    observed.set(target, this.callback);
  }
  unobserve(target: Element) {
    observed.delete(target);
  }
  disconnect() {}
  takeRecords() {
    return [];
  }
}

function comeIntoView(block: Element): void {
  const callback = observed.get(block);
  if (!callback) throw new Error("block not observed");
  callback([{ target: block, isIntersecting: true } as unknown as IntersectionObserverEntry], {} as IntersectionObserver);
}

beforeAll(async () => {
  vi.stubGlobal("IntersectionObserver", ControlledObserver);
  // The code editors in before the editor: each block is the kit's own view from the start.
  await loadCodeBlockKit();
});

const open = mountEach();
const TEXT = "Intro\n\n```js\nconst a = 1;\n```\n\nAfter\n";
const block = (m: Mounted) => m.root.querySelector(".milkdown-code-block")!;

describe("code editors of code blocks", () => {
  it("shows the code as text in the frame the block comes into view, and the editor after it", async () => {
    const m = await open(TEXT);
    comeIntoView(block(m));
    expect(block(m).querySelector(".cm-editor")).toBeNull();
    expect(block(m).querySelector(".milkdown-code-block-placeholder")?.textContent).toBe("const a = 1;");
    await until(() => expect(block(m).querySelector(".cm-editor .cm-content")?.textContent).toBe("const a = 1;"));
    expect(block(m).querySelector(".milkdown-code-block-placeholder")).toBeNull();
  });

  it("builds the editor at once for a block the user selects", async () => {
    const m = await open(TEXT);
    const { view } = m.handle;
    let pos = -1;
    view.state.doc.forEach((n, offset) => {
      if (n.type.name === "code_block") pos = offset;
    });
    view.dispatch(view.state.tr.setSelection(NodeSelection.create(view.state.doc, pos)));
    expect(block(m).querySelector(".cm-editor")).not.toBeNull();
  });

  it("builds nothing for a block taken out before its turn", async () => {
    const m = await open(TEXT);
    const errors = vi.spyOn(console, "error");
    const gone = block(m);
    comeIntoView(gone);
    const { view } = m.handle;
    view.dispatch(view.state.tr.delete(0, view.state.doc.content.size));
    await afterFrame();
    expect(gone.querySelector(".cm-editor")).toBeNull();
    expect(errors).not.toHaveBeenCalled();
    errors.mockRestore();
  });
});
