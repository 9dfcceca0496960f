// The rich editor's handle: loading, editing and handing back Markdown in the
// program's dialect, and the handle operations other components rely on.

import { afterEach, describe, expect, it, vi } from "vitest";
import { NodeSelection, TextSelection } from "@milkdown/kit/prose/state";
import { afterFrame, endOfText, mountRich, unmount, until, type Mounted } from "./mount";
import { settle as settleDocument, type RichEditorOptions } from "../../src/editor/rich-editor";
import { isDestructiveChange } from "../../src/documents/guard";
import { generateMarkdown } from "../markdown/generate";
import { createKit } from "../markdown/kit";

const mounted: Mounted[] = [];
async function open(text: string, extra: Partial<RichEditorOptions> = {}): Promise<Mounted> {
  const m = await mountRich(text, extra);
  mounted.push(m);
  return m;
}
afterEach(async () => {
  for (const m of mounted.splice(0)) await unmount(m);
});

function select(m: Mounted, from: number, to = from) {
  const view = m.handle.view;
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, from, to)));
}

describe("loading, editing and handing back Markdown", () => {
  it("keeps untouched blocks, items and rows as they were and writes edited ones in the program's dialect", async () => {
    const text = 'Intro *text*\n\n* one\n* two\n\n| 名称 | v |\n|---|---|\n| 中文测试 | x |\n\n![photo|0.50](a.png "cap")\n';
    const m = await open(text);
    expect(m.handle.getMarkdown()).toBe(text);
    select(m, endOfText(m, "two"));
    m.handle.insert(" more");
    expect(m.handle.getMarkdown()).toBe(text.replace("* two", "* two more"));
    select(m, endOfText(m, "中文测试"));
    m.handle.insert("!");
    expect(m.handle.getMarkdown()).toBe('Intro *text*\n\n* one\n* two more\n\n| 名称 | v |\n|---|---|\n| 中文测试! | x |\n\n![photo|0.50](a.png "cap")\n');
    expect(m.onChange).toHaveBeenCalled();
  });

  it("opens a long document, parsed in slices, as the kit's own parser reads it", async () => {
    const text = generateMarkdown({ seed: 5, size: 60000, bigTableRows: 30 });
    const kit = await createKit();
    const m = await open(text);
    // Two editors have two schemas, so the documents are compared as data.
    expect(m.handle.snapshot().toJSON()).toEqual(settleDocument(kit.kitParse(text)).toJSON());
    expect(m.handle.getMarkdown()).toBe(text);
    await kit.crepe.destroy();
  });

  it("counts only what the user removed, not what rewriting an edited block left out", async () => {
    // A heading underlined far longer than the dialect writes one: one typed letter rewrites it much shorter.
    const pad = " ".repeat(40);
    const rows = Array.from({ length: 30 }, (_, i) => `| cell ${i}${pad} | x${pad} |`).join("\n");
    const text = `Notes\n${"=".repeat(600)}\n\n| head${pad} | h${pad} |\n|---|---|\n${rows}\n\n${"Long paragraph words. ".repeat(40)}\n`;
    const m = await open(text);
    const before = m.handle.snapshot();
    select(m, endOfText(m, "Notes"));
    m.handle.insert("!");
    const saved = m.handle.getMarkdown();
    expect(text.length - saved.length).toBeGreaterThan(500);
    const removed = m.handle.removedSince(before, m.handle.snapshot());
    expect(removed).toBe(0);
    expect(isDestructiveChange(text, saved, removed).destructive).toBe(false);
    // Deleting the paragraph is a removal the guard must see.
    const view = m.handle.view;
    const d = view.state.doc;
    const at = d.child(0).nodeSize + d.child(1).nodeSize;
    view.dispatch(view.state.tr.delete(at, at + d.child(2).nodeSize));
    expect(m.handle.removedSince(before, m.handle.snapshot())).toBeGreaterThanOrEqual(880);
  });

  it("clamps a resized image to the sizes a reopened file can express", async () => {
    const m = await open("![photo](a.png)\n");
    const view = m.handle.view;
    // The kit's resize handle sets ratios above 1, or Infinity for images without a natural size.
    view.dispatch(view.state.tr.setNodeAttribute(0, "ratio", 1.35));
    expect(m.handle.getMarkdown()).toBe("![photo](a.png)\n");
    view.dispatch(view.state.tr.setNodeAttribute(0, "ratio", 0.25));
    expect(m.handle.getMarkdown()).toBe("![photo|0.25](a.png)\n");
  });

  it("hands back the Markdown of an earlier snapshot, in slices", async () => {
    const m = await open("first\n");
    const before = m.handle.snapshot();
    select(m, endOfText(m, "first"));
    m.handle.insert(" second");
    expect(await m.handle.getMarkdownAsync(before)).toBe("first\n");
    expect(await m.handle.getMarkdownAsync()).toBe("first second\n");
  });

  it("replaces the whole content with setMarkdown in one undoable step", async () => {
    const m = await open("old\n");
    m.handle.setMarkdown("# New\n\n- a\n");
    expect(m.handle.getMarkdown()).toBe("# New\n\n- a\n");
    expect(m.handle.view.state.doc.lastChild?.type.name).toBe("paragraph");
    m.handle.command("undo");
    expect(m.handle.getMarkdown()).toBe("old\n");
  });
});

