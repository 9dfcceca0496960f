// The commands component: what each command id runs, `runCommand`, the
// palette's sources and the shortcut dispatcher. Commands whose work belongs
// to another component reach it through an optional collaborator; until that
// component is there, the command has nothing to run and is left out of the
// palette, the more menu and the shortcuts.
import type { Documents } from "../documents/context";
import type { ModeChoice } from "../documents/editor";
import { cycleTab, nthTab } from "../documents/tabs";
import { report } from "../errors";
import type { CommandInfo } from "../frame";
import { keyLabel } from "../keys";
import type { CommandsPart, PageContext } from "../parts";
import { samePath } from "../paths";
import { RECENT_LIMIT, fileItem, openPalette as showPalette, type PaletteItem, type PaletteMode } from "./palette";
import { installShortcuts as install } from "./shortcuts";
import { COMMON_COMMANDS, CommandTable, READER_BLOCKED, commandRow } from "./table";

export { CommandTable, commandGroups, GROUP_ORDER } from "./table";

/** The find bar as the commands use it. */
export interface FindbarCommands {
  readonly open: boolean;
  show(withReplace: boolean): void;
  go(step: number): void;
}

/** The theme store as the commands use it. */
export interface ThemeCommands {
  toggleTheme(): void;
}

/**
 * Work of other components. Each is optional; a command whose collaborator is
 * missing has nothing to run.
 */
export interface CommandCollaborators {
  theme?: ThemeCommands;
  /** An ordinary close request of the window (the close guard applies). */
  requestWindowClose?: () => Promise<unknown>;
  /** Switches the editor kind; defaults to the documents component's own switch. */
  setMode?: (mode: ModeChoice) => unknown;
  setFocusMode?: (on: boolean) => void;
  toggleSidebar?: () => void;
  toggleOutline?: () => void;
  openFromLink?: () => void;
  pinCurrent?: () => void;
  unpinPath?: (path: string) => void;
  tidy?: () => void;
  /** The export drawer. */
  openExport?: () => void;
  exportHtml?: () => void;
  exportWord?: () => void;
  exportPdf?: () => void;
  exportImage?: () => void;
  openAiSettings?: () => void;
  openVoiceSettings?: () => void;
  openSettings?: (options: { layout: boolean }) => void;
  openHelp?: () => void;
  openLicenses?: () => void;
  checkUpdate?: () => void;
  openChangelog?: () => void;
  openWebsite?: () => void;
  /** AI rows for the palette in "all" mode (the mounted editor's rewrite presets). */
  aiPaletteItems?: () => PaletteItem[];
}

export interface Commands extends CommandsPart {
  has(id: string): boolean;
  openPalette(mode: PaletteMode): void;
  commandPaletteItems(): PaletteItem[];
}

type Handler = () => unknown;

