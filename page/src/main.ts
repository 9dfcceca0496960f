// The page's start-up: creates the window's state and components in a fixed
// order, subscribes to the shell's events before asking window_init what this
// window is for, and then opens whatever the shell handed over.
//
// Components arrive as optional parts, each a factory given the page context
// in one options object. A part that is not supplied is simply absent: the
// frame still starts, shows its empty state and answers the window controls.
import { printStartClock, startMark } from "./start-clock";
import "./styles/app.css";
import { bridge as shellBridge, type ShellBridge, type WindowInitPayload } from "./bridge";
import { shellApi } from "./shell-api";
import { documentsPart, type Documents } from "./documents";
import { moveTab } from "./documents/tabs";
import { exportPart } from "./export";
import { richEditorFactory } from "./editor/rich-editor";
import { panelLayoutPart } from "./panels";
import { readerFactory } from "./reader";
import { sourceEditorFactory } from "./source";
import "./styles/views.css";
import "./editor/lazy";
import "./editor/plugins";
import "./editor/parse-workers";
import { createTableWidths, SETTING_KEY as TABLE_WIDTHS } from "./editor/plugins/table-widths";
import { holdKeys } from "./editor/early-keys";
import { pageStarted, pageStarts } from "./page-start";
import { createFrame, pasteImagesIntoEditor, type DropState, type Frame, type WindowApi } from "./frame";
import { report } from "./errors";
import { freeEscape, keyLabel, takeEscape } from "./keys";
import { dirName } from "./paths";
import { showToast } from "./toast";
import { createUiState, defaultSettings, type UiState } from "./ui-state";
import { commandsPart } from "./commands";
import { createFindBar } from "./find";
import { installTooltips } from "./tooltips";
import { icon } from "./icons";
import { createTabBar } from "./tabbar";
import { sidebarPart, type SidebarComponent } from "./sidebar";
import { pageThemeStore } from "./theme";
import { createUpdateController, type UpdateController } from "./update";
import { settingsCommands } from "./settings/commands";
import { openFromLinkCommand } from "./import";
import { voiceDictationPart, voiceSettingsCommand } from "./voice";
import { caretPart } from "./caret";
import { aiFeatures } from "./ai";

export const TEXT = {
  draftRestored: "已恢复上次未保存的草稿",
  dropUnsupported: "支持拖入 Markdown、纯文本文件或文件夹。",
  imagesNeedRichMode: "切到编辑模式后可拖入图片。",
  layoutNotSaved: "布局已调整，但未能保存偏好。请稍后重试。",
  revealLabel: "在资源管理器中显示",
} as const;

/** The frameless window draws its own controls on these platforms. */
export const WINDOW_CONTROL_PLATFORMS: readonly string[] = ["windows", "linux"];

export const UPDATE_RECHECK_MS = 300_000;

export type { DocumentsPart, CommandsPart, ThemePart, SidebarPart, LayoutPart, FindbarPart, UpdatePart, AiStorePart, AiPart, DictationPart, ExporterPart, ExportFunctions, Components, PageContext, Factory, PageParts } from "./parts";
import type { Components, ExportFunctions, PageContext, PageParts } from "./parts";

export interface PageOptions {
  doc?: Document;
  bridge: ShellBridge;
  windowApi: WindowApi;
  parts?: PageParts;
}

export interface PageHandle {
  state: UiState;
  frame: Frame;
  context: PageContext;
  /** Settles when start-up has finished; rejects when window_init fails. */
  started: Promise<WindowInitPayload>;
  dispose(): void;
}

declare global {
  interface Window {
    __tolvaDebug?: UiState;
    __tolvaExport?: ExportFunctions;
  }
}

interface OpenPathPayload {
  path: string;
  isDir?: boolean;
  tabId?: string;
}


