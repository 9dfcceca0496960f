import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { hideToast, showToast } from "../src/toast";
import { promptText } from "../src/prompt";
import { placeMenu, showPopupMenu, type MenuEntry } from "../src/popup-menu";

beforeEach(() => {
  document.body.innerHTML = '<div id="toast"></div><button id="anchor">更多</button>';
});

afterEach(() => {
  vi.useRealTimers();
});

describe("showToast", () => {
  const toast = () => document.getElementById("toast")!;

  it("shows the text for 2400 ms unless told otherwise", () => {
    vi.useFakeTimers();
    showToast("已保存");
    expect(toast().textContent).toBe("已保存");
    expect(toast().classList.contains("show")).toBe(true);
    vi.advanceTimersByTime(2399);
    expect(toast().classList.contains("show")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(toast().classList.contains("show")).toBe(false);

    showToast("已复制", 6000);
    vi.advanceTimersByTime(5999);
    expect(toast().classList.contains("show")).toBe(true);
    vi.advanceTimersByTime(1);
    expect(toast().classList.contains("show")).toBe(false);
  });

  it("lets a new toast replace the one showing with a fresh timer", () => {
    vi.useFakeTimers();
    showToast("第一条");
    vi.advanceTimersByTime(2000);
    showToast("第二条");
    // The first toast's timer must not cut the second one short.
    vi.advanceTimersByTime(2000);
    expect(toast().textContent).toBe("第二条");
    expect(toast().classList.contains("show")).toBe(true);
    vi.advanceTimersByTime(400);
    expect(toast().classList.contains("show")).toBe(false);
  });

  it("hides at once on hideToast and a stale timer does not hide a later toast", () => {
    vi.useFakeTimers();
    showToast("一");
    hideToast();
    expect(toast().classList.contains("show")).toBe(false);
    vi.advanceTimersByTime(1000);
    showToast("二");
    vi.advanceTimersByTime(1500);
    expect(toast().classList.contains("show")).toBe(true);
  });

  it("puts text in as text, never as markup", () => {
    showToast('<img src="https://example.com/x.png">');
    expect(toast().querySelector("img")).toBeNull();
    expect(toast().textContent).toBe('<img src="https://example.com/x.png">');
  });
});

describe("promptText", () => {
  const parts = () => {
    const overlay = document.querySelector<HTMLElement>(".overlay")!;
    return {
      overlay,
      input: overlay.querySelector<HTMLInputElement>(".prompt input")!,
      ok: overlay.querySelector<HTMLButtonElement>("button.text-button.primary.ok")!,
      cancel: overlay.querySelector<HTMLButtonElement>("button.text-button.cancel")!,
    };
  };
  const key = (target: EventTarget, init: KeyboardEventInit) =>
    target.dispatchEvent(new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init }));

  it("builds the prompt, focuses the input and selects the stem", async () => {
    const answer = promptText({ title: "重命名", value: "周报.md", okLabel: "重命名", selectEnd: 2 });
    const { overlay, input, ok, cancel } = parts();
    expect(overlay.querySelector(".prompt")!.textContent).toContain("重命名");
    expect(cancel.textContent).toBe("取消");
    expect(ok.textContent).toBe("重命名");
    expect(input.spellcheck).toBe(false);
    expect(document.activeElement).toBe(input);
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 2]);
    input.value = "  新名字.md ";
    ok.click();
    // Untrimmed: the caller decides what blanks mean.
    expect(await answer).toBe("  新名字.md ");
    expect(document.querySelector(".overlay")).toBeNull();
  });

  it("selects the whole value by default and says 确定", async () => {
    const answer = promptText({ title: "链接", value: "https://a.b" });
    const { input, ok } = parts();
    expect(ok.textContent).toBe("确定");
    expect([input.selectionStart, input.selectionEnd]).toEqual([0, 11]);
    key(input, { key: "Enter" });
    expect(await answer).toBe("https://a.b");
  });

  it("ignores Enter while an input method is composing", async () => {
    const answer = promptText({ title: "图片说明" });
    const { input } = parts();
    key(input, { key: "Enter", isComposing: true });
    expect(document.querySelector(".overlay")).not.toBeNull();
    input.value = "图";
    key(input, { key: "Enter" });
    expect(await answer).toBe("图");
  });

  it.each([
    ["取消", () => parts().cancel.click()],
    ["Escape", () => key(parts().input, { key: "Escape" })],
    ["a press on the backdrop", () => parts().overlay.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }))],
  ])("answers null on %s and removes the overlay", async (_label, act) => {
    const answer = promptText({ title: "重命名", value: "a.md" });
    act();
    expect(await answer).toBeNull();
    expect(document.querySelector(".overlay")).toBeNull();
  });

  it("keeps a press inside the dialog and an Escape to itself", async () => {
    const seen = vi.fn();
    document.addEventListener("keydown", seen);
    const answer = promptText({ title: "重命名" });
    parts().input.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(document.querySelector(".overlay")).not.toBeNull();
    key(parts().input, { key: "Escape" });
    expect(await answer).toBeNull();
    expect(seen).not.toHaveBeenCalled();
    document.removeEventListener("keydown", seen);
  });
});

