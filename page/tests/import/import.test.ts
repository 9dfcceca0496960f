import { describe, expect, it, vi } from "vitest";
import type { ImportResult } from "../../src/bridge";
import { importToastText, openFromLink, privateHost, type OpenFromLinkOptions } from "../../src/import";

const result = (r: Partial<ImportResult>): ImportResult => ({ path: "/lib/h/a.md", root: "/lib/h", kind: "file", title: "a.md", files: 1, skipped: 0, replaced: false, ...r });

function setup(answers: unknown[], { prompt = "https://x.example/a.md", confirms = [] as boolean[] } = {}) {
  const order: string[] = [];
  const calls: string[][] = [];
  const bridge = {
    openFromUrl: vi.fn(async (_url: string, hosts: string[] = []) => {
      calls.push(hosts);
      const next = answers.shift();
      if (typeof next === "string") throw next;
      return next as ImportResult;
    }),
    confirm: vi.fn(async (title: string) => (title === "没有下载成功" ? true : confirms.shift() ?? false)),
  };
  let loading = 0;
  const options: OpenFromLinkOptions = {
    bridge,
    prompt: vi.fn(async () => prompt as string | null),
    toast: vi.fn(),
    withLoadingIndicator: vi.fn(async (work) => {
      loading++;
      return work();
    }),
    openFolder: vi.fn(async (f: string) => void order.push(`folder ${f}`)),
    openPath: vi.fn(async (p: string) => void order.push(`path ${p}`)),
  };
  return { options, bridge, calls, order, loadings: () => loading };
}

describe("open from a link", () => {
  it.each([
    [result({}), "已下载 a.md"],
    [result({ kind: "tweet", title: "帖", skipped: 0 }), "已下载《帖》"],
    [result({ kind: "tweet", title: "帖", skipped: 2 }), "已下载《帖》，有 2 张图片没能下载。再下载一次这个链接即可重试"],
    [result({ kind: "book", title: "书", files: 12 }), "已下载《书》，共 12 个文件"],
    [result({ kind: "book", title: "书", files: 12, skipped: 3, replaced: true }), "已下载《书》，共 12 个文件，另有 3 个文件因本系统无法保存而跳过，同名书已在书库里，这次是覆盖更新"],
  ])("toast text %#", (r, text) => expect(importToastText(r)).toBe(text));

  it("finds the host after the marker up to white space", () => {
    expect(privateHost("NEED_PRIVATE\t192.168.1.9")).toBe("192.168.1.9");
    expect(privateHost("Error: NEED_PRIVATE\tlan.example more")).toBe("lan.example");
    expect(privateHost("NEED_PRIVATE 192.168.1.9")).toBeNull();
    expect(privateHost("这不是一个有效的链接")).toBeNull();
  });

  it("a blank or cancelled prompt does nothing", async () => {
    for (const answer of ["   ", null]) {
      const { options, bridge } = setup([], { prompt: answer as string });
      await openFromLink(options);
      expect(options.withLoadingIndicator).not.toHaveBeenCalled();
      expect(bridge.openFromUrl).not.toHaveBeenCalled();
      expect(bridge.confirm).not.toHaveBeenCalled();
    }
  });

  it("asks for each private host inside one loading indicator, then opens the folder before the document", async () => {
    const { options, bridge, calls, order, loadings } = setup(["NEED_PRIVATE\ta.lan", "NEED_PRIVATE\tb.lan", result({ kind: "tweet", title: "帖", skipped: 2 })], {
      prompt: "  https://x.example/p  ",
      confirms: [true, true],
    });
    await openFromLink(options);
    expect(bridge.openFromUrl.mock.calls.map((c) => c[0])).toEqual(Array(3).fill("https://x.example/p"));
    expect(calls).toEqual([[], ["a.lan"], ["a.lan", "b.lan"]]);
    expect(bridge.confirm.mock.calls).toEqual([
      ["允许这一次访问本机或局域网", "「a.lan」不在公网上。只在这一次下载里允许它，跳到别的内网地址还会再问。", "允许这一次"],
      ["允许这一次访问本机或局域网", "「b.lan」不在公网上。只在这一次下载里允许它，跳到别的内网地址还会再问。", "允许这一次"],
    ]);
    expect(loadings()).toBe(1);
    expect(order).toEqual(["folder /lib/h", "path /lib/h/a.md"]);
    expect(options.toast).toHaveBeenCalledWith("已下载《帖》，有 2 张图片没能下载。再下载一次这个链接即可重试", 8000);
  });

  it("declining ends with 已取消; a fourth host shows the marker itself; shell texts stay as they are", async () => {
    const declined = setup(["NEED_PRIVATE\ta.lan"], { confirms: [false] });
    await openFromLink(declined.options);
    expect(declined.bridge.confirm).toHaveBeenLastCalledWith("没有下载成功", "已取消", "知道了");
    expect(declined.options.openPath).not.toHaveBeenCalled();

    const many = setup(["NEED_PRIVATE\ta", "NEED_PRIVATE\tb", "NEED_PRIVATE\tc", "NEED_PRIVATE\td"], { confirms: [true, true, true] });
    await openFromLink(many.options);
    expect(many.calls.at(-1)).toEqual(["a", "b", "c"]);
    expect(many.bridge.confirm).toHaveBeenLastCalledWith("没有下载成功", "NEED_PRIVATE\td", "知道了");

    const plain = setup(["这个文件是空的"]);
    await openFromLink(plain.options);
    expect(plain.bridge.confirm.mock.calls).toEqual([["没有下载成功", "这个文件是空的", "知道了"]]);

    // A failure while opening goes to the same dialog; a file import toasts for the default time.
    const opening = setup([result({ root: "" })]);
    (opening.options.openPath as ReturnType<typeof vi.fn>).mockRejectedValueOnce(new Error("无法打开"));
    await openFromLink(opening.options);
    expect(opening.options.openFolder).not.toHaveBeenCalled();
    expect(opening.bridge.confirm).toHaveBeenLastCalledWith("没有下载成功", "无法打开", "知道了");

    const file = setup([result({})]);
    await openFromLink(file.options);
    expect(file.options.toast).toHaveBeenCalledWith("已下载 a.md", 2400);
  });
});
