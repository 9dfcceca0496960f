// Column widths of tables in the rich editor. Markdown cannot carry widths,
// so a width dragged in the editor lives on the cells' column-width
// attributes while the document is open (shown through a colgroup that the
// table view keeps in step), and is remembered per document in the
// `tableWidths` setting: one entry per top-level table, null for a table
// without widths. Opening the document again puts the widths back on the
// columns only; the file never changes for it.

import { TableNodeView } from "@milkdown/kit/component/table-block";
import type { Ctx } from "@milkdown/kit/ctx";
import type { Node } from "@milkdown/kit/prose/model";
import type { EditorView } from "@milkdown/kit/prose/view";
import { tableSchema } from "@milkdown/kit/preset/gfm";
import { $view } from "@milkdown/kit/utils";

export const MIN_CELL_WIDTH = 80;
export const MAX_DOCUMENTS = 40;
export const REMEMBER_DELAY_MS = 500;
export const RETRY_FRAMES = 20;
export const SETTING_KEY = "tableWidths";

export type WidthEntry = number[] | null;
export type WidthMap = Record<string, WidthEntry[]>;

// ---- the map --------------------------------------------------------------------------

const isEntry = (v: unknown): v is WidthEntry => v === null || (Array.isArray(v) && v.every((w) => typeof w === "number" && Number.isFinite(w)));

/** The stored setting as a map; anything malformed in it is left out. */
export function readWidthMap(value: unknown): WidthMap {
  const out: WidthMap = {};
  if (!value || typeof value !== "object" || Array.isArray(value)) return out;
  for (const [key, list] of Object.entries(value as Record<string, unknown>)) {
    if (Array.isArray(list) && list.every(isEntry)) out[key] = list as WidthEntry[];
  }
  return out;
}

/**
 * `map` with the entries of one document set to `list` (every entry null:
 * removed). A new key past `max` keys drops the oldest. Null when nothing
 * changes.
 */
export function withEntries(map: WidthMap, key: string, list: readonly WidthEntry[], max = MAX_DOCUMENTS): WidthMap | null {
  const has = Object.prototype.hasOwnProperty.call(map, key);
  if (list.every((e) => e === null)) {
    if (!has) return null;
    const next = { ...map };
    delete next[key];
    return next;
  }
  if (has && JSON.stringify(map[key]) === JSON.stringify(list)) return null;
  const next: WidthMap = {};
  const keys = Object.keys(map);
  const drop = has ? 0 : Math.max(0, keys.length - max + 1);
  for (const k of keys.slice(drop)) next[k] = map[k]!;
  next[key] = [...list];
  return next;
}

/** `map` with the entry of `from` moved to `to`; null when nothing moves. */
export function withKeyMoved(map: WidthMap, from: string, to: string): WidthMap | null {
  if (from === to || !Object.prototype.hasOwnProperty.call(map, from)) return null;
  const list = map[from]!;
  const next = { ...map };
  delete next[from];
  delete next[to];
  next[to] = list;
  return next;
}

// ---- the table view -------------------------------------------------------------------

/** The rendered `table` of a kit table view: the content element's parent, else the one in the wrapper. */
function tableOf(dom: Element | null, content?: Element | null): HTMLTableElement | null {
  const parent = (content ?? dom?.querySelector("tbody[data-content-dom]"))?.parentElement;
  if (parent instanceof HTMLTableElement) return parent;
  const inWrapper = dom?.querySelector(".table-wrapper > table");
  return inWrapper instanceof HTMLTableElement ? inWrapper : null;
}

/** Columns of `table` sized from the first row's column-width attributes. */
export function syncColumns(table: HTMLTableElement, node: Node): void {
  const doc = table.ownerDocument;
  let colgroup = table.firstElementChild;
  if (!(colgroup instanceof HTMLTableColElement) || colgroup.tagName !== "COLGROUP") {
    colgroup = doc.createElement("colgroup");
    table.prepend(colgroup);
  }
  const widths: (number | null)[] = [];
  node.firstChild?.forEach((cell) => {
    const span = Number(cell.attrs["colspan"] ?? 1) || 1;
    const colwidth = cell.attrs["colwidth"] as (number | null)[] | null | undefined;
    for (let j = 0; j < span; j++) {
      const w = colwidth?.[j];
      widths.push(typeof w === "number" && w > 0 ? w : null);
    }
  });
  const cols = colgroup.children;
  while (cols.length > widths.length) cols[cols.length - 1]!.remove();
  while (cols.length < widths.length) colgroup.append(doc.createElement("col"));
  let total = 0;
  let all = true;
  widths.forEach((w, i) => {
    const col = cols[i] as HTMLElement;
    col.style.width = w === null ? "" : `${w}px`;
    total += w ?? MIN_CELL_WIDTH;
    if (w === null) all = false;
  });
  table.style.width = all && widths.length > 0 ? `${total}px` : "";
  table.style.minWidth = all || widths.length === 0 ? "" : `${total}px`;
}

/** The kit's table view, with its columns kept in step with the cells' widths. */
export class WidthTableView extends TableNodeView {
  private frame = 0;

  constructor(ctx: Ctx, node: Node, view: EditorView, getPos: () => number | undefined) {
    super(ctx, node, view, getPos);
    this.sync();
  }

  override update(node: Node): boolean {
    const accepted = super.update(node);
    if (accepted) this.sync();
    return accepted;
  }

  private sync(): void {
    const table = tableOf(this.dom, this.contentDOM);
    if (table) {
      syncColumns(table, this.node);
      return;
    }
    const win = this.dom.ownerDocument.defaultView;
    if (!win || this.frame) return;
    this.frame = win.requestAnimationFrame(() => {
      this.frame = 0;
      if (this.dom.isConnected) this.sync();
    });
  }