describe("placeMenu", () => {
  const viewport = { width: 1000, height: 800 };
  const anchor = { top: 8, bottom: 40, right: 980 };

  it("opens below an element, right edges aligned, growing from the top right", () => {
    expect(placeMenu(anchor, { width: 240, height: 300 }, viewport)).toEqual({
      left: 740,
      top: 44,
      upwards: false,
      maxHeight: null,
      transformOrigin: "top right",
    });
  });

  it("opens upwards near the bottom of the window", () => {
    const low = { top: 700, bottom: 730, right: 300 };
    const place = placeMenu(low, { width: 240, height: 300 }, viewport);
    expect(place.upwards).toBe(true);
    expect(place.top).toBe(700 - 4 - 300);
    expect(place.transformOrigin).toBe("bottom right");
  });

  it("stays below when neither side has room and below has more", () => {
    const place = placeMenu({ top: 300, bottom: 330, right: 300 }, { width: 240, height: 600 }, viewport);
    expect(place.upwards).toBe(false);
    // Room below: 800 - 334 - 8 = 458.
    expect(place.maxHeight).toBe(458);
    expect(place.top).toBe(334);
  });

  it("scrolls a menu taller than the window, kept 8 px inside", () => {
    const place = placeMenu({ x: 100, y: 0 }, { width: 240, height: 2000 }, viewport);
    expect(place.maxHeight).toBe(800 - 16);
    expect(place.top).toBe(8);
    expect(place.transformOrigin).toBe("top left");
  });

  it("lets a menu use at least 120 px before it scrolls, shifted up to stay inside", () => {
    // 92 px below the point, 62 above: it stays below and keeps its 110 px.
    const place = placeMenu({ x: 10, y: 70 }, { width: 240, height: 110 }, { width: 1000, height: 170 });
    expect(place.upwards).toBe(false);
    expect(place.maxHeight).toBeNull();
    expect(place.top).toBe(170 - 110 - 8);
  });

  it("places a point menu at the point and clamps it inside the window", () => {
    expect(placeMenu({ x: 990, y: 20, origin: "top right" }, { width: 240, height: 100 }, viewport)).toMatchObject({
      left: 1000 - 240 - 8,
      top: 20,
      transformOrigin: "top right",
    });
    expect(placeMenu({ x: -50, y: 20 }, { width: 240, height: 100 }, viewport).left).toBe(8);
  });
});

