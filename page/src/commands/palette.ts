// The command palette and quick open: one list of commands and files, filtered
// as the user types. Ranking and grouping are plain functions over items; the
// overlay only draws what they answer.
import { isComposing } from "../keys";
import { baseName, dirName, isUnder, relativeTo, samePath } from "../paths";

export interface PaletteItem {
  title: string;
  hint: string;
  keywords: string;
  common: boolean;
  run(): void;
  /** A file item's path. */
  path?: string;
}

export type PaletteMode = "all" | "files";

export const TEXT = {
  placeholderFiles: "输入文件名",
  placeholderAll: "输入命令或文件名",
  commands: "命令",
  common: "常用",
  allCommands: "全部命令",
  recent: "最近的文件",
  files: "文件",
  searching: "正在查找文件…",
  nothing: "没有找到匹配的内容",
} as const;

export const GROUP_LIMIT = 60;
export const RECENT_LIMIT = 8;

/** Lower is better; null leaves the item out. */
export function scoreItem(item: PaletteItem, query: string): number | null {
  if (query === "") return 0;
  const title = item.title.toLowerCase();
  if (title.startsWith(query)) return 0;
  if (title.includes(query)) return 1;
  if (item.keywords.toLowerCase().includes(query)) return 2;
  if (item.hint.toLowerCase().includes(query)) return 3;
  return null;
}

/** Items that match, best first; equal scores keep their order. */
export function rankItems(items: readonly PaletteItem[], query: string): PaletteItem[] {
  const scored: { item: PaletteItem; score: number; at: number }[] = [];
  items.forEach((item, at) => {
    const score = scoreItem(item, query);
    if (score !== null) scored.push({ item, score, at });
  });
  scored.sort((a, b) => a.score - b.score || a.at - b.at);
  return scored.map((s) => s.item);
}

export interface PaletteGroup {
  name: string;
  items: PaletteItem[];
}

export interface PaletteSources {
  commands: readonly PaletteItem[];
  recent: readonly PaletteItem[];
  files: readonly PaletteItem[];
}

/** The same file listed twice: by path when both have one, else by what the row shows. */
function sameFile(a: PaletteItem, b: PaletteItem): boolean {
  if (a.path !== undefined && b.path !== undefined) return samePath(a.path, b.path);
  return a.title === b.title && a.hint === b.hint;
}

/** The groups shown for a typed text (raw input; trimmed and lower-cased here). */
export function paletteGroups(mode: PaletteMode, input: string, sources: PaletteSources): PaletteGroup[] {
  const query = input.trim().toLowerCase();
  const groups: PaletteGroup[] = [];
  if (mode === "all") {
    if (query) {
      groups.push({ name: TEXT.commands, items: rankItems(sources.commands, query) });
    } else {
      groups.push({ name: TEXT.common, items: sources.commands.filter((c) => c.common) });
      groups.push({ name: TEXT.allCommands, items: sources.commands.filter((c) => !c.common) });
    }
  }
  if (!query && sources.recent.length > 0) groups.push({ name: TEXT.recent, items: [...sources.recent] });
  if (query || mode === "files") {
    let files: PaletteItem[];
    if (query) {
      // Typing searches the recent files too: a window without a folder has no
      // other files, and a recent file may lie outside the open folder.
      const folderFiles = sources.files.filter((f) => !sources.recent.some((r) => sameFile(r, f)));
      files = rankItems([...sources.recent, ...folderFiles], query);
    } else {
      files = sources.files.filter((f) => !sources.recent.some((r) => sameFile(r, f)));
    }
    groups.push({ name: TEXT.files, items: files });
  }
  return groups
    .map((g) => ({ name: g.name, items: g.items.slice(0, GROUP_LIMIT) }))
    .filter((g) => g.items.length > 0);
}

/** A file as a palette row: its name, and where it lies. */
export function fileItem(path: string, root: string | null, open: (path: string) => void): PaletteItem {
  const folder = dirName(path);
  let hint = folder;
  if (root && samePath(folder, root)) hint = baseName(root);
  else if (root && isUnder(path, root)) hint = relativeTo(folder, root);
  return { title: baseName(path), hint, keywords: "", common: false, run: () => open(path), path };
}

