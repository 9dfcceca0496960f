// A plain text editor over a textarea, behind the same handle as the real
// editors. It stands in wherever a richer editor is not available, and shows a
// document as plain text when the reader cannot start.
import type { EditorMode } from "../ui-state";
import type { DocPosition, DocumentEditor, EditorFactory, EditorFactoryOptions, HeadingEntry } from "./editor";

const CJK = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/gu;
const WORD = /[\p{L}\p{N}]+(?:['’-][\p{L}\p{N}]+)*/gu;

/** Each CJK character counts once; other scripts count runs of letters and digits. */
export function plainWordCount(text: string): number {
  const cjk = text.match(CJK)?.length ?? 0;
  const words = text.replace(CJK, " ").match(WORD)?.length ?? 0;
  return cjk + words;
}

const HEADING = /^ {0,3}(#{1,6})[ \t]+(.*?)(?:[ \t]+#+)?[ \t]*$/;

/** Builds a factory whose editors report the given kind. */
export function plainEditorFactory(kind: EditorMode): EditorFactory {
  return async (options) => createPlainEditor(kind, options);
}

export function createPlainEditor(kind: EditorMode, options: EditorFactoryOptions): DocumentEditor {
  const { root, scroller, readonly, onChange } = options;
  const doc = root.ownerDocument;
  const area = doc.createElement("textarea");
  area.className = "plain-editor";
  area.spellcheck = false;
  area.value = options.content;
  area.readOnly = readonly || kind === "reader";
  root.append(area);
  const onInput = () => onChange?.();
  area.addEventListener("input", onInput);

  const lineStarts = () => {
    const starts = [0];
    for (let i = 0; i < area.value.length; i += 1) if (area.value[i] === "\n") starts.push(i + 1);
    return starts;
  };

  const headings = (): HeadingEntry[] => {
    const out: HeadingEntry[] = [];
    let fence: string | null = null;
    area.value.split("\n").forEach((line, index) => {
      const marker = /^ {0,3}(```|~~~)/.exec(line)?.[1];
      if (marker) fence = fence === null ? marker : fence === marker ? null : fence;
      if (fence !== null) return;
      const m = HEADING.exec(line);
      if (m) out.push({ level: m[1].length, text: m[2], line: index + 1 });
    });
    return out;
  };

  return {
    kind,
    view: { editable: !area.readOnly, dom: area },
    isEmpty: () => area.value.trim() === "",
    getWordCount: () => plainWordCount(area.value),
    focus: () => area.focus({ preventScroll: kind === "reader" }),
    getMarkdown: () => area.value,
    // Strings are immutable, so the text itself is the snapshot.
    snapshot: () => area.value,
    matches: (snapshot) => typeof snapshot === "string" && snapshot === area.value,
    getMarkdownAsync: async (snapshot) => (typeof snapshot === "string" ? snapshot : area.value),
    setMarkdown: (markdown) => {
      if (!area.readOnly) area.value = markdown;
    },
    command: (name) => {
      area.focus();
      if (area.readOnly || (name !== "undo" && name !== "redo")) return;
      doc.execCommand?.(name);
    },
    getPosition: (): DocPosition =>
      kind === "reader"
        ? { mode: "reader", scrollTop: scroller.scrollTop }
        : { mode: "source", anchor: area.selectionStart, scrollTop: scroller.scrollTop },
    setPosition: (position) => {
      if (!position || typeof position !== "object") return;
      const p = position as DocPosition;
      if (p.mode === "source" && typeof p.anchor === "number") {
        const at = Math.max(0, Math.min(p.anchor, area.value.length));
        area.setSelectionRange(at, at);
      }
      if (typeof p.scrollTop === "number") scroller.scrollTop = p.scrollTop;
    },
    headings,
    activeHeading: (list) => {
      const caretLine = area.value.slice(0, area.selectionStart).split("\n").length;
      let active = -1;
      list.forEach((h, i) => {
        if (typeof h.line === "number" && h.line <= caretLine) active = i;
      });
      return active;
    },
    scrollToHeading: (heading) => {
      if (typeof heading.line !== "number") return;
      const at = lineStarts()[heading.line - 1] ?? 0;
      area.focus();
      area.setSelectionRange(at, at);
    },
    destroy: () => {
      area.removeEventListener("input", onInput);
      area.remove();
    },
  };
}
