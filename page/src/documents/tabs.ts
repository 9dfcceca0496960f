// The tab list as plain data (pure functions over TabRecords) and the queue
// that serialises every tab change, so two quick clicks never interleave their
// saves, reads and mounts.
import { baseName, dirName, samePath } from "../paths";
import type { ClosedTab, TabRecord } from "../ui-state";

export const UNTITLED = "未命名";
export const CLOSED_TABS_LIMIT = 10;

export function isBlankTab(tab: TabRecord): boolean {
  return (
    !tab.path &&
    !tab.draftId &&
    !tab.hasDraftContent &&
    !tab.pending &&
    !tab.deletionGuard &&
    tab.status !== "saving" &&
    tab.status !== "error" &&
    tab.status !== "conflict" &&
    tab.content.trim() === ""
  );
}

/** A tab that must not be closed without asking: unsaved, held back, failed or a live draft. */
export function needsAttention(tab: TabRecord): boolean {
  return (
    tab.pending ||
    tab.deletionGuard !== null ||
    tab.status === "error" ||
    tab.status === "conflict" ||
    (!tab.path && tab.hasDraftContent)
  );
}

export function findTabByPath(tabs: readonly TabRecord[], path: string): TabRecord | undefined {
  return tabs.find((tab) => samePath(tab.path, path));
}

export function insertTabAfter(tabs: readonly TabRecord[], id: string, tab: TabRecord): TabRecord[] {
  const at = tabs.findIndex((t) => t.id === id);
  if (at < 0) return [...tabs, tab];
  return [...tabs.slice(0, at + 1), tab, ...tabs.slice(at + 1)];
}

export interface RemovedTab {
  tabs: TabRecord[];
  activeId: string | null;
  closed: TabRecord | null;
  closedStack: ClosedTab[];
}

export function removeTab(
  tabs: readonly TabRecord[],
  activeId: string | null,
  id: string,
  closedStack: readonly ClosedTab[],
  limit = CLOSED_TABS_LIMIT,
): RemovedTab {
  const at = tabs.findIndex((t) => t.id === id);
  if (at < 0) return { tabs: [...tabs], activeId, closed: null, closedStack: [...closedStack] };
  const closed = tabs[at];
  const rest = [...tabs.slice(0, at), ...tabs.slice(at + 1)];
  let nextActive = activeId;
  if (activeId === id) nextActive = (rest[at] ?? rest[at - 1])?.id ?? null;
  let stack = [...closedStack];
  if (closed.path) {
    const path = closed.path;
    stack = [{ path, mode: closed.split ? "split" : closed.mode }, ...stack.filter((e) => !samePath(e.path, path))];
    stack = stack.slice(0, limit);
  }
  return { tabs: rest, activeId: nextActive, closed, closedStack: stack };
}

export function moveTab(tabs: readonly TabRecord[], from: number, to: number): TabRecord[] {
  const inRange = (i: number) => Number.isInteger(i) && i >= 0 && i < tabs.length;
  if (from === to || !inRange(from) || !inRange(to)) return [...tabs];
  const out = [...tabs];
  const [moved] = out.splice(from, 1);
  out.splice(to, 0, moved);
  return out;
}

export function cycleTab(tabs: readonly TabRecord[], id: string, step: number): string | undefined {
  if (tabs.length < 2) return id;
  const at = tabs.findIndex((t) => t.id === id);
  if (at < 0) return tabs[0].id;
  const count = tabs.length;
  return tabs[(((at + step) % count) + count) % count].id;
}

/** Tabs 1 to 8 by position; 9 is always the last tab. */
export function nthTab(tabs: readonly TabRecord[], n: number): TabRecord | undefined {
  if (!Number.isInteger(n) || n < 1 || n > 9) return undefined;
  if (n === 9) return tabs[tabs.length - 1];
  return tabs[n - 1];
}

export interface TabTitle {
  title: string;
  dir: string;
  tooltip: string;
}

/** Titles for the tab bar; tabs that share a file name also show their folder's name. */
export function tabTitles(tabs: readonly TabRecord[]): TabTitle[] {
  const names = tabs.map((tab) => (tab.path ? baseName(tab.path) : null));
  const counts = new Map<string, number>();
  for (const name of names) if (name !== null) counts.set(name, (counts.get(name) ?? 0) + 1);
  return tabs.map((tab, i) => {
    const name = names[i];
    if (name === null || !tab.path) return { title: UNTITLED, dir: "", tooltip: UNTITLED };
    const shared = (counts.get(name) ?? 0) >= 2;
    return { title: name, dir: shared ? baseName(dirName(tab.path)) : "", tooltip: tab.path };
  });
}

// ---- the operation queue -----------------------------------------------------

export type TabOperation<T> = () => Promise<T> | T;

/**
 * Runs operations one at a time, each after the previous one settled. A failed
 * operation rejects its own promise only; the queue goes on.
 *
 * An operation must never await `run` itself: that waits for its own end.
 * Operations that need another queued operation call its unqueued form, which
 * then runs inline as part of the running operation.
 */
export function createTabQueue() {
  let tail: Promise<unknown> = Promise.resolve();
  let asked = 0;
  let running = 0;
  return {
    run<T>(operation: TabOperation<T>): Promise<T> {
      const number = ++asked;
      const result = tail.then(() => {
        running = number;
        return operation();
      });
      tail = result.then(
        () => undefined,
        () => undefined,
      );
      return result;
    },
    /** How many operations were asked for: each is numbered in turn, from 1. */
    get asked() {
      return asked;
    },
    /** The number of the operation running, or of the last one run. */
    get running() {
      return running;
    },
  };
}

export type TabQueue = ReturnType<typeof createTabQueue>;