describe("showPopupMenu", () => {
  const anchor = () => document.getElementById("anchor")!;
  const menus = () => document.querySelectorAll(".popup-menu");
  const tick = () => new Promise((resolve) => setTimeout(resolve, 0));
  const press = (target: EventTarget) => target.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
  const key = (k: string) =>
    (document.activeElement ?? document.body).dispatchEvent(
      new KeyboardEvent("keydown", { key: k, bubbles: true, cancelable: true }),
    );

  it("builds items, check marks, separators and disabled rows", () => {
    const run = vi.fn();
    showPopupMenu(
      [
        { label: "源码模式", hint: "Ctrl+/", checked: true, run },
        { label: "分屏预览", checked: false, run },
        "separator",
        { label: "关闭其他标签页", disabled: true, run },
      ],
      anchor(),
      { title: "显示" },
    );
    const menu = document.querySelector(".popup-menu")!;
    expect(menu.classList.contains("with-check")).toBe(true);
    expect(menu.querySelector(".menu-title")!.textContent).toBe("显示");
    const items = [...menu.querySelectorAll<HTMLButtonElement>("button.item")];
    expect(items.map((b) => [b.querySelector(".label")!.textContent, b.querySelector(".hint")!.textContent])).toEqual([
      ["源码模式", "Ctrl+/"],
      ["分屏预览", ""],
      ["关闭其他标签页", ""],
    ]);
    expect(items.map((b) => b.classList.contains("checked"))).toEqual([true, false, false]);
    expect(menu.querySelectorAll(".separator")).toHaveLength(1);
    expect(items[2].disabled).toBe(true);
    items[2].click();
    expect(run).not.toHaveBeenCalled();
    expect(menus()).toHaveLength(1);
  });

  it("closes before it runs the chosen item", () => {
    let openWhileRunning: number | null = null;
    showPopupMenu([{ label: "保存", run: () => (openWhileRunning = menus().length) }], anchor());
    expect(document.querySelector(".popup-menu")!.classList.contains("with-check")).toBe(false);
    document.querySelector<HTMLButtonElement>("button.item")!.click();
    expect(openWhileRunning).toBe(0);
  });

  it("keeps one menu at a time", () => {
    const firstClose = showPopupMenu([{ label: "一", run: () => {} }], anchor());
    showPopupMenu([{ label: "二", run: () => {} }], anchor());
    expect(menus()).toHaveLength(1);
    expect(menus()[0].textContent).toContain("二");
    firstClose(); // closing a menu that is already gone leaves the new one alone
    expect(menus()).toHaveLength(1);
  });

  it("closes on Escape or a press outside only from the next tick, and keeps Escape to itself", async () => {
    const seen = vi.fn();
    document.addEventListener("keydown", seen);
    showPopupMenu([{ label: "一", run: () => {} }], anchor());
    // The press that opened the menu is still being handled: it must not close it.
    press(anchor());
    expect(menus()).toHaveLength(1);
    await tick();
    press(document.querySelector("button.item")!);
    expect(menus()).toHaveLength(1);
    key("Escape");
    expect(menus()).toHaveLength(0);
    expect(seen).not.toHaveBeenCalled();

    showPopupMenu([{ label: "二", run: () => {} }], anchor());
    await tick();
    press(document.body);
    expect(menus()).toHaveLength(0);
    document.removeEventListener("keydown", seen);
  });

  it("keeps native tooltips quiet while open: what is under the pointer and what it moves onto", () => {
    const row = document.createElement("div");
    row.title = "笔记.md";
    const label = row.appendChild(document.createElement("span"));
    const other = document.createElement("div");
    other.title = "另一份.md";
    const renamed = document.createElement("div");
    renamed.title = "旧名";
    document.body.append(row, other, renamed);
    // jsdom lays nothing out; the engine answers what lies under the point.
    const under = vi.fn(() => [label, renamed]);
    Object.defineProperty(document, "elementsFromPoint", { value: under, configurable: true });
    try {
      const close = showPopupMenu([{ label: "打开", run: () => {} }], { x: 40, y: 20 });
      expect(under).toHaveBeenCalledWith(40, 20);
      expect([row.hasAttribute("title"), renamed.hasAttribute("title"), other.title]).toEqual([false, false, "另一份.md"]);
      other.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
      expect(other.hasAttribute("title")).toBe(false);
      renamed.title = "新名";
      close();
      expect([row.title, other.title, renamed.title]).toEqual(["笔记.md", "另一份.md", "新名"]);
      // Closed, the page's tooltips are its own again.
      other.removeAttribute("title");
      other.title = "x";
      other.dispatchEvent(new MouseEvent("mouseover", { bubbles: true }));
      expect(other.title).toBe("x");
    } finally {
      delete (document as { elementsFromPoint?: unknown }).elementsFromPoint;
      row.remove();
      other.remove();
      renamed.remove();
    }
  });

  it("moves focus with the arrow keys over enabled items, wrapping around", async () => {
    const run = () => {};
    showPopupMenu(
      [{ label: "一", run }, { label: "二", disabled: true, run }, "separator", { label: "三", run }],
      anchor(),
    );
    await tick();
    const label = () => document.activeElement?.querySelector(".label")?.textContent;
    key("ArrowDown");
    expect(label()).toBe("一");
    key("ArrowDown");
    expect(label()).toBe("三");
    key("ArrowDown");
    expect(label()).toBe("一");
    key("ArrowUp");
    expect(label()).toBe("三");
    key("Home");
    expect(label()).toBe("一");
  });

  it("submits the trimmed input text, ignores a blank one, and focuses it when asked", async () => {
    const onSubmit = vi.fn();
    showPopupMenu([{ label: "润色", run: () => {} }], { x: 10, y: 10 }, { input: { onSubmit, autoFocus: true } });
    const input = document.querySelector<HTMLInputElement>("form.menu-input-row input.menu-input")!;
    expect(input.placeholder).toBe("输入要求，回车生成…");
    expect(input.maxLength).toBe(200);
    expect(document.querySelector(".menu-input-go")!.textContent).toBe("生成");
    await tick();
    expect(document.activeElement).toBe(input);
    const form = input.form!;
    input.value = "   ";
    form.dispatchEvent(new Event("submit", { cancelable: true }));
    expect(onSubmit).not.toHaveBeenCalled();
    expect(menus()).toHaveLength(1);
    input.value = "  改得更简洁 ";
    form.dispatchEvent(new Event("submit", { cancelable: true }));
    expect(onSubmit).toHaveBeenCalledWith("改得更简洁");
    expect(menus()).toHaveLength(0);
  });

  it("has no input row without an onSubmit function", () => {
    showPopupMenu([{ label: "一", run: () => {} } as MenuEntry], anchor(), { input: { placeholder: "x" } });
    expect(document.querySelector(".menu-input")).toBeNull();
  });
});
