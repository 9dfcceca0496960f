// UiState: the window's one UI state object. It holds the active tab's live
// values; background tabs keep theirs in TabRecords until they are entered
// again. It is created before any component and handed to all of them.
import type { PinnedEntry } from "./bridge";
import type { EditorHandle as FullEditorHandle, SourceHeading } from "./editor/handle";

export type EditorMode = "rich" | "source" | "reader";

export type SaveStatus = "idle" | "saving" | "saved" | "draft" | "error" | "conflict";

export type { DocPosition, EditorServices, HeadingEntry } from "./editor/handle";
export type { EditorHandle as FullEditorHandle } from "./editor/handle";

/**
 * What the window state and the frame rely on of a mounted editor. Every
 * kind's handle (`FullEditorHandle`, from the editor module) fits here; the
 * members the frame does not need stay optional, so small stand-ins and the
 * components' own views of the handle fit as well.
 */
export interface EditorHandle {
  kind: EditorMode;
  /** The underlying editor view; the reader has none. */
  view?: { editable?: boolean; dom?: Element } | null;
  /** Only the rich editor answers this. */
  isEmpty?: () => boolean;
  getWordCount?: () => number;
  wordCountPending?: () => boolean;
  insert?: (text: string) => void;
  find?: FullEditorHandle["find"];
  focus(): void;
}

/** A large deletion whose save is held back until it is approved or times out. */
export interface DeletionGuard {
  content: string;
  deadline: number;
  approved: boolean;
  timer: ReturnType<typeof setTimeout> | null;
}

export interface DocState {
  /** Display path; null while the document is untitled. */
  path: string | null;
  draftId: string | null;
  /** Text as last read or written. */
  raw: string;
  /** Editor snapshot matching `saved`; its shape belongs to the editor kind. */
  snapshot: unknown;
  /** Text of the last successful save or draft write; null right after a read. */
  saved: string | null;
}

export interface TabRecord {
  id: string;
  path: string | null;
  draftId: string | null;
  raw: string;
  content: string;
  saved: string | null;
  snapshot: unknown;
  hasDraftContent: boolean;
  mode: EditorMode;
  split: boolean;
  automaticReader: boolean;
  position: unknown;
  allowRemoteImages: boolean;
  status: SaveStatus;
  statusDetail: string;
  conflictReason: string | null;
  pending: boolean;
  diskChanged: boolean;
  revision: number;
  deletionGuard: DeletionGuard | null;
}

export interface ClosedTab {
  path: string;
  mode: string;
}

export interface PageSettings {
  sidebar: boolean;
  outline: boolean;
  [key: string]: unknown;
}

export interface UiState {
  settings: PageSettings;
  root: string | null;
  doc: DocState;
  hasDraftContent: boolean;
  mode: EditorMode;
  automaticReader: boolean;
  readerSidebar: boolean;
  split: boolean;
  focus: boolean;
  aiActions: unknown;
  review: unknown;
  editor: EditorHandle | null;
  preview: unknown;
  pending: boolean;
  deletionGuard: DeletionGuard | null;
  status: SaveStatus;
  statusDetail: string;
  conflictReason: string | null;
  guard: boolean;
  saving: Promise<unknown>;
  headings: unknown[];
  /** The text of a document whose editor is still opening (its outline is read from the text meanwhile), else null. */
  openingText: string | null;
  /** The headings the reader read from a long text's lines while it opens, else null. */
  openingHeadings: SourceHeading[] | null;
  /** Where in `openingText` the editor opened (the block at the top of its first screen). */
  openingAt: number;
  /** While the editor opens: brings the block at an offset of `openingText` to the top; false when it cannot. */
  openingJump: ((offset: number) => boolean) | null;
  recentFiles: string[];
  pinned: PinnedEntry[];
  allowRemoteImages: boolean;
  revision: number;
  tabs: TabRecord[];
  activeTabId: string;
  closedTabs: ClosedTab[];
  /** Cached folder listing for quick open; dropped on every change notice and folder change. */
  documents?: string[];
  saveTimer?: ReturnType<typeof setTimeout>;
}

export function defaultSettings(): PageSettings {
  return { sidebar: true, outline: false };
}

let tabCounter = 0;

/** Numbers later fresh tabs after `id`, a tab's id from before the page started. */
export function reserveTabId(id: string): void {
  tabCounter = Math.max(tabCounter, Number(/^tab-(\d+)$/.exec(id)?.[1] ?? 0));
}

/**
 * A fresh tab with a page-wide id ("tab-1", "tab-2", …), also used as the shell's tab id.
 * Given an id (a tab brought back from before the page started), the record keeps it
 * and later tabs are numbered after it.
 */
export function createTabRecord(id?: string): TabRecord {
  if (id) reserveTabId(id);
  else tabCounter += 1;
  return {
    id: id ?? `tab-${tabCounter}`,
    path: null,
    draftId: null,
    raw: "",
    content: "",
    saved: null,
    snapshot: null,
    hasDraftContent: false,
    mode: "rich",
    split: false,
    automaticReader: false,
    position: null,
    allowRemoteImages: false,
    status: "idle",
    statusDetail: "",
    conflictReason: null,
    pending: false,
    diskChanged: false,
    revision: 0,
    deletionGuard: null,
  };
}

export function createUiState(): UiState {
  const first = createTabRecord();
  return {
    settings: defaultSettings(),
    root: null,
    doc: { path: null, draftId: null, raw: "", snapshot: null, saved: null },
    hasDraftContent: false,
    mode: "rich",
    automaticReader: false,
    readerSidebar: false,
    split: false,
    focus: false,
    aiActions: null,
    review: null,
    editor: null,
    preview: null,
    pending: false,
    deletionGuard: null,
    status: "idle",
    statusDetail: "",
    conflictReason: null,
    guard: false,
    saving: Promise.resolve(),
    headings: [],
    openingText: null,
    openingHeadings: null,
    openingAt: 0,
    openingJump: null,
    recentFiles: [],
    pinned: [],
    allowRemoteImages: false,
    revision: 0,
    tabs: [first],
    activeTabId: first.id,
    closedTabs: [],
  };
}