describe("isEmpty", () => {
  it.each([
    ["a new document", "", undefined, true],
    ["a paragraph of spaces", "", (m: Mounted) => m.handle.insert("   "), true],
    ["a word", "word\n", undefined, false],
    ["an image block", "![x](a.png)\n", undefined, false],
    ["two empty paragraphs", "", (m: Mounted) => m.handle.view.dispatch(m.handle.view.state.tr.split(1)), false],
    [
      "a paragraph holding only an inline image",
      "",
      (m: Mounted) => {
        const { state } = m.handle.view;
        m.handle.view.dispatch(state.tr.insert(1, state.schema.nodes["image"]!.create({ src: "a.png" })));
      },
      false,
    ],
  ])("%s: %s", async (_name, text, act, expected) => {
    const m = await open(text);
    act?.(m);
    expect(m.handle.isEmpty()).toBe(expected);
  });
});

describe("matches, commands and insert", () => {
  it("matches a snapshot whose edit was undone, but not one from before a different edit", async () => {
    const m = await open("alpha\n");
    const before = m.handle.snapshot();
    select(m, endOfText(m, "alpha"));
    m.handle.insert("!");
    m.handle.command("undo");
    expect(m.handle.matches(before)).toBe(true);
    m.handle.insert("?");
    expect(m.handle.matches(before)).toBe(false);
    expect(m.handle.matches(null)).toBe(false);
  });

  it.each([
    ["bold", "**make** this\n"],
    ["italic", "*make* this\n"],
    ["strikethrough", "~~make~~ this\n"],
    ["inline-code", "`make` this\n"],
    ["code", "make this\n"],
    ["toString", "make this\n"],
  ])("runs %s on the selection (other names do nothing) and focuses either way", async (name, expected) => {
    const m = await open("make this\n");
    const focus = vi.spyOn(m.handle.view, "focus");
    select(m, 1, 5);
    m.handle.command(name);
    expect(m.handle.getMarkdown()).toBe(expected);
    expect(focus).toHaveBeenCalled();
  });

  it("undoes and redoes", async () => {
    const m = await open("one\n");
    select(m, 4);
    m.handle.insert(" two");
    m.handle.command("undo");
    expect(m.handle.getMarkdown()).toBe("one\n");
    m.handle.command("redo");
    expect(m.handle.getMarkdown()).toBe("one two\n");
  });

  it("replaces the selection on insert and ignores empty text", async () => {
    const m = await open("hello world\n");
    select(m, 7, 12);
    m.handle.insert("");
    expect(m.onChange).not.toHaveBeenCalled();
    m.handle.insert("there");
    expect(m.handle.getMarkdown()).toBe("hello there\n");
  });
});

