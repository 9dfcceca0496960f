import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { createTabBar, tabDot, type TabBar } from "../../src/tabbar";
import { createTabRecord, type TabRecord } from "../../src/ui-state";

const tab = (fields: Partial<TabRecord> = {}) => ({ ...createTabRecord(), ...fields });

describe("the tab status dot", () => {
  const guard = { content: "", deadline: 0, approved: false, timer: null };
  it.each([
    [{ status: "error", statusDetail: "磁盘已满" }, false, "danger", "保存失败：磁盘已满（点击重试）"],
    [{ status: "error" }, false, "danger", "保存失败（点击重试）"],
    [{ status: "conflict", conflictReason: "missing" }, false, "warning", "文件已移动或删除"],
    [{ status: "conflict", conflictReason: "redirected" }, false, "danger", "文件校验异常，已停止保存"],
    [{ status: "conflict", conflictReason: "unverified" }, false, "danger", "文件校验异常，已停止保存"],
    [{ status: "conflict", conflictReason: "changed" }, false, "warning", "文件已在外部修改"],
    [{ status: "saved", deletionGuard: guard }, true, "warning", "检测到大段删除，等待确认保存"],
    [{ status: "saved", pending: true }, true, "saving", "正在保存…"],
    [{ status: "draft" }, false, "draft", "未保存草稿"],
    [{ hasDraftContent: true }, false, "draft", "未保存草稿"],
    [{ path: "/a.md", status: "saved" }, true, "saved", "已保存"],
  ] as [Partial<TabRecord>, boolean, string, string][])("%o (active %s) is %s", (fields, active, kind, label) => {
    expect(tabDot(tab(fields), active)).toEqual({ kind, label });
  });

  it("shows nothing for a saved background tab or an idle one", () => {
    expect(tabDot(tab({ path: "/a.md", status: "saved" }), false)).toBeNull();
    expect(tabDot(tab(), true)).toBeNull();
  });
});

