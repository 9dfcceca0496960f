// The tidy's orchestration against a fake labelling service: chunks in
// parallel, the rate-limit retry, cancelling, an edit meanwhile, the toasts.
import { describe, expect, it, vi } from "vitest";
import { doneText, labelLines, tidyDocument, type TidyApi } from "../../src/ai/tidy";
import { until } from "./fake";

function fakeApi(answer: (lines: string[], id: string) => Promise<string[]> | string[]) {
  const calls: { lines: string[]; id: string; at: number }[] = [];
  let running = 0;
  let most = 0;
  const api: TidyApi & { cancel: ReturnType<typeof vi.fn> } = {
    available: async () => true,
    label: async (lines, id) => {
      calls.push({ lines, id, at: Date.now() });
      running++;
      most = Math.max(most, running);
      try {
        await new Promise((r) => setTimeout(r, 10));
        return await answer(lines, id);
      } finally {
        running--;
      }
    },
    cancel: vi.fn(async () => null),
  };
  return { api, calls, most: () => most };
}

const plain = (n: number, prefix = "一段没有格式的文字，写得很长很长") =>
  Array.from({ length: n }, (_, i) => `${prefix}${i}，继续写。`);

describe("labelling", () => {
  it("runs chunks two at a time and merges the AI's labels over the rules", async () => {
    const lines = plain(170);
    const { api, calls, most } = fakeApi((l) => l.map(() => "p"));
    const progress: [number, number][] = [];
    const r = await labelLines(lines, { api, onProgress: (d, t) => progress.push([d, t]) });
    expect(calls.map((c) => c.lines.length)).toEqual([80, 80, 10]);
    expect(most()).toBe(2);
    expect(calls.every((c) => /^tidy-\d+-\d+$/.test(c.id))).toBe(true);
    expect(progress).toEqual([[0, 3], [1, 3], [2, 3], [3, 3]]);
    expect(r).toMatchObject({ ai: true, configured: true, failed: 0, chunks: 3 });
  });

  it("after a rate-limit text goes one at a time and retries once after 1500 ms", async () => {
    const lines = plain(170);
    let first = true;
    const { api, calls } = fakeApi((l) => {
      if (first) {
        first = false;
        throw "请求太频繁，稍后再试";
      }
      return l.map(() => "p");
    });
    const r = await labelLines(lines, { api });
    expect(r).toMatchObject({ ai: true, failed: 0 });
    const retry = calls.findIndex((c, i) => i > 0 && c.lines.length === calls[0]!.lines.length && c.lines[0] === calls[0]!.lines[0]);
    expect(calls[retry]!.at - calls[0]!.at).toBeGreaterThanOrEqual(1490);
    expect(calls[retry]!.id).not.toBe(calls[0]!.id);
  });

  it("a chunk whose labels do not fit keeps its rule labels and is reported", async () => {
    const lines = ["标题", "一段正文，写了一些内容。", "", "另一段。"];
    const { api } = fakeApi((l) => l.map(() => "blank"));
    const r = await labelLines(lines, { api });
    expect(r).toMatchObject({ ai: false, failed: 1, error: "标签对不上原文", chunks: 1 });
    expect(r.labels).toEqual(["h1", "p", "blank", "p"]);
    expect(doneText(r)).toEqual({ text: "已规则整理（AI 没有成功：标签对不上原文），可以用撤销恢复", duration: 8000 });
  });

  it("an abort cancels the running calls", async () => {
    const controller = new AbortController();
    const { api } = fakeApi(async (l) => {
      controller.abort();
      return l.map(() => "p");
    });
    const r = await labelLines(plain(5), { api, signal: controller.signal });
    expect(r.cancelled).toBe(true);
    expect(api.cancel).toHaveBeenCalledTimes(1);
  });
});

