// The source editor's rewrite: no proposals there, one card per rewrite that
// streams the answer as text and offers accept / retry / reject. Accepting
// replaces the selected Markdown with the answer, exactly as shown.
import { EditorSelection } from "@codemirror/state";
import type { EditorView } from "@codemirror/view";
import type { PaletteItem } from "../commands/palette";
import { isComposing } from "../keys";
import { showPopupMenu, type MenuAnchor } from "../popup-menu";
import { promptText } from "../prompt";
import { barButton } from "./bar";
import { previewAnswer } from "./blocks";
import { TEXT as ENTRY, createPickButton, type PickButton } from "./entry";
import { aiEnv, errorText } from "./env";
import { rewritePresets } from "./presets";
import { TEXT as P } from "./proposals";

export const TEXT = {
  label: "AI 源码改写建议",
} as const;

const GAP = 8;
const EDGE = 12;
const MIN_WIDTH = 260;

let open: { close(abort: boolean): void } | null = null;

export function closeSourceCard(): void {
  open?.close(true);
}

export function sourceRewriteCard(view: EditorView, from: number, to: number, instruction: string, label: string, light = false): void {
  const env = aiEnv();
  const doc = view.dom.ownerDocument;
  const win = doc.defaultView ?? window;
  const source = view.state.sliceDoc(from, to);
  if (from >= to || source.trim() === "") {
    env.toast(P.selectFirst);
    return;
  }
  open?.close(true);

  const card = doc.createElement("div");
  card.className = "ai-source-card";
  card.setAttribute("role", "dialog");
  card.setAttribute("aria-label", TEXT.label);
  const preview = doc.createElement("div");
  preview.className = "ai-source-preview ai-streaming";
  preview.hidden = true;
  const bar = doc.createElement("div");
  bar.className = "ai-bar ai-source-bar busy";
  const tag = doc.createElement("span");
  tag.className = "ai-tag";
  tag.textContent = P.tag;
  const note = doc.createElement("span");
  note.className = "ai-bar-note";
  note.textContent = P.rewriting;
  const button = (text: string, key: string, className: string, run: () => void) => barButton(doc, text, key, className, run);
  const stopButton = button(P.stop, P.escKey, "stop", () => close(true));
  bar.append(tag, note, stopButton);
  card.append(preview, bar);
  doc.body.append(card);

  const controller = new AbortController();
  let closed = false;
  let readyText: string | null = null;
  let frame = 0;

  const holds = () => view.state.doc.length >= to && view.state.sliceDoc(from, to) === source;

  function place() {
    if (closed) return;
    const start = view.coordsAtPos(from);
    const end = view.coordsAtPos(to);
    const editor = view.dom.getBoundingClientRect();
    const width = Math.max(MIN_WIDTH, editor.width - 24);
    card.style.width = `${width}px`;
    if (!start || !end) return;
    const height = card.offsetHeight;
    let top = end.bottom + GAP;
    if (top + height > win.innerHeight - EDGE) top = start.top - GAP - height;
    card.style.top = `${Math.max(EDGE, top)}px`;
    card.style.left = `${Math.max(EDGE, Math.min(start.left, win.innerWidth - width - EDGE))}px`;
  }
  const onMove = () => place();
  function onKey(e: KeyboardEvent) {
    if (isComposing(e)) return;
    if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      close(true);
    } else if (e.key === "Enter" && (e.ctrlKey || e.metaKey) && readyText !== null) {
      e.preventDefault();
      e.stopPropagation();
      accept();
    }
  }
  win.addEventListener("scroll", onMove, true);
  win.addEventListener("resize", onMove);
  win.addEventListener("keydown", onKey, true);

  function close(abort: boolean, message?: string) {
    if (closed) return;
    closed = true;
    if (abort && readyText === null) controller.abort();
    if (frame) win.cancelAnimationFrame(frame);
    win.removeEventListener("scroll", onMove, true);
    win.removeEventListener("resize", onMove);
    win.removeEventListener("keydown", onKey, true);
    card.remove();
    if (open === handle) open = null;
    if (message) env.toast(message);
    view.focus();
  }
  function accept() {
    if (readyText === null) return;
    if (!holds()) return close(false, P.changed);
    const text = readyText;
    view.dispatch({ changes: { from, to, insert: text }, selection: EditorSelection.cursor(from + text.length), scrollIntoView: true });
    close(false);
  }
  const handle = { close };
  open = handle;
  place();

  let latest = "";
  env.store
    .rewrite(source, instruction, {
      light,
      signal: controller.signal,
      onChunk: (_d, sofar) => {
        if (closed) return;
        const shown = previewAnswer(sofar, source);
        if (shown === "") return;
        latest = shown;
        if (preview.hidden) {
          preview.hidden = false;
          note.textContent = P.generating;
        }
        if (frame) return;
        frame = win.requestAnimationFrame(() => {
          frame = 0;
          preview.textContent = latest;
          place();
        });
      },
    })
    .then(
      (answer) => {
        if (closed) return;
        const text = answer.trim();
        if (text === "") return close(false, P.noAnswer);
        if (text === source.trim()) return close(false, P.unchanged);
        if (!holds()) return close(false, P.changed);
        readyText = text;
        if (frame) win.cancelAnimationFrame(frame);
        frame = 0;
        preview.hidden = false;
        preview.textContent = text;
        preview.classList.remove("ai-streaming");
        bar.classList.replace("busy", "ready");
        note.className = "ai-bar-label";
        note.textContent = label || P.defaultLabel;
        note.title = instruction;
        stopButton.remove();
        bar.append(
          button(P.accept, P.acceptKey, "accept", accept),
          button(P.retry, "", "retry", () => {
            close(false);
            sourceRewriteCard(view, from, to, instruction, label, light);
          }),
          button(P.reject, P.escKey, "reject", () => close(false)),
        );
        place();
      },
      (e: unknown) => {
        if (closed) return;
        close(false, errorText(e));
      },
    );
}

