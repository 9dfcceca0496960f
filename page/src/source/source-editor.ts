// The source view: the document's Markdown in CodeMirror. Also the read-only
// stand-in of the reader when its worker cannot start. Loaded on first use.

import { defaultKeymap, history, historyKeymap, indentLess, indentMore, redo, undo } from "@codemirror/commands";
import { markdown, markdownLanguage } from "@codemirror/lang-markdown";
import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { EditorSelection, EditorState, StateEffect, StateField, type Extension, type Text } from "@codemirror/state";
import { Decoration, EditorView, drawSelection, keymap, runScopeHandlers, type DecorationSet } from "@codemirror/view";
import { tags as t } from "@lezer/highlight";
import type { DocumentEditor, EditorFactoryOptions } from "../documents/editor";
import type { FindOperations, FindResult, HeadingEntry, SourceHeading } from "../editor/handle";
import { markdownCount } from "../editor/word-count";
import { normalisedOffset } from "../markdown/line-breaks";
import { nextTask } from "../markdown/next-task";
import { buildText } from "./doc-text";
import { fileText } from "./file-text";
import { imagePaste } from "./image-paste";
import { COMMAND_MARKERS, findMatches, sourceHeadings, toggleMarker, type Match } from "./text";

// ---- find -------------------------------------------------------------------------

interface FindState {
  query: string;
  matches: Match[];
  index: number;
  decorations: DecorationSet;
}

export const setFind = StateEffect.define<{ query?: string; index?: number }>();

const matchMark = Decoration.mark({ class: "find-match" });
const currentMark = Decoration.mark({ class: "find-match find-current" });

export const findField = StateField.define<FindState>({
  create: () => ({ query: "", matches: [], index: 0, decorations: Decoration.none }),
  update(old, tr) {
    let query = old.query;
    let index = old.index;
    let recompute = tr.docChanged && old.query !== "";
    for (const effect of tr.effects) {
      if (!effect.is(setFind)) continue;
      if (effect.value.query !== undefined) {
        query = effect.value.query;
        recompute = true;
      }
      if (effect.value.index !== undefined) index = effect.value.index;
    }
    const matches = recompute ? findMatches(tr.state.doc.toString(), query) : old.matches;
    index = Math.max(0, Math.min(index, Math.max(matches.length - 1, 0)));
    if (!recompute && index === old.index) return old;
    const decorations = Decoration.set(
      matches.map((m, i) => (i === index ? currentMark : matchMark).range(m.from, m.to)),
    );
    return { query, matches, index, decorations };
  },
  provide: (field) => EditorView.decorations.from(field, (value) => value.decorations),
});

// ---- Markdown highlighting ------------------------------------------------------------

const markdownStyle = HighlightStyle.define([
  { tag: t.heading1, fontSize: "1.45em", fontWeight: "700" },
  { tag: t.heading2, fontSize: "1.3em", fontWeight: "700" },
  { tag: t.heading3, fontSize: "1.15em", fontWeight: "700" },
  { tag: [t.heading4, t.heading5, t.heading6], fontWeight: "700" },
  { tag: t.strong, fontWeight: "700" },
  { tag: t.emphasis, fontStyle: "italic" },
  { tag: t.strikethrough, textDecoration: "line-through" },
  { tag: [t.link, t.url], color: "var(--accent)" },
  { tag: t.quote, color: "var(--text-muted)" },
  { tag: t.monospace, color: "var(--cm-monospace)" },
  { tag: [t.processingInstruction, t.meta, t.contentSeparator, t.labelName], color: "var(--text-faint)" },
  { tag: [t.keyword, t.operatorKeyword], color: "var(--cm-function)" },
  { tag: [t.string, t.special(t.string)], color: "var(--cm-tag)" },
  { tag: t.comment, color: "var(--text-faint)", fontStyle: "italic" },
  { tag: [t.number, t.bool, t.null], color: "var(--cm-type)" },
  { tag: [t.function(t.variableName), t.typeName, t.className], color: "var(--cm-number)" },
]);