describe("tidying a document", () => {
  const editor = (text: string) => {
    let markdown = text;
    return { getMarkdown: () => markdown, setMarkdown: vi.fn((t: string) => void (markdown = t)) };
  };

  it("puts the rebuilt text in place and says how", async () => {
    const ed = editor("周报\n\n一、本周进展\n完成了接口。\n二、下周计划\n• 联调\n• 上线");
    const toast = vi.fn();
    const { api: rules } = fakeApi(() => {
      throw "连不上 AI 服务，检查网络或地址";
    });
    expect(await tidyDocument(ed, { api: { ...rules, available: async () => false }, toast, getEditor: () => ed })).toBe(true);
    expect(ed.getMarkdown()).toBe("# 周报\n\n## 一、本周进展\n\n完成了接口。\n\n## 二、下周计划\n\n- 联调\n- 上线\n");
    expect(toast).toHaveBeenLastCalledWith("已规则整理，可以用撤销恢复", 4000);
    // Tidy again: nothing left to do.
    expect(await tidyDocument(ed, { api: { ...rules, available: async () => false }, toast, getEditor: () => ed })).toBe(false);
    expect(toast).toHaveBeenLastCalledWith("格式已经很整齐了");
  });

  it("uses the AI's labels where the rules leave lines open", async () => {
    const ed = editor("会议纪要\n时间和地点都定了\n大家讨论了很多事情，最后达成一致。");
    const toast = vi.fn();
    const { api } = fakeApi(() => ["h1", "h2", "p"]);
    expect(await tidyDocument(ed, { api, toast, getEditor: () => ed })).toBe(true);
    expect(ed.getMarkdown()).toBe("# 会议纪要\n\n## 时间和地点都定了\n\n大家讨论了很多事情，最后达成一致。\n");
    expect(toast).toHaveBeenLastCalledWith("已AI 整理，可以用撤销恢复", 4000);
  });

  it("keeps the user's text when the document changed meanwhile, and says so", async () => {
    const ed = editor("一段纯文字。\n另一段纯文字，还有更多。");
    const toast = vi.fn();
    const { api } = fakeApi((l) => {
      ed.setMarkdown("用户刚改过的内容");
      return l.map((line) => (line.trim() ? "p" : "blank"));
    });
    expect(await tidyDocument(ed, { api, toast, getEditor: () => ed })).toBe(false);
    expect(toast).toHaveBeenCalledWith("整理期间文档已变动，已保留你的最新内容");
    expect(ed.getMarkdown()).toBe("用户刚改过的内容");
  });

  it.each([
    ["an empty document", "  \n", "文档是空的"],
  ])("%s", async (_name, text, message) => {
    const ed = editor(text);
    const toast = vi.fn();
    expect(await tidyDocument(ed, { api: fakeApi(() => []).api, toast, getEditor: () => ed })).toBe(false);
    expect(toast).toHaveBeenCalledWith(message);
  });
});

describe("the hint button", () => {
  const skeleton = () => {
    document.body.innerHTML = '<div id="tidy-hint" hidden><button class="go" type="button"></button><button class="close" type="button"></button></div>';
    return document.getElementById("tidy-hint")!;
  };

  it("shows for text that looks unformatted, runs the tidy, and stays away once dismissed", async () => {
    const { createTidyHint } = await import("../../src/ai/tidy");
    const button = skeleton();
    let markdown = "一、背景\n正文内容写在这里。\n二、目标\n更多内容写在这里。";
    const editor = { getMarkdown: () => markdown, setMarkdown: (t: string) => void (markdown = t) };
    const toast = vi.fn();
    const { api } = fakeApi((l) => l.map((line) => (line.trim() ? "p" : "blank")));
    const hint = createTidyHint({ button, api: { ...api, available: async () => false }, toast, getEditor: () => editor, docKey: () => "doc-a" });
    expect(button.querySelector(".go")!.getAttribute("title")).toBe("一键整理格式（Ctrl+Alt+L）");
    expect(button.querySelector(".close")!.getAttribute("title")).toBe("本篇不再提示");
    hint.schedule(0);
    await until(() => button.classList.contains("show"), "the hint");
    expect(button.hidden).toBe(false);
    (button.querySelector(".go") as HTMLButtonElement).click();
    await until(() => toast.mock.calls.length === 1, "the tidy");
    expect(markdown).toBe("## 一、背景\n\n正文内容写在这里。\n\n## 二、目标\n\n更多内容写在这里。\n");
    await until(() => !button.classList.contains("busy"), "the end of the run", 3000);
    expect(button.querySelector(".go")!.textContent).toBe("✦一键整理");

    markdown = "一、背景\n正文。\n二、目标\n更多。";
    (button.querySelector(".close") as HTMLButtonElement).click();
    hint.schedule(0);
    await new Promise((r) => setTimeout(r, 20));
    expect(button.classList.contains("show")).toBe(false);
    hint.destroy();
  });

  it("leaves with its document: another one mounted never shows it before it is looked at", async () => {
    const { createTidyHint } = await import("../../src/ai/tidy");
    const button = skeleton();
    const untidy = { getMarkdown: () => "一、背景\n正文内容写在这里。\n二、目标\n更多内容写在这里。" };
    let current: { getMarkdown(): string } | null = untidy;
    const { api } = fakeApi(() => []);
    const hint = createTidyHint({ button, api: { ...api, available: async () => false }, toast: vi.fn(), getEditor: () => current, docKey: () => "doc" });
    hint.schedule(0);
    await until(() => button.classList.contains("show"), "the hint");
    // A new tab: its editor is not there yet, and the next look is a while away.
    current = null;
    hint.schedule();
    expect(button.classList.contains("show")).toBe(false);
    hint.destroy();
  });
});
