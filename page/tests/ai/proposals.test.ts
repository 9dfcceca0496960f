// Rewrite proposals in the real rich editor against a fake shell: streaming,
// accepting with one undo step, keeping what lies outside the selection,
// stopping, refusals and the per-paragraph run.
import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { $prose } from "@milkdown/kit/utils";
import { TextSelection } from "@milkdown/kit/prose/state";
import { proposalPlugin } from "../../src/ai/plugin";
import {
  acceptAllProposals,
  proposalState,
  rewriteEachParagraph,
  rewriteSelection,
  stopRewrite,
} from "../../src/ai/proposals";
import { setAiEnv } from "../../src/ai/env";
import { mountRich, unmount, type Mounted } from "../editor/mount";
import { endOfTextIn } from "../markdown/kit";
import { fakeAi, until } from "./fake";

let m: Mounted | null = null;
let ai: ReturnType<typeof fakeAi>;

beforeEach(async () => {
  ai = fakeAi();
  await ai.store.refresh();
});
afterEach(async () => {
  stopRewrite();
  if (m) await unmount(m);
  m = null;
  setAiEnv(null);
  document.body.replaceChildren();
});

async function open(text: string) {
  m = await mountRich(text, { parts: { ai: { plugins: () => [$prose(() => proposalPlugin())].flat() } } });
  return m.handle.view;
}

const rangeOf = (view: Mounted["handle"]["view"], text: string) => {
  const to = endOfTextIn(view.state.doc, text);
  return { from: to - text.length, to };
};
const proposals = (view: Mounted["handle"]["view"]) => proposalState(view.state).list;

