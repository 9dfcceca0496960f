// Code blocks: language names and list, the diagram preview, the slash items,
// and formula blocks versus TeX listings on save.

import { languages as catalogue } from "@codemirror/language-data";
import { codeBlockConfig } from "@milkdown/kit/component/code-block";
import { describe, expect, it, vi } from "vitest";
import { TextSelection } from "@milkdown/kit/prose/state";
import "../../src/editor/plugins";
import { richEditorParts } from "../../src/editor/rich-editor";
import { codeLanguages, displayName } from "../../src/editor/plugins/code-languages";
import { loadCodeBlockKit } from "../../src/editor/code-block-late";
import {
  DIAGRAM_ITEMS,
  diagramPreview,
  extendSlashMenu,
  FORMULA_ITEM,
  insertCodeItem,
  relabel,
} from "../../src/editor/plugins/code-blocks";
import { EditorView as CodeView } from "@codemirror/view";
import type { MenuBuilder } from "../../src/editor/labels";
import { afterFrame, endOfText, mountEach, until } from "./mount";

const open = mountEach();

describe("language names", () => {
  it.each([
    ["latex", "公式"],
    ["LaTeX", "公式"],
    ["Mermaid", "流程图"],
    [" text ", "纯文本"],
    ["PlainText", "纯文本"],
    ["", "纯文本"],
    ["py", "Python"],
    ["js", "JavaScript"],
    ["rust", "Rust"],
    ["made-up-lang", "made-up-lang"],
  ])("%j shows as %j", (value, shown) => {
    expect(displayName(value)).toBe(shown);
  });

  it("puts Mermaid first and finds formulas and diagrams by their Chinese names", () => {
    const list = codeLanguages();
    expect(list[0]!.name).toBe("mermaid");
    // What the picker does with a typed filter: name or alias contains it.
    const pick = (filter: string) => list.filter((l) => l.name.toLowerCase().includes(filter) || l.alias.some((a) => a.includes(filter))).map((l) => l.name);
    expect(pick("公式")).toEqual(["LaTeX"]);
    expect(pick("math")).toContain("LaTeX");
    expect(pick("流程图")).toEqual(["mermaid"]);
    expect(pick("flowchart")).toEqual(["mermaid"]);
    const latex = list.find((l) => l.name === "LaTeX")!;
    expect(new Set(latex.alias).size).toBe(latex.alias.length);
    expect(list.length).toBe(144);
  });

  it("relabels language buttons to their display names", async () => {
    await loadCodeBlockKit();
    const root = document.createElement("div");
    root.innerHTML = '<button class="language-button">latex<div class="expand-icon"></div></button><button class="language-button">py</button><button class="language-button">Go</button>';
    relabel(root);
    expect([...root.querySelectorAll(".language-button")].map((b) => b.firstChild!.textContent)).toEqual(["公式", "Python", "Go"]);
  });
});

describe("diagram preview", () => {
  it("renders Mermaid blocks in any letter case and nothing else", async () => {
    const render = vi.fn(async () => "<svg><text>ok</text></svg>");
    const preview = diagramPreview(render);
    const apply = vi.fn();
    expect(preview("python", "x = 1", apply)).toBeNull();
    expect(preview("MerMaid", "graph LR\n  a --> b", apply)).toBeUndefined();
    await until(() => expect(apply).toHaveBeenCalled());
    expect(render).toHaveBeenCalledWith("graph LR\n  a --> b");
    expect(apply).toHaveBeenCalledWith("<svg><text>ok</text></svg>");
  });

  it("never lets an older, slower drawing land over a newer text or a block that left Mermaid", async () => {
    const waiting = new Map<string, (svg: string) => void>();
    const render = (text: string) => new Promise<string>((resolve) => waiting.set(text, resolve));
    const preview = diagramPreview(render);
    let shown: unknown = "nothing";
    const apply = (value: unknown) => void (shown = value);
    preview("mermaid", "graph A", apply);
    preview("mermaid", "graph B", apply);
    waiting.get("graph B")!("<svg>B</svg>");
    // Whatever the finished drawing set off has run by the next frame.
    await afterFrame();
    // The newer drawing waits for the older one to be applied first.
    expect(shown).toBe("nothing");
    waiting.get("graph A")!("<svg>A</svg>");
    await until(() => expect(shown).toBe("<svg>B</svg>"));
    // Turned into another language while a drawing was still under way.
    preview("mermaid", "graph C", apply);
    expect(preview("python", "graph C", apply)).toBeNull();
    waiting.get("graph C")!("<svg>C</svg>");
    await until(() => expect(shown).toBeNull());
  });

  it("shows the failure and its reason as text in place", async () => {
    const apply = vi.fn();
    diagramPreview(async () => Promise.reject(new Error("Parse error on line 2 <b>")))("mermaid", "graph ???", apply);
    await until(() => expect(apply).toHaveBeenCalled());
    const box = apply.mock.calls[0]![0] as HTMLElement;
    expect(box.firstChild!.textContent).toBe("无法绘制这个流程图");
    expect(box.querySelector("pre")!.textContent).toBe("Parse error on line 2 <b>");
    expect(box.querySelector("b")).toBeNull();
  });
});

