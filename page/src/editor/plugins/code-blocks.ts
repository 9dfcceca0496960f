// Code blocks in the rich editor: the language list (a Mermaid entry first,
// then CodeMirror's catalogue with Chinese aliases for formulas), the names
// the language buttons show, the diagram preview, and the slash-menu items
// that insert a formula or a diagram starter.

import { LanguageDescription, type LanguageSupport } from "@codemirror/language";
import { languages as catalogue } from "@codemirror/language-data";
import type { Extension } from "@codemirror/state";
import type { Ctx } from "@milkdown/kit/ctx";
import { commandsCtx, editorViewCtx } from "@milkdown/kit/core";
import { clearTextInCurrentBlockCommand, codeBlockSchema, setBlockTypeCommand } from "@milkdown/kit/preset/commonmark";
import { TextSelection } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { EditorView as CodeView } from "@codemirror/view";
import type { EditorServices } from "../handle";
import type { MenuBuilder } from "../labels";

export const CODE_TEXT = {
  diagramFailed: "无法绘制这个流程图",
  formula: "公式",
  diagramGroup: "图表",
} as const;

/** What a language button shows for these values (keys lower-case). */
export const DISPLAY_NAMES: Readonly<Record<string, string>> = {
  latex: "公式",
  mermaid: "流程图",
  text: "纯文本",
  plaintext: "纯文本",
  "": "纯文本",
};

const MERMAID_ALIASES = ["mermaid", "流程图", "flowchart", "flow", "图表"];
const LATEX_ALIASES = ["公式", "数学公式", "数学", "math", "formula"];

/** The list handed to the code-block feature: Mermaid first, then the catalogue in its order. */
export function codeLanguages(): LanguageDescription[] {
  const mermaid = LanguageDescription.of({
    name: "mermaid",
    alias: MERMAID_ALIASES,
    // No highlighting: the loader yields nothing, which the code block takes as plain text.
    load: () => Promise.resolve(undefined as unknown as LanguageSupport),
  });
  const rest = catalogue.map((d) => {
    const extra = d.name === "LaTeX" ? LATEX_ALIASES : [];
    return LanguageDescription.of({
      name: d.name,
      // The description adds its own lower-cased name to the aliases again.
      alias: [...new Set([...d.alias, ...extra])].filter((a) => a !== d.name.toLowerCase()),
      extensions: d.extensions,
      filename: d.filename,
      support: d.support,
      load: () => d.load(),
    });
  });
  return [mermaid, ...rest];
}

/** The name a language button shows for a block's language value. */
export function displayName(value: string): string {
  const v = value.trim();
  const key = v.toLowerCase();
  const named = DISPLAY_NAMES[key];
  if (named !== undefined) return named;
  const exact = catalogue.find((d) => d.name.toLowerCase() === key || d.alias.includes(key) || d.extensions.includes(key));
  if (exact) return exact.name;
  return LanguageDescription.matchLanguageName(catalogue, v, true)?.name ?? v;
}

/**
 * The preview of a code block: a diagram for Mermaid blocks, nothing for others (formulas are the kit's).
 * A block asks again on every change, and a slow drawing of an older text could otherwise land over a newer
 * one (or over the block after it stopped being a diagram): results are applied in the order they were asked
 * for, and a block that leaves Mermaid while drawings are pending clears its preview after them.
 */
export function diagramPreview(render: (text: string) => Promise<string>, doc: () => Document = () => document) {
  let applied: Promise<void> = Promise.resolve();
  let pending = 0;
  const inTurn = (step: () => void) => {
    pending++;
    applied = applied
      .then(step)
      .catch((error: unknown) => console.error("showing a diagram failed", error))
      .finally(() => void pending--);
  };
  const failure = (error: unknown) => {
    // The reason stays beside the notice, as text; the document and its saving are not touched.
    const box = doc().createElement("div");
    box.className = "diagram-error";
    const title = doc().createElement("div");
    title.textContent = CODE_TEXT.diagramFailed;
    box.append(title);
    const reason = error instanceof Error ? error.message : typeof error === "string" ? error : "";
    if (reason) {
      const detail = doc().createElement("pre");
      detail.className = "diagram-error-detail";
      detail.textContent = reason;
      box.append(detail);
    }
    return box;
  };
  return (language: string, content: string, apply: (value: null | string | HTMLElement) => void): null | undefined => {
    if (language.trim().toLowerCase() !== "mermaid") {
      if (pending > 0) inTurn(() => apply(null));
      return null;
    }
    const drawn = render(content).then(
      (svg) => () => apply(svg),
      (error: unknown) => () => apply(failure(error)),
    );
    inTurn(() => drawn.then((show) => show()));
    return undefined;
  };
}

