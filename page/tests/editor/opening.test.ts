import { afterEach, describe, expect, it, vi } from "vitest";
import { history, undoDepth } from "@milkdown/kit/prose/history";
import { Schema, type Node } from "@milkdown/kit/prose/model";
import { EditorState, Plugin, Selection, type Transaction } from "@milkdown/kit/prose/state";
import { EditorView } from "@milkdown/kit/prose/view";
import { nextTask } from "../../src/markdown/chunked-parser";
import { OPEN_BATCH_BLOCKS, OPEN_FIRST_BLOCKS, openingGuard, putInStages } from "../../src/editor/opening";

const schema = new Schema({
  nodes: {
    doc: { content: "block+" },
    paragraph: { group: "block", content: "text*", toDOM: () => ["p", 0] },
    text: {},
  },
});

const docOf = (n: number): Node => schema.node("doc", null, Array.from({ length: n }, (_, i) => schema.node("paragraph", null, schema.text(`block ${i}`))));

const views: EditorView[] = [];
afterEach(() => {
  for (const v of views.splice(0)) v.destroy();
});

/** An empty view with the guard, the history and optional extra plug-ins; `install` puts a document in as a new state and is counted. */
function emptyView(extra: Plugin[] = []) {
  const guard = openingGuard();
  const state = EditorState.create({ schema, plugins: [guard.plugin, history(), ...extra] });
  const view = new EditorView(document.createElement("div"), { state });
  views.push(view);
  const install = vi.fn((doc: Node) => {
    view.updateState(EditorState.create({ schema, doc, selection: Selection.atStart(doc), plugins: view.state.plugins }));
  });
  return { view, guard, install };
}

describe("putting the opening document into the view", () => {
  it.each([
    ["short, in one step", 5],
    ["long, in stages", OPEN_FIRST_BLOCKS + 2 * OPEN_BATCH_BLOCKS + 7],
  ])("%s: the document arrives whole, with no undo step and no new state", async (_name, blocks) => {
    const { view, guard, install } = emptyView();
    const doc = docOf(blocks);
    const states: EditorState[] = [];
    view.setProps({ dispatchTransaction: (tr: Transaction) => void (view.updateState(view.state.apply(tr)), states.push(view.state)) });
    await putInStages(view, doc, guard, install);
    expect(view.state.doc.eq(doc)).toBe(true);
    expect(install).not.toHaveBeenCalled();
    expect(undoDepth(view.state)).toBe(0);
    expect(view.state.selection.from).toBe(1);
    // The real last block is there from the first stage on.
    expect(states[0]!.doc.lastChild!.eq(doc.lastChild!)).toBe(true);
    expect(states).toHaveLength(blocks > OPEN_FIRST_BLOCKS ? 1 + Math.ceil((blocks - 1 - OPEN_FIRST_BLOCKS) / OPEN_BATCH_BLOCKS) : 1);
  });

  it("turns away the user's edits while the stages go in, then puts the parsed document in whole", async () => {
    const { view, guard, install } = emptyView();
    const doc = docOf(OPEN_FIRST_BLOCKS + 3 * OPEN_BATCH_BLOCKS);
    const opening = putInStages(view, doc, guard, install);
    await nextTask();
    await nextTask();
    expect(view.state.doc.childCount).toBeGreaterThan(OPEN_FIRST_BLOCKS);
    const before = view.state.doc;
    view.dispatch(view.state.tr.insertText("typed ", 1));
    expect(view.state.doc).toBe(before);
    // A selection is not an edit and goes through.
    view.dispatch(view.state.tr.setSelection(Selection.atEnd(view.state.doc)));
    expect(view.state.selection.from).toBe(view.state.doc.content.size - 1);
    await opening;
    expect(install).toHaveBeenCalledTimes(1);
    expect(view.state.doc.eq(doc)).toBe(true);
    // Released: edits go through again.
    view.dispatch(view.state.tr.insertText("typed ", 1));
    expect(view.state.doc.firstChild!.textContent).toBe("typed block 0");
  });

  it.each([
    ["turned away by the guard, then the document is put in whole", false, 1],
    ["not even asked while the plug-ins are quieted", true, 0],
  ])("a plug-in that would rewrite the opening document: %s", async (_name, quiet, installs) => {
    let asked = 0;
    const rewriter = new Plugin({
      appendTransaction: (trs, _old, state) => {
        if (!trs.some((tr) => tr.docChanged)) return null;
        asked++;
        return state.doc.firstChild?.textContent === "fixed" ? null : state.tr.insertText("fixed", 1, state.doc.firstChild!.nodeSize - 1);
      },
    });
    const { view, guard, install } = emptyView([rewriter]);
    if (quiet) guard.quiet(view.state.plugins);
    const doc = docOf(OPEN_FIRST_BLOCKS + OPEN_BATCH_BLOCKS);
    await putInStages(view, doc, guard, install);
    expect(view.state.doc.eq(doc)).toBe(true);
    expect(install).toHaveBeenCalledTimes(installs);
    expect(asked > 0).toBe(!quiet);
    // Once the document is in, the plug-in works as before.
    view.dispatch(view.state.tr.insertText("x", 1));
    expect(view.state.doc.firstChild!.textContent).toBe("fixed");
  });

  it("stops typing into the page while it holds, and only then", () => {
    const { view, guard } = emptyView();
    const typed = () => {
      const event = new Event("beforeinput", { cancelable: true });
      view.dom.dispatchEvent(event);
      return event.defaultPrevented;
    };
    guard.hold();
    expect(typed()).toBe(true);
    expect(guard.release()).toBe(false);
    expect(typed()).toBe(false);
  });
});
