// Bringing a window's tabs back when its page ended unexpectedly and the
// shell showed the page again. The tabs keep their ids from before, so the
// shell's record of each (document, draft, what was last read) still matches.
import type { RestorePlan } from "../bridge";
import { baseName } from "../paths";
import { createTabRecord, reserveTabId, type TabRecord } from "../ui-state";
import { errorText, quietly, report, type Api, type Ctx } from "./context";
import { TEXT as OPEN_TEXT, shouldUseReader } from "./open";
import { inRecordedOrder, readSession, type TabView } from "./session";

export const TEXT = {
  pageReloaded: "页面意外退出，已重新加载",
} as const;

export function createRestore(ctx: Ctx): Pick<Api, "restoreTabsNow"> {
  const { state, bridge } = ctx;
  const api = ctx.api;
  // Read before this page records anything of its own over it.
  const recorded = readSession(ctx.doc.defaultView ?? window);

  /** The view and place the tab had when its page ended, when the page noted them. */
  function applyView(tab: TabRecord, view: TabView | undefined, large: boolean) {
    if (!view) return;
    tab.mode = view.mode;
    tab.split = view.split;
    tab.automaticReader = view.mode === "reader" && large;
    if (view.position != null) tab.position = view.position;
  }

  /** A document tab read again from disk, or why it cannot be. */
  async function documentTab(path: string, id?: string): Promise<TabRecord | string> {
    const tab = createTabRecord(id);
    try {
      const payload = await bridge.readDocument(path, tab.id);
      tab.path = payload.path;
      tab.raw = tab.content = payload.content;
      tab.position = payload.position ?? null;
      tab.status = "saved";
      const large = shouldUseReader(payload.content, payload.bytes);
      if (large) {
        tab.mode = "reader";
        tab.automaticReader = true;
      }
      applyView(tab, id ? recorded?.views[id] : undefined, large);
      return tab;
    } catch (e) {
      await quietly(() => bridge.closeTab(tab.id, false), "close_tab failed");
      return OPEN_TEXT.openFailed(baseName(path), errorText(e));
    }
  }

  /** Runs once, at start-up, before any tab was entered. */
  async function restoreTabsNow(plan: RestorePlan) {
    if (plan.root) await api.openFolder(plan.root, { quiet: true }).catch(report("reopening the folder failed"));
    const tabs: TabRecord[] = [];
    const failures: string[] = [];
    const planned = inRecordedOrder(Array.isArray(plan.tabs) ? plan.tabs : [], recorded?.order ?? []);
    // Every kept id first: a tab without one, earlier in the list, must not be given a later tab's.
    for (const { id } of planned) if (id) reserveTabId(id);
    for (const saved of planned) {
      if (saved.path) {
        const tab = await documentTab(saved.path, saved.id);
        if (typeof tab === "string") failures.push(tab);
        else tabs.push(tab);
      } else if (saved.draftId) {
        // The text the draft file holds is the baseline of the next save, as
        // for a draft restored at start.
        const tab = createTabRecord(saved.id);
        tab.draftId = saved.draftId;
        tab.content = tab.saved = saved.content ?? "";
        tab.hasDraftContent = true;
        tab.status = "draft";
        applyView(tab, saved.id ? recorded?.views[saved.id] : undefined, false);
        tabs.push(tab);
      }
    }
    if (tabs.length > 0) state.tabs = tabs;
    const active = tabs.find((tab) => tab.id === plan.activeTabId) ?? state.tabs[0];
    await api.enterTab(active);
    ctx.toast([TEXT.pageReloaded, ...failures.slice(0, 1)].join("。"));
  }

  return { restoreTabsNow };
}