describe("the tab bar", () => {
  let nav: HTMLElement;
  let bar: TabBar;
  const calls = {
    select: vi.fn(), close: vi.fn(), closeOthers: vi.fn(), closeRight: vi.fn(), newTab: vi.fn(), reopen: vi.fn(),
    openInNewWindow: vi.fn(), reveal: vi.fn(), reorder: vi.fn(), retrySave: vi.fn(),
  };
  let closedTabs = false;

  beforeEach(() => {
    document.body.className = "";
    document.body.innerHTML = `<nav id="tabbar" hidden><div class="tabbar-strip"></div><button class="tabbar-new"></button></nav>`;
    nav = document.getElementById("tabbar")!;
    Object.values(calls).forEach((c) => c.mockReset());
    closedTabs = false;
    bar = createTabBar({ element: nav, revealLabel: "在资源管理器中显示", hasClosedTabs: () => closedTabs, ...calls });
  });
  afterEach(() => {
    bar.dispose();
    document.querySelectorAll(".popup-menu").forEach((m) => m.remove());
  });

  const tabsEls = () => Array.from(nav.querySelectorAll<HTMLElement>(".doc-tab"));
  const three = () => [tab({ path: "/a/x.md" }), tab({ path: "/b/x.md" }), tab({ path: "/c/y.md" })];

  it("shows from two tabs on, with density, titles, folders and roles", () => {
    const one = [tab()];
    expect(bar.render(one, one[0].id, { focus: false })).toBe(false);
    expect(nav.hidden).toBe(true);
    expect(document.body.classList.contains("tabs-open")).toBe(false);
    const tabs = three();
    expect(bar.render(tabs, tabs[1].id, { focus: false })).toBe(true);
    expect(nav.hidden).toBe(false);
    expect(nav.dataset.density).toBe("normal");
    expect(tabsEls().map((el) => [el.querySelector(".doc-tab-title")!.textContent, el.querySelector(".doc-tab-dir")?.textContent ?? ""]))
      .toEqual([["x.md", "a"], ["x.md", "b"], ["y.md", ""]]);
    const active = tabsEls()[1];
    expect([active.getAttribute("role"), active.getAttribute("aria-selected"), active.tabIndex]).toEqual(["tab", "true", 0]);
    expect(tabsEls()[0].tabIndex).toBe(-1);
    expect(active.querySelector(".doc-tab-close")!.getAttribute("title")).toBe("关闭标签页（Ctrl+W）");
    expect(active.querySelector(".doc-tab-close")!.getAttribute("aria-label")).toBe("关闭 x.md");
    expect(nav.querySelector(".tabbar-new")!.getAttribute("title")).toBe("新建标签页（Ctrl+T）");
    expect(bar.render(tabs, tabs[1].id, { focus: false })).toBe(false);
    const six = [...three(), ...three()];
    bar.render(six, six[0].id, false);
    expect(nav.dataset.density).toBe("dense");
    expect(document.body.classList.contains("tabs-many")).toBe(true);
  });

  it("hides in focus mode but keeps tabs-open", () => {
    const tabs = three();
    bar.render(tabs, tabs[0].id, { focus: true });
    expect(nav.hidden).toBe(true);
    expect(document.body.classList.contains("tabs-open")).toBe(true);
  });

  it("selects, closes, retries on the danger dot and closes on a middle click", () => {
    const tabs = [tab({ status: "error" }), tab()];
    bar.render(tabs, tabs[0].id, false);
    const [first, second] = tabsEls();
    second.querySelector(".doc-tab-title")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    first.querySelector(".doc-tab-dot")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    first.querySelector(".doc-tab-close")!.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    second.dispatchEvent(new MouseEvent("auxclick", { bubbles: true, button: 1 }));
    expect(calls.select.mock.calls).toEqual([[tabs[1].id]]);
    expect(calls.retrySave).toHaveBeenCalledTimes(1);
    expect(calls.close.mock.calls).toEqual([[tabs[0].id], [tabs[1].id]]);
  });

  it("offers the context menu with its disabled rows, reopening and the path rows", () => {
    const tabs = three();
    bar.render(tabs, tabs[0].id, false);
    const labels = () =>
      Array.from(document.querySelectorAll<HTMLButtonElement>(".popup-menu .item")).map((b) => `${b.querySelector(".label")!.textContent}${b.disabled ? " (off)" : ""}`);
    tabsEls()[2].dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true, clientX: 5, clientY: 5 }));
    expect(labels()).toEqual(["关闭标签页", "关闭其他标签页", "关闭右侧标签页 (off)", "在新窗口中打开", "在资源管理器中显示"]);
    closedTabs = true;
    const untitled = [tab(), tab()];
    bar.render(untitled, untitled[0].id, false);
    tabsEls()[0].dispatchEvent(new MouseEvent("contextmenu", { bubbles: true, cancelable: true }));
    expect(labels()).toEqual(["关闭标签页", "关闭其他标签页", "关闭右侧标签页", "重新打开关闭的标签页"]);
  });

  it("moves with the arrow keys, wrapping, and Home and End", async () => {
    const five = [...three(), tab(), tab()];
    bar.render(five, five[0].id, false);
    const key = (k: string) => tabsEls()[0].dispatchEvent(new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }));
    key("End");
    key("ArrowLeft");
    key("ArrowRight");
    key("Home");
    expect(calls.select.mock.calls.map(([id]) => five.findIndex((t) => t.id === id))).toEqual([4, 4, 1]);
  });

  it("reorders by dragging past 8 px and swallows the click that ends the drag", () => {
    const tabs = three();
    bar.render(tabs, tabs[0].id, false);
    tabsEls().forEach((el, i) => {
      el.getBoundingClientRect = () => ({ left: i * 100, right: i * 100 + 100, top: 0, bottom: 26, width: 100, height: 26, x: i * 100, y: 0, toJSON() {} });
    });
    const strip = nav.querySelector<HTMLElement>(".tabbar-strip")!;
    const pointer = (type: string, x: number, target: Element = strip) =>
      target.dispatchEvent(Object.assign(new MouseEvent(type, { bubbles: true, clientX: x, button: 0 }), { pointerId: 1 }));
    // A small move is a click.
    pointer("pointerdown", 50, tabsEls()[0]);
    pointer("pointermove", 55);
    pointer("pointerup", 55);
    tabsEls()[0].dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect(calls.reorder).not.toHaveBeenCalled();
    expect(calls.select).toHaveBeenCalledTimes(1);
    pointer("pointerdown", 50, tabsEls()[0]);
    pointer("pointermove", 150);
    expect(tabsEls()[0].classList.contains("dragging")).toBe(true);
    pointer("pointermove", 250);
    pointer("pointerup", 250);
    tabsEls()[2].dispatchEvent(new MouseEvent("click", { bubbles: true }));
    expect(calls.reorder.mock.calls).toEqual([[0, 1], [1, 2]]);
    expect(calls.select).toHaveBeenCalledTimes(1);
  });
});
