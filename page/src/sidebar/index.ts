// The side file list: pinned files on top, then the open folder as a tree
// that expands in place, or, without a folder, a welcome view with the recent
// folders and files. Listings come from the shell one folder at a time and are
// kept until the folder changes; change notices reload only what is loaded.
import "./sidebar.css";
import type { DirEntry, PinnedEntry, ShellBridge } from "../bridge";
import { pageStarting } from "../page-start";
import { isComposing } from "../keys";
import { baseName, dirName, isUnder, pathKey, renamedPath, samePath, splitExtension } from "../paths";
import type { PageContext } from "../parts";
import { showPopupMenu, type MenuEntry } from "../popup-menu";
import { createPinOperations, errorText, type PinOperations } from "./pins";

export const TEXT = {
  pinnedHead: "置顶",
  pinFile: "置顶文件…",
  missingTip: "（找不到这个文件）",
  missing: "找不到这个文件",
  unpinTitle: "取消置顶（文件不受影响）",
  open: "打开",
  relink: "重新定位…",
  rename: "重命名…",
  unpin: "取消置顶",
  newDocument: "新建文档",
  openFromUrl: "从链接打开…",
  openOtherFolder: "打开其他文件夹…",
  emptyFolder: "这个文件夹里还没有 Markdown 文档。",
  newHere: "在此新建文档",
  openInNewWindow: "在新窗口中打开",
  pinToTop: "置顶到常用",
  welcomeHead: "文件",
  welcomeText: "打开一个文件夹，就能在这里浏览 Markdown 文档。",
  openFolder: "打开文件夹…",
  recentFolders: "最近的文件夹",
  recentFiles: "最近的文件",
  renameFailed: "无法重命名：",
} as const;

export interface FileSidebarOptions {
  doc?: Document;
  /** The tree container, `sidebar-body`. */
  container: HTMLElement;
  api: Pick<ShellBridge, "listDir" | "renamePath">;
  revealLabel: string;
  icon?: (name: string) => string | undefined;
  onOpen(path: string): void;
  onOpenInNewWindow(path: string): void;
  onOpenFolder?(path?: string): void;
  onOpenFile(): void;
  onOpenFromUrl(): void;
  onNewDocument(folder: string): void;
  onRenamed(oldPath: string, newPath: string): void;
  /** A rename ended by Enter or Escape: the focus goes back to the document at once, and again if the field's removal left it nowhere. */
  onRenameEnded?(): void;
  onError(text: string): void;
  onOpenPinned(path: string): void;
  onPinFile(): void;
  onPinPath(path: string): void;
  onUnpinPinned(path: string): void;
  onRelinkPinned(path: string): void;
  onRevealPinned(path: string): void;
}

export interface FileSidebar {
  readonly root: string | null;
  setRoot(path: string | null): Promise<void>;
  setRecent(files: string[], folders: string[]): void;
  /** Carries a rename into the recent lists. */
  renameRecent(from: string, to: string): void;
  setPinned(entries: PinnedEntry[] | null | undefined): void;
  setActive(path: string | null): Promise<void>;
  refreshDirs(folders: string[]): Promise<void>;
  startRename(path: string): Promise<void>;
  /** Settles once the listings asked for so far have arrived and been drawn. */
  settled(): Promise<void>;
}

type RenamePlace = "pinned" | "tree";

const ROW_INDENT = 14;
const ROW_PAD = 8;
/** How far the pointer may move between a press and its release for the two to still be one click. */
const CLICK_SLOP_PX = 4;

