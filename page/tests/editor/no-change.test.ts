// Opening a document and touching nothing must never change it: no change
// event (which would autosave and take a history snapshot) and the same text
// back, byte for byte, for every document already in the program's dialect.

import { afterEach, beforeAll, describe, expect, it } from "vitest";
import { Selection, TextSelection } from "@milkdown/kit/prose/state";
import { EditorView } from "@milkdown/kit/prose/view";
import { settle as settleDocument } from "../../src/editor/rich-editor";
import { CORPUS } from "../markdown/corpus";
import { generateMarkdown } from "../markdown/generate";
import { createKit, type Kit } from "../markdown/kit";
import { afterFrame, endOfText, mountRich, unmount, type Mounted } from "./mount";

let kit: Kit;
const mounted: Mounted[] = [];
beforeAll(async () => {
  kit = await createKit();
});
afterEach(async () => {
  for (const m of mounted.splice(0)) await unmount(m);
});

async function open(text: string): Promise<Mounted> {
  const m = await mountRich(text);
  mounted.push(m);
  return m;
}

/** What a user does without editing: click at the start and the end, select everything, blur. */
async function lookAround({ handle }: Mounted): Promise<void> {
  const view = handle.view;
  await afterFrame();
  view.dispatch(view.state.tr.setSelection(Selection.atStart(view.state.doc)));
  view.dispatch(view.state.tr.setSelection(Selection.atEnd(view.state.doc)));
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, 0, view.state.doc.content.size)));
  view.dom.dispatchEvent(new FocusEvent("blur"));
  handle.getPosition();
  handle.headings();
  handle.getWordCount();
  // A change would come from a frame or task the kit's views asked for, all run by now.
  await afterFrame();
}

/** The dialect form of a text, when the kit writes it back unchanged (otherwise the kit itself is not stable on it). */
function dialectForm(text: string): string | null {
  const once = kit.serialize(kit.parse(text));
  return kit.serialize(kit.parse(once)) === once ? once : null;
}

const generated = [21, 22, 23].map((seed): [string, string] => [`generated ${seed}`, generateMarkdown({ seed, size: 12000 })]);
const texts = [...Object.entries(CORPUS), ...generated];

describe("opening a document and touching nothing", () => {
  it("reports no change and gives back the same text, for every dialect document", async () => {
    const stable: string[] = [];
    const failures: string[] = [];
    for (const [name, text] of texts) {
      const form = dialectForm(text);
      if (form === null) continue;
      stable.push(name);
      const m = await open(form);
      const opened = m.handle.snapshot();
      await lookAround(m);
      if (m.onChange.mock.calls.length > 0) failures.push(`${name}: change reported`);
      if (m.handle.snapshot() !== opened) failures.push(`${name}: document rewritten`);
      if (m.handle.getMarkdown() !== form) failures.push(`${name}: text differs`);
      if (!m.handle.matches(opened)) failures.push(`${name}: no longer matches`);
      await unmount(mounted.pop()!);
    }
    expect(failures).toEqual([]);
    // Most of the corpus is stable under the kit; a shrinking list would hide regressions.
    expect(stable.length).toBeGreaterThan(texts.length * 0.7);
  }, 300_000);

  it.each([
    ["a list", "# Notes\n\n- a\n- b\n"],
    ["a table", "| a | b |\n| - | - |\n| 1 | 2 |\n"],
    ["a code block", "```js\nx\n```\n"],
    ["a quote", "> quoted\n"],
    ["an image", '![photo|0.50](a.png "cap")\n'],
    ["a rule", "text\n\n***\n"],
  ])("keeps a document ending in %s untouched, although the kit wants a paragraph after it", async (_name, text) => {
    const m = await open(text);
    const opened = m.handle.snapshot();
    await lookAround(m);
    expect(m.onChange).not.toHaveBeenCalled();
    expect(m.handle.snapshot()).toBe(opened);
    expect(m.handle.getMarkdown()).toBe(text);
    // The caret still has somewhere to go after the last block.
    expect(opened.lastChild?.type.name).toBe("paragraph");
  });

  it("puts a long document in by stages that end in the very document parsed, with nothing to undo", async () => {
    // Over a thousand blocks, ending in a list: they start to show while the
    // rest is parsed, and nothing the kit appends after a block that only
    // looks last (a list, mid-way) may stay.
    const text = `${Array.from({ length: 1100 }, (_, i) => (i % 7 === 3 ? `## Part ${i}` : `Paragraph ${i} 文字.`)).join("\n\n")}\n\n- last\n- list\n`;
    const sizes: number[] = [];
    const original = EditorView.prototype.updateState;
    EditorView.prototype.updateState = function (this: EditorView, state) {
      sizes.push(state.doc.childCount);
      original.call(this, state);
    };
    let m: Mounted;
    try {
      m = await open(text);
    } finally {
      EditorView.prototype.updateState = original;
    }
    const whole = settleDocument(kit.kitParse(text));
    const grown = sizes.filter((n) => n > 1);
    expect(grown.length).toBeGreaterThan(2);
    expect(grown[0]).toBeLessThan(whole.childCount / 2);
    expect(grown).toEqual([...grown].sort((a, b) => a - b));
    // Another editor's schema: compared as data.
    expect(m.handle.snapshot().toJSON()).toEqual(whole.toJSON());
    const opened = m.handle.snapshot();
    await lookAround(m);
    expect(m.onChange).not.toHaveBeenCalled();
    m.handle.command("undo");
    expect(m.handle.snapshot()).toBe(opened);
    expect(m.handle.getMarkdown()).toBe(text);
  });

  it("reports the first real edit, and an edit undone leaves a matching document", async () => {
    const m = await open("# Notes\n\n- a\n- b\n");
    const opened = m.handle.snapshot();
    const view = m.handle.view;
    view.dispatch(view.state.tr.insertText("x", 3));
    expect(m.onChange).toHaveBeenCalled();
    expect(m.handle.matches(opened)).toBe(false);
    m.handle.command("undo");
    expect(m.handle.matches(opened)).toBe(true);
    expect(m.handle.getMarkdown()).toBe("# Notes\n\n- a\n- b\n");
  });
});

describe("front matter", () => {
  const text = "---\ntitle: 标题\ntags: [a, b]\n---\n\n# Hi\n\n- item one\n";

  it("survives opening, editing and saving unchanged, and is not counted", async () => {
    const m = await open(text);
    await lookAround(m);
    expect(m.onChange).not.toHaveBeenCalled();
    expect(m.handle.getMarkdown()).toBe(text);
    expect(m.handle.getWordCount()).toBe(3);

    const view = m.handle.view;
    view.dispatch(view.state.tr.insertText(" more", endOfText(m, "item one")));
    expect(await m.handle.getMarkdownAsync()).toBe("---\ntitle: 标题\ntags: [a, b]\n---\n\n# Hi\n\n- item one more\n");
    expect(m.handle.getMarkdown()).toBe("---\ntitle: 标题\ntags: [a, b]\n---\n\n# Hi\n\n- item one more\n");
  });

  it("is replaced by the front matter of a new text given to setMarkdown", async () => {
    const m = await open(text);
    m.handle.setMarkdown("---\na: 1\n---\nbody\n");
    expect(m.handle.getMarkdown()).toBe("---\na: 1\n---\nbody\n");
    m.handle.setMarkdown("plain\n");
    expect(m.handle.getMarkdown()).toBe("plain\n");
  });
});