describe("a single rewrite", () => {
  it("streams into a proposal, is accepted from its bar, and one undo restores the text", async () => {
    const view = await open("第一段原来的文字。\n\n第二段。\n");
    const { from, to } = rangeOf(view, "原来的文字");
    rewriteSelection(view, from, to, "润色一下", "润色");
    await until(() => ai.rewrites.length === 1, "the rewrite call");
    const call = ai.rewrites[0]!;
    expect(call.text).toBe("原来的文字");
    expect(call.id).toMatch(/^rw-\d+-\d+$/);
    expect(document.querySelector(".ai-bar .ai-bar-note")?.textContent).toBe("正在改写…");

    call.chunk("<b>新");
    await until(() => proposals(view).length === 1, "a streaming proposal");
    expect(proposals(view)[0]!.streaming).toBe(true);
    await until(() => document.querySelector(".ai-new.ai-streaming") !== null, "the widget");
    // The answer is text: markup in it is shown as it is, never parsed.
    expect(document.querySelector(".ai-new")!.textContent).toBe("<b>新");
    expect(document.querySelector(".ai-new b")).toBeNull();
    expect(view.dom.querySelector(".ai-old")?.textContent).toBe("原来的文字");

    call.resolve("  新的文字  ");
    await until(() => proposals(view)[0]?.streaming === false, "a ready proposal");
    await until(() => document.querySelector(".ai-bar.ready") !== null, "the ready bar");
    const bar = document.querySelector(".ai-bar.ready")!;
    expect([...bar.querySelectorAll("button")].map((b) => b.firstChild?.textContent)).toEqual(["采纳", "重来", "拒绝"]);
    (bar.querySelector("button.accept") as HTMLButtonElement).click();
    expect(m!.handle.getMarkdown()).toBe("第一段新的文字。\n\n第二段。\n");
    expect(proposals(view)).toHaveLength(0);
    m!.handle.command("undo");
    expect(m!.handle.getMarkdown()).toBe("第一段原来的文字。\n\n第二段。\n");
  });

  it("across paragraphs keeps the links and marks outside the selection", async () => {
    const view = await open("开头 **粗体** 选中的一段。\n\n第二段选中 [链接](https://example.com/a) 结尾。\n");
    const from = endOfTextIn(view.state.doc, "粗体") + 1;
    const to = endOfTextIn(view.state.doc, "第二段选中");
    rewriteSelection(view, from, to, "改", "改");
    await until(() => ai.rewrites.length === 1, "the rewrite call");
    expect(ai.rewrites[0]!.text).toBe("选中的一段。\n第二段选中");
    ai.rewrites[0]!.resolve("甲\n乙");
    await until(() => proposals(view)[0]?.streaming === false, "a ready proposal");
    expect(proposals(view)[0]!.blocks).toHaveLength(2);
    expect(acceptAllProposals(view)).toBe(1);
    expect(m!.handle.getMarkdown()).toBe("开头 **粗体** 甲\n\n乙 [链接](https://example.com/a) 结尾。\n");
  });

  it("the heading preset makes a heading and keeps the text below it", async () => {
    const view = await open("一段需要标题的文字。\n");
    const { from, to } = rangeOf(view, "一段需要标题的文字。");
    rewriteSelection(view, from, to, "拟标题", "生成标题", { light: true, heading: true });
    await until(() => ai.rewrites.length === 1, "the rewrite call");
    expect(ai.rewrites[0]!.light).toBe(true);
    ai.rewrites[0]!.resolve("## 标题\n一段需要标题的文字。");
    await until(() => proposals(view)[0]?.streaming === false, "a ready proposal");
    acceptAllProposals(view);
    expect(m!.handle.getMarkdown()).toBe("## 标题\n\n一段需要标题的文字。\n");
  });

  it("a stop removes the proposal, cancels the request, and a late reply places nothing", async () => {
    const view = await open("要改的文字。\n");
    const { from, to } = rangeOf(view, "要改的文字。");
    rewriteSelection(view, from, to, "改", "改");
    await until(() => ai.rewrites.length === 1, "the rewrite call");
    const call = ai.rewrites[0]!;
    call.chunk("改了");
    await until(() => proposals(view).length === 1, "a streaming proposal");
    view.dom.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(proposals(view)).toHaveLength(0);
    expect(ai.cancelled).toEqual([call.id]);
    expect(document.querySelector(".ai-bar")).toBeNull();
    call.chunk("改了更多");
    call.resolve("改了更多的文字");
    await new Promise((r) => setTimeout(r, 50));
    expect(proposals(view)).toHaveLength(0);
    expect(ai.toast).not.toHaveBeenCalled();
    expect(m!.handle.getMarkdown()).toBe("要改的文字。\n");
  });

  it("typing inside the range while it streams stops the rewrite", async () => {
    const view = await open("要改的文字。\n");
    const { from, to } = rangeOf(view, "要改的文字。");
    rewriteSelection(view, from, to, "改", "改");
    await until(() => ai.rewrites.length === 1, "the rewrite call");
    ai.rewrites[0]!.chunk("新");
    await until(() => proposals(view).length === 1, "a streaming proposal");
    view.dispatch(view.state.tr.insertText("X", from + 2));
    expect(proposals(view)).toHaveLength(0);
    ai.rewrites[0]!.chunk("新的");
    await until(() => ai.cancelled.length === 1, "the cancel");
  });

  it.each([
    ["an empty selection", "文字。\n", "", "先选中要改的文字"],
    ["a code block", "文字。\n\n```js\nx()\n```\n", "CODE", "代码块不参与改写"],
    ["an image", "前 ![图](a.png) 后\n", "IMG", "选区里有图片，只选文字再试"],
  ])("refuses %s with its text and asks nothing", async (_name, text, what, message) => {
    const view = await open(text);
    const from = 1;
    const to = what === "" ? 1 : view.state.doc.content.size - 1;
    rewriteSelection(view, from, to, "改", "改");
    expect(ai.toast).toHaveBeenCalledWith(message);
    expect(ai.bridge.aiRewrite).not.toHaveBeenCalled();
  });

  it("an answer equal to the source leaves nothing and says so", async () => {
    const view = await open("已经很好。\n");
    const { from, to } = rangeOf(view, "已经很好。");
    rewriteSelection(view, from, to, "改", "改");
    await until(() => ai.rewrites.length === 1, "the rewrite call");
    ai.rewrites[0]!.resolve(" 已经很好。 ");
    await until(() => ai.toast.mock.calls.length === 1, "the toast");
    expect(ai.toast).toHaveBeenCalledWith("AI 认为这里不用改");
    expect(proposals(view)).toHaveLength(0);
  });
});