describe("links", () => {
  const click = (el: Element, type: "mousedown" | "click", mods: MouseEventInit = {}) => {
    const e = new MouseEvent(type, { bubbles: true, cancelable: true, ...mods });
    el.dispatchEvent(e);
    return e;
  };

  it("opens a link outside on Ctrl or Cmd+click without moving the caret, and leaves plain clicks alone", async () => {
    const m = await open("see [site](https://example.com/a) and [local](./notes.md)\n");
    select(m, 2);
    const [site, local] = [...m.handle.view.dom.querySelectorAll("a")];
    for (const mods of [{ ctrlKey: true }, { metaKey: true }]) {
      expect(click(site!, "mousedown", mods).defaultPrevented).toBe(true);
      expect(click(site!, "click", mods).defaultPrevented).toBe(true);
    }
    expect(m.services.onOpenLink.mock.calls).toEqual([["https://example.com/a"], ["https://example.com/a"]]);
    expect(m.handle.view.state.selection.from).toBe(2);

    // Only web and mail links leave the program.
    click(local!, "click", { ctrlKey: true });
    expect(m.services.onOpenLink).toHaveBeenCalledTimes(2);

    expect(click(site!, "click").defaultPrevented).toBe(false);
    expect(m.services.onOpenLink).toHaveBeenCalledTimes(2);

    await m.handle.destroy();
    click(site!, "click", { ctrlKey: true });
    expect(m.services.onOpenLink).toHaveBeenCalledTimes(2);
    mounted.splice(mounted.indexOf(m), 1);
    m.pane.remove();
  });
});

describe("keys held through a switch", () => {
  it.each([
    ["a link", "intro\n\n[LOW](https://low.example) rest\n", "[LOW](https://low.example)"],
    ["a link holding an image", "intro\n\n[![NPM version](https://img.example/v.svg)](https://npm.example) rest\n", "[![NPM version](https://img.example/v.svg)](https://npm.example)"],
  ])("land before %s that starts the block left at the top, never inside it", async (_name, text, link) => {
    const m = await open(text);
    const second = m.handle.view.state.doc.child(0).nodeSize;
    // Where the anchor logic puts the caret: the start of the block.
    m.handle.setPosition({ mode: "rich", anchor: second, top: { pos: second, offset: 0 } });
    for (const key of ["K", "E", "Y"]) m.handle.typeKey({ key, shiftKey: true });
    const out = m.handle.getMarkdown();
    expect(out).toContain(`KEY${link} rest`);
    m.handle.typeKey({ key: "s", shiftKey: false });
    expect(m.handle.getMarkdown()).toContain(`KEYs${link} rest`);
  });
});

