// Code blocks in the rich editor: the settings their feature gets, the names
// the language buttons show, the diagram preview, and the slash-menu items
// that insert a formula or a diagram starter. The language list and the
// names come with the code editors (code-languages.ts), not with the page.

import type { Ctx } from "@milkdown/kit/ctx";
import { commandsCtx, editorViewCtx } from "@milkdown/kit/core";
import { clearTextInCurrentBlockCommand, codeBlockSchema, setBlockTypeCommand } from "@milkdown/kit/preset/commonmark";
import { TextSelection } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { codeBlockKitNow, loadCodeBlockKit } from "../code-block-late";
import type { EditorServices } from "../handle";
import type { MenuBuilder } from "../labels";

export const CODE_TEXT = {
  diagramFailed: "无法绘制这个流程图",
  formula: "公式",
  diagramGroup: "图表",
} as const;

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

/**
 * The code-block settings merged over the labels. The language list and the
 * highlighting theme are added by the code editors themselves when they come
 * in; a language button exists only once they are.
 */
export function codeBlockSettings(services: Pick<EditorServices, "renderDiagram">) {
  return {
    renderLanguage: (language: string) => codeBlockKitNow()?.displayName(language) ?? language,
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
    const CodeView = codeBlockKitNow()?.EditorView;
    if (!CodeView) return;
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
  // The frames are counted from when the code editors are in.
  void loadCodeBlockKit().then(() => win.requestAnimationFrame(attempt));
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
  const shown = codeBlockKitNow()?.displayName(text.data) ?? text.data;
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
