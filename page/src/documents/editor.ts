// What the documents component needs of an editor, and how it asks for one.
// The rich editor, the source editor and the reader each come from their own
// module; the documents component only ever holds the handle.
import type { EditorHandle, EditorMode } from "../ui-state";
import type { SourceHeading } from "../editor/handle";
import type { InnerPlace } from "./inner-place";

/** A remembered reading position; each editor kind reads the fields it understands. */
export type DocPosition = { mode?: string; [key: string]: unknown };

export interface HeadingEntry {
  level: number;
  text: string;
  [key: string]: unknown;
}

export interface DocumentEditor extends EditorHandle {
  getMarkdown(): string;
  /** Markdown of a snapshot taken earlier (default: the current document), possibly in slices. */
  getMarkdownAsync(snapshot?: unknown): Promise<string>;
  /** The current document, as an immutable value that `matches` can compare later. */
  snapshot(): unknown;
  /** True when the snapshot is the current document or an equal one. */
  matches(snapshot: unknown): boolean;
  setMarkdown?(markdown: string): void;
  /**
   * Characters the user removed between two snapshots, counted in text the
   * editor writes the same way both times; absent or null when it cannot
   * tell, and the lengths of the saved texts are compared instead.
   */
  removedSince?(before: unknown, after: unknown): number | null;
  command?(name: string): void;
  getPosition(): DocPosition | null;
  setPosition(position: unknown): void;
  headings?(): HeadingEntry[];
  activeHeading?(headings: HeadingEntry[]): number;
  scrollToHeading?(heading: HeadingEntry): void;
  /** The rendered views: where the pane's top lies inside the block at the top (null at its start). */
  innerPlace?(): InnerPlace | null;
  /** The rendered views: moves from the start of the block at the top to `inner` inside it. */
  showInnerPlace?(inner: InnerPlace): void;
  /** Resolves the shown images again in place (the reader's pages, the rich editor's image views). */
  refreshImages?(): void;
  /** Types one key held while the view was being switched to it, as a key press in it would have. */
  typeKey?(key: { key: string; shiftKey: boolean }): void;
  /** The user typed into it while it was still opening (keys held until it showed, or typed into its first screen). */
  readonly editedWhileOpening?: boolean;
  /** The user chose a place in it (an outline entry) while it opened: the place a switch would put back is not theirs. */
  readonly movedWhileOpening?: boolean;
  /** It opened with the block at the `openAt` it was given at the top. */
  readonly openedAt?: boolean;
  /**
   * Where top-level block `block` starts in `text`, while that is the text
   * the editor opened with and its document is still as it opened; null
   * otherwise.
   */
  blockOffset?(block: number, text: string): number | null;
  destroy(): void | Promise<void>;
}

/** Helpers every editor gets from the page (images, captions, diagrams, copy, links). */
export interface EditorServices {
  resolveImage: (source: string) => string | Promise<string>;
  uploadImage: (file: File) => Promise<string>;
  pickImage: () => Promise<string | null>;
  promptCaption: (caption: string) => Promise<string | null>;
  renderDiagram?: (text: string) => Promise<string>;
  onCopy: () => void;
  onOpenLink: (url: string) => void;
}

export interface EditorFactoryOptions {
  root: HTMLElement;
  scroller: HTMLElement;
  content: string;
  readonly: boolean;
  services: EditorServices;
  /** Called after every change of the document; absent for read-only editors. */
  onChange?: () => void;
  /** The reader counts words in the background and reports here. */
  onWordCount?: (count: number) => void;
  /** Aborted when the view is left before it is ready: an editor still starting stops and rejects. */
  signal?: AbortSignal;
  /** Where in `content` the block to show first starts; an editor may open there at once. */
  openAt?: number;
  /** Called when the editor shows the document while the rest of a long text is still going in (a rich editor's
   * arguments: see `RichEditorOptions.onShown`). */
  onShown?: (view?: unknown, goTo?: (offset: number) => boolean, firstAt?: number) => void;
  /** The reader's headings of a long text as read from its lines, while the rest is still going in. */
  onHeadings?: (headings: SourceHeading[]) => void;
}

export type EditorFactory = ((options: EditorFactoryOptions) => Promise<DocumentEditor>) & {
  /** Loads the editor's code ahead of its first use, which otherwise waits for it. */
  preload?: () => Promise<unknown>;
};

/** One factory per editor kind; a missing one falls back to the plain-text editor. */
export interface EditorFactories {
  rich?: EditorFactory;
  source?: EditorFactory;
  reader?: EditorFactory;
}

export type ModeChoice = EditorMode | "split";
