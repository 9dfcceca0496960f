// The documents component: tabs, opening, mounting, saving, conflicts and the
// close checks of one window, built from the page context.
import type { PageContext } from "../parts";
import { createCloseChecks } from "./close-checks";
import { createConflicts } from "./conflicts";
import { report, type Api, type Ctx, type Documents, type DocumentsHost, type DocumentsSetup } from "./context";
import type { DocumentEditor, ModeChoice } from "./editor";
import { createGuard } from "./guard";
import { createHistory } from "./history";
import { createImageResolver, type ImageResolver } from "./images";
import { createMode } from "./mode";
import { createMount } from "./mount";
import { createOpen } from "./open";
import { createRestore } from "./restore";
import { createSaveChain } from "./save-chain";
import { createStatus } from "./status";
import { createTabOps } from "./tab-ops";
import { createTabQueue } from "./tabs";
import { samePath } from "../paths";

export type { Documents, DocumentsHost, DocumentsSetup } from "./context";
export type { DocumentEditor, EditorFactories, EditorFactory, EditorFactoryOptions, EditorServices } from "./editor";
export type { ImageResolver } from "./images";

export function createDocuments(host: DocumentsHost, setup: DocumentsSetup): Documents {
  const { components } = host;
  const queue = createTabQueue();
  const api = {} as Api;
  const now = setup.now ?? (() => Date.now());
  // Re-rendering rewrites the editor under the document, so it waits its turn in the tab queue.
  const images: ImageResolver = createImageResolver({
    bridge: host.bridge,
    state: host.state,
    toast: host.toast,
    now,
    refresh: () =>
      queue.run(() => {
        api.refreshImagesNow();
        // A split preview given the same text again keeps its image views; it redraws them itself.
        (host.state.preview as Partial<DocumentEditor> | null)?.refreshImages?.();
      }),
  });
  const ctx: Ctx = {
    ...host,
    setup,
    queue,
    api,
    now,
    editor: null,
    editorTabId: null,
    transitions: 0,
    startingReader: null,
    startingRich: null,
    leaveBefore: { reader: 0, rich: 0 },
    images,
    sidebar: () => (components.sidebar ?? {}) as ReturnType<Ctx["sidebar"]>,
    tabbar: () => (components.tabbar ?? {}) as ReturnType<Ctx["tabbar"]>,
    layout: () => (components.layout ?? {}) as ReturnType<Ctx["layout"]>,
    findbar: () => (components.findbar ?? {}) as ReturnType<Ctx["findbar"]>,
    caret: () => (components.caret ?? {}) as ReturnType<Ctx["caret"]>,
    ai: () => components.ai ?? {},
  };
  Object.assign(
    api,
    createStatus(ctx),
    createGuard(ctx),
    createSaveChain(ctx),
    createTabOps(ctx),
    createOpen(ctx),
    createRestore(ctx),
    createMount(ctx),
    createMode(ctx),
    createConflicts(ctx),
    createHistory(ctx),
    createCloseChecks(ctx),
  );

  const queued = <T>(operation: () => Promise<T> | T) => ctx.queue.run(operation);

  // A reader still paging a long text, or a rich editor still putting one in, would hold the queue for as long
  // (seconds at 1 MB): a view the user leaves stops, unless typed into.
  // The same for a view an operation asked for earlier is still to start: the document being read, say, while the
  // user has already clicked another one. The operation about to be queued for them is the next number.
  const leaveStarting = (views: { reader: boolean; rich: boolean }) => {
    const next = ctx.queue.asked + 1;
    if (views.reader) {
      ctx.startingReader?.abort();
      ctx.leaveBefore.reader = next;
    }
    if (views.rich) {
      ctx.startingRich?.abort();
      ctx.leaveBefore.rich = next;
    }
  };
  const allViews = { reader: true, rich: true };

  return {
    runTabOperation: queued,
    openPath: (path, options) => {
      if (!samePath(ctx.state.doc.path, path)) leaveStarting(allViews);
      return queued(() => api.openPathNow(path, options));
    },
    switchToTab: (id) => {
      if (id !== ctx.state.activeTabId) leaveStarting(allViews);
      return queued(() => api.switchToTabNow(id));
    },
    openNewTab: () => {
      leaveStarting(allViews);
      return queued(() => api.openNewTabNow());
    },
    closeTabWithChecks: (id) => queued(() => api.closeTabWithChecksNow(id)),
    closeOtherTabs: (id) => queued(() => api.closeOtherTabsNow(id)),
    closeTabsToRight: (id) => queued(() => api.closeTabsToRightNow(id)),
    reopenClosedTab: () => queued(() => api.reopenClosedTabNow()),
    restoreTabs: (plan) => queued(() => api.restoreTabsNow(plan)),
    switchMode: (target: ModeChoice, split?: boolean) => {
      leaveStarting({ reader: target !== "reader", rich: target !== "rich" });
      return queued(() => api.switchModeNow(target, split));
    },
    refreshImages: () => images.refreshImages(),
    images,
    reloadDocument: (revision) => queued(() => api.reloadNow(revision)),
    restoreLatestHistory: () => queued(() => api.restoreLatestHistoryNow()),
    saveDocumentAs: () => queued(() => api.saveDocumentAsNow()),
    openFolder: (folder, options) => api.openFolder(folder, options),
    chooseFolder: (folder) => api.chooseFolder(folder),
    chooseDocuments: (mode) => api.chooseDocuments(mode),
    newDocumentInFolder: (folder) => api.newDocumentInFolder(folder),
    renameCurrentDocument: () => api.renameCurrentDocument(),
    applyRename: (from, to) => api.applyRename(from, to),
    mountEditor: (content, position) => api.mountEditor(content, position),
    captureActiveTab: (options) => api.captureActiveTab(options),
    updateTitle: () => api.updateTitle(),
    syncTabs: () => api.syncTabs(),
    updateCloseGuard: () => api.updateCloseGuard(),
    setSaveStatus: (status, detail) => api.setSaveStatus(status, detail),
    saveNow: () => api.saveNow(),
    flushSave: (options) => api.flushSave(options),
    onEditorChange: (options) => api.onEditorChange(options),
    showBanner: (message, actions) => api.showBanner(message, actions),
    hideBanner: () => api.hideBanner(),
    showConflict: (reason) => api.showConflict(reason),
    resolveConflict: (choice) => api.resolveConflict(choice),
    closeChecks: (options) => api.closeChecks(options),
    withLoadingIndicator: (work) => api.withLoadingIndicator(work),
    rememberCurrentPosition: () => api.rememberCurrentPosition(),
    onFsChanged: (payload) => api.onFsChanged(payload).catch(report("handling a change notice failed")),
    onCloseRequested: (payload) => api.onCloseRequested(payload),
  };
}

/** The factory for the page's `documents` seam. */
export function documentsPart(setup: DocumentsSetup) {
  return (context: PageContext): Documents => createDocuments(context, setup);
}
