// The window's frame: the top bar and its drag regions, the window controls of
// the frameless window, the more menu, the empty-state card and the drop
// overlay. Everything here works on the static skeleton in index.html; the
// components that fill the frame (tabs, panels, editors) come from outside.
import type { ShellApi } from "./shell-api";
import type { EditorHandle, UiState } from "./ui-state";
import { report } from "./errors";
import { keyLabel } from "./keys";
import { baseName, dirName, samePath } from "./paths";
import { showPopupMenu, type MenuEntry } from "./popup-menu";

/** Elements carrying this attribute move the window when pressed; their buttons stay clickable. */
export const DRAG_REGION_ATTR = "data-drag-region";

export const TEXT = {
  restore: "还原",
  maximize: "最大化",
  quickOpen: (keys: string) => `快速打开（${keys}）`,
  export: "导出…",
  commandPalette: "命令面板…",
  openFolder: "打开文件夹…",
  openFromUrl: "从链接打开…",
  openFromUrlHint: "GitHub · X",
  emptyHint: (palette: string, quick: string) => `${palette} 命令面板 · ${quick} 快速打开`,
  dropFilesAndFolders: "松开打开文件和文件夹",
  dropFolders: "松开打开文件夹",
  dropFiles: "松开打开文档",
  dropImages: "松开插入图片",
  dropGeneric: "松开打开文件或文件夹",
  dropUnsupported: "请拖入 Markdown、纯文本文件或文件夹",
  defaultImageName: "图片.png",
} as const;

export const EMPTY_RECENT_LIMIT = 5;

/** The window operations the frame uses; the shell API provides them. */
export type WindowApi = Pick<
  ShellApi,
  "minimize" | "toggleMaximize" | "close" | "isMaximized" | "isFullscreen" | "onResized" | "onFocusChanged" | "startDragging"
>;

/** A command as the command table lists it. */
export interface CommandInfo {
  title: string;
  keys?: string;
}

/** The page's element map, looked up once. */
export interface FrameElements {
  docName: HTMLElement;
  wordCount: HTMLElement;
  saveStatus: HTMLElement;
  banner: HTMLElement;
  sidebar: HTMLElement;
  sidebarBody: HTMLElement;
  outline: HTMLElement;
  panes: HTMLElement;
  modeSwitch: HTMLElement;
  emptyState: HTMLElement;
  richPane: HTMLElement;
  sourcePane: HTMLElement;
  editor: HTMLElement;
  topbar: HTMLElement;
  tabbar: HTMLElement;
}

const ELEMENT_IDS: Record<keyof FrameElements, string> = {
  docName: "doc-name",
  wordCount: "word-count",
  saveStatus: "save-status",
  banner: "banner",
  sidebar: "sidebar",
  sidebarBody: "sidebar-body",
  outline: "outline",
  panes: "panes",
  modeSwitch: "mode-switch",
  emptyState: "empty-state",
  richPane: "rich-pane",
  sourcePane: "source-pane",
  editor: "editor",
  topbar: "topbar",
  tabbar: "tabbar",
};

function byId(doc: Document, id: string): HTMLElement {
  const el = doc.getElementById(id);
  if (!el) throw new Error(`page skeleton is missing #${id}`);
  return el;
}

export function findFrameElements(doc: Document): FrameElements {
  const map = {} as FrameElements;
  for (const [key, id] of Object.entries(ELEMENT_IDS) as [keyof FrameElements, string][]) map[key] = byId(doc, id);
  return map;
}

// ---- drop overlay ---------------------------------------------------------------

/** A drag in progress: counts from the shell, or what the page itself can tell. */
export interface DropState {
  files?: number | boolean;
  folders?: number | boolean;
  images?: number | boolean;
  generic?: boolean;
}

export function dropMessage(state: DropState | null, mode: string): { message: string; unsupported: boolean } {
  if (!state) return { message: "", unsupported: false };
  const imagesHere = Boolean(state.images) && mode === "rich";
  const unsupported = !state.generic && !state.files && !state.folders && !imagesHere;
  let message: string;
  if (state.folders && state.files) message = TEXT.dropFilesAndFolders;
  else if (state.folders) message = TEXT.dropFolders;
  else if (state.files) message = TEXT.dropFiles;
  else if (imagesHere) message = TEXT.dropImages;
  else if (state.generic) message = TEXT.dropGeneric;
  else message = TEXT.dropUnsupported;
  return { message, unsupported };
}

// ---- dropped images ---------------------------------------------------------------