/** The code-block settings merged over the labels (theme given by the caller: it follows the page's theme). */
export function codeBlockSettings(services: Pick<EditorServices, "renderDiagram">, theme: Extension) {
  return {
    theme,
    languages: codeLanguages(),
    renderLanguage: (language: string) => displayName(language),
    renderPreview: diagramPreview((text) => services.renderDiagram(text)),
  };
}

// ---- slash-menu items -------------------------------------------------------------

const icon = (body: string) =>
  `<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.5" stroke-linecap="round" stroke-linejoin="round">${body}</svg>`;

export const ICONS = {
  formula: icon('<path d="M17 5H7l6 7-6 7h10"/>'),
  flow: icon('<rect x="3" y="4" width="7" height="5" rx="1"/><rect x="14" y="15" width="7" height="5" rx="1"/><path d="M6.5 9v4.5a1.5 1.5 0 0 0 1.5 1.5h6"/><path d="M12 13l2 2-2 2"/>'),
  sequence: icon('<path d="M6 3v18M18 3v18"/><path d="M6 8h12M15 5.5 18 8l-3 2.5"/><path d="M18 15H6M9 12.5 6 15l3 2.5"/>'),
  gantt: icon('<path d="M4 4v16h16"/><rect x="7" y="6" width="7" height="3" rx="1"/><rect x="10" y="11" width="8" height="3" rx="1"/><rect x="7" y="16" width="5" height="2" rx="1"/>'),
  pie: icon('<path d="M12 3a9 9 0 1 0 9 9h-9z"/><path d="M15 3.5A9 9 0 0 1 20.5 9H15z"/>'),
  class: icon('<rect x="5" y="3" width="14" height="18" rx="1.5"/><path d="M5 8h14M5 14h14"/>'),
} as const;

export interface InsertItem {
  key: string;
  label: string;
  language: string;
  starter: string;
  icon: string;
}

export const FORMULA_ITEM: InsertItem = { key: "formula", label: "公式", language: "LaTeX", starter: "E = mc^2", icon: ICONS.formula };

export const DIAGRAM_ITEMS: readonly InsertItem[] = [
  { key: "diagram-flow", label: "流程图", language: "mermaid", starter: "graph LR\n  开始 --> 结束", icon: ICONS.flow },
  {
    key: "diagram-sequence",
    label: "时序图",
    language: "mermaid",
    starter: "sequenceDiagram\n  用户->>应用: 打开文档\n  应用-->>用户: 显示内容",
    icon: ICONS.sequence,
  },
  {
    key: "diagram-gantt",
    label: "甘特图",
    language: "mermaid",
    starter: [
      "gantt",
      "  title 写作计划",
      "  dateFormat YYYY-MM-DD",
      "  axisFormat %m-%d",
      "  section 初稿",
      "  第一章 :a1, 2026-01-05, 10d",
      "  第二章 :a2, after a1, 10d",
      "  section 定稿",
      "  通读全稿 :a3, after a2, 7d",
    ].join("\n"),
    icon: ICONS.gantt,
  },
  { key: "diagram-pie", label: "饼图", language: "mermaid", starter: 'pie title 时间分配\n  "写作" : 60\n  "修改" : 30\n  "其他" : 10', icon: ICONS.pie },
  { key: "diagram-class", label: "类图", language: "mermaid", starter: "classDiagram\n  class 文档 {\n    +String 标题\n    +save() 保存\n  }", icon: ICONS.class },
];

const FOCUS_FRAMES = 20;

/**
 * Leaves the starter of the block at the selection selected in its code
 * editor, so that what is typed next replaces it. Selecting the block's text
 * in the document hands the selection to the block's view, which builds its
 * code editor at once when it is still a placeholder; the editor is then
 * looked for over the next frames, in case the document did not own the
 * selection (its view not focused) when the block was made.
 */
