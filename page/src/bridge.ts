// ShellBridge: the page's single doorway to the native side. Each method sends
// one command and returns its promise untouched; a failure rejects with the
// shell's error text (a plain string), which callers show or swallow
// themselves. The bridge keeps no state.
import { shellApi, type ShellApi, type Unlisten } from "./shell-api";

// ---- what the shell answers --------------------------------------------------

export interface PinnedEntry {
  path: string;
  name: string;
  /** Parent folder with "/" separators, the home folder shortened to "~". */
  dir: string;
  exists: boolean;
}

export type StartupTarget =
  | { kind: "empty" }
  | { kind: "file"; path: string; mode?: string }
  | { kind: "folder"; path: string }
  | { kind: "draft"; id: string; content: string }
  | ({ kind: "restore" } & RestorePlan);

/** A tab of a window whose page ended unexpectedly, as the shell last knew it. */
export interface RestoredTab {
  /** The tab's id from before; absent when the page had not named it yet. */
  id?: string;
  path?: string;
  draftId?: string;
  /** The draft's text as last saved. */
  content?: string;
}

/** What a page that replaces one that ended unexpectedly brings back. */
export interface RestorePlan {
  tabs: RestoredTab[];
  activeTabId?: string;
  root?: string;
}

export interface WindowInitPayload {
  startup: StartupTarget;
  queuedPaths: string[];
  /** Every setting except the secret ones, which never leave the shell. */
  settings: Record<string, unknown>;
  recentFiles: string[];
  recentFolders: string[];
  pinnedFiles: PinnedEntry[];
  platform: string;
}

export interface DocumentPayload {
  path: string;
  bytes: number;
  content: string;
  /** The reading position last remembered for this file; the editors own its shape. */
  position: unknown;
  rewritten: boolean;
}

/** A reload that found a link where the document was. */
export interface ReloadRefused {
  status: "conflict";
  reason: "redirected";
}

export type DocumentStatus =
  | { status: "saved" }
  | { status: "conflict"; reason: "missing" | "redirected" | "unverified" | "changed" }
  | { status: "unchanged" }
  | { status: "missing" }
  | { status: "changed"; content: string }
  /** Another program put a link in the file's place (never read through), or made it too large to open. */
  | { status: "changed"; reason: "redirected" | "tooLarge" };

export interface HistorySnapshot {
  content: string;
  savedAt: number;
}

export interface DirEntry {
  name: string;
  path: string;
  isDir: boolean;
}

export interface CustomSkill {
  label: string;
  instruction: string;
}

export interface AiStatus {
  mode: "none" | "direct" | "builtin" | "gateway";
  enabled: boolean;
  builtin: boolean;
  direct: boolean;
  gateway: boolean;
  baseUrl: string;
  model: string;
  fastModel: string;
  reasoningEffort: string;
  hasKey: boolean;
  completion: boolean;
  custom: CustomSkill[];
  /** Absent until the shell has answered. */
  keyStore?: KeyStore;
  /** The settings file the shell set aside that still holds this key in the clear. */
  keyAside?: string;
}

/**
 * Where the shell keeps a service key: the desktop's keyring, or its own
 * private settings file; "locked" and "unreachable" for a key kept in a
 * keyring this run could not read (left locked, or not answering).
 */
export type KeyStore = "keyring" | "file" | "locked" | "unreachable";

/** Only the keys given are changed; an empty apiKey removes the stored key. */
export interface AiChanges {
  enabled?: boolean;
  baseUrl?: string;
  model?: string;
  fastModel?: string;
  reasoningEffort?: string;
  apiKey?: string;
  completion?: boolean;
  custom?: CustomSkill[];
}

export interface AiModelsOptions {
  baseUrl?: string;
  apiKey?: string;
}

export interface VoiceStatus {
  baseUrl: string;
  model: string;
  hasKey: boolean;
  ready: boolean;
  borrowed: boolean;
  aiHost: string;
  sameService: boolean;
  defaultBase: string;
  defaultModel: string;
  keyStore: KeyStore;
  keyAside?: string;
}

export interface VoiceChanges {
  baseUrl?: string;
  model?: string;
  apiKey?: string;
}

