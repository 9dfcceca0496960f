// A list the user keeps tight is saved tight: items made with Enter and
// nested with Tab are written without blank lines between them.

import { beforeAll, describe, expect, it } from "vitest";
import type { Node } from "@milkdown/kit/prose/model";
import { EditorState, TextSelection } from "@milkdown/kit/prose/state";
import { sinkListItem, splitListItem, wrapInList } from "@milkdown/kit/prose/schema-list";
import { createBlockSerializer } from "../../src/markdown/block-serializer";
import { sourceSpansOf } from "../../src/markdown/source-spans";
import { createKit, endOfTextIn as after, type Kit } from "./kit";

let kit: Kit;
beforeAll(async () => {
  kit = await createKit();
});

type Step = (state: EditorState) => EditorState;
const run =
  (command: (state: EditorState, dispatch: (tr: import("@milkdown/kit/prose/state").Transaction) => void) => boolean): Step =>
  (state) => {
    let next = state;
    if (!command(state, (tr) => (next = state.apply(tr)))) throw new Error("the command did not apply");
    return next;
  };
const typeText = (text: string): Step => (state) => state.apply(state.tr.insertText(text));
const caretAfter = (needle: string): Step => (state) => state.apply(state.tr.setSelection(TextSelection.create(state.doc, after(state.doc, needle))));
const enter = (): Step => (state) => run(splitListItem(kit.schema.nodes["list_item"]!))(state);
const tab = (): Step => (state) => run(sinkListItem(kit.schema.nodes["list_item"]!))(state);
const bullet = (): Step => (state) => run(wrapInList(kit.schema.nodes["bullet_list"]!))(state);

function saved(text: string, steps: Step[]): string {
  const doc: Node = kit.parse(text);
  const serializer = createBlockSerializer({ serialize: kit.serialize, schema: kit.schema });
  const spans = sourceSpansOf(doc);
  if (spans) serializer.seed(doc, text, spans);
  let state = EditorState.create({ doc, selection: TextSelection.atStart(doc) });
  for (const step of steps) state = step(state);
  return serializer.serialize(state.doc);
}

describe("a nested item made with Enter then Tab", () => {
  it.each([
    ["in a list of the file", "- 存储层拆分\n- 发布\n", [caretAfter("存储层拆分"), enter(), tab(), typeText("读通路改为按块")], "- 存储层拆分\n  - 读通路改为按块\n- 发布\n"],
    ["in a list typed anew", "", [bullet(), typeText("存储层拆分"), enter(), tab(), typeText("读通路改为按块")], "- 存储层拆分\n  - 读通路改为按块\n"],
    ["two levels deep", "", [bullet(), typeText("a"), enter(), tab(), typeText("b"), enter(), tab(), typeText("c"), enter(), typeText("d")], "- a\n  - b\n    - c\n    - d\n"],
  ] as [string, string, Step[], string][])("%s stays tight", (_name, text, steps, expected) => {
    const out = saved(text, steps);
    expect(out).toBe(expected);
  });

  it("a loose list of the file stays loose", () => {
    expect(saved("- a\n\n- b\n", [caretAfter("b"), enter(), typeText("c")])).toBe("- a\n\n- b\n\n- c\n");
  });
});

describe("task items", () => {
  it("keep their boxes, read and written", () => {
    const text = "- [ ] 待办\n- [x] 完成\n";
    const doc = kit.parse(text);
    expect(doc.firstChild!.firstChild!.attrs["checked"]).toBe(false);
    expect(kit.serialize(doc)).toBe(text);
  });
});
