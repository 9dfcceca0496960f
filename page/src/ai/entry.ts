// Where rewrites start in the rich editor: the rewrite menu (toolbar item and
// selection button), the palette entries, the slash entries that rewrite the
// paragraph above, and the floating "✦ AI" button over a selection.

import type { EditorView } from "@milkdown/kit/prose/view";
import type { PaletteItem } from "../commands/palette";
import { showPopupMenu, type MenuAnchor, type MenuEntry } from "../popup-menu";
import { promptText } from "../prompt";
import { rangeText, rewritableBlocks } from "./blocks";
import { aiEnv } from "./env";
import { rewritePresets, type RewritePreset } from "./presets";
import { rewriteEachParagraph, rewriteRange, rewriteSelection } from "./proposals";

export const TEXT = {
  singleTitle: "改写选中文字",
  eachTitle: "逐段改写：选一个技能",
  singlePlaceholder: "输入怎么改，回车直接生成…",
  eachPlaceholder: "输入逐段改写要求，回车生成…",
  eachItem: (n: number) => `逐段改写（${n} 段）…`,
  eachHint: "每段一条建议",
  palettePrefix: "AI 改写：",
  freeform: "AI 自由改写…",
  freeformHint: "输入临时要求",
  freeformTitle: "输入改写或生成要求",
  freeformOk: "开始生成",
  each: "AI 逐段改写…",
  selectFirst: "先选中要改的文字",
  slashSuffix: "（上一段）",
  ownParagraph: "把命令单独放在一段里",
  nothingAbove: "上面没有可以改写的段落",
  pick: "✦ AI",
  pickTitle: "用 AI 改写选中的文字",
} as const;

const runPreset = (view: EditorView, preset: RewritePreset, from: number, to: number) =>
  rewriteSelection(view, from, to, preset.instruction, preset.label, { light: preset.light, heading: preset.id === "heading" });

/** Where a menu without a given place opens: near the top centre of the editor pane. */
function paneAnchor(view: EditorView): MenuAnchor {
  const pane = (view.dom.closest(".pane") ?? view.dom).getBoundingClientRect();
  return { x: Math.max(16, pane.left + pane.width / 2 - 110), y: Math.max(54, pane.top + 16) };
}

export function rewriteMenu(view: EditorView, mode: "single" | "each", anchor?: MenuAnchor | null, title?: string): () => void {
  const { from, to } = view.state.selection;
  const env = aiEnv();
  const text = rangeText(view.state.doc, from, to);
  const presets = rewritePresets(env.store.status.custom, text);
  const items: MenuEntry[] = presets.map((preset) => ({
    label: preset.label,
    hint: preset.hint,
    run: () =>
      mode === "single"
        ? runPreset(view, preset, from, to)
        : rewriteEachParagraph(view, preset.instruction, preset.label, { from, to, light: preset.light }),
  }));
  const place = anchor ?? paneAnchor(view);
  if (mode === "single") {
    const count = from < to ? rewritableBlocks(view.state.doc, from, to).hits.length : 0;
    if (count > 1) {
      items.push("separator", { label: TEXT.eachItem(count), hint: TEXT.eachHint, run: () => void setTimeout(() => rewriteMenu(view, "each", place), 0) });
    }
  }
  return showPopupMenu(items, place, {
    title: title ?? (mode === "single" ? TEXT.singleTitle : TEXT.eachTitle),
    input: {
      placeholder: mode === "single" ? TEXT.singlePlaceholder : TEXT.eachPlaceholder,
      autoFocus: true,
      onSubmit: (typed) =>
        mode === "single"
          ? rewriteSelection(view, from, to, typed, typed)
          : rewriteEachParagraph(view, typed, typed, { from, to }),
    },
  });
}

/** Palette rows for the rich editor. */
export function richPaletteItems(view: EditorView, prompt = promptText): PaletteItem[] {
  const env = aiEnv();
  const presets = rewritePresets(env.store.status.custom);
  const item = (title: string, hint: string, keywords: string, run: () => void): PaletteItem => ({ title, hint, keywords, common: false, run });
  const rows = presets.map((preset) =>
    item(TEXT.palettePrefix + preset.label, preset.hint, `ai ${preset.id}`, () => {
      const { from, to } = view.state.selection;
      runPreset(view, preset, from, to);
    }),
  );
  rows.push(
    item(TEXT.freeform, TEXT.freeformHint, "ai freeform", () => {
      const { from, to } = view.state.selection;
      if (from >= to) return env.toast(TEXT.selectFirst);
      void prompt({ title: TEXT.freeformTitle, okLabel: TEXT.freeformOk }).then((answer) => {
        const typed = answer?.trim();
        if (typed) rewriteSelection(view, from, to, typed, typed);
      });
    }),
    item(TEXT.each, TEXT.eachHint, "ai each 逐段", () => {
      let anchor: MenuAnchor = { x: 80, y: 120 };
      try {
        const c = view.coordsAtPos(view.state.selection.head);
        anchor = { x: c.left, y: c.bottom + 4 };
      } catch {
        // The caret cannot be located; the fixed place will do.
      }
      rewriteMenu(view, "each", anchor);
    }),
  );
  return rows;
}