export interface ImportResult {
  path: string;
  root: string;
  kind: "file" | "tweet" | "book";
  title: string;
  files: number;
  skipped: number;
  replaced: boolean;
}

export interface UpdateInfo {
  version: string;
  currentVersion: string;
  notes: string | null;
}

export interface UpdateStatus {
  currentVersion: string;
  lastChecked: number | null;
  lastError: string | null;
  availableVersion: string | null;
}

/** Events the page subscribes to on its own window (broadcasts included). */
export const SHELL_EVENTS = [
  "close-requested",
  "open-path",
  "open-paths",
  "file-drop-hover",
  "file-drop-images",
  "file-drop-unsupported",
  "fs-changed",
  "path-renamed",
  "menu",
  "ai-rewrite-chunk",
  "update-available",
  "update-progress",
] as const;

export type ShellEventName = (typeof SHELL_EVENTS)[number];

// ---- the bridge ----------------------------------------------------------------

export interface ShellBridge {
  init(): Promise<WindowInitPayload>;
  activateTab(tabId: string): Promise<null>;
  closeTab(tabId: string, deleteDraft?: boolean): Promise<null>;
  readDocument(path: string, tabId?: string | null): Promise<DocumentPayload>;
  /**
   * Reads the open document again after another program changed it. Refused
   * when a link now stands at the path or on its way: the link's target is
   * never taken for the document.
   */
  reloadDocument(path: string, tabId?: string | null): Promise<DocumentPayload | ReloadRefused>;
  writeDocument(content: string, force?: boolean): Promise<DocumentStatus>;
  checkDocument(): Promise<DocumentStatus>;
  saveAs(content: string): Promise<DocumentPayload | null>;
  /** Answers the Markdown link text for the stored image. */
  saveImage(name: string, bytes: Uint8Array): Promise<string>;
  importImage(path: string): Promise<string>;
  allowImage(path: string): Promise<string | null>;
  imageDataUrl(path: string): Promise<string>;
  listDir(path: string): Promise<DirEntry[]>;
  listDocuments(root: string): Promise<string[]>;
  /** null clears the window's folder. */
  setRoot(path: string | null): Promise<null>;
  createDocument(dir: string): Promise<string>;
  renamePath(path: string, name: string): Promise<string>;
  listPinned(): Promise<PinnedEntry[]>;
  pinFile(path: string): Promise<PinnedEntry>;
  unpinFile(path: string): Promise<null>;
  relinkPinned(from: string, to: string): Promise<PinnedEntry>;
  /** Answers the draft's id. */
  draftWrite(content: string): Promise<string>;
  draftDelete(): Promise<null>;
  historySave(content: string): Promise<null>;
  historyLatest(): Promise<HistorySnapshot | null>;
  setCloseGuard(guard: boolean): Promise<null>;
  closeWindow(): Promise<null>;
  cancelQuit(): Promise<null>;
  setTitle(title: string): Promise<null>;
  confirmCloseDraft(): Promise<"save" | "discard" | "cancel">;
  confirm(title: string, message: string, ok: string): Promise<boolean>;
  /** An empty list when the user cancels. */
  pickDocuments(): Promise<string[]>;
  pickFolder(): Promise<string | null>;
  pickImage(): Promise<string | null>;
  openInNewWindow(path: string, mode?: string): Promise<null>;
  newWindow(): Promise<null>;
  nativeAction(id: string): Promise<null>;
  openUrl(url: string): Promise<null>;
  openFromUrl(url: string, allowHosts?: string[]): Promise<ImportResult>;
  fetchRemoteImage(url: string): Promise<string>;
  reveal(path: string): Promise<null>;
  print(): Promise<null>;
  /** false when the user cancels the save dialog. */
  exportHtml(html: string, name: string): Promise<boolean>;
  exportDocx(bytes: Uint8Array, name: string): Promise<boolean>;
  /** Answers how many images were written. */
  exportImage(bytes: Uint8Array, name: string, parts: number): Promise<number>;
  rememberPosition(path: string, position: unknown): Promise<null>;
  setSetting(key: string, value: unknown): Promise<null>;
  /** One setting as stored now, which other windows may have changed. */
  getSetting?(key: string): Promise<unknown>;
  aiAvailable(): Promise<boolean>;
  aiLabel(lines: string[], requestId?: string | null): Promise<string[]>;
  aiStatus(): Promise<AiStatus>;
  aiModels(options?: AiModelsOptions): Promise<string[]>;
  aiConfigure(changes: AiChanges): Promise<AiStatus>;
  aiComplete(before: string, after: string): Promise<string>;
  aiRewrite(text: string, instruction: string, requestId?: string | null, light?: boolean): Promise<string>;
  aiCancel(requestId: string): Promise<null>;
  aiTest(): Promise<string>;
  voiceStatus(): Promise<VoiceStatus>;
  voiceConfigure(changes: VoiceChanges): Promise<VoiceStatus>;
  voiceStart(): Promise<{ ok: true }>;
  voiceStop(): Promise<string>;
  voiceCancel(): Promise<null>;
  voiceTest(): Promise<string>;
  checkUpdate(automatic: boolean): Promise<UpdateInfo | null>;
  updateStatus(): Promise<UpdateStatus>;
  /** Answers the downloaded version. */
  downloadUpdate(): Promise<string>;
  /** Ends a running download; its `downloadUpdate` then fails. */
  cancelUpdate(): Promise<null>;
  restartToUpdate(): Promise<null>;
  /** The URL under which the shell serves a local file this window was granted. */
  fileURL(path: string): string;
  /** The handler gets the payload alone; the page keeps these for its lifetime. */
  on<T = unknown>(event: ShellEventName, handler: (payload: T) => void): Promise<Unlisten>;
}