function focusCodeEditor(view: EditorView): void {
  const win = view.dom.ownerDocument.defaultView ?? window;
  const { $from } = view.state.selection;
  for (let depth = $from.depth; depth > 0; depth--) {
    if ($from.node(depth).type.name !== "code_block") continue;
    view.focus();
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, $from.start(depth), $from.end(depth))));
    break;
  }
  let tries = 0;
  const attempt = () => {
    if (view.isDestroyed) return;
    const { node } = view.domAtPos(view.state.selection.from);
    const el = node instanceof Element ? node : node.parentElement;
    const editor = el?.closest(".milkdown-code-block")?.querySelector<HTMLElement>(".cm-editor");
    const code = editor ? CodeView.findFromDOM(editor) : null;
    if (code) {
      const { main } = code.state.selection;
      if (main.from !== 0 || main.to !== code.state.doc.length) code.dispatch({ selection: { anchor: 0, head: code.state.doc.length } });
      if (!code.hasFocus) code.focus();
      return;
    }
    if (++tries < FOCUS_FRAMES) win.requestAnimationFrame(attempt);
  };
  win.requestAnimationFrame(attempt);
}

export function insertCodeItem(ctx: Ctx, item: InsertItem): void {
  const commands = ctx.get(commandsCtx);
  commands.call(clearTextInCurrentBlockCommand.key);
  commands.call(setBlockTypeCommand.key, { nodeType: codeBlockSchema.type(ctx), attrs: { language: item.language } });
  const view = ctx.get(editorViewCtx);
  view.dispatch(view.state.tr.insertText(item.starter));
  focusCodeEditor(view);
}

/** Adds the formula item to the insert group and the diagram group after it. */
export function extendSlashMenu(builder: MenuBuilder): void {
  const run = (item: InsertItem) => ({ label: item.label, icon: item.icon, onRun: (ctx: Ctx) => insertCodeItem(ctx, item) });
  try {
    builder.getGroup("advanced").addItem(FORMULA_ITEM.key, run(FORMULA_ITEM));
  } catch {
    // The insert group is switched off: the formula goes with the diagrams.
    builder.addGroup("formula", CODE_TEXT.formula).addItem(FORMULA_ITEM.key, run(FORMULA_ITEM));
  }
  const group = builder.addGroup("diagram", CODE_TEXT.diagramGroup);
  for (const item of DIAGRAM_ITEMS) group.addItem(item.key, run(item));
}

// ---- language button labels ----------------------------------------------------------

const BLOCK = ".milkdown-code-block";

function relabelButton(button: Element): void {
  const text = [...button.childNodes].find((n): n is Text => n.nodeType === 3);
  if (!text) return;
  const shown = displayName(text.data);
  if (shown !== text.data) text.data = shown;
}

/** Rewrites the text of every language button under `root` to its display name. */
export function relabel(root: ParentNode): void {
  for (const button of root.querySelectorAll(".language-button")) relabelButton(button);
}

/**
 * Keeps language buttons relabelled as blocks come and change. Only the code
 * blocks a change touched are looked at, once per frame however many changes
 * came, so typing elsewhere in a long document costs a parent lookup.
 */
export function relabelCodeBlocks(root: HTMLElement): () => void {
  const win = root.ownerDocument.defaultView ?? window;
  relabel(root);
  let frame = 0;
  const pending = new Set<Element>();
  const flush = () => {
    frame = 0;
    for (const el of pending) {
      if (!el.isConnected) continue;
      if (el.classList.contains("language-button")) relabelButton(el);
      else relabel(el);
    }
    pending.clear();
  };
  const touch = (el: Element) => {
    pending.add(el);
    if (!frame) frame = win.requestAnimationFrame(flush);
  };
  const observer = new MutationObserver((records) => {
    for (const r of records) {
      const target = r.target instanceof Element ? r.target : r.target.parentElement;
      const block = target?.closest(`${BLOCK}, .language-button`);
      if (block) {
        touch(block);
        continue;
      }
      for (const added of r.addedNodes) {
        if (!(added instanceof Element)) continue;
        if (added.matches(`${BLOCK}, .language-button`) || added.querySelector(".language-button")) touch(added);
      }
    }
  });
  observer.observe(root, { subtree: true, childList: true, characterData: true });
  return () => {
    observer.disconnect();
    if (frame) win.cancelAnimationFrame(frame);
    frame = 0;
    pending.clear();
  };
}