function mainSelection(view: EditorView) {
  const { from, to } = view.state.selection.main;
  return { from, to };
}

export function sourceRewriteMenu(view: EditorView, anchor: MenuAnchor): () => void {
  const { from, to } = mainSelection(view);
  const presets = rewritePresets(aiEnv().store.status.custom, view.state.sliceDoc(from, to));
  return showPopupMenu(
    presets.map((p) => ({ label: p.label, hint: p.hint, run: () => sourceRewriteCard(view, from, to, p.instruction, p.label, p.light === true) })),
    anchor,
    {
      title: ENTRY.singleTitle,
      input: { placeholder: ENTRY.singlePlaceholder, autoFocus: true, onSubmit: (typed) => sourceRewriteCard(view, from, to, typed, typed) },
    },
  );
}

export function sourcePaletteItems(view: EditorView, prompt = promptText): PaletteItem[] {
  const item = (title: string, hint: string, keywords: string, run: () => void): PaletteItem => ({ title, hint, keywords, common: false, run });
  const rows = rewritePresets(aiEnv().store.status.custom).map((p) =>
    item(ENTRY.palettePrefix + p.label, p.hint, `ai ${p.id}`, () => {
      const { from, to } = mainSelection(view);
      sourceRewriteCard(view, from, to, p.instruction, p.label, p.light === true);
    }),
  );
  rows.push(
    item(ENTRY.freeform, ENTRY.freeformHint, "ai freeform", () => {
      const { from, to } = mainSelection(view);
      if (from >= to) return aiEnv().toast(ENTRY.selectFirst);
      void prompt({ title: ENTRY.freeformTitle, okLabel: ENTRY.freeformOk }).then((answer) => {
        const typed = answer?.trim();
        if (typed) sourceRewriteCard(view, from, to, typed, typed);
      });
    }),
  );
  return rows;
}

/** The selection button of a source editor; removing it closes an open card. */
export function sourcePickButton(view: EditorView): PickButton {
  const button = createPickButton(
    {
      dom: view.dom,
      pane: () => (view.dom.closest(".pane") as HTMLElement | null) ?? view.dom,
      hasFocus: () => view.hasFocus,
      selection: () => {
        const { from, to } = view.state.selection.main;
        return { from, to, all: from === 0 && to === view.state.doc.length };
      },
      coords: (pos) => view.coordsAtPos(pos),
      open: (anchor) => sourceRewriteMenu(view, anchor),
    },
    () => aiEnv().store.available,
  );
  return {
    ...button,
    destroy() {
      button.destroy();
      closeSourceCard();
    },
  };
}