export function startPage(options: PageOptions): PageHandle {
  const doc = options.doc ?? document;
  const win = doc.defaultView ?? window;
  const { bridge, windowApi } = options;
  const parts = options.parts ?? {};
  const disposers: (() => void)[] = [];
  type EventMap = WindowEventMap & DocumentEventMap;
  const listen = <K extends keyof EventMap>(target: Window | Document | HTMLElement, type: K, handler: (e: EventMap[K]) => void) => {
    const fn = handler as EventListener;
    target.addEventListener(type, fn);
    disposers.push(() => target.removeEventListener(type, fn));
  };

  // Keys typed before the first document shows wait for its editor.
  startMark("page starting");
  // The skeleton's frame stays out of the engine's layouts until the page has
  // built it (see index.html): drawn while the page waits on the shell, the
  // half-built frame cost a layout and a paint of its own before the first text.
  const showFrame = () => doc.getElementById("workspace")?.style.removeProperty("display");
  pageStarts();
  doc.documentElement.classList.add("page-starting");
  const releaseKeys = holdKeys(doc);
  disposers.push(releaseKeys);

  // 1. Theme first, so nothing is ever drawn in the wrong colours; then the state.
  parts.theme?.start();
  const state = createUiState();
  const components: Components = {};
  // Until the page has a command table, the export commands run themselves.
  const runCommand = (id: string) => (components.commands ? components.commands.run(id) : components.exporter?.run(id));
  const frame = createFrame({
    doc,
    state,
    windowApi,
    runCommand,
    describeCommand: (id) => components.commands?.describe(id),
    hasCommand: (id) => components.commands?.has?.(id) ?? false,
    icon: parts.icon,
    openFile: (path) => void components.documents?.openPath(path).catch(report("open failed")),
  });
  disposers.push(() => frame.dispose());
  const context: PageContext = {
    doc,
    state,
    elements: frame.elements,
    frame,
    bridge,
    toast: showToast,
    runCommand,
    components,
  };

  // 2. The document operations and commands, then the components in their fixed order.
  components.documents = parts.documents?.(context);
  components.commands = parts.commands?.(context);
  components.exporter = parts.exporter?.(context);
  components.sidebar = parts.sidebar?.({ ...context, revealLabel: TEXT.revealLabel });
  components.outline = parts.outline?.(context);
  components.tabbar = parts.tabbar?.(context);
  components.layout = parts.layout?.({ ...context, onPersistFailed: () => showToast(TEXT.layoutNotSaved) });
  components.findbar = parts.findbar?.(context);
  components.caret = parts.caret?.(context);
  components.update = parts.update?.({
    ...context,
    // Before a restart into a new version: nothing typed may be lost, and the
    // reopened window should land where the user was reading.
    beforeRestart: async () => {
      await components.documents?.flushSave();
      await components.documents?.rememberCurrentPosition();
    },
  });
  const documents = components.documents;

  // 3. Update rechecks while the window is in use (window focus is handled below).
  const update = components.update;
  if (update) {
    listen(doc, "visibilitychange", () => {
      if (doc.visibilityState === "visible") update.recheck();
    });
    const interval = setInterval(() => {
      if (doc.visibilityState === "visible") update.recheck();
    }, UPDATE_RECHECK_MS);
    disposers.push(() => clearInterval(interval));
  }

  // 4. Top bar, focus mode and the save status chip; tooltips drawn by the page.
  disposers.push(installTooltips(doc));
  frame.installDragRegions();
  frame.decorateTopbar();
  const leaveFocus = () => {
    if (components.layout) {
      components.layout.setFocusMode(false);
    } else {
      state.focus = false;
      doc.body.classList.remove("focus", "reveal-topbar");
    }
  };
  const exitFocus = doc.getElementById("exit-focus");
  if (exitFocus) listen(exitFocus, "click", leaveFocus);
  listen(frame.elements.saveStatus, "click", () => {
    if (state.status === "error") documents?.saveNow();
  });
  // Overlays and menus take Escape in the capture phase, the editor's menus
  // and proposals before the editor lets it go; what reaches here is free.
  listen(doc, "keydown", (e) => {
    if (!freeEscape(e)) return;
    if (components.findbar?.open) {
      takeEscape(e);
      components.findbar.close();
    } else if (state.focus) {
      takeEscape(e);
      leaveFocus();
    }
  });

  // 5. The drop overlay and every shell event, all live before window_init is asked.
  frame.installPageDrag();
  const subscriptions: Promise<() => void>[] = [
    bridge.on<DropState | null>("file-drop-hover", (payload) => frame.showDrop(payload ?? null)),
    bridge.on("file-drop-unsupported", () => showToast(TEXT.dropUnsupported)),
    bridge.on<{ data: string; name: string }[]>("file-drop-images", (images) => {
      if (state.mode !== "rich") {
        showToast(TEXT.imagesNeedRichMode);
        return;
      }
      if (state.editor?.kind === "rich" && Array.isArray(images)) pasteImagesIntoEditor(state.editor, images);
    }),
    bridge.on<string>("menu", (id) => runCommand(String(id))),
    bridge.on<OpenPathPayload>("open-path", (payload) => {
      frame.hideDrop();
      if (!documents || !payload) return;
      const { path, isDir, tabId } = payload;
      let opened: Promise<unknown>;
      if (tabId && state.tabs.some((tab) => tab.id === tabId)) opened = documents.switchToTab(tabId);
      else if (isDir) opened = documents.chooseFolder(path);
      else opened = documents.openPath(path);
      opened.catch(report("open failed"));
    }),
    bridge.on<{ paths?: unknown }>("open-paths", (payload) => {
      frame.hideDrop();
      const paths = payload?.paths;
      if (!documents || !Array.isArray(paths)) return;
      // All queued at once; the tab queue opens them one after another.
      for (const path of paths) documents.openPath(String(path)).catch(report("open failed"));
    }),
    bridge.on("fs-changed", (payload) => {
      delete state.documents;
      documents?.onFsChanged(payload);
    }),
    // Another window renamed a file or folder; this one may show it in a tab, its title, the side list or a recent list.
    bridge.on<{ from?: unknown; to?: unknown }>("path-renamed", (payload) => {
      const from = payload?.from;
      const to = payload?.to;
      if (typeof from !== "string" || typeof to !== "string" || from === "" || to === "") return;
      const follow = documents?.applyRename?.bind(documents);
      if (documents && follow) documents.runTabOperation(() => follow(from, to)).catch(report("rename failed"));
      else components.sidebar?.renameRecent?.(from, to);
      components.sidebar?.refreshFolders?.([dirName(from), dirName(to)]);
    }),
    bridge.on<{ quitting?: boolean }>("close-requested", (payload) => {
      if (!documents) return;
      documents
        .runTabOperation(() => documents.onCloseRequested(payload ?? {}))
        .then(() => payload?.quitting && components.update?.quitEnded?.())
        .catch(report("close failed"));
    }),
    windowApi.onFocusChanged((focused) => {
      if (focused) {
        components.update?.recheck();
      } else {
        documents?.flushSave().catch(report("save failed"));
        documents?.rememberCurrentPosition();
      }
    }),
    windowApi.onResized(() => {
      windowApi
        .isFullscreen()
        .then((full) => doc.documentElement.classList.toggle("fullscreen", full))
        .catch(report("window state failed"));
    }),
  ];
  let disposed = false;
  for (const sub of subscriptions) {
    sub.then(
      (unlisten) => (disposed ? unlisten() : disposers.push(unlisten)),
      report("subscription failed"),
    );
  }

  const started = (async () => {
    await Promise.allSettled(subscriptions);

    // 6. What this window is for.
    startMark("window_init asked");
    const init = await bridge.init();
    startMark("window_init answered");
    const platform = typeof init.platform === "string" ? init.platform.trim() : "";
    if (/^[\w-]+$/.test(platform)) doc.documentElement.classList.add(platform);
    components.commands?.installShortcuts();
    if (WINDOW_CONTROL_PLATFORMS.includes(platform)) {
      await frame.installWindowControls().catch(report("window controls failed"));
    }
    const settings = init.settings && typeof init.settings === "object" ? init.settings : {};
    state.settings = { ...defaultSettings(), ...settings };
    parts.tableWidths?.start((init as { tableWidths?: unknown }).tableWidths ?? settings.tableWidths);
    parts.hints?.start({
      settings: state.settings,
      setSetting: (key, value) => bridge.setSetting(key, value),
      toast: showToast,
    });
    frame.setEmptyHint();

    // 7. Settings-driven look, lists and the first tab.
    parts.theme?.adopt(state.settings.theme);
    state.recentFiles = Array.isArray(init.recentFiles) ? [...init.recentFiles] : [];
    // The AI status may wait on the keyring's first answer; the document does not wait for it.
    parts.aiStore?.refresh().catch(report("AI status failed"));
    if (parts.ai) {
      const ai = parts.ai(context);
      components.ai = ai;
      disposers.push(() => ai.dispose());
    }
    if (parts.dictation) {
      const dictation = parts.dictation(context);
      components.dictation = dictation;
      frame.elements.panes.append(dictation.element);
      dictation.refresh();
      const unsubscribe = parts.aiStore?.subscribe(() => dictation.refresh());
      if (unsubscribe) disposers.push(unsubscribe);
    }
    components.layout?.applyPanelClasses();
    const pins = Array.isArray(init.pinnedFiles) ? init.pinnedFiles : [];
    components.sidebar?.setRecent?.(state.recentFiles, Array.isArray(init.recentFolders) ? init.recentFolders : []);
    components.sidebar?.setPins?.(pins);
    state.pinned = [...pins];
    const target = init.startup;
    // Tabs brought back after a crash are entered with their own ids instead.
    if (target?.kind !== "restore") {
      bridge.activateTab(state.tabs[0].id).catch(() => {
        // The page's view of its tabs wins; the shell catches up on the next change.
      });
    }

    startMark("chrome built");
    showFrame();
    // 8. The start-up target, then paths that were queued while the window was being built.
    try {
      if (target?.kind === "file") {
        await documents?.openPath(target.path, target.mode ? { mode: target.mode } : {});
      } else if (target?.kind === "folder") {
        await documents?.openFolder(target.path);
      } else if (target?.kind === "draft") {
        state.doc.draftId = target.id;
        state.hasDraftContent = true;
        // The restored text is the baseline of the next save, so deleting it
        // all is held back by the deletion guard and leaves a history snapshot.
        state.doc.saved = target.content;
        state.tabs[0].saved = target.content;
        await documents?.mountEditor(target.content);
        documents?.setSaveStatus("draft");
        showToast(TEXT.draftRestored);
      } else if (target?.kind === "restore") {
        await documents?.restoreTabs?.(target);
      }
    } catch (e) {
      report("opening the start-up target failed")(e);
    }
    startMark("start-up target opened");
    printStartClock("start-up target opened");
    if (Array.isArray(init.queuedPaths)) {
      for (const path of init.queuedPaths) {
        await documents?.openPath(path).catch(report("open failed"));
      }
    }

    // 9. An empty document when nothing was opened, then the chrome catches up.
    if (!state.editor) {
      if (documents) await documents.mountEditor("").catch(report("mount failed"));
      else frame.refreshEmptyState();
    }
    documents?.updateTitle();
    documents?.syncTabs();
    documents?.updateCloseGuard();
    // The user may have gone on meanwhile (the find bar, the side list): the keys they type stay where they are.
    const focused = doc.activeElement;
    if (!focused || focused === doc.body || !focused.isConnected) state.editor?.focus();
    components.update?.recheck();
    if (import.meta.env.DEV) {
      win.__tolvaDebug = state;
      if (parts.exporters) win.__tolvaExport = parts.exporters;
    }
    return init;
  })();

  // Let go however start-up ends; a key from then on is the page's own business.
  started.then(showFrame, showFrame);
  started.then(releaseKeys, releaseKeys);
  started.then(pageStarted, pageStarted);
  const shadows = () => doc.documentElement.classList.remove("page-starting");
  started.then(shadows, shadows);

  return {
    state,
    frame,
    context,
    started,
    dispose() {
      disposed = true;
      for (const d of disposers.splice(0)) d();
    },
  };
}