export function createCommands(context: PageContext, collaborators: CommandCollaborators = {}): Commands {
  const { state, bridge, components, doc } = context;
  const c = collaborators;
  const documents = () => components.documents as Partial<Documents> | undefined;
  const findbar = () => components.findbar as Partial<FindbarCommands> | undefined;
  // The export drawer is a component of its own; its commands run through it
  // unless a collaborator takes them over.
  const layoutToggle = (name: "toggleSidebar" | "toggleOutline"): Handler | undefined =>
    components.layout?.[name] ? () => components.layout?.[name]?.() : undefined;
  const exporter = (id: string): Handler | undefined =>
    components.exporter ? () => components.exporter?.run(id) : undefined;
  const editorCommand = (name: string): Handler | undefined => {
    const editor = state.editor as { command?: (name: string) => void } | null;
    return editor?.command ? () => editor.command?.(name) : undefined;
  };
  const withDocs = <K extends keyof Documents>(name: K, call: (fn: NonNullable<Documents[K]>) => unknown) => {
    const fn = documents()?.[name];
    return fn ? () => call(fn as NonNullable<Documents[K]>) : undefined;
  };
  const setMode = (mode: ModeChoice): Handler | undefined => {
    if (c.setMode) return () => c.setMode?.(mode);
    // The panel layout's switch keeps the reading position and the mode buttons.
    const layout = components.layout;
    if (layout?.setMode) return () => layout.setMode?.(mode);
    const docs = documents();
    return docs?.switchMode ? () => docs.switchMode?.(mode, mode === "split") : undefined;
  };
  const switchTab = (id: string | undefined) => {
    if (id && id !== state.activeTabId) return documents()?.switchToTab?.(id);
  };
  const multipleTabs = () => state.tabs.length >= 2;
  const native = (action: string): Handler => () => bridge.nativeAction(action);

  function handler(id: string): Handler | undefined {
    const tab = /^tab-([1-9])$/.exec(id);
    if (tab) {
      const n = Number(tab[1]);
      return documents()?.switchToTab ? () => multipleTabs() && switchTab(nthTab(state.tabs, n)?.id) : undefined;
    }
    switch (id) {
      case "new-tab": return withDocs("openNewTab", (fn) => fn());
      case "new-window": return () => bridge.newWindow();
      case "new-document": return withDocs("newDocumentInFolder", (fn) => fn());
      case "open-file": return withDocs("chooseDocuments", (fn) => fn());
      case "open-source-file": return withDocs("chooseDocuments", (fn) => fn("source"));
      case "open-folder": return withDocs("chooseFolder", (fn) => fn());
      case "open-from-url": return c.openFromLink;
      case "quick-open": return () => openPalette("files");
      case "save": return withDocs("saveNow", (fn) => fn());
      case "save-as": return withDocs("saveDocumentAs", (fn) => fn());
      case "restore-history": return withDocs("restoreLatestHistory", (fn) => fn());
      case "rename": return withDocs("renameCurrentDocument", (fn) => fn());
      case "pin-file": return c.pinCurrent;
      case "unpin-file":
        return c.unpinPath ? () => state.doc.path && c.unpinPath?.(state.doc.path) : undefined;
      case "reveal":
        return () => {
          const target = state.doc.path ?? state.root;
          if (target) return bridge.reveal(target);
        };
      case "reopen-tab": return withDocs("reopenClosedTab", (fn) => fn());
      case "next-tab":
      case "prev-tab":
        return documents()?.switchToTab
          ? () => multipleTabs() && switchTab(cycleTab(state.tabs, state.activeTabId, id === "next-tab" ? 1 : -1))
          : undefined;
      case "close": return withDocs("closeTabWithChecks", (fn) => fn(state.activeTabId));
      case "close-window": return c.requestWindowClose;
      case "find": {
        const bar = findbar();
        return bar?.show ? () => bar.show?.(false) : undefined;
      }
      case "replace": {
        const bar = findbar();
        return bar?.show ? () => bar.show?.(state.mode !== "reader") : undefined;
      }
      case "find-next":
      case "find-previous": {
        const bar = findbar();
        return bar?.go ? () => bar.go?.(id === "find-next" ? 1 : -1) : undefined;
      }
      case "bold":
      case "italic":
      case "strikethrough":
      case "inline-code":
      case "undo":
      case "redo":
        return editorCommand(id);
      case "tidy": return c.tidy;
      case "export": return c.openExport ?? exporter("export");
      case "export-html": return c.exportHtml ?? exporter(id);
      case "export-word": return c.exportWord ?? exporter(id);
      case "export-pdf": return c.exportPdf ?? exporter(id);
      case "export-image": return c.exportImage ?? exporter(id);
      case "toggle-reader": return setMode(state.mode === "reader" ? "rich" : "reader");
      case "toggle-source": return setMode(state.mode === "source" && !state.split ? "rich" : "source");
      case "toggle-split": return setMode(state.split ? "rich" : "split");
      case "toggle-focus": {
        const set = c.setFocusMode ?? components.layout?.setFocusMode.bind(components.layout);
        return set ? () => set(!state.focus) : undefined;
      }
      case "toggle-sidebar": return c.toggleSidebar ?? layoutToggle("toggleSidebar");
      case "toggle-outline": return c.toggleOutline ?? layoutToggle("toggleOutline");
      case "theme-toggle": return c.theme ? () => c.theme?.toggleTheme() : undefined;
      case "command-palette": return () => openPalette("all");
      case "zoom-in":
      case "zoom-out":
      case "zoom-reset":
      case "fullscreen":
        return native(id);
      case "ai-settings": return c.openAiSettings;
      case "voice-settings": return c.openVoiceSettings;
      case "settings": return c.openSettings ? () => c.openSettings?.({ layout: false }) : undefined;
      case "panel-layout": return c.openSettings ? () => c.openSettings?.({ layout: true }) : undefined;
      case "help": return c.openHelp;
      case "check-update": return c.checkUpdate;
      case "changelog": return c.openChangelog;
      case "licenses": return c.openLicenses;
      case "website": return c.openWebsite;
      default: return undefined;
    }
  }

  function has(id: string) {
    return handler(id) !== undefined;
  }

  function run(id: string) {
    if (state.mode === "reader" && READER_BLOCKED.has(id)) return;
    const fn = handler(id);
    if (!fn) return;
    try {
      const result = fn();
      if (result instanceof Promise) result.catch(report(`command ${id} failed`));
    } catch (e) {
      report(`command ${id} failed`)(e);
    }
  }

  function commandPaletteItems(): PaletteItem[] {
    return CommandTable.filter((command) => has(command.id)).map((command) => ({
      title: command.title,
      hint: keyLabel(command.keys),
      keywords: command.keywords,
      common: COMMON_COMMANDS.includes(command.id),
      run: () => run(command.id),
    }));
  }

  const openFile = (path: string) => {
    documents()?.openPath?.(path)?.catch(report("open failed"));
  };

  function folderFiles(): PaletteItem[] | Promise<PaletteItem[]> | null {
    const root = state.root;
    if (!root) return null;
    const asItems = (paths: string[]) => paths.map((p) => fileItem(p, root, openFile));
    if (state.documents) return asItems(state.documents);
    return bridge.listDocuments(root).then(
      (paths) => {
        const list = Array.isArray(paths) ? paths.map(String) : [];
        // Only while the same folder is open; a change notice drops it again.
        if (state.root === root) state.documents = list;
        return asItems(list);
      },
      () => [],
    );
  }

  function openPalette(mode: PaletteMode) {
    showPalette({
      doc,
      mode,
      commands: () => {
        const items = commandPaletteItems();
        const editor = state.editor;
        if (c.aiPaletteItems && (editor?.kind === "rich" || editor?.kind === "source")) items.push(...c.aiPaletteItems());
        return items;
      },
      recent: () =>
        state.recentFiles
          .filter((p) => !samePath(p, state.doc.path))
          .slice(0, RECENT_LIMIT)
          .map((p) => fileItem(p, state.root, openFile)),
      files: folderFiles,
      onClose: () => state.editor?.focus(),
    });
  }

  let uninstall: (() => void) | null = null;

  return {
    run,
    has,
    describe(id: string): CommandInfo | undefined {
      const row = commandRow(id);
      if (!row || !has(id)) return undefined;
      return row.keys ? { title: row.title, keys: row.keys } : { title: row.title };
    },
    installShortcuts() {
      if (uninstall) return;
      uninstall = install({
        doc,
        run,
        has,
        isRichEditor: () => state.editor?.kind === "rich",
        hasMultipleTabs: multipleTabs,
      });
    },
    openPalette,
    commandPaletteItems,
  };
}

/** The factory for the page's `commands` seam. */
export function commandsPart(collaborators: CommandCollaborators = {}) {
  return (context: PageContext): Commands => createCommands(context, collaborators);
}
