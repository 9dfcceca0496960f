// The tab bar: the window's open documents as tabs with their save state.
// It only draws the tab list it is given and calls back for every action; the
// documents component owns the tabs themselves.
import { tabTitles } from "../documents/tabs";
import { keyLabel } from "../keys";
import { showPopupMenu, type MenuEntry } from "../popup-menu";
import type { TabRecord } from "../ui-state";

export const TEXT = {
  closeTab: "关闭标签页",
  closeTabTitle: (keys: string) => `关闭标签页（${keys}）`,
  closeTabLabel: (title: string) => `关闭 ${title}`,
  newTab: "新建标签页",
  newTabTitle: (keys: string) => `新建标签页（${keys}）`,
  closeOthers: "关闭其他标签页",
  closeRight: "关闭右侧标签页",
  reopen: "重新打开关闭的标签页",
  openInNewWindow: "在新窗口中打开",
  saveFailed: (detail: string) => (detail ? `保存失败：${detail}（点击重试）` : "保存失败（点击重试）"),
  moved: "文件已移动或删除",
  unverified: "文件校验异常，已停止保存",
  changed: "文件已在外部修改",
  guard: "检测到大段删除，等待确认保存",
  saving: "正在保存…",
  draft: "未保存草稿",
  saved: "已保存",
} as const;

export const DRAG_THRESHOLD_PX = 8;

export type DotKind = "danger" | "warning" | "saving" | "draft" | "saved";

/** The status dot of a tab: the first rule that fits, or none. */
export function tabDot(tab: TabRecord, active: boolean): { kind: DotKind; label: string } | null {
  if (tab.status === "error") return { kind: "danger", label: TEXT.saveFailed(tab.statusDetail) };
  if (tab.status === "conflict") {
    if (tab.conflictReason === "missing") return { kind: "warning", label: TEXT.moved };
    if (tab.conflictReason === "redirected" || tab.conflictReason === "unverified") return { kind: "danger", label: TEXT.unverified };
    return { kind: "warning", label: TEXT.changed };
  }
  if (tab.deletionGuard) return { kind: "warning", label: TEXT.guard };
  if (tab.status === "saving" || tab.pending) return { kind: "saving", label: TEXT.saving };
  if (!tab.path && (tab.hasDraftContent || tab.status === "draft")) return { kind: "draft", label: TEXT.draft };
  if (active && tab.status === "saved") return { kind: "saved", label: TEXT.saved };
  return null;
}

export function tabDensity(count: number): "dense" | "compact" | "normal" {
  if (count >= 6) return "dense";
  if (count >= 4) return "compact";
  return "normal";
}

export interface TabBarOptions {
  element: HTMLElement;
  icon?: (name: string) => string | undefined;
  revealLabel: string;
  /** May answer a promise that settles once the tab is shown. */
  select(id: string): unknown;
  close(id: string): void;
  closeOthers(id: string): void;
  closeRight(id: string): void;
  newTab(): void;
  reopen(): void;
  openInNewWindow(path: string): void;
  reveal(path: string): void;
  reorder(from: number, to: number): void;
  retrySave(): void;
  hasClosedTabs(): boolean;
}

export interface TabBar {
  /** Draws the tabs; answers whether the body class "tabs-open" changed. */
  render(tabs: TabRecord[], activeId: string, options?: { focus?: boolean } | boolean): boolean;
  dispose(): void;
}

interface Drag {
  pointerId: number;
  tabId: string;
  index: number;
  startX: number;
  moved: boolean;
}