const theme = pageThemeStore((key, value) => shellBridge.setSetting(key, value));

let updates: UpdateController | undefined;
let sidebar: SidebarComponent | undefined;

const ai = aiFeatures({ bridge: shellBridge, windowLabel: () => shellApi.currentLabel() });

/** The tab bar, bound to the documents component's tab operations. */
function tabbarPart(context: PageContext) {
  const documents = () => context.components.documents as Documents | undefined;
  const { state, bridge } = context;
  return createTabBar({
    element: context.elements.tabbar,
    icon,
    revealLabel: TEXT.revealLabel,
    select: (id) => documents()?.switchToTab(id).catch(report("switching tabs failed")),
    close: (id) => void documents()?.closeTabWithChecks(id).catch(report("closing the tab failed")),
    closeOthers: (id) => void documents()?.closeOtherTabs(id).catch(report("closing tabs failed")),
    closeRight: (id) => void documents()?.closeTabsToRight(id).catch(report("closing tabs failed")),
    newTab: () => void documents()?.openNewTab().catch(report("new tab failed")),
    reopen: () => void documents()?.reopenClosedTab().catch(report("reopening failed")),
    openInNewWindow: (path) => void bridge.openInNewWindow(path).catch(report("open in new window failed")),
    reveal: (path) => void bridge.reveal(path).catch(report("reveal failed")),
    reorder: (from, to) => {
      state.tabs = moveTab(state.tabs, from, to);
      documents()?.syncTabs();
    },
    retrySave: () => {
      if (state.status === "error") documents()?.saveNow();
    },
    hasClosedTabs: () => state.closedTabs.length > 0,
  });
}

