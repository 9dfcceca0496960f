// The shared context of the documents component: what the page hands it, the
// state only this component touches, and the full set of its operations, which
// the modules fill in and call through each other.
import type { RestorePlan, ShellBridge } from "../bridge";
import type { Frame, FrameElements } from "../frame";
import type { Components, DocumentsPart } from "../parts";
import type { promptText } from "../prompt";
import type { SaveStatus, TabRecord, UiState } from "../ui-state";
import type { DocumentEditor, EditorFactories, EditorServices, ModeChoice } from "./editor";
import type { DestructiveTest } from "./guard";
import type { ImageResolver } from "./images";
import type { TabQueue } from "./tabs";
import { errorText, report } from "../errors";

/** What the page gives the documents component (a subset of the page context). */
export interface DocumentsHost {
  doc: Document;
  state: UiState;
  elements: FrameElements;
  frame: Pick<Frame, "refreshEmptyState" | "hideEmptyState">;
  bridge: ShellBridge;
  toast: (text: string, duration?: number) => void;
  components: Components;
}

/** What the documents component is built with, beside the page context. */
export interface DocumentsSetup {
  editors: EditorFactories;
  /** Image, upload and diagram services for the editors; captions, copy and links are built in. */
  services?: Partial<EditorServices>;
  /** Asks the window to close through the shell's close path (and so its close guard). */
  requestWindowClose?: () => Promise<unknown>;
  prompt?: typeof promptText;
  now?: () => number;
  /** Remembers table column widths per document (rich editor and preview). */
  tableWidths?: {
    remember(editor: unknown, key: string): void;
    restore(editor: unknown, key: string): void;
    rekey(from: string, to: string): void;
  };
}

// Optional operations of other components; whichever they offer is used.
export interface SidebarHooks {
  showFolder?(root: string): void;
  markActive?(path: string | null): void;
  refreshFolders?(dirs: string[]): void;
  reloadPins?(): void;
  startRename?(path: string): void;
  /** Carries a rename into the recent lists. */
  renameRecent?(from: string, to: string): void;
}
export interface TabbarHooks {
  render?(tabs: TabRecord[], activeId: string, focus: boolean): void;
}
export interface LayoutHooks {
  apply?(): void;
  applyPanelClasses?(): void;
  setPanel?(panel: string, on: boolean): void;
  refreshModeSwitch?(): void;
  refreshOutline?(): void;
  scheduleOutlineRefresh?(): void;
  schedulePreviewRefresh?(): void;
  /** Cancels a pending preview refresh and forgets the text applied last. */
  resetPreview?(): void;
}
export interface FindbarHooks {
  readonly open?: boolean;
  close?(): void;
  refresh?(): void;
}
export interface CaretHooks {
  refresh?(instant?: boolean): void;
}

export interface AiHooks {
  editorShown?(): void;
}

export type BannerAction = [label: string, run: () => void];

export interface CloseCheckResult {
  ok: boolean;
  deleteDraft: boolean;
}

export interface MountOptions {
  /** The same document again at its place. */
  steady?: boolean;
  /** The same document in another view: its outline stays until the new view lists the headings. */
  sameDocument?: boolean;
  /** Where in `content` the block to show first starts. */
  openAt?: number;
  /** Called when the new view shows the document while a long text is still going in. */
  /** Given the editor's view when it has one (a rich editor's, still opening), and where in `content` its first
   * screen's first block starts, when that is known. */
  onShown?: (view?: unknown, firstAt?: number) => void;
}

export interface OpenOptions {
  mode?: string;
  keepRoot?: boolean;
}

/**
 * Every operation of the component. Names ending in "Now" are the unqueued
 * forms: they assume they already run inside the tab queue, and are what
 * queued operations call when they need one another.
 */
export interface Api {
  // status, banner, title
  setSaveStatus(status: SaveStatus, detail?: string): void;
  updateCloseGuard(): void;
  showBanner(message: string, actions: BannerAction[]): void;
  hideBanner(): void;
  updateTitle(): void;
  scheduleWordCount(): void;
  refreshWordCount(): void;
  onceHint(key: string, message: string): void;
  // tabs
  captureActiveTab(options?: { captureContent?: boolean }): void;
  restoreTab(tab: TabRecord): void;
  syncTabs(): void;
  /** Notes the tabs' order and each tab's view and place for a page brought back after a crash. */
  recordSession(): void;
  leaveActiveTab(): Promise<void>;
  enterTab(tab: TabRecord): Promise<void>;
  /** Runs a change of the active tab, keys typed meanwhile going to the editor it ends in. */
  changingTab(change: () => Promise<void>): Promise<void>;
  switchToTabNow(id: string): Promise<void>;
  openNewTabNow(): Promise<void>;
  closeTabWithChecksNow(id?: string): Promise<boolean>;
  closeOtherTabsNow(id: string): Promise<void>;
  closeTabsToRightNow(id: string): Promise<void>;
  reopenClosedTabNow(): Promise<void>;
  /** The tabs of a page that ended unexpectedly, at the start of the one replacing it. */
  restoreTabsNow(plan: RestorePlan): Promise<void>;
  // opening
  openPathNow(path: string, options?: OpenOptions): Promise<void>;
  openFolder(folder: string, options?: { quiet?: boolean }): Promise<void>;
  chooseFolder(folder?: string): Promise<void>;
  chooseDocuments(mode?: string): Promise<void>;
  newDocumentInFolder(folder?: string): Promise<void>;
  renameCurrentDocument(): Promise<void>;
  applyRename(oldPath: string, newPath: string): void;
  withLoadingIndicator<T>(work: () => Promise<T>): Promise<T>;
  // mounting and modes
  mountEditor(content: string, position?: unknown, options?: MountOptions): Promise<void>;
  switchModeNow(target: ModeChoice, split?: boolean): Promise<void>;
  refreshImagesNow(): void;
  // the save chain
  flushSave(options?: { force?: boolean }): Promise<unknown>;
  settleSaves(): Promise<void>;
  holdChain<T>(work: () => Promise<T>): Promise<T>;
  scheduleAutosave(): void;
  cancelAutosave(): void;
  onEditorChange(options?: { preserveDeletionGuard?: boolean }): void;
  saveNow(): Promise<unknown>;
  rememberCurrentPosition(): Promise<void>;
  // the large-deletion guard
  armGuard(content: string, test: DestructiveTest): void;
  clearDeletionGuard(options?: { hide?: boolean }): void;
  approveGuardAndSave(): void;
  pauseDeletionGuard(): void;
  showPausedGuard(): void;
  // conflicts and change notices
  showConflict(reason: string): void;
  resolveConflict(choice: "reload" | "overwrite"): void;
  reloadNow(revision?: number): Promise<boolean>;
  onFsChanged(payload: unknown): Promise<void>;
  // save as, history, closing
  saveDocumentAsNow(): Promise<boolean>;
  restoreLatestHistoryNow(): Promise<void>;
  closeChecks(options: { quitting: boolean }): Promise<CloseCheckResult>;
  onCloseRequested(payload: { quitting?: boolean }): Promise<void>;
}