/** Rewrites the block above the paragraph holding a typed slash command. */
export function rewriteAbove(view: EditorView, instruction: string, label: string, light = false, heading = false): void {
  const env = aiEnv();
  const { $from } = view.state.selection;
  const block = $from.parent;
  if (!block.isTextblock || !block.textBetween(0, $from.parentOffset).startsWith("/")) return env.toast(TEXT.ownParagraph);
  const top = $from.before(1);
  const index = $from.index(0);
  const above = index > 0 ? view.state.doc.child(index - 1) : null;
  const commandFrom = $from.start();
  const commandTo = $from.end();
  const clear = () => view.dispatch(view.state.tr.delete(commandFrom, commandTo));
  if (!above || !above.isTextblock || above.textContent.trim() === "") {
    clear();
    return env.toast(TEXT.nothingAbove);
  }
  const aboveFrom = top - above.nodeSize + 1;
  const aboveTo = top - 1;
  clear();
  rewriteRange(view, { from: aboveFrom, to: aboveTo, source: rangeText(view.state.doc, aboveFrom, aboveTo), instruction, label, split: false, light, heading });
}

/** Slash entries while AI is available: one per preset, each rewriting the paragraph above. */
export function slashItems(): { key: string; label: string; run(view: EditorView): void }[] {
  const env = aiEnv();
  if (!env.store.available) return [];
  return rewritePresets(env.store.status.custom).map((preset) => ({
    key: `ai-${preset.id}`,
    label: preset.label + TEXT.slashSuffix,
    run: (view: EditorView) => rewriteAbove(view, preset.instruction, preset.label, preset.light === true, preset.id === "heading"),
  }));
}

// ---- the selection button ---------------------------------------------------------------

export interface PickTarget {
  /** The editor's element (focus and drag checks). */
  dom: HTMLElement;
  pane: () => HTMLElement;
  hasFocus(): boolean;
  selection(): { from: number; to: number; all: boolean } | null;
  coords(pos: number): { left: number; top: number } | null;
  /** Something else already offers AI for this selection (the rich toolbar's item). */
  covered?(): boolean;
  open(anchor: MenuAnchor): void;
}

export interface PickButton {
  element: HTMLButtonElement;
  place(): void;
  destroy(): void;
}

export function createPickButton(target: PickTarget, available: () => boolean): PickButton {
  const doc = target.dom.ownerDocument;
  const win = doc.defaultView ?? window;
  const button = doc.createElement("button");
  button.type = "button";
  button.className = "ai-pick";
  button.textContent = TEXT.pick;
  button.title = TEXT.pickTitle;
  button.hidden = true;
  doc.body.append(button);
  let dragging = false;
  let timer: number | undefined;
  let frame = 0;

  function place() {
    const sel = target.selection();
    if (dragging || !available() || !target.hasFocus() || !sel || sel.from >= sel.to || target.covered?.()) {
      button.hidden = true;
      return;
    }
    const pane = target.pane().getBoundingClientRect();
    const start = target.coords(sel.from);
    button.hidden = false;
    const w = button.offsetWidth;
    const h = button.offsetHeight;
    const banner = sel.all || !start || start.top < pane.top || start.top > pane.bottom;
    button.classList.toggle("ai-pick-banner", banner);
    let left: number;
    let top: number;
    if (banner) {
      left = pane.left + pane.width / 2 - w / 2;
      top = Math.max(54, pane.top + 12);
    } else {
      left = start!.left;
      top = Math.max(pane.top + 8, start!.top - 8 - h);
    }
    button.style.left = `${Math.max(12, Math.min(left, win.innerWidth - w - 12))}px`;
    button.style.top = `${top}px`;
  }
  const later = () => {
    if (frame) win.cancelAnimationFrame(frame);
    frame = win.requestAnimationFrame(() => {
      frame = 0;
      place();
      if (timer !== undefined) win.clearTimeout(timer);
      timer = win.setTimeout(place, 40);
    });
  };
  const onDown = (e: MouseEvent) => {
    if (e.button === 0 && target.dom.contains(e.target as Node)) {
      dragging = true;
      button.hidden = true;
    }
  };
  const onUp = () => {
    if (!dragging) return;
    dragging = false;
    later();
  };
  const onFocusOut = () => win.setTimeout(() => {
    if (doc.activeElement !== button) place();
  }, 0);
  win.addEventListener("mousedown", onDown, true);
  win.addEventListener("mouseup", onUp, true);
  win.addEventListener("scroll", later, true);
  win.addEventListener("resize", later);
  target.dom.addEventListener("keyup", later);
  target.dom.addEventListener("focusout", onFocusOut);
  button.addEventListener("mousedown", (e) => e.preventDefault());
  button.addEventListener("click", () => {
    const r = button.getBoundingClientRect();
    button.hidden = true;
    target.open({ x: r.left, y: r.bottom + 4 });
  });
  return {
    element: button,
    place: later,
    destroy() {
      if (frame) win.cancelAnimationFrame(frame);
      if (timer !== undefined) win.clearTimeout(timer);
      win.removeEventListener("mousedown", onDown, true);
      win.removeEventListener("mouseup", onUp, true);
      win.removeEventListener("scroll", later, true);
      win.removeEventListener("resize", later);
      target.dom.removeEventListener("keyup", later);
      target.dom.removeEventListener("focusout", onFocusOut);
      button.remove();
    },
  };
}

/** The selection button of a rich editor view. */
export function richPickButton(view: EditorView): PickButton {
  return createPickButton(
    {
      dom: view.dom as HTMLElement,
      pane: () => (view.dom.closest(".pane") as HTMLElement | null) ?? (view.dom as HTMLElement),
      hasFocus: () => view.hasFocus(),
      selection: () => {
        const { from, to } = view.state.selection;
        return { from, to, all: from <= 1 && to >= view.state.doc.content.size - 1 };
      },
      coords: (pos) => {
        try {
          return view.coordsAtPos(pos);
        } catch {
          return null;
        }
      },
      covered: () => view.dom.ownerDocument.querySelector('.milkdown-toolbar[data-show="true"] [data-toolbar-item="ai"]') !== null,
      open: (anchor) => rewriteMenu(view, "single", anchor),
    },
    () => aiEnv().store.available,
  );
}

