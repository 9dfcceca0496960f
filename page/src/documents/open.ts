// Opening documents and folders, new documents, renames. A file is read into
// the active tab when that tab is blank, otherwise into a new tab after it; a
// failed read leaves the tabs exactly as they were.
import type { DocumentPayload } from "../bridge";
import { baseName, dirName, isUnder, renamedPath, samePath, splitExtension } from "../paths";
import { promptText } from "../prompt";
import { createTabRecord, type EditorMode, type TabRecord } from "../ui-state";
import { activeRecord, errorText, quietly, report, type Api, type Ctx, type OpenOptions } from "./context";
import { findTabByPath, insertTabAfter, isBlankTab } from "./tabs";

export const TEXT = {
  openFailed: (name: string, error: string) => `无法打开“${name}”：${error}`,
  folderHint: "文件夹已打开。右上角的「大纲」能列出所有章节，点一下直接跳过去。",
  newFailed: "无法新建文档：",
  rename: "重命名",
  renameFailed: "无法重命名：",
} as const;

export const LOADING_DELAY_MS = 150;
export const READER_BYTES = 2_097_152;
export const READER_MIN_CHARS = 32_768;
export const READER_TABLE_ROWS = 400;

const DELIMITER_ROW = /^ {0,3}\|?\s*:?-+:?\s*(?:\|\s*:?-+:?\s*)+\|?\s*$/;
const NOT_A_ROW = /^ {0,3}(?:#{1,6} |> |>\t|[-+*][ \t]|```|~~~)/;

/** Very large files, and long ones with a huge table, open in the reader. */
export function shouldUseReader(text: string, bytes: number): boolean {
  if (bytes >= READER_BYTES) return true;
  if (text.length <= READER_MIN_CHARS) return false;
  const lines = text.split(/\r?\n/);
  let rows = 0;
  for (let i = 0; i < lines.length; i += 1) {
    const line = lines[i];
    if (DELIMITER_ROW.test(line) && i > 0 && lines[i - 1].includes("|")) {
      rows = 1;
    } else if (rows > 0 && line.trim() !== "" && !NOT_A_ROW.test(line)) {
      rows += 1;
    } else {
      rows = 0;
    }
    if (rows >= READER_TABLE_ROWS) return true;
  }
  return false;
}

function modeOf(choice: string | undefined): { mode: EditorMode; split: boolean } | undefined {
  if (choice === "split") return { mode: "source", split: true };
  if (choice === "rich" || choice === "source" || choice === "reader") return { mode: choice, split: false };
  return undefined;
}

export function createOpen(
  ctx: Ctx,
): Pick<
  Api,
  | "openPathNow"
  | "openFolder"
  | "chooseFolder"
  | "chooseDocuments"
  | "newDocumentInFolder"
  | "renameCurrentDocument"
  | "applyRename"
  | "withLoadingIndicator"
> {
  const { state, bridge, doc } = ctx;
  const api = ctx.api;

  async function withLoadingIndicator<T>(work: () => Promise<T>): Promise<T> {
    const timer = setTimeout(() => doc.body.classList.add("loading"), LOADING_DELAY_MS);
    try {
      return await work();
    } finally {
      clearTimeout(timer);
      doc.body.classList.remove("loading");
    }
  }

  async function openPathNow(path: string, { keepRoot = false, mode }: OpenOptions = {}) {
    const open = findTabByPath(state.tabs, path);
    if (open) {
      if (open.id !== state.activeTabId) await api.switchToTabNow(open.id);
      const asked = modeOf(mode);
      const current = state.split ? "split" : state.mode;
      if (asked && mode !== current) await api.switchModeNow(asked.mode, asked.split);
      return;
    }
    const read = () => withLoadingIndicator(() => readIntoTab(path, keepRoot, mode));
    // Keys typed from here on are for the document asked for, not the one being left, as on any change of tab.
    // The first document of the page has nothing to leave: its keys wait for its editor as the page starts.
    if (ctx.editor) await api.changingTab(read);
    else await read();
    // Asked for from an overlay that has closed (quick open) or by the shell, the document leaves the focus
    // nowhere; it goes where the user will type. A side list row that opened it keeps it.
    // The empty card's row that asked for it is hidden by now, though WebKitGTK still counts it focused.
    const focused = doc.activeElement;
    if (!focused || focused === doc.body || !focused.isConnected || focused.getClientRects().length === 0) ctx.editor?.focus();
  }

  async function readIntoTab(path: string, keepRoot: boolean, mode: string | undefined) {
    api.captureActiveTab({ captureContent: state.doc.path === null && ctx.editor !== null });
    const previous = activeRecord(state);
    const reuse = previous !== undefined && isBlankTab(previous);
    // What a reused tab showed decides its mode; read before the tab is reset.
    const keptMode: EditorMode = state.automaticReader ? "rich" : state.mode;
    let target: TabRecord;
    if (reuse) {
      await api.settleSaves();
      target = previous;
    } else {
      await api.leaveActiveTab();
      target = createTabRecord();
      state.tabs = insertTabAfter(state.tabs, state.activeTabId, target);
    }
    ctx.transitions += 1;
    try {
      if (!reuse) api.restoreTab(target);
      let payload: DocumentPayload;
      try {
        payload = await bridge.readDocument(path, target.id);
      } catch (e) {
        if (!reuse) {
          state.tabs = state.tabs.filter((t) => t !== target);
          // The previous tab's editor never left; its values come back with it.
          if (previous) {
            api.restoreTab(previous);
            await quietly(() => bridge.activateTab(previous.id), "activate_tab failed");
            if (state.deletionGuard) api.showPausedGuard();
          }
          api.syncTabs();
        }
        ctx.toast(TEXT.openFailed(baseName(path), errorText(e)));
        return;
      }
      if (state.deletionGuard?.timer != null) clearTimeout(state.deletionGuard.timer);
      // Opening grants the document's folder to the window.
      ctx.images.grantsChanged();
      state.doc = { path: payload.path, draftId: null, raw: payload.content, snapshot: null, saved: null };
      state.allowRemoteImages = false;
      state.hasDraftContent = false;
      state.pending = false;
      state.conflictReason = null;
      state.deletionGuard = null;
      target.content = payload.content;
      target.position = payload.position ?? null;
      target.diskChanged = false;
      api.hideBanner();

      const asked = modeOf(mode);
      let chosen = asked ?? { mode: reuse ? keptMode : ("rich" as EditorMode), split: false };
      state.automaticReader = false;
      if (!asked && chosen.mode === "rich" && shouldUseReader(payload.content, payload.bytes)) {
        chosen = { mode: "reader", split: false };
        state.automaticReader = true;
      }
      state.mode = chosen.mode;
      state.split = chosen.split;

      // The read already grants the document's folder; the side list's folder comes in while the editor opens.
      const rooted =
        !keepRoot && (!state.root || !isUnder(payload.path, state.root))
          ? openFolder(dirName(payload.path)).catch(report("opening the document's folder failed"))
          : undefined;
      // A long text's first screen shows seconds before the rest of it is in; the title and the side list say
      // which document it is from then on. The word count still shown is the document left's (or the empty
      // window's 0); the new one's shows once it is counted.
      const named = () => {
        api.updateTitle();
        ctx.sidebar().markActive?.(state.doc.path);
        ctx.elements.wordCount.hidden = true;
      };
      try {
        await api.mountEditor(payload.content, payload.position, { onShown: named });
      } finally {
        await rooted;
      }
    } finally {
      ctx.transitions -= 1;
    }
    if (!state.pending) api.setSaveStatus("saved");
    api.updateTitle();
    ctx.sidebar().markActive?.(state.doc.path);
  }

  async function openFolder(folder: string, { quiet = false }: { quiet?: boolean } = {}) {
    // The folder counts as open once the shell watches it and allows its files.
    await bridge.setRoot(folder);
    ctx.images.grantsChanged();
    state.root = folder;
    delete state.documents;
    const sidebar = ctx.sidebar();
    sidebar.showFolder?.(folder);
    sidebar.markActive?.(state.doc.path);
    if (!quiet) api.onceHint("hintFolderSeen", TEXT.folderHint);
  }

  async function chooseFolder(folder?: string) {
    const chosen = folder ?? (await bridge.pickFolder());
    if (!chosen) return;
    await openFolder(chosen);
    if (state.settings.sidebar) return;
    const layout = ctx.layout();
    if (layout.setPanel) {
      layout.setPanel("sidebar", true);
      return;
    }
    state.settings.sidebar = true;
    void quietly(() => bridge.setSetting("sidebar", true), "set_setting failed");
    layout.applyPanelClasses?.();
  }

  async function chooseDocuments(mode?: string) {
    const paths = await bridge.pickDocuments();
    for (const path of paths) await ctx.queue.run(() => openPathNow(path, { mode }));
  }

  async function newDocumentInFolder(folder?: string) {
    const dir = folder ?? state.root ?? (state.doc.path ? dirName(state.doc.path) : null);
    if (!dir) {
      await quietly(() => bridge.newWindow(), "new_window failed");
      return;
    }
    let path: string;
    try {
      path = await bridge.createDocument(dir);
    } catch (e) {
      ctx.toast(TEXT.newFailed + errorText(e));
      return;
    }
    ctx.sidebar().refreshFolders?.([dir]);
    await ctx.queue.run(() => openPathNow(path));
    if (samePath(state.doc.path, path)) ctx.sidebar().startRename?.(path);
  }

  async function renameCurrentDocument() {
    const path = state.doc.path;
    if (!path) {
      await ctx.queue.run(() => api.saveDocumentAsNow());
      return;
    }
    const name = baseName(path);
    const [stem] = splitExtension(name);
    const prompt = ctx.setup.prompt ?? promptText;
    const answer = await prompt({ title: TEXT.rename, value: name, okLabel: TEXT.rename, selectEnd: stem.length });
    const wanted = answer?.trim() ?? "";
    if (wanted === "" || wanted === name) return;
    try {
      const renamed = await bridge.renamePath(path, wanted);
      await ctx.queue.run(() => applyRename(path, renamed));
      ctx.sidebar().refreshFolders?.([dirName(renamed)]);
    } catch (e) {
      ctx.toast(TEXT.renameFailed + errorText(e));
    }
  }

  function applyRename(oldPath: string, newPath: string) {
    const moved = (path: string | null): string | null => renamedPath(path, oldPath, newPath);
    delete state.documents;
    // The shell moved its recent lists along; the page's copies follow.
    state.recentFiles = state.recentFiles.map((path) => moved(path) ?? path);
    ctx.sidebar().renameRecent?.(oldPath, newPath);
    for (const tab of state.tabs) {
      const next = moved(tab.path);
      if (next === null) continue;
      if (tab.path && tab.id !== state.activeTabId) ctx.setup.tableWidths?.rekey(tab.path, next);
      tab.path = next;
    }
    const active = moved(state.doc.path);
    if (active !== null) {
      if (state.doc.path) ctx.setup.tableWidths?.rekey(state.doc.path, active);
      state.doc.path = active;
      api.updateTitle();
      ctx.sidebar().markActive?.(active);
    }
    api.syncTabs();
    if (state.pinned.some((pin) => moved(pin.path) !== null)) ctx.sidebar().reloadPins?.();
  }

  return {
    openPathNow,
    openFolder,
    chooseFolder,
    chooseDocuments,
    newDocumentInFolder,
    renameCurrentDocument,
    applyRename,
    withLoadingIndicator,
  };
}
