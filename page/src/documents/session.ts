// What a page brought back after its process ended needs beyond what the
// shell keeps of the window (which documents and drafts its tabs hold): the
// order of the tabs and each tab's view and place. Kept in the web view's
// session storage, which outlives the page's process but not the window.
import type { EditorMode } from "../ui-state";

const KEY = "tolva-tabs";

export interface TabView {
  mode: EditorMode;
  split: boolean;
  position: unknown;
}

export interface TabSession {
  order: string[];
  views: Record<string, TabView>;
}

const MODES: readonly string[] = ["rich", "source", "reader"];

export function writeSession(win: Window, session: TabSession): void {
  try {
    win.sessionStorage.setItem(KEY, JSON.stringify(session));
  } catch {
    // No storage (or it is full): a later restore falls back to the shell's record.
  }
}

/** The recorded session, or null when there is none or it cannot be read. */
export function readSession(win: Window): TabSession | null {
  let raw: string | null = null;
  try {
    raw = win.sessionStorage.getItem(KEY);
  } catch {
    return null;
  }
  if (!raw) return null;
  try {
    const parsed = JSON.parse(raw) as Partial<TabSession>;
    const order = Array.isArray(parsed.order) ? parsed.order.filter((id): id is string => typeof id === "string") : [];
    const views: Record<string, TabView> = {};
    const given = parsed.views && typeof parsed.views === "object" ? (parsed.views as Record<string, Partial<TabView>>) : {};
    for (const [id, view] of Object.entries(given)) {
      if (!view || typeof view.mode !== "string" || !MODES.includes(view.mode)) continue;
      views[id] = { mode: view.mode as EditorMode, split: view.mode === "source" && view.split === true, position: view.position ?? null };
    }
    return { order, views };
  } catch {
    return null;
  }
}

/** `tabs` in the recorded order; tabs it does not name keep their places after those it does. */
export function inRecordedOrder<T extends { id?: string }>(tabs: readonly T[], order: readonly string[]): T[] {
  const rank = (tab: T) => {
    const i = tab.id ? order.indexOf(tab.id) : -1;
    return i < 0 ? order.length : i;
  };
  return tabs
    .map((tab, i) => ({ tab, i, r: rank(tab) }))
    .sort((a, b) => a.r - b.r || a.i - b.i)
    .map(({ tab }) => tab);
}