const tableWidths = createTableWidths({
  read: async () => (shellBridge.getSetting ? shellBridge.getSetting(TABLE_WIDTHS) : null),
  write: (map) => shellBridge.setSetting(TABLE_WIDTHS, map),
});

export const page = startPage({
  bridge: shellBridge,
  windowApi: shellApi,
  parts: {
    theme: { start: () => theme.startTheme(), adopt: (value) => theme.adoptTheme(value) },
    icon,
    tableWidths,
    documents: documentsPart({
      editors: { rich: richEditorFactory, source: sourceEditorFactory, reader: readerFactory },
      requestWindowClose: () => shellApi.close(),
      tableWidths,
    }),
    commands: (context) =>
      commandsPart({
        theme,
        requestWindowClose: () => shellApi.close(),
        checkUpdate: () => void updates?.check(false),
        pinCurrent: () => void sidebar?.pinCurrent(),
        unpinPath: (path) => void sidebar?.unpinPath(path),
        openFromLink: openFromLinkCommand(context),
        openVoiceSettings: voiceSettingsCommand(context),
        ...settingsCommands(context, { theme, appVersion: () => shellApi.appVersion(), updateStatus: () => updates?.status() }),
        ...ai.commands,
      })(context),
    sidebar: (context) => (sidebar = sidebarPart({ ...context, icon })),
    tabbar: tabbarPart,
    update: (context) =>
      (updates = createUpdateController({
        banner: context.doc.getElementById("update-banner"),
        api: context.bridge,
        toast: context.toast,
        appVersion: () => shellApi.appVersion(),
        beforeRestart: context.beforeRestart,
        onClose: () => (context.state.editor as { focus?(): void } | null)?.focus?.(),
        doc: context.doc,
      })),
    findbar: (context) => {
      const element = context.doc.getElementById("findbar");
      if (!element) throw new Error("page skeleton is missing #findbar");
      return createFindBar({ element, getEditor: () => context.state.editor, icon });
    },
    exporter: exportPart,
    dictation: voiceDictationPart,
    caret: caretPart,
    layout: panelLayoutPart({ keyLabel }),
    aiStore: ai.store,
    ai: ai.part,
  },
});
page.started.catch(report("the page did not start"));
