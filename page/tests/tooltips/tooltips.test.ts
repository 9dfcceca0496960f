import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { installTooltips, placeTooltip, TOOLTIP_DELAY_MS, TOOLTIP_GAP_PX } from "../../src/tooltips";

const view = { width: 1000, height: 700 };
const size = { width: 120, height: 24 };
const box = (left: number, top: number, right: number, bottom: number) => ({ left, top, right, bottom });

describe("tooltip placement", () => {
  it.each([
    ["a list row with room above: above it, off the next row", box(10, 200, 260, 228), 100, { left: 40, top: 200 - TOOLTIP_GAP_PX - 24 }],
    ["a button in the top bar: below it", box(900, 6, 932, 38), 916, { left: 916 - 60, top: 38 + TOOLTIP_GAP_PX }],
    ["a row at the left edge: kept inside the window", box(0, 100, 200, 128), 10, { left: 4, top: 100 - TOOLTIP_GAP_PX - 24 }],
    ["a tall element filling the window: inside it", box(0, 0, 1000, 700), 500, { left: 440, top: 700 - 24 - 4 }],
    ["a button at the right edge: kept inside the window", box(960, 6, 996, 38), 990, { left: 1000 - 120 - 4, top: 38 + TOOLTIP_GAP_PX }],
  ])("%s", (_what, target, x, expected) => {
    const at = placeTooltip(target, size, view, x);
    expect(at).toEqual(expected);
    // Never over the row below the element when it went above.
    if (at.top < target.top) expect(at.top + size.height).toBeLessThanOrEqual(target.top);
  });
});

describe("the page's tooltips", () => {
  let stop: () => void;
  beforeEach(() => {
    vi.useFakeTimers();
    document.body.innerHTML = `<div id="list" title="列表"><button id="a" title="第一行的全名"><span id="in">第一行</span></button><button id="b" title="第二行">第二行</button></div><p id="plain">x</p>`;
    stop = installTooltips(document);
  });
  afterEach(() => {
    stop();
    vi.useRealTimers();
  });
  const el = (id: string) => document.getElementById(id)!;
  const over = (id: string) => el(id).dispatchEvent(new MouseEvent("mouseover", { bubbles: true, clientX: 50 }));
  const tip = () => document.querySelector<HTMLElement>(".tooltip");
  const shown = () => (tip() && !tip()!.hidden ? tip()!.textContent : null);

  it("takes the titles off what is under the pointer, shows the nearest after a pause and gives them back on leaving", () => {
    over("in");
    expect(el("a").hasAttribute("title")).toBe(false);
    expect(el("list").hasAttribute("title")).toBe(false);
    expect(el("b").getAttribute("title")).toBe("第二行");
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS - 1);
    expect(shown()).toBeNull();
    vi.advanceTimersByTime(1);
    expect(shown()).toBe("第一行的全名");
    expect(tip()!.getAttribute("role")).toBe("tooltip");

    over("b");
    expect(shown()).toBeNull();
    expect(el("a").getAttribute("title")).toBe("第一行的全名");
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    expect(shown()).toBe("第二行");

    // Retitled while under the pointer: the new text, and it stays once the pointer leaves.
    el("b").title = "改名";
    el("b").dispatchEvent(new MouseEvent("mousemove", { bubbles: true }));
    expect(el("b").hasAttribute("title")).toBe(false);
    over("plain");
    expect(shown()).toBeNull();
    expect(el("b").getAttribute("title")).toBe("改名");
    expect(el("list").getAttribute("title")).toBe("列表");
  });

  it("shows nothing after a press until the pointer reaches another element, nor while a menu is open", () => {
    over("a");
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    el("a").dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(shown()).toBeNull();
    el("a").dispatchEvent(new MouseEvent("mousemove", { bubbles: true }));
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS * 3);
    expect(shown()).toBeNull();

    const menu = document.createElement("div");
    menu.className = "popup-menu";
    document.body.append(menu);
    over("b");
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    expect(shown()).toBeNull();
    menu.remove();
    over("a");
    vi.advanceTimersByTime(TOOLTIP_DELAY_MS);
    expect(shown()).toBe("第一行的全名");
  });
});