export interface Ctx extends DocumentsHost {
  setup: DocumentsSetup;
  queue: TabQueue;
  api: Api;
  now(): number;
  /** The mounted editor; `state.editor` shows the same one once mounting has finished. */
  editor: DocumentEditor | null;
  /** The tab the mounted editor belongs to. Saves and edits only count while it is the active tab. */
  editorTabId: string | null;
  /** Above zero while a tab is being replaced under the editor; saves wait until it is over. */
  transitions: number;
  /** A reader being mounted that still waits for its worker; a switch to another view aborts it. */
  startingReader: AbortController | null;
  /**
   * A rich editor still putting a long text in; a switch to another view
   * aborts it, which it heeds unless the user has typed into it.
   */
  startingRich: AbortController | null;
  /**
   * Per view, the first queued operation the user asked for after leaving it:
   * an earlier one, still running when it starts such a view (a document read
   * before it is shown), stops that view at once.
   */
  leaveBefore: { reader: number; rich: number };
  /** The window's one image resolver, shared by every editor and the exporters. */
  images: ImageResolver;
  sidebar(): SidebarHooks;
  tabbar(): TabbarHooks;
  layout(): LayoutHooks;
  findbar(): FindbarHooks;
  caret(): CaretHooks;
  ai(): AiHooks;
}

/** The public face of the component: the frame's seam plus everything other components call. */
export interface Documents extends DocumentsPart {
  openPath(path: string, options?: OpenOptions): Promise<void>;
  openFolder(folder: string, options?: { quiet?: boolean }): Promise<void>;
  switchToTab(id: string): Promise<void>;
  openNewTab(): Promise<void>;
  closeTabWithChecks(id?: string): Promise<boolean>;
  closeOtherTabs(id: string): Promise<void>;
  closeTabsToRight(id: string): Promise<void>;
  reopenClosedTab(): Promise<void>;
  restoreTabs(plan: RestorePlan): Promise<void>;
  chooseDocuments(mode?: string): Promise<void>;
  newDocumentInFolder(folder?: string): Promise<void>;
  renameCurrentDocument(): Promise<void>;
  applyRename(oldPath: string, newPath: string): void;
  captureActiveTab(options?: { captureContent?: boolean }): void;
  switchMode(target: ModeChoice, split?: boolean): Promise<void>;
  /** Re-resolves every image shown, after the remote-image switch changed. */
  refreshImages(): Promise<void>;
  /** The editors' image services plus `imageForExport` for the exporters. */
  readonly images: ImageResolver;
  mountEditor(content: string, position?: unknown): Promise<void>;
  flushSave(options?: { force?: boolean }): Promise<unknown>;
  onEditorChange(options?: { preserveDeletionGuard?: boolean }): void;
  showBanner(message: string, actions: BannerAction[]): void;
  hideBanner(): void;
  showConflict(reason: string): void;
  resolveConflict(choice: "reload" | "overwrite"): void;
  saveDocumentAs(): Promise<boolean>;
  reloadDocument(revision?: number): Promise<boolean>;
  restoreLatestHistory(): Promise<void>;
  closeChecks(options: { quitting: boolean }): Promise<CloseCheckResult>;
  withLoadingIndicator<T>(work: () => Promise<T>): Promise<T>;
  rememberCurrentPosition(): Promise<void>;
  onFsChanged(payload: unknown): Promise<void>;
  /** Runs inside the tab queue: the caller queues it (the page does, for close-requested). */
  onCloseRequested(payload: { quitting?: boolean }): Promise<void>;
}

// ---- small helpers -------------------------------------------------------------

export { errorText, report };

/** Sends a command whose failure changes nothing for the page. */
export function quietly(send: () => Promise<unknown>, what: string): Promise<void> {
  try {
    return send().then(() => undefined, report(what));
  } catch (e) {
    report(what)(e);
    return Promise.resolve();
  }
}

export function activeRecord(state: UiState): TabRecord | undefined {
  return state.tabs.find((tab) => tab.id === state.activeTabId);
}