// ---- word count ------------------------------------------------------------------------

// CodeMirror's text is a tree of immutable chunks cut at line breaks, shared
// between versions of the document. Every removal of the Markdown count works
// within a line, so the count is the sum over chunks, each cached: typing in a
// long text recounts one chunk, not the whole text.
const chunkCounts = new WeakMap<Text, number>();
const wholeCounts = new WeakMap<Text, number>();

function chunkCount(text: Text): number {
  let n = chunkCounts.get(text);
  if (n !== undefined) return n;
  n = 0;
  if (text.children) for (const child of text.children) n += chunkCount(child);
  // A leading break keeps a chunk that starts with "---" from being taken for front matter.
  else n = markdownCount("\n" + text.sliceString(0));
  chunkCounts.set(text, n);
  return n;
}

/** Characters not yet counted that a count still takes at once; beyond, it runs in slices. */
export const SYNC_COUNT_CHARS = 1 << 18;
/** Longest stretch of counting before other tasks get a turn. */
const COUNT_SLICE_MS = 8;

const startsWithRule = (text: Text) => text.sliceString(0, 4).startsWith("---");

/** How many characters of `text` lie in chunks not counted yet; stops looking past `limit`. */
function uncountedChars(text: Text, limit: number): number {
  if (chunkCounts.has(text)) return 0;
  if (!text.children) return text.length;
  let n = 0;
  for (const child of text.children) {
    n += uncountedChars(child, limit - n);
    if (n > limit) break;
  }
  return n;
}

function* uncountedLeaves(text: Text): Generator<Text> {
  if (chunkCounts.has(text)) return;
  if (text.children) for (const child of text.children) yield* uncountedLeaves(child);
  else yield text;
}

/** Whether counting `text` now would hold the thread: a long text whose chunks are mostly uncounted. */
export function countIsLong(text: Text): boolean {
  if (startsWithRule(text)) return false;
  return uncountedChars(text, SYNC_COUNT_CHARS) > SYNC_COUNT_CHARS;
}

/** `textWordCount` in slices of a few milliseconds, for a long text opened or replaced whole. */
export async function textWordCountInSlices(
  text: Text,
  cancelled: () => boolean,
): Promise<number | null> {
  let sliceStart = performance.now();
  for (const leaf of uncountedLeaves(text)) {
    chunkCount(leaf);
    if (performance.now() - sliceStart >= COUNT_SLICE_MS) {
      await nextTask();
      if (cancelled()) return null;
      sliceStart = performance.now();
    }
  }
  return textWordCount(text);
}

export function textWordCount(text: Text): number {
  // Front matter may run across chunks; a text that can open with it is counted whole.
  if (!startsWithRule(text)) return chunkCount(text);
  let n = wholeCounts.get(text);
  if (n === undefined) {
    n = markdownCount(text.toString());
    wholeCounts.set(text, n);
  }
  return n;
}

/** How far below the pane's top the heading the reader is "in" is looked for. */
const ACTIVE_HEADING_PX = 80;
/** A jump far into a long text is corrected this many frames at most while line heights get measured. */
const PLACE_ROUNDS = 6;

export interface SourceEditorOptions {
  root: HTMLElement;
  /** A long text is best handed over built (see `buildText`). */
  content: string | Text;
  /** The file's own text that `content` shows (default: `content` when it is a string); its line breaks are kept. */
  raw?: string;
  scroller: HTMLElement;
  onChange?: () => void;
  /** Called when a count that ran in the background (a long text) is ready. */
  onWordCount?: (count: number) => void;
  readonly?: boolean;
  /** Opens with the caret at this offset of the text (a CRLF counted as one) and its line at the top. */
  openAt?: number;
  /** Stores a pasted picture and answers its link; without it a pasted picture is left to CodeMirror. */
  uploadImage?: (file: File) => Promise<string>;
}