describe("texts and features", () => {
  it("shows the Chinese labels of the placeholder, slash menu, toolbar, image block and link editor", async () => {
    const m = await open("![]()\n", {
      parts: { ai: { openMenu: () => {}, slashItems: () => [{ key: "polish", label: "润色", run() {} }] } },
    });
    m.handle.setMarkdown("");
    expect(m.root.querySelector("[data-placeholder]")?.getAttribute("data-placeholder")).toBe("开始写作，或输入 / 插入内容");
    m.handle.setMarkdown("![]()\n");
    await until(() => {
      const menu = [...document.querySelectorAll(".milkdown-slash-menu")].pop()!;
      const groups = [...menu.querySelectorAll(".menu-groups .menu-group")].map((g) => [...g.querySelectorAll("li")].map((li) => li.textContent?.trim()));
      expect(groups).toEqual([
        ["正文", "一级标题", "二级标题", "三级标题", "四级标题", "五级标题", "六级标题", "引用", "分割线"],
        ["无序列表", "有序列表", "任务列表"],
        ["图片", "代码块", "表格"],
        ["润色"],
      ]);
      expect([...menu.querySelectorAll(".tab-group li")].map((li) => li.textContent?.trim())).toEqual(["文本", "列表", "插入", "AI 改写"]);
      expect([...m.root.querySelectorAll(".milkdown-toolbar [data-toolbar-item]")].map((b) => b.getAttribute("aria-label"))).toEqual([
        "加粗", "斜体", "删除线", "行内代码", "行内公式", "链接", "AI 改写",
      ]);
      const image = m.root.querySelector(".milkdown-image-block")!;
      expect(image.querySelector(".uploader")?.textContent).toBe("选择图片");
      expect(image.querySelector(".placeholder .text")?.textContent).toBe("或粘贴图片链接");
      expect(m.root.querySelector(".milkdown-link-edit input")?.getAttribute("placeholder")).toBe("粘贴或输入链接");
    });
  });

  it("keeps the slash menu's AI group in step with the AI status while the editor lives", async () => {
    let items: { key: string; label: string; run(): void }[] = [];
    const listeners = new Set<() => void>();
    const m = await open("Text\n", {
      parts: {
        ai: {
          slashItems: () => items,
          onSlashItemsChanged: (listener) => {
            listeners.add(listener);
            return () => listeners.delete(listener);
          },
        },
      },
    });
    const menu = await until(() => [...document.querySelectorAll(".milkdown-slash-menu")].pop() ?? expect.fail("no slash menu"));
    const tabs = () => [...menu.querySelectorAll(".tab-group li")].map((li) => li.textContent?.trim());
    const aiEntries = () => [...menu.querySelectorAll(".menu-group")].filter((g) => g.querySelector("h6")?.textContent === "AI 改写").flatMap((g) => [...g.querySelectorAll("li")].map((li) => li.textContent?.trim()));
    const change = (next: typeof items) => {
      items = next;
      for (const listener of listeners) listener();
    };
    expect(tabs()).not.toContain("AI 改写");
    change([{ key: "ai-polish", label: "润色（上一段）", run() {} }]);
    await until(() => expect(aiEntries()).toEqual(["润色（上一段）"]));
    change([...items, { key: "ai-custom-1", label: "公文（上一段）", run() {} }]);
    await until(() => expect(aiEntries()).toEqual(["润色（上一段）", "公文（上一段）"]));
    change([]);
    await until(() => expect(tabs()).not.toContain("AI 改写"));
    await m.handle.destroy();
    mounted.splice(mounted.indexOf(m), 1);
    m.pane.remove();
    expect(listeners.size).toBe(0);
  });

  it("keeps the selection on a press of the toolbar's AI item and opens the AI menu once", async () => {
    const openMenu = vi.fn();
    const m = await open("pick words here\n", { parts: { ai: { openMenu } } });
    select(m, 1, 5);
    const item = document.querySelector<HTMLElement>('.milkdown-toolbar [data-toolbar-item="ai"]')!;
    const down = new MouseEvent("mousedown", { bubbles: true, cancelable: true });
    item.dispatchEvent(down);
    expect(down.defaultPrevented).toBe(true);
    item.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect(openMenu).toHaveBeenCalledTimes(1);
    expect(openMenu.mock.calls[0]![0]).toMatchObject({ view: m.handle.view, mode: "single", anchor: null });
    // With the menu already open, a click does not open another.
    const popup = document.createElement("div");
    popup.className = "popup-menu";
    document.body.append(popup);
    item.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    popup.remove();
    expect(openMenu).toHaveBeenCalledTimes(1);
    expect(m.handle.view.state.selection.from).toBe(1);
  });

  it("wires the other features' parts in and tears them down on destroy", async () => {
    const removed: string[] = [];
    const lazy = vi.fn(() => []);
    const m = await open("text\n", {
      readonly: true,
      parts: {
        lazy,
        marginClicks: () => () => removed.push("margin"),
        relabelCodeBlocks: () => () => removed.push("relabel"),
        windowsBlockDrag: () => () => removed.push("drag"),
        ai: { plugins: vi.fn(() => []), resetGhost: vi.fn() },
      },
    });
    expect(lazy).toHaveBeenCalledWith(m.pane);
    expect(m.handle.view.editable).toBe(false);
    await m.handle.destroy();
    mounted.splice(mounted.indexOf(m), 1);
    expect(removed.sort()).toEqual(["margin", "relabel"]);
  });

  it("warms the serializer in the background and stops warming once destroyed", async () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout"] });
    try {
      const m = await open(Array.from({ length: 300 }, (_, i) => `paragraph ${i}`).join("\n\n") + "\n");
      // Untouched blocks are written as their source text; an edited one is what warming serialises.
      const view = m.handle.view;
      view.dispatch(view.state.tr.insertText("x", 1));
      const serialize = vi.spyOn(m.handle.view.state.doc.type.schema, "text");
      vi.advanceTimersByTime(299);
      expect(serialize).not.toHaveBeenCalled();
      vi.advanceTimersByTime(1);
      // Each warm slice builds sentinel paragraphs through the schema.
      expect(serialize).toHaveBeenCalled();
      await m.handle.destroy();
      mounted.splice(mounted.indexOf(m), 1);
      serialize.mockClear();
      vi.advanceTimersByTime(1000);
      expect(serialize).not.toHaveBeenCalled();
    } finally {
      vi.useRealTimers();
    }
  });
});

describe("node selections", () => {
  it("keeps a selected image block selectable without changing the document", async () => {
    const m = await open("![a](a.png)\n");
    const view = m.handle.view;
    view.dispatch(view.state.tr.setSelection(NodeSelection.create(view.state.doc, 0)));
    await afterFrame();
    expect(m.onChange).not.toHaveBeenCalled();
  });
});