/** A data URL from the shell as a file: "data:image/png;base64,…". */
export function dataUrlToFile(dataUrl: string, name: string): File {
  const comma = dataUrl.indexOf(",");
  const head = comma < 0 ? dataUrl : dataUrl.slice(0, comma);
  const body = comma < 0 ? "" : dataUrl.slice(comma + 1);
  const type = head.replace(/^data:/i, "").split(";")[0];
  const binary = atob(body);
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
  return new File([bytes], name || TEXT.defaultImageName, { type });
}

/**
 * Hands images dropped on the window to the rich editor as a paste, so they
 * take the same path as pasted images (stored beside the document, or
 * embedded for an untitled one). Answers whether the paste was sent.
 */
export function pasteImagesIntoEditor(editor: EditorHandle, images: { data: string; name: string }[]): boolean {
  const target = editor.view?.dom;
  if (!target || editor.view?.editable === false || typeof DataTransfer !== "function") return false;
  const transfer = new DataTransfer();
  for (const image of images) transfer.items.add(dataUrlToFile(image.data, image.name));
  editor.focus();
  const init = { bubbles: true, cancelable: true };
  const event =
    typeof ClipboardEvent === "function"
      ? new ClipboardEvent("paste", { ...init, clipboardData: transfer })
      : new Event("paste", init);
  // Some engines ignore clipboardData in the constructor; the editor reads it from the event.
  if ((event as ClipboardEvent).clipboardData !== transfer) {
    Object.defineProperty(event, "clipboardData", { value: transfer });
  }
  target.dispatchEvent(event);
  return true;
}

// ---- empty state ------------------------------------------------------------------

/** No document, no draft, nothing typed, and the rich editor is empty (or nothing is mounted yet). */
export function emptyStateApplies(state: UiState): boolean {
  if (state.doc.path || state.hasDraftContent || state.pending) return false;
  const editor = state.editor;
  if (!editor) return state.mode === "rich";
  return editor.kind === "rich" && editor.isEmpty?.() === true;
}

// ---- more menu -------------------------------------------------------------------

type MoreEntry = string | "separator" | { label: string; keys?: string; command: string };

function moreMenuPlan(state: UiState): MoreEntry[] {
  const pinned = state.doc.path !== null && state.pinned.some((p) => samePath(p.path, state.doc.path));
  return [
    "new-tab", "new-window", "open-file", "open-source-file", "open-folder", "open-from-url", "quick-open",
    "separator",
    "save", "save-as", "restore-history", "rename", "close",
    "separator",
    "find", "replace", "tidy",
    "separator",
    "toggle-source", "toggle-split", "toggle-focus",
    "separator",
    { label: TEXT.export, command: "export" },
    "separator",
    "reveal",
    ...(state.doc.path ? [pinned ? "unpin-file" : "pin-file"] : []),
    "separator",
    { label: TEXT.commandPalette, keys: "Mod+K", command: "command-palette" },
    "help", "changelog", "check-update", "settings",
  ];
}

function checkedFor(id: string, state: UiState): boolean | undefined {
  if (id === "toggle-source") return state.mode === "source" && !state.split;
  if (id === "toggle-split") return state.split;
  if (id === "toggle-focus") return state.focus;
  return undefined;
}

/**
 * The more menu's entries. A command the table does not describe is left out,
 * and separators never lead, trail or double up because of that.
 */
export function moreMenuItems(
  state: UiState,
  describe: (id: string) => CommandInfo | undefined,
  run: (id: string) => void,
  /** Whether a handler id outside the table ("export") has something to run. */
  has: (id: string) => boolean = () => true,
): MenuEntry[] {
  const out: MenuEntry[] = [];
  for (const entry of moreMenuPlan(state)) {
    if (entry === "separator") {
      if (out.length > 0 && out[out.length - 1] !== "separator") out.push("separator");
      continue;
    }
    if (typeof entry === "object") {
      if (!has(entry.command)) continue;
      out.push({ label: entry.label, hint: keyLabel(entry.keys), run: () => run(entry.command) });
      continue;
    }
    const info = describe(entry);
    if (!info) continue;
    const item = { label: info.title, hint: keyLabel(info.keys), run: () => run(entry) };
    const checked = checkedFor(entry, state);
    out.push(checked === undefined ? item : { ...item, checked });
  }
  while (out[out.length - 1] === "separator") out.pop();
  return out;
}

// ---- the frame ---------------------------------------------------------------------

export interface FrameOptions {
  doc: Document;
  state: UiState;
  windowApi: WindowApi;
  runCommand: (id: string) => void;
  describeCommand?: (id: string) => CommandInfo | undefined;
  /** Whether a command has something to run; entries without are left out of the menus. */
  hasCommand?: (id: string) => boolean;
  /** Inline SVG markup of a named icon; the frame shows no icon without it. */
  icon?: (name: string) => string | undefined;
  /** Opens a recent file from the empty card. */
  openFile: (path: string) => void;
}