export function createFileSidebar(options: FileSidebarOptions): FileSidebar {
  const { container, api } = options;
  const doc = options.doc ?? container.ownerDocument;
  const iconOf = (name: string) => options.icon?.(name) ?? "";

  let root: string | null = null;
  let active: string | null = null;
  // One field per rename, in the row it was asked from: a file that is both
  // pinned and in the tree has two rows, and two fields would take the focus
  // from each other, the first one's blur ending the rename at once.
  let renaming: { path: string; place: RenamePlace } | null = null;
  const renamingIn = (place: RenamePlace, path: string) => renaming?.place === place && samePath(renaming.path, path);
  let pinned: PinnedEntry[] = [];
  let recent: { files: string[]; folders: string[] } = { files: [], folders: [] };
  let expanded = new Set<string>();
  let listings = new Map<string, DirEntry[]>();
  // Bumped whenever the root changes, so listings that arrive late for an old root are dropped.
  let generation = 0;
  let work: Promise<unknown> = Promise.resolve();
  const track = <T>(p: Promise<T>) => {
    work = Promise.allSettled([work, p]);
    return p;
  };

  const pinnedSection = doc.createElement("div");
  pinnedSection.className = "sidebar-pinned";
  pinnedSection.hidden = true;
  container.parentElement?.insertBefore(pinnedSection, container);
  const tree = doc.createElement("div");
  tree.className = "tree";
  const highlight = doc.createElement("div");
  highlight.className = "tree-sel";
  highlight.style.opacity = "0";
  container.replaceChildren(highlight, tree);

  // What a click on each row does. A row's own click is lost when the list is
  // drawn again between the press and the release (a document coming in
  // marks its row) or hidden (the reader closes it): the release then lands
  // on no row, and the click on no row. The row pressed is still what the
  // user clicked, so a release at the place of the press that its row does
  // not get runs it.
  const rowClicks = new WeakMap<Element, () => void>();
  let pressed: { row: Element; pointerId: number; x: number; y: number } | null = null;
  const clickable = (row: HTMLElement, run: () => void) => {
    rowClicks.set(row, run);
    row.addEventListener("click", run);
  };
  doc.addEventListener(
    "pointerdown",
    (e) => {
      pressed = null;
      const target = e.target instanceof Element ? e.target : null;
      // The buttons and fields inside a row are not the row.
      if (e.button !== 0 || !target || target.closest("button, input")) return;
      let row: Element | null = target;
      while (row && !rowClicks.has(row)) row = row.parentElement;
      if (row) pressed = { row, pointerId: e.pointerId, x: e.clientX, y: e.clientY };
    },
    true,
  );
  doc.addEventListener(
    "pointerup",
    (e) => {
      const press = pressed;
      pressed = null;
      if (!press || e.pointerId !== press.pointerId) return;
      if (Math.hypot(e.clientX - press.x, e.clientY - press.y) > CLICK_SLOP_PX) return;
      if (press.row.isConnected && e.target instanceof Node && press.row.contains(e.target)) return;
      rowClicks.get(press.row)?.();
    },
    true,
  );
  doc.addEventListener("pointercancel", () => (pressed = null), true);

  async function load(folder: string): Promise<void> {
    const mine = generation;
    let entries: DirEntry[];
    try {
      const answer = await api.listDir(folder);
      entries = Array.isArray(answer) ? answer : [];
    } catch {
      entries = [];
    }
    if (mine === generation) listings.set(pathKey(folder), entries);
  }

  function el<K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string) {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function iconButton(name: string, title: string, run: () => void) {
    const button = el("button", "icon-button");
    button.type = "button";
    button.title = title;
    button.setAttribute("aria-label", title);
    button.innerHTML = iconOf(name);
    button.addEventListener("click", (e) => {
      e.stopPropagation();
      run();
    });
    return button;
  }

  function menu(items: MenuEntry[], e: MouseEvent) {
    e.preventDefault();
    e.stopPropagation();
    showPopupMenu(items, { x: e.clientX, y: e.clientY });
  }

  // ---- rendering -----------------------------------------------------------------

  function render() {
    // While the page starts, nothing of the list has been drawn yet: there is
    // no scroll to keep and no row to slide from, and every measure here laid
    // the whole window out once more before its first text.
    const measure = !pageStarting();
    const scroller = container.closest("#sidebar") ?? container;
    const scroll = measure ? scroller.scrollTop : 0;
    renderPinned();
    const before = new Map<string, number>();
    if (measure) for (const row of tree.querySelectorAll<HTMLElement>("[data-path]")) before.set(row.dataset.path ?? "", row.offsetTop);
    const hadHighlight = highlight.style.opacity === "1";
    tree.replaceChildren(...(root !== null ? folderView(root) : welcomeView()));
    if (measure) scroller.scrollTop = scroll;
    let animated = false;
    const moved: HTMLElement[] = [];
    for (const row of before.size > 0 ? tree.querySelectorAll<HTMLElement>("[data-path]") : []) {
      const was = before.get(row.dataset.path ?? "");
      if (was === undefined) {
        row.classList.add("entering");
        animated = true;
      } else if (was !== row.offsetTop) {
        row.style.transition = "none";
        row.style.transform = `translateY(${was - row.offsetTop}px)`;
        moved.push(row);
        animated = true;
      }
    }
    if (moved.length > 0) {
      void tree.offsetHeight;
      for (const row of moved) {
        row.style.transition = "";
        row.style.transform = "";
      }
    }
    if (measure) placeHighlight(hadHighlight && animated);
    else if (!highlightQueued) {
      // Placed with the frame's own layout.
      highlightQueued = true;
      nextFrame(() => {
        highlightQueued = false;
        placeHighlight(false);
      });
    }
  }

  let highlightQueued = false;
  const nextFrame = doc.defaultView?.requestAnimationFrame?.bind(doc.defaultView) ?? ((fn: () => void) => setTimeout(fn, 16));

  function placeHighlight(slide: boolean) {
    const current = tree.querySelector<HTMLElement>(".tree-row.active");
    if (current) {
      highlight.style.transition = slide ? "" : "none";
      highlight.style.transform = `translateY(${current.offsetTop}px)`;
      highlight.style.height = `${current.offsetHeight}px`;
      highlight.style.opacity = "1";
    } else {
      highlight.style.transition = "";
      highlight.style.opacity = "0";
    }
  }

  function renderPinned() {
    pinnedSection.hidden = pinned.length === 0;
    if (pinned.length === 0) {
      pinnedSection.replaceChildren();
      return;
    }
    const head = el("div", "sidebar-head");
    head.append(el("span", "sidebar-title", TEXT.pinnedHead), iconButton("plus", TEXT.pinFile, () => options.onPinFile()));
    const rows = pinned.map((entry) => {
      const row = el("div", "pinned-row");
      row.dataset.pinned = entry.path;
      row.tabIndex = 0;
      row.title = entry.exists ? entry.path : entry.path + TEXT.missingTip;
      if (!entry.exists) row.classList.add("missing");
      if (samePath(entry.path, active)) row.classList.add("active");
      const pin = el("span", "pin-icon");
      pin.innerHTML = iconOf("pin");
      row.append(pin);
      if (renamingIn("pinned", entry.path)) {
        row.append(renameField(entry.path, false));
      } else {
        const text = el("span", "pinned-text");
        text.append(el("span", "pinned-name", entry.name), el("span", "pinned-dir", entry.exists ? entry.dir : TEXT.missing));
        const remove = iconButton("close", TEXT.unpinTitle, () => options.onUnpinPinned(entry.path));
        remove.classList.add("pin-remove");
        row.append(text, remove);
      }
      const activate = () => (entry.exists ? options.onOpenPinned(entry.path) : options.onRelinkPinned(entry.path));
      clickable(row, () => {
        if (!renamingIn("pinned", entry.path)) activate();
      });
      row.addEventListener("keydown", (e) => {
        if (e.target !== row || (e.key !== "Enter" && e.key !== " ")) return;
        e.preventDefault();
        activate();
      });
      row.addEventListener("contextmenu", (e) =>
        menu(
          [
            { label: entry.exists ? TEXT.open : TEXT.relink, run: activate },
            { label: options.revealLabel, run: () => options.onRevealPinned(entry.path) },
            { label: TEXT.rename, run: () => void beginRename(entry.path, "pinned") },
            "separator",
            { label: TEXT.unpin, run: () => options.onUnpinPinned(entry.path) },
          ],
          e,
        ),
      );
      return row;
    });
    pinnedSection.replaceChildren(head, ...rows);
  }

  function folderView(folder: string): HTMLElement[] {
    const head = el("div", "sidebar-head");
    head.title = folder;
    head.append(
      el("span", "sidebar-title", baseName(folder)),
      iconButton("plus", TEXT.newDocument, () => options.onNewDocument(folder)),
      iconButton("download", TEXT.openFromUrl, () => options.onOpenFromUrl()),
      iconButton("folder", TEXT.openOtherFolder, () => options.onOpenFolder?.()),
    );
    const out: HTMLElement[] = [head];
    const listing = listings.get(pathKey(folder));
    if (listing && listing.length === 0) out.push(el("div", "sidebar-empty", TEXT.emptyFolder));
    if (listing) appendRows(out, listing, 0);
    return out;
  }

  function appendRows(out: HTMLElement[], entries: DirEntry[], depth: number) {
    for (const entry of entries) {
      out.push(treeRow(entry, depth));
      if (entry.isDir && expanded.has(pathKey(entry.path))) appendRows(out, listings.get(pathKey(entry.path)) ?? [], depth + 1);
    }
  }

  function treeRow(entry: DirEntry, depth: number): HTMLElement {
    const row = el("div", "tree-row");
    row.dataset.path = entry.path;
    row.style.paddingLeft = `${ROW_PAD + ROW_INDENT * depth}px`;
    row.title = entry.name;
    const open = expanded.has(pathKey(entry.path));
    const mark = el("span", entry.isDir ? "chevron" + (open ? " open" : "") : "file-icon");
    mark.innerHTML = iconOf(entry.isDir ? "chevron" : "file");
    row.append(mark);
    if (!entry.isDir && samePath(entry.path, active)) row.classList.add("active");
    if (renamingIn("tree", entry.path)) {
      row.append(renameField(entry.path, entry.isDir));
    } else if (entry.isDir) {
      row.append(el("span", "label", entry.name));
    } else {
      const [stem, ext] = splitExtension(entry.name);
      const label = el("span", "label", stem);
      if (ext.toLowerCase() !== ".md") label.append(el("span", "ext", ext));
      row.append(label);
    }
    clickable(row, () => {
      if (renamingIn("tree", entry.path)) return;
      if (entry.isDir) void toggle(entry.path);
      else options.onOpen(entry.path);
    });
    row.addEventListener("contextmenu", (e) =>
      menu(
        entry.isDir
          ? [
              { label: TEXT.newHere, run: () => options.onNewDocument(entry.path) },
              "separator",
              { label: TEXT.rename, run: () => void beginRename(entry.path, "tree") },
              { label: options.revealLabel, run: () => options.onRevealPinned(entry.path) },
            ]
          : [
              { label: TEXT.open, run: () => options.onOpen(entry.path) },
              { label: TEXT.openInNewWindow, run: () => options.onOpenInNewWindow(entry.path) },
              { label: TEXT.pinToTop, run: () => options.onPinPath(entry.path) },
              "separator",
              { label: TEXT.rename, run: () => void beginRename(entry.path, "tree") },
              { label: options.revealLabel, run: () => options.onRevealPinned(entry.path) },
            ],
        e,
      ),
    );
    return row;
  }

  function welcomeView(): HTMLElement[] {
    const head = el("div", "sidebar-head");
    head.append(el("span", "sidebar-title", TEXT.welcomeHead));
    const intro = el("div", "sidebar-welcome", TEXT.welcomeText);
    const buttons = el("div", "sidebar-actions");
    const button = (label: string, run: () => void) => {
      const b = el("button", "sidebar-button", label);
      b.type = "button";
      b.addEventListener("click", run);
      return b;
    };
    buttons.append(button(TEXT.openFolder, () => options.onOpenFolder?.()), button(TEXT.openFromUrl, () => options.onOpenFromUrl()));
    const out: HTMLElement[] = [head, intro, buttons];
    const section = (title: string, paths: string[], run: (path: string) => void) => {
      if (paths.length === 0) return;
      out.push(el("div", "sidebar-section", title));
      for (const path of paths) {
        const row = el("div", "recent-row");
        row.dataset.path = path;
        row.title = path;
        row.tabIndex = 0;
        row.append(el("span", "recent-name", baseName(path)), el("span", "recent-dir", baseName(dirName(path))));
        clickable(row, () => run(path));
        row.addEventListener("keydown", (e) => {
          if (e.key === "Enter") run(path);
        });
        out.push(row);
      }
    };
    section(TEXT.recentFolders, recent.folders, (path) => options.onOpenFolder?.(path));
    section(
      TEXT.recentFiles,
      recent.files.filter((path) => !pinned.some((entry) => samePath(entry.path, path))),
      (path) => options.onOpen(path),
    );
    return out;
  }

  // ---- inline rename ---------------------------------------------------------------

  function renameField(path: string, isDir: boolean): HTMLInputElement {
    const input = el("input", "rename-field");
    const name = baseName(path);
    input.value = name;
    input.spellcheck = false;
    input.setAttribute("autocomplete", "off");
    let done = false;
    const finish = (commit: boolean, byKey: boolean) => {
      if (done) return;
      done = true;
      const typed = commit ? input.value : null;
      // Keys typed right after Enter or Escape belong to the document, not to
      // a field that stays only while the rename is asked for.
      if (byKey) options.onRenameEnded?.();
      void endRename(path, typed, byKey);
    };
    input.addEventListener("keydown", (e) => {
      e.stopPropagation();
      if (e.key === "Enter" && !isComposing(e)) {
        e.preventDefault();
        finish(true, true);
      } else if (e.key === "Escape") {
        e.preventDefault();
        finish(false, true);
      }
    });
    // Focus that moved on was taken somewhere on purpose; it stays there.
    input.addEventListener("blur", () => finish(true, false));
    input.addEventListener("click", (e) => e.stopPropagation());
    nextFrame(() => {
      if (!input.isConnected) return;
      input.focus();
      input.setSelectionRange(0, isDir ? name.length : splitExtension(name)[0].length);
    });
    return input;
  }

  /** Whether the tree, as it stands, has a row for `path`. */
  function inTree(path: string): boolean {
    if (root === null || !isUnder(path, root)) return false;
    for (let folder = dirName(path); isUnder(folder, root); folder = dirName(folder)) if (!expanded.has(pathKey(folder))) return false;
    return (listings.get(pathKey(dirName(path))) ?? []).some((entry) => samePath(entry.path, path));
  }

  /**
   * Without a place (the rename command), the pin's row for a pinned file the
   * tree does not show, else the tree's: a new document's row may come only
   * with a folder listing still on its way, and gets the field then.
   */
  async function beginRename(path: string, place?: RenamePlace) {
    await setActive(active);
    const pinnedOnly = pinned.some((entry) => samePath(entry.path, path)) && !inTree(path);
    renaming = { path, place: place ?? (pinnedOnly ? "pinned" : "tree") };
    render();
  }

  async function endRename(path: string, typed: string | null, byKey: boolean) {
    renaming = null;
    const name = typed?.trim() ?? "";
    if (typed !== null && name !== "" && name !== baseName(path)) {
      try {
        const renamed = await api.renamePath(path, name);
        await track(load(dirName(path)));
        options.onRenamed(path, renamed);
      } catch (e) {
        options.onError(TEXT.renameFailed + errorText(e));
      }
    }
    render();
    // The field is gone with the render; keys typed next would go nowhere.
    const focused = doc.activeElement;
    if (byKey && (!focused || focused === doc.body)) options.onRenameEnded?.();
  }

  // ---- operations ----------------------------------------------------------------

  async function toggle(folder: string) {
    const key = pathKey(folder);
    if (expanded.has(key)) {
      expanded.delete(key);
    } else {
      expanded.add(key);
      if (!listings.has(key)) await track(load(folder));
    }
    render();
  }

  async function setRoot(path: string | null) {
    root = path;
    generation += 1;
    expanded = new Set();
    listings = new Map();
    if (path !== null) await track(load(path));
    render();
  }

  async function setActive(path: string | null) {
    active = path;
    if (path && root !== null && isUnder(path, root)) {
      // Every folder between the root and the file, from the top down.
      const chain: string[] = [];
      for (let folder = dirName(path); isUnder(folder, root); folder = dirName(folder)) chain.unshift(folder);
      for (const folder of chain) {
        const key = pathKey(folder);
        expanded.add(key);
        if (!listings.has(key)) await track(load(folder));
      }
    }
    render();
    tree.querySelector<HTMLElement>(".tree-row.active")?.scrollIntoView?.({ block: "nearest" });
  }

  async function refreshDirs(folders: string[]) {
    const loaded = folders.filter((folder) => listings.has(pathKey(folder)));
    if (loaded.length === 0) return;
    await track(Promise.all(loaded.map(load)));
    render();
  }

  render();

  return {
    get root() {
      return root;
    },
    setRoot: (path) => track(setRoot(path)),
    setRecent(files, folders) {
      recent = { files: [...files], folders: [...folders] };
      if (root === null) render();
    },
    renameRecent(from, to) {
      const moved = (paths: string[]) => paths.map((path) => renamedPath(path, from, to) ?? path);
      recent = { files: moved(recent.files), folders: moved(recent.folders) };
      if (root === null) render();
    },
    setPinned(entries) {
      pinned = Array.isArray(entries) ? [...entries] : [];
      render();
    },
    setActive: (path) => track(setActive(path)),
    refreshDirs: (folders) => track(refreshDirs(folders)),
    startRename: (path) => track(beginRename(path)),
    async settled() {
      let seen: Promise<unknown>;
      do {
        seen = work;
        await seen;
      } while (seen !== work);
    },
  };
}