describe("paragraph by paragraph", () => {
  it("runs two at a time, drops to one after a rate limit, and sums up in one toast", async () => {
    const view = await open("第一段。\n\n第二段。\n\n第三段。\n\n第四段。\n");
    rewriteEachParagraph(view, "改", "改", { from: 1, to: view.state.doc.content.size - 1 });
    await until(() => ai.rewrites.length === 2, "two calls");
    await new Promise((r) => setTimeout(r, 20));
    expect(ai.rewrites).toHaveLength(2);
    expect(document.querySelector(".ai-bar-note")?.textContent).toBe("正在逐段改写 2/4…");
    ai.rewrites[0]!.reject("请求太频繁，稍后再试");
    await new Promise((r) => setTimeout(r, 20));
    // One at a time now: the third waits for the second.
    expect(ai.rewrites).toHaveLength(2);
    ai.rewrites[1]!.resolve("第二段改了。");
    await until(() => ai.rewrites.length === 3, "the third call");
    ai.rewrites[2]!.resolve("第三段。");
    await until(() => ai.rewrites.length === 4, "the fourth call");
    ai.rewrites[3]!.resolve("第四段改了。");
    await until(() => ai.toast.mock.calls.length === 1, "the final toast");
    expect(ai.toast).toHaveBeenCalledWith("2 段已改，1 段不用改，1 段失败：请求太频繁，稍后再试", 4000);
    expect(proposals(view).map((p) => p.text)).toEqual(["第二段改了。", "第四段改了。"]);
    await until(() => document.querySelector(".ai-review") !== null, "the review panel");
    expect(document.querySelectorAll(".ai-review-row")).toHaveLength(2);
    (document.querySelector(".ai-review-accept-all") as HTMLButtonElement).click();
    expect(m!.handle.getMarkdown()).toBe("第一段。\n\n第二段改了。\n\n第三段。\n\n第四段改了。\n");
    expect(document.querySelector(".ai-review")).toBeNull();
  });

  it("refuses more than eight paragraphs", async () => {
    const view = await open(Array.from({ length: 9 }, (_, i) => `段 ${i}`).join("\n\n") + "\n");
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, 1, view.state.doc.content.size - 1)));
    rewriteEachParagraph(view, "改", "改", { from: 1, to: view.state.doc.content.size - 1 });
    expect(ai.toast).toHaveBeenCalledWith("一次最多改 8 段，请缩小选区");
    expect(ai.bridge.aiRewrite).not.toHaveBeenCalled();
  });
});

describe("the slash entries", () => {
  it("rewrite the paragraph above and clear the command; with nothing above they say so", async () => {
    const { rewriteAbove, slashItems } = await import("../../src/ai/entry");
    const view = await open("上面的段落。\n\n/润\n");
    expect(slashItems().map((i) => i.label).slice(0, 2)).toEqual(["润色（上一段）", "精简（上一段）"]);
    const caret = endOfTextIn(view.state.doc, "/润");
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, caret)));
    rewriteAbove(view, "润色", "润色");
    await until(() => ai.rewrites.length === 1, "the call");
    expect(ai.rewrites[0]!.text).toBe("上面的段落。");
    expect(m!.handle.getMarkdown()).toBe("上面的段落。\n\n");

    stopRewrite();
    await unmount(m!);
    const empty = await open("\n\n/润\n");
    const at = endOfTextIn(empty.state.doc, "/润");
    empty.dispatch(empty.state.tr.setSelection(TextSelection.create(empty.state.doc, at)));
    rewriteAbove(empty, "润色", "润色");
    expect(ai.toast).toHaveBeenCalledWith("上面没有可以改写的段落");
    expect(empty.state.doc.textContent).toBe("");
  });
});