export interface SourceEditor extends DocumentEditor {
  readonly view: EditorView;
  readonly find: FindOperations;
  getWordCount(): number;
  insert(text: string): void;
  command(name: string): void;
  /** The first line visible at the pane's top, as a character offset, and how far that line lies above the top. */
  topOffset(): { offset: number; inset: number } | null;
  /** Scrolls so that the line holding `offset` lies `inset` px above the pane's top. */
  scrollToOffset(offset: number, inset?: number): void;
}

export function createSourceEditor(options: SourceEditorOptions): SourceEditor {
  const { root, scroller, onChange } = options;
  const readonly = options.readonly ?? false;
  const win = root.ownerDocument.defaultView ?? window;

  const extensions: Extension[] = [];
  if (readonly) extensions.push(EditorState.readOnly.of(true), EditorView.editable.of(false));
  else if (options.uploadImage) extensions.push(imagePaste(options.uploadImage));
  extensions.push(
    history(),
    drawSelection(),
    EditorView.lineWrapping,
    markdown({ base: markdownLanguage, codeLanguages: languages }),
    syntaxHighlighting(markdownStyle),
    keymap.of([...defaultKeymap, ...historyKeymap, { key: "Tab", run: indentMore, shift: indentLess }]),
    findField,
    EditorView.contentAttributes.of({ spellcheck: "false" }),
    EditorView.updateListener.of((update) => {
      if (!update.docChanged) return;
      for (const tr of update.transactions) if (tr.docChanged) file.changed(tr.startState.doc, tr.newDoc, tr.changes);
      onChange?.();
    }),
  );
  const state = EditorState.create({ doc: options.content, extensions });
  const raw = options.raw ?? (typeof options.content === "string" ? options.content : null);
  const file = fileText(raw ?? state.doc.toString(), state.doc);
  const openAt = options.openAt === undefined ? undefined : Math.max(0, Math.min(options.openAt, state.doc.length));
  // Placed by the view's first measure, before its first frame: it never shows another place first.
  const view = new EditorView({
    parent: root,
    state: openAt === undefined ? state : state.update({ selection: EditorSelection.cursor(openAt) }).state,
    scrollTo: openAt === undefined ? undefined : EditorView.scrollIntoView(openAt, { y: "start" }),
  });

  const find = () => view.state.field(findField);
  const result = (): FindResult => ({ count: find().matches.length, index: find().index });
  const scrollToCurrent = () => {
    const m = find().matches[find().index];
    if (m) view.dispatch({ effects: EditorView.scrollIntoView(m.from, { y: "center" }) });
  };

  const contentTop = () => view.documentTop - scroller.getBoundingClientRect().top;

  const lineTopOffset = () => {
    const y = -contentTop();
    const text = view.state.doc;
    let block = view.lineBlockAtHeight(Math.max(0, y));
    // A blank line between two blocks belongs to neither; what is read there
    // is the text below it. (A line placed at the top may sit a pixel low,
    // which leaves the blank line before it at the top.)
    while (block.to < text.length && text.sliceString(block.from, block.to).trim() === "") block = view.lineBlockAt(block.to + 1);
    return { offset: block.from, inset: Math.round(y - block.top) };
  };

  let scrollFrame = 0;
  let destroyed = false;

  // A long text's first count runs in slices and is reported through
  // `onWordCount`; until then the last finished count stands (0 at first).
  // Later edits touch few chunks, so their counts are immediate again.
  let lastCount = 0;
  // Once a figure is known, a later one that is still counting replaces it when ready.
  let counted = false;
  let counting: Text | null = null;
  const wordCount = (): number => {
    const doc = view.state.doc;
    if (!countIsLong(doc)) {
      counted = true;
      return (lastCount = textWordCount(doc));
    }
    if (counting !== doc) {
      counting = doc;
      void textWordCountInSlices(doc, () => destroyed || counting !== doc).then((n) => {
        if (n === null || destroyed || counting !== doc) return;
        counting = null;
        counted = true;
        lastCount = n;
        options.onWordCount?.(n);
      });
    }
    return lastCount;
  };

  const handle: SourceEditor = {
    kind: readonly ? "reader" : "source",
    view,
    openedAt: openAt !== undefined,
    getMarkdown: () => file.of(view.state.doc),
    getMarkdownAsync: async (snapshot?: unknown) => file.of(isText(snapshot) ? snapshot : view.state.doc),
    snapshot: () => view.state.doc,
    matches: (snapshot) => isText(snapshot) && (snapshot === view.state.doc || snapshot.eq(view.state.doc)),
    getWordCount: () => wordCount(),
    wordCountPending: () => !counted,
    setMarkdown: (text) => {
      view.dispatch({ changes: { from: 0, to: view.state.doc.length, insert: text } });
    },
    focus: () => view.focus(),
    insert: (text) => {
      if (text === "" || readonly) return;
      const range = view.state.selection.main;
      view.dispatch({
        changes: { from: range.from, to: range.to, insert: text },
        selection: EditorSelection.cursor(range.from + text.length),
        scrollIntoView: true,
      });
      view.focus();
    },
    typeKey: ({ key, shiftKey }) => {
      if (readonly) return;
      // Enter, Backspace, Delete and Tab through the editor's own bindings; a character as typing.
      if (runScopeHandlers(view, new KeyboardEvent("keydown", { key, shiftKey }), "editor")) return;
      if (key.length === 1) view.dispatch({ ...view.state.replaceSelection(key), scrollIntoView: true, userEvent: "input.type" });
    },
    command: (name) => {
      if (readonly) return;
      if (name === "undo") undo(view);
      else if (name === "redo") redo(view);
      else {
        const marker = COMMAND_MARKERS[name];
        if (!marker) return;
        view.dispatch(
          view.state.changeByRange((range) => {
            const next = toggleMarker(view.state.sliceDoc(range.from, range.to), marker);
            return {
              changes: { from: range.from, to: range.to, insert: next.text },
              range: EditorSelection.range(range.from + next.anchor, range.from + next.head),
            };
          }),
        );
      }
      view.focus();
    },
    headings: (): SourceHeading[] => sourceHeadings(view.state.doc.iterLines()),
    scrollToHeading: (heading: HeadingEntry) => {
      const lineNo = (heading as SourceHeading).line;
      if (typeof lineNo !== "number") return;
      const line = view.state.doc.line(Math.max(1, Math.min(lineNo, view.state.doc.lines)));
      view.dispatch({ selection: EditorSelection.cursor(line.from) });
      handle.scrollToOffset(line.from, 0);
      view.focus();
    },
    activeHeading: (list: HeadingEntry[]) => {
      if (list.length === 0) return -1;
      const padding = parseFloat(win.getComputedStyle(view.contentDOM).paddingTop) || 0;
      const y = Math.max(0, -contentTop() + ACTIVE_HEADING_PX - padding);
      const line = view.state.doc.lineAt(view.lineBlockAtHeight(y).from).number;
      let active = -1;
      list.forEach((h, i) => {
        const at = (h as SourceHeading).line;
        if (typeof at === "number" && at <= line) active = i;
      });
      return active;
    },
    // The line at the top goes with the pixel offset: a new editor estimates the heights of lines it has not
    // laid out, so the same scrollTop there is another line (tens of lines off far into a long text).
    getPosition: () => ({
      mode: "source",
      anchor: view.state.selection.main.head,
      scrollTop: scroller.scrollTop,
      ...(view.state.doc.length > 0 ? { top: lineTopOffset() } : {}),
    }),
    setPosition: (position) => {
      if (!position || typeof position !== "object") {
        if (typeof position === "number") scrollLater(position);
        return;
      }
      const p = position as Record<string, unknown>;
      if (p.mode === "source" && typeof p.anchor === "number" && Number.isFinite(p.anchor)) {
        const at = Math.max(0, Math.min(p.anchor, view.state.doc.length));
        view.dispatch({ selection: EditorSelection.cursor(at) });
      }
      const top = p.mode === "source" ? (p.top as { offset?: unknown; inset?: unknown } | undefined) : undefined;
      if (typeof top?.offset === "number" && Number.isInteger(top.offset) && top.offset >= 0 && top.offset <= view.state.doc.length) {
        if (scrollFrame) win.cancelAnimationFrame(scrollFrame);
        scrollFrame = 0;
        handle.scrollToOffset(top.offset, typeof top.inset === "number" && Number.isFinite(top.inset) ? top.inset : 0);
      } else if (typeof p.scrollTop === "number" && Number.isFinite(p.scrollTop)) scrollLater(p.scrollTop);
    },
    topOffset: () => (view.state.doc.length === 0 ? null : lineTopOffset()),
    scrollToOffset: (offset, inset = 0) => {
      const at = Math.max(0, Math.min(offset, view.state.doc.length));
      // Heights off screen are estimates until CodeMirror measures the lines it
      // renders there, so the line moves as it comes into view: place it again
      // after each measure until it stays.
      let rounds = 0;
      const place = () => {
        const delta = view.lineBlockAt(at).top + contentTop() + inset;
        if (Math.abs(delta) > 1) scroller.scrollTop += delta;
        return Math.abs(delta) > 1;
      };
      const again = () => {
        if (rounds++ >= PLACE_ROUNDS || view.dom.parentNode === null) return;
        win.requestAnimationFrame(() => view.requestMeasure({ read: () => null, write: () => (place() ? again() : undefined) }));
      };
      place();
      again();
    },
    find: {
      set: (query) => {
        view.dispatch({ effects: setFind.of({ query, index: 0 }) });
        scrollToCurrent();
        return result();
      },
      go: (step) => {
        const { matches, index } = find();
        if (matches.length === 0) return result();
        const next = (((index + step) % matches.length) + matches.length) % matches.length;
        view.dispatch({ effects: setFind.of({ index: next }) });
        scrollToCurrent();
        return result();
      },
      replace: (text) => {
        const m = find().matches[find().index];
        if (m && !readonly) view.dispatch({ changes: { from: m.from, to: m.to, insert: text } });
        scrollToCurrent();
        return result();
      },
      replaceAll: (text) => {
        const matches = find().matches;
        if (matches.length > 0 && !readonly) {
          view.dispatch({ changes: matches.map((m) => ({ from: m.from, to: m.to, insert: text })) });
        }
        return result();
      },
      finish: () => {
        const m = find().matches[find().index];
        view.dispatch({
          effects: setFind.of({ query: "", index: 0 }),
          ...(m ? { selection: EditorSelection.range(m.from, m.to) } : {}),
        });
        view.focus();
      },
    },
    destroy: async () => {
      destroyed = true;
      if (scrollFrame) win.cancelAnimationFrame(scrollFrame);
      view.destroy();
    },
  };

  function scrollLater(top: number) {
    if (scrollFrame) win.cancelAnimationFrame(scrollFrame);
    scrollFrame = win.requestAnimationFrame(() => {
      scrollFrame = 0;
      scroller.scrollTop = top;
    });
  }

  return handle;
}

function isText(value: unknown): value is Text {
  return typeof value === "object" && value !== null && typeof (value as Text).sliceString === "function" && typeof (value as Text).eq === "function";
}

/** The factory the document module mounts for the source mode and the reader's fallback. */
export async function sourceEditorFromOptions(options: EditorFactoryOptions): Promise<SourceEditor> {
  const { content, openAt } = options;
  return createSourceEditor({
    root: options.root,
    content: await buildText(content),
    raw: content,
    openAt: openAt === undefined ? undefined : normalisedOffset(content, openAt),
    scroller: options.scroller,
    onChange: options.onChange,
    onWordCount: options.onWordCount,
    readonly: options.readonly,
    uploadImage: options.services.uploadImage,
  });
}
