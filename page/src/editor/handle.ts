// The one object through which the rest of the page talks to a mounted
// editor, whatever its kind. The document module, the outline, the find bar,
// the mode switch, AI features, dictation and export all hold this and never
// reach into an editor's internals. Members that only some kinds have are
// optional; callers test for them instead of testing `kind`.
//
// Positions, headings and results are plain object types (not interfaces) so
// they also fit the looser record types other components declare for them.

export type EditorKind = "rich" | "source" | "reader";

/** Remembered reading position of the rich editor. */
export type RichPosition = {
  mode: "rich";
  /** Selection anchor, a document position. */
  anchor: number;
  /** Scroll offset of the scrolling pane, in pixels. */
  scrollTop: number;
  /**
   * The first top-level block visible at the pane's top and how many whole
   * pixels its top lies above the pane's top. Survives layout changes (images
   * loading, another window width) far better than a raw scroll offset.
   */
  top?: { pos: number; offset: number };
};

/** Remembered reading position of the source editor. */
export type SourcePosition = {
  mode: "source";
  /** Caret, a character offset. */
  anchor: number;
  scrollTop: number;
};

/** Remembered reading position of the reader. */
export type ReaderPosition = {
  mode: "reader";
  scrollTop: number;
  /** Character offset of the page at the top. */
  offset: number;
  /** Pixels from that page's top to the pane's top. */
  inset: number;
  /** Scroll position divided by the total height, 0..1. */
  progress: number;
  /** Text of the active heading, when there is one. */
  heading?: string | null;
};

/**
 * Stored per document by the shell and handed back as plain JSON, so a setter
 * must accept any of the forms (and survive garbage): each kind uses what fits.
 */
export type DocPosition = RichPosition | SourcePosition | ReaderPosition;

export type RichHeading = {
  level: number;
  text: string;
  /** Document position of the heading node. */
  pos: number;
};

export type SourceHeading = {
  level: number;
  text: string;
  line: number;
};

export type ReaderHeading = {
  id: string;
  text: string;
  level: number;
  pos: number;
  page: number;
};

export type HeadingEntry = RichHeading | SourceHeading | ReaderHeading;

/** Count of matches and the index of the current one. */
export type FindResult = {
  count: number;
  index: number;
};

export interface FindOperations {
  /**
   * Starts a search (an empty query clears it) and shows the first match.
   * With `cancelled`, a long search may answer later and stop early once it
   * answers true (a newer search began); its answer is then of no use.
   * Such a search may hand `counted` the count as soon as it is known,
   * before the matches are marked and the first one is shown.
   */
  set(query: string, cancelled?: () => boolean, counted?: (result: FindResult) => void): FindResult | Promise<FindResult>;
  /** Moves to the match `step` matches away, wrapping around. */
  go(step: number): FindResult;
  /** Replaces the current match. Absent in the reader. */
  replace?(text: string): FindResult;
  /** Replaces every match. Absent in the reader. */
  replaceAll?(text: string): FindResult;
  /** Ends the search and selects the current match. */
  finish(): void;
}

/** Names `command` understands; anything else is ignored. */
export type EditorCommand = "bold" | "italic" | "strikethrough" | "inline-code" | "undo" | "redo";

export const EDITOR_COMMANDS: readonly EditorCommand[] = ["bold", "italic", "strikethrough", "inline-code", "undo", "redo"];

/** What every editor view looks like from outside: its element and, for ProseMirror, whether it is editable. */
export interface EditorViewLike {
  readonly dom: Element;
  readonly editable?: boolean;
}

export interface EditorHandle {
  readonly kind: EditorKind;
  /** The underlying editor view; the reader has none. */
  readonly view?: EditorViewLike;
  /** Markdown of the current document. */
  getMarkdown(): string;
  /** Markdown of a snapshot (default: the current document), without holding the page for long. */
  getMarkdownAsync(snapshot?: unknown): Promise<string>;
  /** Rich editor only: whether the user has written nothing at all. */
  isEmpty?(): boolean;
  getWordCount(): number;
  /** True while a count running in the background has not yet given a figure for the text shown. */
  wordCountPending?(): boolean;
  /** An immutable value standing for the current document. */
  snapshot(): unknown;
  /** True when `snapshot` is the current document or an equal one. */
  matches(snapshot: unknown): boolean;
  /** Replaces the whole content. Absent in the reader. */
  setMarkdown?(markdown: string): void;
  focus(): void;
  /** Replaces the selection with `text`. Absent in the reader. */
  insert?(text: string): void;
  /** Runs one of `EDITOR_COMMANDS`. Absent in the reader. */
  command?(name: string): void;
  headings(): HeadingEntry[];
  /** Index into `headings` of the heading the reader is in, or -1. */
  activeHeading(headings: HeadingEntry[]): number;
  scrollToHeading(heading: HeadingEntry): void;
  getPosition(): DocPosition;
  /** Accepts any stored position (or nothing) and restores what fits this kind. */
  setPosition(position: unknown): void;
  readonly find: FindOperations;
  /** Reader and rich editor: resolves the images shown again, leaving the document as it is. */
  refreshImages?(): void;
  destroy(): Promise<void>;
}

/**
 * Services the document module builds once and hands to every editor (the
 * fields in this order). Image, diagram and clipboard work lives outside the
 * editors so that every kind behaves the same.
 */
export interface EditorServices {
  /** Turns an image source from the document into a URL the page can display. */
  resolveImage(src: string): string | Promise<string>;
  /** Stores a pasted or dropped image and yields the source to write into the document. */
  uploadImage(file: File): Promise<string>;
  /** Lets the user choose an image; yields its source, or nothing when cancelled. */
  pickImage(): Promise<string | null | undefined>;
  /** Asks for an image caption; null when cancelled. */
  promptCaption(current: string): Promise<string | null>;
  /** Renders Mermaid text to SVG, loading the diagram module on first use. */
  renderDiagram(text: string): Promise<string>;
  /** Tells the user something was copied. */
  onCopy(): void;
  /** Opens a link outside the program. */
  onOpenLink(url: string): void;
}

// ---- reading stored positions -------------------------------------------------

const isNumber = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

function asRecord(v: unknown): Record<string, unknown> | null {
  return v !== null && typeof v === "object" && !Array.isArray(v) ? (v as Record<string, unknown>) : null;
}

/** The caret to restore: only a rich position's numeric anchor counts (source offsets are not document positions). */
export function richAnchorOf(position: unknown): number | null {
  const p = asRecord(position);
  return p && p.mode === "rich" && isNumber(p.anchor) ? p.anchor : null;
}

/** The `top` block of a stored position, when it has a numeric `pos`. */
export function topOf(position: unknown): { pos: number; offset: number } | null {
  const top = asRecord(asRecord(position)?.top);
  if (!top || !isNumber(top.pos)) return null;
  return { pos: top.pos, offset: isNumber(top.offset) ? top.offset : 0 };
}

/** A stored scroll offset; a bare number counts as one. */
export function scrollTopOf(position: unknown): number | null {
  if (isNumber(position)) return position;
  const p = asRecord(position);
  return p && isNumber(p.scrollTop) ? p.scrollTop : null;
}
