// The seams between the page's components: each component is an optional part
// built from the page context, and later parts reach earlier ones through it.
// Kept apart from the start-up module so no component has to import it.
import type { PinnedEntry, RestorePlan, ShellBridge } from "./bridge";
import type { CommandInfo, Frame, FrameElements } from "./frame";
import type { showToast } from "./toast";
import type { SaveStatus, UiState } from "./ui-state";

/** Tabs, opening, mounting and saving of documents. */
export interface DocumentsPart {
  openPath(path: string, options?: { mode?: string; keepRoot?: boolean }): Promise<unknown>;
  openFolder(folder: string): Promise<unknown>;
  chooseFolder(folder?: string): Promise<unknown>;
  switchToTab(id: string): Promise<unknown>;
  mountEditor(content: string, position?: unknown): Promise<unknown>;
  /** Serialises tab changes, opens and close handling. */
  runTabOperation<T>(operation: () => Promise<T> | T): Promise<T>;
  updateTitle(): void;
  syncTabs(): void;
  updateCloseGuard(): void;
  setSaveStatus(status: SaveStatus, detail?: string): void;
  saveNow(): unknown;
  flushSave(): Promise<unknown>;
  rememberCurrentPosition(): unknown;
  onFsChanged(payload: unknown): unknown;
  onCloseRequested(payload: { quitting?: boolean }): Promise<unknown>;
  /** Brings back the tabs of a page that ended unexpectedly. */
  restoreTabs?(plan: RestorePlan): Promise<unknown>;
  /** Carries a rename into the tabs, the title and the recent lists. */
  applyRename?(oldPath: string, newPath: string): void;
}

export interface CommandsPart {
  run(id: string): void;
  describe(id: string): CommandInfo | undefined;
  /** Whether the id has something to run right now. */
  has?(id: string): boolean;
  installShortcuts(): void;
}

export interface ThemePart {
  start(): void;
  adopt(value: unknown): void;
}

export interface SidebarPart {
  setRecent?(files: string[], folders: string[]): void;
  setPins?(pins: PinnedEntry[]): void;
  showFolder?(root: string): void;
  markActive?(path: string | null): void;
  refreshFolders?(dirs: string[]): void;
  reloadPins?(): void;
  startRename?(path: string): void;
  renameRecent?(from: string, to: string): void;
  pinCurrent?(): Promise<void>;
  unpinPath?(path: string): Promise<void>;
}

export interface LayoutPart {
  applyPanelClasses(): void;
  setFocusMode(on: boolean): void;
  toggleOutline?(): void;
  toggleSidebar?(): void;
  setMode?(choice: "rich" | "source" | "split" | "reader"): Promise<void>;
}

export interface FindbarPart {
  readonly open: boolean;
  close(): void;
}

export interface UpdatePart {
  recheck(): void;
  /** A quit this window took part in has ended with the window still open. */
  quitEnded?(): void;
}

export interface AiStorePart {
  refresh(): Promise<unknown>;
  subscribe(listener: () => void): () => void;
}

/** The AI features' page half: the tidy hint and the source editor's AI button. */
export interface AiPart {
  /** The page has a new editor in place (a document opened, a view switched). */
  editorShown?(): void;
  dispose(): void;
}

export interface DictationPart {
  element: HTMLElement;
  refresh(): unknown;
}

/** The export drawer and the export commands behind it. */
export interface ExporterPart {
  open(): () => void;
  /** False when the id is not an export command it runs. */
  run(id: string): boolean;
}

export interface ExportFunctions {
  html: (...args: never[]) => unknown;
  print: (...args: never[]) => unknown;
  docx: (...args: never[]) => unknown;
  image: (...args: never[]) => unknown;
}

/** The components created so far; later ones can reach earlier ones through the context. */
export interface Components {
  documents?: DocumentsPart;
  commands?: CommandsPart;
  sidebar?: SidebarPart;
  outline?: unknown;
  tabbar?: unknown;
  layout?: LayoutPart;
  findbar?: FindbarPart;
  caret?: unknown;
  update?: UpdatePart;
  dictation?: DictationPart;
  exporter?: ExporterPart;
  ai?: AiPart;
}

export interface PageContext {
  doc: Document;
  state: UiState;
  elements: FrameElements;
  frame: Frame;
  bridge: ShellBridge;
  toast: typeof showToast;
  runCommand(id: string): void;
  components: Components;
}

export type Factory<T, Extra = object> = (options: PageContext & Extra) => T;

export interface PageParts {
  theme?: ThemePart;
  /** Inline SVG of a named icon. */
  icon?: (name: string) => string | undefined;
  documents?: Factory<DocumentsPart>;
  commands?: Factory<CommandsPart>;
  sidebar?: Factory<SidebarPart, { revealLabel: string }>;
  outline?: Factory<unknown>;
  tabbar?: Factory<unknown>;
  layout?: Factory<LayoutPart, { onPersistFailed(): void }>;
  findbar?: Factory<FindbarPart>;
  caret?: Factory<unknown>;
  update?: Factory<UpdatePart, { beforeRestart(): Promise<void> }>;
  tableWidths?: { start(widths: unknown): void };
  hints?: { start(options: { settings: UiState["settings"]; setSetting(key: string, value: unknown): Promise<unknown>; toast: typeof showToast }): void };
  aiStore?: AiStorePart;
  /** Started once the AI status is known. */
  ai?: Factory<AiPart>;
  dictation?: Factory<DictationPart>;
  exporters?: ExportFunctions;
  exporter?: Factory<ExporterPart>;
}