export interface Frame {
  elements: FrameElements;
  installDragRegions(): void;
  /** Icons, titles and actions of the top bar buttons and the empty card. */
  decorateTopbar(): void;
  openMoreMenu(): () => void;
  /** Shows and wires the window controls; the maximise button shows the window's state once the shell has answered. */
  installWindowControls(): Promise<void>;
  refreshEmptyState(): void;
  hideEmptyState(): void;
  setEmptyHint(): void;
  showDrop(state: DropState | null): void;
  hideDrop(): void;
  installPageDrag(): void;
  dispose(): void;
}

export function createFrame(options: FrameOptions): Frame {
  const { doc, state, windowApi, runCommand } = options;
  const win = doc.defaultView ?? window;
  const elements = findFrameElements(doc);
  const overlay = byId(doc, "drop-overlay");
  const disposers: (() => void)[] = [];

  const listen = <K extends keyof WindowEventMap>(
    target: Window | Document | HTMLElement,
    type: K,
    handler: (e: WindowEventMap[K]) => void,
    capture = false,
  ) => {
    const fn = handler as EventListener;
    target.addEventListener(type, fn, capture);
    disposers.push(() => target.removeEventListener(type, fn, capture));
  };

  const setIcon = (el: Element, name: string) => {
    const svg = options.icon?.(name);
    // Icons are the page's own constant markup, never text from outside.
    if (svg) el.innerHTML = svg;
  };


  function installDragRegions() {
    listen(doc, "mousedown", (e) => {
      // Only a press on the region itself: a press on a button (or its icon) inside stays a click.
      // The second press of a double-click must not start a move, or the double-click never arrives.
      if (e.button !== 0 || e.detail > 1) return;
      if (!(e.target instanceof Element) || !e.target.hasAttribute(DRAG_REGION_ATTR)) return;
      windowApi.startDragging().catch(report("start dragging failed"));
    });
    listen(doc, "dblclick", (e) => {
      if (!(e.target instanceof Element) || !e.target.hasAttribute(DRAG_REGION_ATTR)) return;
      windowApi.toggleMaximize().catch(report("maximise failed"));
    });
  }

  function decorateTopbar() {
    const toggleSidebar = byId(doc, "toggle-sidebar");
    setIcon(toggleSidebar, "sidebar");
    listen(toggleSidebar, "click", () => runCommand("toggle-sidebar"));

    const search = byId(doc, "sidebar-search");
    setIcon(search, "search");
    search.title = TEXT.quickOpen(keyLabel("Mod+P"));
    listen(search, "click", () => runCommand("quick-open"));

    const toggleOutline = byId(doc, "toggle-outline");
    setIcon(toggleOutline, "outline");
    listen(toggleOutline, "click", () => runCommand("toggle-outline"));

    const more = byId(doc, "open-more");
    setIcon(more, "more");
    listen(more, "click", () => openMoreMenu());

    setIcon(byId(doc, "empty-icon"), "file");
  }

  function openMoreMenu() {
    const describe = options.describeCommand ?? (() => undefined);
    return showPopupMenu(moreMenuItems(state, describe, runCommand, options.hasCommand), byId(doc, "open-more"));
  }

  async function installWindowControls() {
    const controls = byId(doc, "window-controls");
    const minimize = controls.querySelector<HTMLElement>("button.minimize");
    const maximize = controls.querySelector<HTMLElement>("button.maximize");
    const close = controls.querySelector<HTMLElement>("button.close");
    if (!minimize || !maximize || !close) throw new Error("page skeleton is missing a window control");
    controls.hidden = false;
    setIcon(minimize, "minimize");
    setIcon(close, "closeWindow");
    listen(minimize, "click", () => void windowApi.minimize().catch(report("minimise failed")));
    listen(maximize, "click", () => void windowApi.toggleMaximize().catch(report("maximise failed")));
    // An ordinary close request: the shell's close guard decides what happens next.
    listen(close, "click", () => void windowApi.close().catch(report("close failed")));

    const show = (maximized: boolean) => {
      const text = maximized ? TEXT.restore : TEXT.maximize;
      maximize.title = text;
      maximize.setAttribute("aria-label", text);
      maximize.dataset.maximized = String(maximized);
      setIcon(maximize, maximized ? "restore" : "maximize");
    };
    const refresh = async () => show(await windowApi.isMaximized());
    const unlisten = await windowApi.onResized(() => void refresh().catch(report("window state failed")));
    disposers.push(unlisten);
    // Not waited for: the question held the page's first document back by a round trip to the shell.
    // The button reads 最大化 (as a window opens) until the answer, a few milliseconds later.
    show(false);
    void refresh().catch(report("window state failed"));
  }

  function emptyRow(icon: string, label: string, hint: string, run: () => void, title?: string): HTMLLIElement {
    const li = doc.createElement("li");
    const button = doc.createElement("button");
    button.type = "button";
    button.className = "empty-row";
    if (title) button.title = title;
    const iconEl = doc.createElement("span");
    iconEl.className = "icon";
    setIcon(iconEl, icon);
    const labelEl = doc.createElement("span");
    labelEl.className = "label";
    labelEl.textContent = label;
    const hintEl = doc.createElement("span");
    hintEl.className = "hint";
    hintEl.textContent = hint;
    button.append(iconEl, labelEl, hintEl);
    button.addEventListener("click", run);
    li.append(button);
    return li;
  }

  function rebuildEmptyCard() {
    const actions = byId(doc, "empty-actions");
    actions.replaceChildren(
      emptyRow("folder", TEXT.openFolder, keyLabel("Mod+Shift+O"), () => runCommand("open-folder")),
      emptyRow("download", TEXT.openFromUrl, TEXT.openFromUrlHint, () => runCommand("open-from-url")),
    );
    const recent = state.recentFiles
      .filter((path) => !state.pinned.some((p) => samePath(p.path, path)))
      .slice(0, EMPTY_RECENT_LIMIT);
    byId(doc, "empty-recent").replaceChildren(
      ...recent.map((path) =>
        emptyRow("clock", baseName(path), baseName(dirName(path)), () => options.openFile(path), path),
      ),
    );
    byId(doc, "empty-recent-label").hidden = recent.length === 0;
  }

  function refreshEmptyState() {
    const show = emptyStateApplies(state);
    if (show) rebuildEmptyCard();
    elements.emptyState.hidden = !show;
    doc.body.classList.toggle("empty", show);
  }

  function hideEmptyState() {
    elements.emptyState.hidden = true;
    doc.body.classList.remove("empty");
  }

  function setEmptyHint() {
    const hint = byId(doc, "empty-hint");
    const keys = hint.querySelector(".keys");
    if (keys) keys.textContent = TEXT.emptyHint(keyLabel("Mod+K"), keyLabel("Mod+P"));
    const button = hint.querySelector("button");
    if (button) listen(button, "click", () => runCommand("command-palette"));
  }

  function showDrop(dropState: DropState | null) {
    const { message, unsupported } = dropMessage(dropState, state.mode);
    const text = overlay.querySelector(".drop-message");
    if (text) text.textContent = message;
    overlay.classList.toggle("unsupported", unsupported);
    overlay.hidden = message === "";
  }

  function hideDrop() {
    showDrop(null);
  }

  function installPageDrag() {
    const carriesFiles = (e: DragEvent) => Array.from(e.dataTransfer?.types ?? []).includes("Files");
    const imageCount = (e: DragEvent) => {
      const items = Array.from(e.dataTransfer?.items ?? []);
      const images = items.length > 0 && items.every((i) => i.kind === "file" && i.type.startsWith("image/"));
      return images ? items.length : 0;
    };
    // The rich editor takes image drops itself, so it needs no overlay over it.
    const editorTakes = (e: DragEvent) =>
      state.mode === "rich" && e.target instanceof Node && elements.editor.contains(e.target);

    listen(doc, "dragenter", (e) => {
      if (!carriesFiles(e)) return;
      const images = imageCount(e);
      if (images > 0) {
        if (editorTakes(e)) hideDrop();
        else showDrop({ images });
      } else {
        showDrop({ generic: true });
      }
    });
    listen(doc, "dragover", (e) => e.preventDefault());
    listen(doc, "dragleave", (e) => {
      if (!e.relatedTarget) hideDrop();
    });
    listen(win, "blur", () => hideDrop());
    listen(
      doc,
      "drop",
      (e) => {
        hideDrop();
        if (!carriesFiles(e)) return;
        if (imageCount(e) > 0 && editorTakes(e)) return;
        // The shell opens dropped documents itself and reports unsupported
        // ones; the web view must not also navigate to the file.
        e.preventDefault();
      },
      true,
    );
  }

  return {
    elements,
    installDragRegions,
    decorateTopbar,
    openMoreMenu,
    installWindowControls,
    refreshEmptyState,
    hideEmptyState,
    setEmptyHint,
    showDrop,
    hideDrop,
    installPageDrag,
    dispose() {
      for (const d of disposers.splice(0)) d();
    },
  };
}