export interface PaletteOptions {
  doc: Document;
  mode: PaletteMode;
  commands: () => PaletteItem[];
  recent: () => PaletteItem[];
  /** The folder's files: a list at hand, a promise of one, or null without a folder. */
  files: () => PaletteItem[] | Promise<PaletteItem[]> | null;
  onClose?: () => void;
}

export interface PaletteHandle {
  close(): void;
  readonly element: HTMLElement;
}

let openPaletteHandle: PaletteHandle | null = null;

export function openPalette(options: PaletteOptions): PaletteHandle {
  openPaletteHandle?.close();
  const { doc, mode } = options;
  const overlay = doc.createElement("div");
  overlay.className = "overlay palette-overlay";
  const panel = doc.createElement("div");
  panel.className = "palette";
  const input = doc.createElement("input");
  input.type = "text";
  input.spellcheck = false;
  input.placeholder = mode === "files" ? TEXT.placeholderFiles : TEXT.placeholderAll;
  const results = doc.createElement("div");
  results.className = "results";
  panel.append(input, results);
  overlay.append(panel);

  const commands = mode === "all" ? options.commands() : [];
  const recent = options.recent();
  let files: PaletteItem[] = [];
  let fetching = false;
  let closed = false;
  let rows: { button: HTMLButtonElement; item: PaletteItem }[] = [];
  let selected = 0;

  const select = (index: number) => {
    if (rows.length === 0) return;
    selected = Math.max(0, Math.min(index, rows.length - 1));
    rows.forEach((r, i) => r.button.classList.toggle("selected", i === selected));
    rows[selected].button.scrollIntoView?.({ block: "nearest" });
  };

  const runRow = (item: PaletteItem) => {
    handle.close();
    item.run();
  };

  const render = () => {
    const groups = paletteGroups(mode, input.value, { commands, recent, files });
    const children: HTMLElement[] = [];
    rows = [];
    for (const group of groups) {
      const head = doc.createElement("div");
      head.className = "group";
      head.textContent = group.name;
      children.push(head);
      for (const item of group.items) {
        const button = doc.createElement("button");
        button.type = "button";
        button.className = "result";
        const label = doc.createElement("span");
        label.className = "label";
        label.textContent = item.title;
        const hint = doc.createElement("span");
        hint.className = "hint";
        hint.textContent = item.hint;
        button.append(label, hint);
        const index = rows.length;
        button.addEventListener("mousemove", () => {
          if (selected !== index) select(index);
        });
        button.addEventListener("click", () => runRow(item));
        rows.push({ button, item });
        children.push(button);
      }
    }
    if (rows.length === 0) {
      const empty = doc.createElement("div");
      empty.className = "empty";
      empty.textContent = fetching && mode === "files" ? TEXT.searching : TEXT.nothing;
      children.push(empty);
    }
    results.replaceChildren(...children);
    selected = 0;
    select(0);
  };

  input.addEventListener("input", render);
  input.addEventListener("keydown", (e) => {
    if (isComposing(e)) return;
    if (e.key === "ArrowDown") {
      e.preventDefault();
      select(selected + 1);
    } else if (e.key === "ArrowUp") {
      e.preventDefault();
      select(selected - 1);
    } else if (e.key === "Enter") {
      e.preventDefault();
      const row = rows[selected];
      if (row) runRow(row.item);
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      handle.close();
    }
  });
  overlay.addEventListener("mousedown", (e) => {
    if (e.target === overlay) {
      e.preventDefault();
      handle.close();
    }
  });

  const handle: PaletteHandle = {
    element: overlay,
    close() {
      if (closed) return;
      closed = true;
      overlay.remove();
      if (openPaletteHandle === handle) openPaletteHandle = null;
      options.onClose?.();
    },
  };
  openPaletteHandle = handle;

  const answer = options.files();
  if (Array.isArray(answer)) {
    files = answer;
  } else if (answer) {
    fetching = true;
    answer.then(
      (list) => {
        files = list;
      },
      () => {
        files = [];
      },
    ).finally(() => {
      fetching = false;
      if (!closed) render();
    });
  }

  doc.body.append(overlay);
  render();
  input.focus();
  return handle;
}