/** The side list and the pin operations, wired to the other components. */
export interface SidebarComponent extends FileSidebar, PinOperations {
  // The names the documents component calls.
  showFolder(root: string): void;
  markActive(path: string | null): void;
  refreshFolders(dirs: string[]): void;
  reloadPins(): void;
  setPins(pins: PinnedEntry[]): void;
}

export function sidebarPart(context: PageContext & { revealLabel: string; icon?: (name: string) => string | undefined }): SidebarComponent {
  const { state, bridge, components } = context;
  const failed = (what: string) => (e: unknown) => console.error(what, e);
  type DocumentsExtras = {
    newDocumentInFolder?(folder?: string): Promise<void>;
    applyRename?(from: string, to: string): void;
  };
  const documents = () => components.documents as (NonNullable<typeof components.documents> & DocumentsExtras) | undefined;
  let pins: PinOperations;
  const sidebar = createFileSidebar({
    doc: context.doc,
    container: context.elements.sidebarBody,
    api: bridge,
    revealLabel: context.revealLabel,
    icon: context.icon,
    onOpen: (path) => void documents()?.openPath(path).catch(failed("open failed")),
    onOpenInNewWindow: (path) => void bridge.openInNewWindow(path).catch(failed("open in new window failed")),
    onOpenFolder: (path) => void documents()?.chooseFolder(path).catch(failed("open folder failed")),
    onOpenFile: () => context.runCommand("open-file"),
    onOpenFromUrl: () => context.runCommand("open-from-url"),
    onNewDocument: (folder) => void documents()?.newDocumentInFolder?.(folder).catch(failed("new document failed")),
    onRenamed: (from, to) => {
      const docs = documents();
      if (docs?.applyRename) void docs.runTabOperation(() => docs.applyRename?.(from, to));
    },
    onRenameEnded: () => state.editor?.focus(),
    onError: (text) => context.toast(text),
    onOpenPinned: (path) => void documents()?.openPath(path, { keepRoot: true }).catch(failed("open failed")),
    onPinFile: () => void pins.pinMany(),
    onPinPath: (path) => void pins.pinPath(path),
    onUnpinPinned: (path) => void pins.unpinPath(path),
    onRelinkPinned: (path) => void pins.relinkPin(path),
    onRevealPinned: (path) => void bridge.reveal(path).catch(failed("reveal failed")),
  });
  pins = createPinOperations({ bridge, state, toast: context.toast, show: (entries) => sidebar.setPinned(entries) });
  return {
    ...pins,
    get root() {
      return sidebar.root;
    },
    setRoot: sidebar.setRoot,
    setRecent: sidebar.setRecent,
    renameRecent: sidebar.renameRecent,
    setPinned: sidebar.setPinned,
    setActive: sidebar.setActive,
    refreshDirs: sidebar.refreshDirs,
    startRename: sidebar.startRename,
    settled: sidebar.settled,
    showFolder: (root) => void sidebar.setRoot(root),
    markActive: (path) => void sidebar.setActive(path),
    refreshFolders: (dirs) => void sidebar.refreshDirs(dirs),
    reloadPins: () => void pins.reloadPinned(),
    setPins: (entries) => {
      state.pinned = [...entries];
      sidebar.setPinned(entries);
    },
  };
}