describe("slash menu", () => {
  it("adds the formula to the insert group and a diagram group with five starters", () => {
    const groups = new Map<string, { label: string; items: string[] }>([["advanced", { label: "插入", items: ["image", "code", "table"] }]]);
    const group = (key: string) => ({
      addItem(item: string) {
        groups.get(key)!.items.push(item);
        return this;
      },
    });
    const builder: MenuBuilder = {
      addGroup(key, label) {
        groups.set(key, { label, items: [] });
        return group(key);
      },
      getGroup(key) {
        if (!groups.has(key)) throw new Error("none");
        return group(key);
      },
    };
    extendSlashMenu(builder);
    expect(Object.fromEntries(groups)).toEqual({
      advanced: { label: "插入", items: ["image", "code", "table", "formula"] },
      diagram: { label: "图表", items: ["diagram-flow", "diagram-sequence", "diagram-gantt", "diagram-pie", "diagram-class"] },
    });
    expect(FORMULA_ITEM).toMatchObject({ language: "LaTeX", starter: "E = mc^2" });
    expect(DIAGRAM_ITEMS.find((i) => i.key === "diagram-pie")!.starter).toBe('pie title 时间分配\n  "写作" : 60\n  "修改" : 30\n  "其他" : 10');
    expect(DIAGRAM_ITEMS.find((i) => i.key === "diagram-class")!.starter.split("\n")).toEqual(["classDiagram", "  class 文档 {", "    +String 标题", "    +save() 保存", "  }"]);
  });
});

describe("inserting a starter", () => {
  // Typing right after choosing the item must replace the starter, not run into it.
  it.each([FORMULA_ITEM, ...DIAGRAM_ITEMS].map((item) => [item.label, item] as const))("%s: the starter is selected in the new block's code editor", async (_label, item) => {
    const m = await open("Before\n\n/\n");
    const { view } = m.handle;
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, endOfText(m, "/"))));
    insertCodeItem(m.handle.crepe.editor.ctx, item);
    await until(() => {
      const block = view.state.doc.child(1);
      expect(block.type.name).toBe("code_block");
      expect(block.attrs["language"]).toBe(item.language);
      expect(block.textContent).toBe(item.starter);
      const code = CodeView.findFromDOM(m.root.querySelector<HTMLElement>(".milkdown-code-block .cm-editor")!)!;
      expect(code.state.sliceDoc(code.state.selection.main.from, code.state.selection.main.to)).toBe(item.starter);
      expect(code.hasFocus).toBe(true);
    });
  });
});

describe("formulas and TeX listings on save", () => {
  it("keeps a latex listing a fenced listing and a $$ block a formula after both are edited", async () => {
    const text = "```latex\n\\section{A}\n```\n\n$$\nx^2\n$$\n\nInline $a+b$ here.\n";
    const m = await open(text);
    const { view } = m.handle;
    const languages: string[] = [];
    view.state.doc.forEach((n) => {
      if (n.type.name === "code_block") languages.push(String(n.attrs["language"]));
    });
    expect(languages).toEqual(["latex", "LaTeX"]);
    expect(m.handle.getMarkdown()).toBe(text);
    view.dispatch(view.state.tr.insertText("B", endOfText(m, "\\section{A")));
    view.dispatch(view.state.tr.insertText("+1", endOfText(m, "x^2")));
    view.dispatch(view.state.tr.insertText(" now", endOfText(m, " here.")));
    expect(m.handle.getMarkdown()).toBe("```latex\n\\section{AB}\n```\n\n$$\nx^2+1\n$$\n\nInline $a+b$ here. now\n");
  });
});

describe("the code blocks' settings", () => {
  it("reach the code blocks as given, whatever the catalogue has loaded", async () => {
    // The catalogue's first language loaded, as the source view's highlighting does.
    await catalogue[0]!.load();
    const make = richEditorParts.codeBlocks!;
    let given: ReturnType<typeof make> | undefined;
    richEditorParts.codeBlocks = (services) => (given = make(services));
    try {
      const m = await open("```mermaid\ngraph LR\n  a --> b\n```\n\n$$\nx^2\n$$\n");
      const config = m.handle.crepe.editor.ctx.get(codeBlockConfig.key);
      // Nothing of the kit's defaults was merged in: the language list and theme come with the code editors.
      expect(config.languages).toEqual([]);
      expect(config.renderLanguage).toBe(given!.renderLanguage);
      await loadCodeBlockKit();
      expect(config.renderLanguage("py", false)).toBe("Python");
      // The formula preview still sits over the diagram preview.
      const preview = config.renderPreview("latex", "x^2", () => {});
      expect(String(preview)).toContain('class="katex"');
    } finally {
      richEditorParts.codeBlocks = make;
    }
  });
});