export function createTabBar(options: TabBarOptions): TabBar {
  const nav = options.element;
  const doc = nav.ownerDocument;
  const body = doc.body;
  const foundStrip = nav.querySelector<HTMLElement>(".tabbar-strip");
  const newButton = nav.querySelector<HTMLElement>(".tabbar-new");
  if (!foundStrip || !newButton) throw new Error("the tab bar is missing its strip or its new-tab button");
  const strip: HTMLElement = foundStrip;
  const disposers: (() => void)[] = [];
  const on = <K extends keyof HTMLElementEventMap>(
    el: HTMLElement,
    type: K,
    fn: (e: HTMLElementEventMap[K]) => void,
    capture = false,
  ) => {
    el.addEventListener(type, fn as EventListener, capture);
    disposers.push(() => el.removeEventListener(type, fn as EventListener, capture));
  };

  let tabs: TabRecord[] = [];
  let activeId: string | null = null;
  let drag: Drag | null = null;

  const svg = options.icon?.("plus");
  if (svg) newButton.innerHTML = svg;
  newButton.title = TEXT.newTabTitle(keyLabel("Mod+T"));
  newButton.setAttribute("aria-label", TEXT.newTab);
  on(newButton, "click", () => options.newTab());

  const tabElement = (id: string) =>
    Array.from(strip.querySelectorAll<HTMLElement>(".doc-tab")).find((el) => el.dataset.tabId === id) ?? null;
  const tabOf = (target: EventTarget | null) =>
    target instanceof Element ? target.closest<HTMLElement>(".doc-tab") : null;

  function render(next: TabRecord[], nextActive: string, renderOptions?: { focus?: boolean } | boolean): boolean {
    const focusMode = typeof renderOptions === "boolean" ? renderOptions : renderOptions?.focus === true;
    const activeChanged = nextActive !== activeId;
    tabs = next;
    activeId = nextActive;
    const count = tabs.length;
    const wasOpen = body.classList.contains("tabs-open");
    body.classList.toggle("tabs-open", count >= 2);
    body.classList.toggle("tabs-many", count >= 4);
    nav.dataset.density = tabDensity(count);
    nav.hidden = count < 2 || focusMode;
    const changed = wasOpen !== count >= 2;
    if (nav.hidden) return changed;

    const titles = tabTitles(tabs);
    const closeTitle = TEXT.closeTabTitle(keyLabel("Mod+W"));
    const elements = tabs.map((tab, index) => {
      const title = titles[index] ?? { title: "未命名", dir: "", tooltip: "未命名" };
      const active = tab.id === nextActive;
      const dot = tabDot(tab, active);
      const el = doc.createElement("div");
      el.className = active ? "doc-tab active" : "doc-tab";
      if (drag?.moved && drag.tabId === tab.id) el.classList.add("dragging");
      el.dataset.tabId = tab.id;
      el.dataset.index = String(index);
      el.setAttribute("role", "tab");
      el.setAttribute("aria-selected", String(active));
      el.tabIndex = active ? 0 : -1;
      el.title = dot ? `${title.tooltip} · ${dot.label}` : title.tooltip;
      if (dot) {
        const i = doc.createElement("i");
        i.className = `doc-tab-dot ${dot.kind}`;
        i.title = dot.label;
        i.setAttribute("aria-label", dot.label);
        el.append(i);
      }
      const name = doc.createElement("span");
      name.className = "doc-tab-title";
      name.textContent = title.title;
      el.append(name);
      if (title.dir) {
        const dir = doc.createElement("span");
        dir.className = "doc-tab-dir";
        dir.textContent = title.dir;
        el.append(dir);
      }
      const close = doc.createElement("button");
      close.type = "button";
      close.className = "doc-tab-close";
      close.tabIndex = -1;
      close.title = closeTitle;
      close.setAttribute("aria-label", TEXT.closeTabLabel(title.title));
      const x = options.icon?.("close");
      if (x) close.innerHTML = x;
      el.append(close);
      return el;
    });
    strip.replaceChildren(...elements);
    if (activeChanged) tabElement(nextActive)?.scrollIntoView?.({ block: "nearest", inline: "nearest" });
    return changed;
  }

  on(strip, "wheel", (e) => {
    if (strip.scrollWidth <= strip.clientWidth || Math.abs(e.deltaY) <= Math.abs(e.deltaX)) return;
    strip.scrollLeft += e.deltaY;
    e.preventDefault();
  });

  on(strip, "pointerdown", (e) => {
    const el = tabOf(e.target);
    if (e.button !== 0 || !el || (e.target as Element).closest(".doc-tab-close")) return;
    drag = {
      pointerId: e.pointerId,
      tabId: el.dataset.tabId ?? "",
      index: Number(el.dataset.index),
      startX: e.clientX,
      moved: false,
    };
  });
  on(strip, "pointermove", (e) => {
    if (!drag || e.pointerId !== drag.pointerId) return;
    if (!drag.moved) {
      if (Math.abs(e.clientX - drag.startX) < DRAG_THRESHOLD_PX) return;
      drag.moved = true;
      tabElement(drag.tabId)?.classList.add("dragging");
      // The strip holds the capture: the tab elements are redrawn as the order changes.
      strip.setPointerCapture?.(e.pointerId);
    }
    const over = Array.from(strip.querySelectorAll<HTMLElement>(".doc-tab")).find((el) => {
      const box = el.getBoundingClientRect();
      return e.clientX >= box.left && e.clientX < box.right;
    });
    const target = over ? Number(over.dataset.index) : drag.index;
    if (Number.isInteger(target) && target !== drag.index) {
      const from = drag.index;
      drag.index = target;
      options.reorder(from, target);
    }
  });
  const endDrag = (e: PointerEvent) => {
    if (!drag || e.pointerId !== drag.pointerId) return;
    const moved = drag.moved;
    tabElement(drag.tabId)?.classList.remove("dragging");
    drag = null;
    if (strip.hasPointerCapture?.(e.pointerId)) strip.releasePointerCapture(e.pointerId);
    if (!moved) return;
    // The click that ends a drag is not a click on the tab under the pointer.
    const swallow = (click: Event) => {
      click.stopPropagation();
      click.preventDefault();
    };
    strip.addEventListener("click", swallow, { capture: true, once: true });
    setTimeout(() => strip.removeEventListener("click", swallow, { capture: true }), 0);
  };
  on(strip, "pointerup", endDrag);
  on(strip, "pointercancel", endDrag);

  on(strip, "click", (e) => {
    const el = tabOf(e.target);
    if (!el) return;
    const id = el.dataset.tabId ?? "";
    const target = e.target as Element;
    if (target.closest(".doc-tab-dot.danger") && id === activeId) {
      options.retrySave();
    } else if (target.closest(".doc-tab-close")) {
      options.close(id);
    } else {
      options.select(id);
    }
  });
  // A middle press must not start the X11 primary paste or autoscroll. A
  // press of the main button leaves the focus where it was: a tab clicked
  // would take it, and the keys typed right after the click with it.
  on(strip, "mousedown", (e) => {
    if (e.button <= 1 && tabOf(e.target)) e.preventDefault();
  });
  on(newButton, "mousedown", (e) => {
    if (e.button === 0) e.preventDefault();
  });
  on(strip, "auxclick", (e) => {
    const el = tabOf(e.target);
    if (e.button !== 1 || !el) return;
    e.preventDefault();
    options.close(el.dataset.tabId ?? "");
  });

  on(strip, "contextmenu", (e) => {
    const el = tabOf(e.target);
    if (!el) return;
    e.preventDefault();
    const id = el.dataset.tabId ?? "";
    const index = tabs.findIndex((t) => t.id === id);
    const tab = tabs[index];
    if (!tab) return;
    const items: MenuEntry[] = [
      { label: TEXT.closeTab, hint: keyLabel("Mod+W"), run: () => options.close(id) },
      { label: TEXT.closeOthers, disabled: tabs.length <= 1, run: () => options.closeOthers(id) },
      { label: TEXT.closeRight, disabled: index >= tabs.length - 1, run: () => options.closeRight(id) },
    ];
    if (options.hasClosedTabs()) items.push("separator", { label: TEXT.reopen, run: () => options.reopen() });
    const path = tab.path;
    if (path) {
      items.push(
        "separator",
        { label: TEXT.openInNewWindow, run: () => options.openInNewWindow(path) },
        { label: options.revealLabel, run: () => options.reveal(path) },
      );
    }
    showPopupMenu(items, { x: e.clientX, y: e.clientY });
  });

  on(strip, "keydown", (e) => {
    const el = tabOf(e.target);
    if (!el || tabs.length < 2) return;
    const at = tabs.findIndex((t) => t.id === el.dataset.tabId);
    let next = -1;
    if (e.key === "ArrowLeft") next = (at - 1 + tabs.length) % tabs.length;
    else if (e.key === "ArrowRight") next = (at + 1) % tabs.length;
    else if (e.key === "Home") next = 0;
    else if (e.key === "End") next = tabs.length - 1;
    if (next < 0) return;
    e.preventDefault();
    const id = tabs[next].id;
    // Entering a tab focuses its editor at the end; the keyboard stays on the strip.
    void Promise.resolve(id === activeId ? undefined : options.select(id)).then(() => tabElement(id)?.focus());
  });

  return {
    render,
    dispose() {
      for (const d of disposers.splice(0)) d();
    },
  };
}
