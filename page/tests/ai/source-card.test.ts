// The source editor's rewrite card against a fake shell.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { EditorState } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { setAiEnv } from "../../src/ai/env";
import { sourceRewriteCard } from "../../src/ai/source-card";
import { stubBrowserApis } from "../editor/mount";
import { fakeAi, until } from "./fake";

let ai: ReturnType<typeof fakeAi>;
let view: EditorView;

beforeEach(async () => {
  stubBrowserApis();
  ai = fakeAi();
  await ai.store.refresh();
  view = new EditorView({ parent: document.body, state: EditorState.create({ doc: "前言\n```js\ncode()\n```\n尾巴" }) });
});
afterEach(() => {
  view.destroy();
  setAiEnv(null);
  document.body.replaceChildren();
});

const card = () => document.querySelector(".ai-source-card");

describe("the source rewrite card", () => {
  it("streams as text, keeps the fences a fenced selection had, and accept replaces the range", async () => {
    const from = 3;
    const to = view.state.doc.length - 3;
    sourceRewriteCard(view, from, to, "翻译", "中英互译");
    expect(card()?.getAttribute("aria-label")).toBe("AI 源码改写建议");
    await until(() => ai.rewrites.length === 1, "the call");
    expect(ai.rewrites[0]!.text).toBe("```js\ncode()\n```");
    ai.rewrites[0]!.chunk("```js\ncode()\n```\n<i>x");
    await until(() => (document.querySelector(".ai-source-preview") as HTMLElement).hidden === false, "the preview");
    await until(() => document.querySelector(".ai-source-preview")!.textContent === "```js\ncode()\n```\n<i>x", "the preview text");
    expect(document.querySelector(".ai-source-preview i")).toBeNull();
    ai.rewrites[0]!.resolve("```js\ncode()\n```\nTail");
    await until(() => document.querySelector(".ai-source-bar.ready") !== null, "ready");
    (document.querySelector(".ai-source-bar button.accept") as HTMLButtonElement).click();
    expect(view.state.doc.toString()).toBe("前言\n```js\ncode()\n```\nTail\n尾巴");
    expect(view.state.selection.main.head).toBe(from + "```js\ncode()\n```\nTail".length);
    expect(card()).toBeNull();
  });

  it("an edit of the selected text while it streams ends with the changed-document toast", async () => {
    sourceRewriteCard(view, 0, 2, "润色", "润色");
    await until(() => ai.rewrites.length === 1, "the call");
    view.dispatch({ changes: { from: 0, to: 1, insert: "后" } });
    ai.rewrites[0]!.resolve("新的前言");
    await until(() => card() === null, "the card to close");
    expect(ai.toast).toHaveBeenCalledWith("文档已经变了，请重新选中");
    expect(view.state.doc.toString().startsWith("后言")).toBe(true);
  });

  it("Escape aborts the request and closes the card", async () => {
    sourceRewriteCard(view, 0, 2, "润色", "润色");
    await until(() => ai.rewrites.length === 1, "the call");
    window.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape" }));
    expect(card()).toBeNull();
    expect(ai.cancelled).toEqual([ai.rewrites[0]!.id]);
    ai.rewrites[0]!.resolve("晚到的答案");
    await new Promise((r) => setTimeout(r, 20));
    expect(view.state.doc.toString().startsWith("前言")).toBe(true);
    expect(ai.toast).not.toHaveBeenCalled();
  });
});