/** Every command the bridge sends, in the bridge's method order. */
export const BRIDGE_COMMANDS = [
  "window_init",
  "activate_tab",
  "close_tab",
  "read_document",
  "write_document",
  "check_document",
  "save_as",
  "save_image",
  "import_image",
  "allow_image",
  "image_data_url",
  "list_dir",
  "list_documents",
  "set_root",
  "create_document",
  "rename_path",
  "list_pinned",
  "pin_file",
  "unpin_file",
  "relink_pinned",
  "draft_write",
  "draft_delete",
  "history_save",
  "history_latest",
  "set_close_guard",
  "close_window",
  "cancel_quit",
  "set_title",
  "confirm_close_draft",
  "confirm",
  "pick_documents",
  "pick_folder",
  "pick_image",
  "open_in_new_window",
  "new_window",
  "native_action",
  "open_url",
  "open_from_url",
  "fetch_remote_image",
  "reveal",
  "print_page",
  "export_html",
  "export_docx",
  "export_image",
  "remember_position",
  "set_setting",
  "get_setting",
  "ai_available",
  "ai_label",
  "ai_status",
  "ai_models",
  "ai_configure",
  "ai_complete",
  "ai_rewrite",
  "ai_cancel",
  "ai_test",
  "voice_status",
  "voice_configure",
  "voice_start",
  "voice_stop",
  "voice_cancel",
  "voice_test",
  "check_update",
  "update_status",
  "download_update",
  "update_cancel",
  "restart_to_update",
] as const;

export type BridgeCommand = (typeof BRIDGE_COMMANDS)[number];

export type BridgeApi = Pick<ShellApi, "invoke" | "listen" | "convertFileSrc">;

