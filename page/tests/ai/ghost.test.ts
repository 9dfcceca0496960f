// Ghost completion in the real rich editor with a fake completion service.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { $prose } from "@milkdown/kit/utils";
import { TextSelection } from "@milkdown/kit/prose/state";
import { setAiEnv } from "../../src/ai/env";
import { ghostOf, ghostPlugin, normaliseSuggestion } from "../../src/ai/ghost";
import { mountRich, unmount, type Mounted } from "../editor/mount";
import { fakeAi, until } from "./fake";

let m: Mounted | null = null;
const mounted: Mounted[] = [];
let ai: ReturnType<typeof fakeAi>;
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

beforeEach(async () => {
  ai = fakeAi({ completion: true });
  await ai.store.refresh();
});
afterEach(async () => {
  for (const one of mounted.splice(0)) await unmount(one);
  m = null;
  setAiEnv(null);
});

async function open(text: string) {
  m = await mountRich(text, { parts: { ai: { plugins: () => [$prose(() => ghostPlugin())].flat() } } });
  mounted.push(m);
  const view = m.handle.view;
  view.focus();
  return view;
}
const typeAt = (view: Mounted["handle"]["view"], text: string, pos: number) => {
  const tr = view.state.tr.insertText(text, pos);
  view.dispatch(tr.setSelection(TextSelection.create(tr.doc, pos + text.length)));
};
const ghost = () => document.querySelector(".ai-ghost");

describe("ghost completion", () => {
  it("appears after a pause at the end of a paragraph, and Tab inserts it as one line", async () => {
    const view = await open("开头\n");
    ai.bridge.aiComplete.mockResolvedValue("接着写\n下去");
    typeAt(view, "的一句话", 3);
    await sleep(300);
    expect(ai.bridge.aiComplete).not.toHaveBeenCalled();
    await until(() => ai.bridge.aiComplete.mock.calls.length === 1, "the completion call");
    expect(ai.bridge.aiComplete).toHaveBeenCalledWith("开头的一句话", "");
    await until(() => ghost() !== null, "the ghost text");
    expect(ghost()!.textContent).toBe("接着写 下去");
    view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "Tab", bubbles: true, cancelable: true }));
    expect(m!.handle.getMarkdown()).toBe("开头的一句话接着写 下去\n");
    expect(ghost()).toBeNull();
  });

  it("Escape hides it and nothing new comes for a while", async () => {
    const view = await open("开头\n");
    ai.bridge.aiComplete.mockResolvedValue("建议");
    typeAt(view, "一些字", 3);
    await until(() => ghost() !== null, "the ghost text");
    const escape = new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true });
    view.dom.dispatchEvent(escape);
    expect(escape.defaultPrevented).toBe(true);
    await until(() => ghost() === null, "the ghost to go");
    typeAt(view, "再", view.state.selection.from);
    await sleep(900);
    expect(ai.bridge.aiComplete).toHaveBeenCalledTimes(1);
  });

  it("asks nothing mid-paragraph, with three characters, or while an input method composes", async () => {
    const view = await open("开头的字在这里\n");
    typeAt(view, "中", 2);
    await sleep(800);
    const short = await open("\n");
    typeAt(short, "三个字", 1);
    await sleep(800);
    expect(ai.bridge.aiComplete).not.toHaveBeenCalled();
    short.dom.dispatchEvent(new CompositionEvent("compositionstart"));
    typeAt(short, "四", 4);
    await sleep(800);
    expect(ai.bridge.aiComplete).not.toHaveBeenCalled();
    short.dom.dispatchEvent(new CompositionEvent("compositionend"));
    await until(() => ai.bridge.aiComplete.mock.calls.length === 1, "a call after the composition");
    void view;
  });

  it("drops an answer that arrives after more typing", async () => {
    const view = await open("开头\n");
    let answer: (text: string) => void = () => {};
    ai.bridge.aiComplete.mockImplementation(() => new Promise((r) => (answer = r)));
    typeAt(view, "一些字", 3);
    await until(() => ai.bridge.aiComplete.mock.calls.length === 1, "the completion call");
    typeAt(view, "多", view.state.selection.from);
    answer("旧建议");
    await sleep(50);
    expect(ghost()).toBeNull();
    expect(ghostOf(view)?.has()).toBe(false);
  });

  it("normalises line breaks to single spaces", () => {
    expect(normaliseSuggestion("  一行\n\n  二行 \r\n三行  ")).toBe("一行 二行 三行");
  });
});
