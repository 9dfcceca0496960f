import { afterEach, describe, expect, it, vi } from "vitest";
import { fileItem, openPalette, paletteGroups, rankItems, type PaletteItem } from "../../src/commands/palette";
import { COMMON_COMMANDS, CommandTable } from "../../src/commands/table";
import { keyLabel } from "../../src/keys";
import { until } from "../until";

const commands: PaletteItem[] = CommandTable.map((c) => ({
  title: c.title,
  hint: keyLabel(c.keys),
  keywords: c.keywords,
  common: COMMON_COMMANDS.includes(c.id),
  run: () => {},
}));
const file = (path: string, root: string | null = "/notes") => fileItem(path, root, () => {});
const titles = (items: PaletteItem[]) => items.map((i) => i.title);

describe("palette ranking", () => {
  it.each([
    // Titles beginning with the text, then titles containing it, each in table order.
    ["打开", ["打开文件…", "打开文件夹…", "以源码打开…", "从链接打开…", "快速打开…", "重新打开关闭的标签页"]],
    // Keywords count after titles: "导出" begins four titles, "word" only the keywords of one.
    ["导出", ["导出为网页…", "导出为 Word…", "导出为 PDF…", "导出为图片…"]],
    ["WORD", ["导出为 Word…"]],
    ["置顶", ["置顶此文件", "取消置顶"]],
    // Hints are searched last: the key label of Mod+Shift+D.
    ["ctrl+shift+d", ["切换浅色 / 深色"]],
    ["  zoom  ", ["放大", "缩小", "实际大小"]],
    ["nothing-like-this", []],
  ])("%j lists %j", (query, expected) => {
    const groups = paletteGroups("all", query, { commands, recent: [], files: [] });
    const listed = groups.length ? titles(groups[0].items) : [];
    expect(listed.slice(0, expected.length)).toEqual(expected);
    if (expected.length === 0) expect(groups).toEqual([]);
    else expect(groups[0].name).toBe("命令");
  });

  it("keeps the source order among equal scores", () => {
    const items = ["b-x", "a-x", "x-a"].map((title) => ({ title, hint: "", keywords: "", common: false, run() {} }));
    expect(titles(rankItems(items, "x"))).toEqual(["x-a", "b-x", "a-x"]);
  });
});

describe("palette groups", () => {
  const recent = [file("/notes/a.md"), file("/elsewhere/b.md")];

  it("shows common commands, the rest, then recent files when nothing is typed", () => {
    const groups = paletteGroups("all", "", { commands, recent, files: [file("/notes/a.md"), file("/notes/c.md")] });
    expect(groups.map((g) => g.name)).toEqual(["常用", "全部命令", "最近的文件"]);
    expect(titles(groups[0].items)).toEqual(["打开文件…", "打开文件夹…", "从链接打开…", "快速打开…", "一键整理格式", "导出为 Word…", "设置…", "键盘快捷键与功能…"]);
    expect(groups[1].items).toHaveLength(CommandTable.length - 8);
  });

  it("quick open lists recent files, then the folder's files not already listed, at most 60", () => {
    const files = [file("/notes/a.md"), ...Array.from({ length: 500 }, (_, i) => file(`/notes/sub/f${i}.md`))];
    const groups = paletteGroups("files", "", { commands: [], recent, files });
    expect(groups.map((g) => g.name)).toEqual(["最近的文件", "文件"]);
    expect(groups[1].items).toHaveLength(60);
    expect(titles(groups[1].items)).not.toContain("a.md");
    const typed = paletteGroups("files", "a.md", { commands: [], recent, files });
    expect(typed.map((g) => [g.name, titles(g.items)])).toEqual([["文件", ["a.md"]]]);
  });

  it.each([
    // No folder: the recent files are all there is to find.
    ["files", "b.md", [], [["文件", ["b.md"]]]],
    ["all", "B", [], [["命令", null], ["文件", ["b.md"]]]],
    // A folder: a recent file elsewhere is found too, and one inside it is listed once.
    ["files", ".md", [file("/notes/a.md"), file("/notes/c.md")], [["文件", ["a.md", "b.md", "c.md"]]]],
  ] as const)("typing in %s mode %j finds recent files", (mode, query, files, expected) => {
    const groups = paletteGroups(mode, query, { commands, recent, files: [...files] });
    expect(groups.map((g) => [g.name, expected.find(([n]) => n === g.name)?.[1] === null ? null : titles(g.items)])).toEqual(expected);
  });

  it("hints where a file lies", () => {
    expect(file("/notes/a.md").hint).toBe("notes");
    expect(file("/notes/sub/deep/a.md").hint).toBe("sub/deep");
    expect(file("/elsewhere/b.md").hint).toBe("/elsewhere");
    expect(file("/x/c.md", null).hint).toBe("/x");
  });
});

describe("the palette overlay", () => {
  afterEach(() => document.body.replaceChildren());

  it("filters, moves the selection without wrapping and runs the selected row after closing", () => {
    const ran: string[] = [];
    const items = ["打开文件…", "打开文件夹…", "保存"].map((title) => ({
      title, hint: "", keywords: "", common: false,
      run: () => ran.push(`${title} open=${document.querySelector(".palette-overlay") !== null}`),
    }));
    openPalette({ doc: document, mode: "all", commands: () => items, recent: () => [], files: () => null });
    const input = document.querySelector<HTMLInputElement>(".palette input")!;
    expect(input.placeholder).toBe("输入命令或文件名");
    expect(document.activeElement).toBe(input);
    input.value = "打开";
    input.dispatchEvent(new Event("input"));
    const key = (k: string) => input.dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    key("ArrowDown");
    key("ArrowDown");
    key("ArrowDown");
    expect(document.querySelector(".result.selected .label")?.textContent).toBe("打开文件夹…");
    key("ArrowUp");
    key("ArrowUp");
    expect(document.querySelector(".result.selected .label")?.textContent).toBe("打开文件…");
    key("Enter");
    expect(ran).toEqual(["打开文件… open=false"]);
  });

  it("says it is looking for files until the folder answers, then what it found", async () => {
    let answer!: (items: PaletteItem[]) => void;
    const files = new Promise<PaletteItem[]>((r) => (answer = r));
    openPalette({ doc: document, mode: "files", commands: () => [], recent: () => [], files: () => files });
    const results = () => document.querySelector(".palette .results")!.textContent;
    expect(document.querySelector<HTMLInputElement>(".palette input")!.placeholder).toBe("输入文件名");
    expect(results()).toBe("正在查找文件…");
    answer([]);
    await until(() => expect(results()).toBe("没有找到匹配的内容"));
  });

  it("closes with Escape and on a press of the backdrop, one palette at a time", () => {
    const onClose = vi.fn();
    const open = () => openPalette({ doc: document, mode: "all", commands: () => [], recent: () => [], files: () => null, onClose });
    open();
    open();
    expect(document.querySelectorAll(".palette-overlay")).toHaveLength(1);
    document.querySelector(".palette input")!.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true }));
    expect(document.querySelector(".palette-overlay")).toBeNull();
    const handle = open();
    handle.element.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(document.querySelector(".palette-overlay")).toBeNull();
    expect(onClose).toHaveBeenCalledTimes(3);
  });
});