  /**
   * A press in a cell's text is the editor's, as anywhere else, so the caret
   * goes where it was clicked. The kit's view would take it and a frame later
   * select the cell's whole text, which the next key then replaced.
   */
  override stopEvent(event: Event): boolean {
    const target = event.target;
    const press = event.type === "mousedown" || event.type === "pointerdown";
    if (press && target instanceof Element && !target.closest("button") && target.closest("td, th")) return false;
    return super.stopEvent(event);
  }

  override destroy(): void {
    if (this.frame) this.dom.ownerDocument.defaultView?.cancelAnimationFrame(this.frame);
    super.destroy();
  }
}

export const tableWidthView = $view(tableSchema.node, (ctx) => (node, view, getPos) => new WidthTableView(ctx, node, view, getPos));

// ---- capture and application ------------------------------------------------------------

function renderedTables(view: EditorView): { node: Node; table: HTMLTableElement | null }[] {
  const out: { node: Node; table: HTMLTableElement | null }[] = [];
  view.state.doc.forEach((node, pos) => {
    if (node.type.name !== "table") return;
    const dom = view.nodeDOM(pos);
    out.push({ node, table: dom instanceof Element ? tableOf(dom) : null });
  });
  return out;
}

/** One entry per top-level table: the on-screen widths of its first row's cells, or null. */
export function captureWidths(view: EditorView): WidthEntry[] {
  return renderedTables(view).map(({ table }) => {
    if (!table) return null;
    const cols = [...table.querySelectorAll(":scope > colgroup > col")] as HTMLElement[];
    if (!cols.some((col) => col.style.width !== "")) return null;
    const cells = table.rows[0]?.cells;
    if (!cells || cells.length === 0) return null;
    return [...cells].map((cell) => Math.round(cell.getBoundingClientRect().width));
  });
}

/** Puts remembered widths on the columns of the rendered tables; true when any table took them. */
export function applyWidths(view: EditorView, entries: readonly WidthEntry[]): boolean {
  let applied = false;
  renderedTables(view).forEach(({ table }, i) => {
    const entry = entries[i];
    if (!entry || !table) return;
    const cols = [...table.querySelectorAll(":scope > colgroup > col")] as HTMLElement[];
    if (cols.length !== entry.length) return;
    cols.forEach((col, j) => (col.style.width = `${entry[j]}px`));
    applied = true;
  });
  return applied;
}

/** Applies now, then on each following frame (at most 20 more) until a table takes the widths. */
export function applyWidthsSoon(view: EditorView, entries: readonly WidthEntry[]): void {
  if (entries.length === 0) return;
  const win = view.dom.ownerDocument.defaultView ?? window;
  let left = RETRY_FRAMES;
  const attempt = () => {
    if (view.isDestroyed || applyWidths(view, entries) || left-- <= 0) return;
    win.requestAnimationFrame(attempt);
  };
  attempt();
}

// ---- remembering per document -------------------------------------------------------------

export interface TableWidthStorage {
  /** The stored map as it is now (another window may have written it); null when it cannot be read. */
  read(): Promise<unknown>;
  write(map: WidthMap): Promise<unknown>;
}

/** An editor the document module holds: a rich one has a view. */
interface EditorLike {
  kind?: string;
  view?: unknown;
}

const viewOf = (editor: unknown): EditorView | null => {
  const e = editor as EditorLike | null;
  const v = e?.view as EditorView | undefined;
  return v && typeof v === "object" && "state" in v && "dom" in v ? v : null;
};

export interface TableWidths {
  start(initial: unknown): void;
  /** After a change in the rich editor: captures 500 ms after the last call. */
  remember(editor: unknown, key: string): void;
  restore(editor: unknown, key: string): void;
  rekey(from: string, to: string): void;
  /** The map as this window knows it. */
  current(): WidthMap;
}

export function createTableWidths(storage: TableWidthStorage, timers: Pick<Window, "setTimeout" | "clearTimeout"> = window): TableWidths {
  let map: WidthMap = {};
  /** The map as last read from or written to the storage: the base when it cannot be read now. */
  let stored: WidthMap = {};
  let timer: number | undefined;
  // Writes go one after another, each merged into what is stored at that moment.
  let chain: Promise<unknown> = Promise.resolve();

  const commit = (change: (base: WidthMap) => WidthMap | null) => {
    // This window's copy changes at once; the stored map takes the same change when its turn comes.
    const local = change(map);
    if (local) map = local;
    chain = chain.then(async () => {
      try {
        const read = await storage.read();
        if (read !== null && read !== undefined) stored = readWidthMap(read);
      } catch {
        // Unreadable: the map as this window last stored it stands in.
      }
      const merged = change(stored);
      map = merged ?? stored;
      if (!merged) return;
      stored = merged;
      await storage.write(merged).catch(() => {});
    });
  };

  return {
    start(initial) {
      map = readWidthMap(initial);
      stored = map;
    },
    remember(editor, key) {
      if (timer !== undefined) timers.clearTimeout(timer);
      timer = timers.setTimeout(() => {
        timer = undefined;
        const view = viewOf(editor);
        if (!view || view.isDestroyed || (editor as EditorLike).kind !== "rich") return;
        const list = captureWidths(view);
        commit((stored) => withEntries(stored, key, list));
      }, REMEMBER_DELAY_MS);
    },
    restore(editor, key) {
      const view = viewOf(editor);
      const entries = map[key];
      if (view && entries) applyWidthsSoon(view, entries);
    },
    rekey(from, to) {
      commit((stored) => withKeyMoved(stored, from, to));
    },
    current: () => map,
  };
}