export function createShellBridge(api: BridgeApi): ShellBridge {
  const send = <T>(command: BridgeCommand, args: Record<string, unknown> = {}) =>
    api.invoke<T>(command, args);

  // Uploads go as the raw body: the file name percent-encoded so the header
  // stays ASCII whatever the name holds.
  const upload = <T>(command: BridgeCommand, bytes: Uint8Array, name: string, extra: Record<string, string> = {}) =>
    api.invoke<T>(command, bytes, { headers: { "x-file-name": encodeURIComponent(name), ...extra } });

  return {
    init: () => send("window_init"),
    activateTab: (tabId) => send("activate_tab", { tabId }),
    closeTab: (tabId, deleteDraft = false) => send("close_tab", { tabId, deleteDraft }),
    // An empty tab id counts as none, so the key is left out rather than sent empty.
    readDocument: (path, tabId) => send("read_document", tabId ? { path, tabId } : { path }),
    reloadDocument: (path, tabId) =>
      send("read_document", tabId ? { path, tabId, reload: true } : { path, reload: true }),
    writeDocument: (content, force = false) => send("write_document", { content, force }),
    checkDocument: () => send("check_document"),
    saveAs: (content) => send("save_as", { content }),
    saveImage: (name, bytes) => upload("save_image", bytes, name),
    importImage: (path) => send("import_image", { path }),
    allowImage: (path) => send("allow_image", { path }),
    imageDataUrl: (path) => send("image_data_url", { path }),
    listDir: (path) => send("list_dir", { path }),
    listDocuments: (root) => send("list_documents", { root }),
    setRoot: (path) => send("set_root", { path }),
    createDocument: (dir) => send("create_document", { dir }),
    renamePath: (path, name) => send("rename_path", { path, name }),
    listPinned: () => send("list_pinned"),
    pinFile: (path) => send("pin_file", { path }),
    unpinFile: (path) => send("unpin_file", { path }),
    relinkPinned: (from, to) => send("relink_pinned", { from, to }),
    draftWrite: (content) => send("draft_write", { content }),
    draftDelete: () => send("draft_delete"),
    historySave: (content) => send("history_save", { content }),
    historyLatest: () => send("history_latest"),
    setCloseGuard: (guard) => send("set_close_guard", { guard }),
    closeWindow: () => send("close_window"),
    cancelQuit: () => send("cancel_quit"),
    setTitle: (title) => send("set_title", { title }),
    confirmCloseDraft: () => send("confirm_close_draft"),
    confirm: (title, message, ok) => send("confirm", { title, message, ok }),
    pickDocuments: () => send("pick_documents"),
    pickFolder: () => send("pick_folder"),
    pickImage: () => send("pick_image"),
    openInNewWindow: (path, mode) => send("open_in_new_window", mode === undefined ? { path } : { path, mode }),
    newWindow: () => send("new_window"),
    nativeAction: (id) => send("native_action", { id }),
    openUrl: (url) => send("open_url", { url }),
    openFromUrl: (url, allowHosts = []) => send("open_from_url", { url, allowHosts }),
    fetchRemoteImage: (url) => send("fetch_remote_image", { url }),
    reveal: (path) => send("reveal", { path }),
    print: () => send("print_page"),
    exportHtml: (html, name) => send("export_html", { html, name }),
    exportDocx: (bytes, name) => upload("export_docx", bytes, name),
    exportImage: (bytes, name, parts) => upload("export_image", bytes, name, { "x-parts": String(parts) }),
    rememberPosition: (path, position) => send("remember_position", { path, position }),
    setSetting: (key, value) => send("set_setting", { key, value }),
    getSetting: (key) => send("get_setting", { key }),
    aiAvailable: () => send("ai_available"),
    aiLabel: (lines, requestId) => send("ai_label", requestId ? { lines, requestId } : { lines }),
    aiStatus: () => send("ai_status"),
    // The options and changes objects are the argument objects themselves:
    // absent keys mean "leave as is" to the shell.
    aiModels: (options = {}) => send("ai_models", { ...options }),
    aiConfigure: (changes) => send("ai_configure", { ...changes }),
    aiComplete: (before, after) => send("ai_complete", { before, after }),
    aiRewrite: (text, instruction, requestId, light) => {
      const args: Record<string, unknown> = { text, instruction };
      if (requestId) args.requestId = requestId;
      // Never light: false; the shell reads an absent key as a full rewrite.
      if (light) args.light = true;
      return send("ai_rewrite", args);
    },
    aiCancel: (requestId) => send("ai_cancel", { requestId }),
    aiTest: () => send("ai_test"),
    voiceStatus: () => send("voice_status"),
    voiceConfigure: (changes) => send("voice_configure", { ...changes }),
    voiceStart: () => send("voice_start"),
    voiceStop: () => send("voice_stop"),
    voiceCancel: () => send("voice_cancel"),
    voiceTest: () => send("voice_test"),
    checkUpdate: (automatic) => send("check_update", { automatic }),
    updateStatus: () => send("update_status"),
    downloadUpdate: () => send("download_update"),
    cancelUpdate: () => send("update_cancel"),
    restartToUpdate: () => send("restart_to_update"),
    fileURL: (path) => api.convertFileSrc(path),
    on: (event, handler) => api.listen(event, handler),
  };
}

export const bridge: ShellBridge = createShellBridge(shellApi);
export default bridge;
