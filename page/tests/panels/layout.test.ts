// Panel placement as a pure function of the preferences and the window.
import { describe, expect, test } from "vitest";
import { computeLayout, normalizeLayout } from "../../src/panels/layout";

const both = { sidebar: true, outline: true };

describe("computeLayout", () => {
  test.each([
    // width, expected widths per side (null: compact)
    [1000, { left: 260, right: 232 }],
    [900, { left: 233.6, right: 214.4 }],
    [800, null],
  ])("both panels, preset split, %i px wide", (width, widths) => {
    const layout = computeLayout({ preferences: {}, on: both, width, height: 700 });
    if (widths === null) {
      expect(layout.compact).toBe(true);
      expect(layout.boxes.sidebar.visible || layout.boxes.outline.visible).toBe(false);
      expect(layout.content).toEqual({ left: 0, right: 0 });
      return;
    }
    expect(layout.compact).toBe(false);
    expect(layout.widths.left).toBeCloseTo(widths.left, 6);
    expect(layout.widths.right).toBeCloseTo(widths.right, 6);
    expect(layout.content.left).toBeCloseTo(widths.left + 16, 6);
    expect(layout.boxes.outline.x).toBeCloseTo(width - 8 - widths.right, 6);
    expect(layout.boxes.sidebar).toMatchObject({ x: 8, y: 44, height: 700 - 44 - 8, visible: true, side: "left" });
  });

  test("compact: only the drawer panel shows, at its side's width", () => {
    const layout = computeLayout({ preferences: {}, on: both, width: 800, height: 600, drawer: "outline" });
    expect(layout.boxes.outline).toEqual({ x: 800 - 8 - 232, y: 44, width: 232, height: 548, visible: true, side: "right" });
    expect(layout.boxes.sidebar.visible).toBe(false);
    expect(layout.grips).toEqual({});
  });

  test("two panels on one side: stacked by ratio, or tabbed with only the chosen tab shown", () => {
    const stack = computeLayout({ preferences: { preset: "left", order: "outline-first" }, on: both, width: 1200, height: 554 });
    const room = 554 - 44 - 8 - 10;
    expect(stack.boxes.outline).toMatchObject({ y: 44, width: 260 });
    expect(stack.boxes.outline.height).toBeCloseTo(room * 0.44, 6);
    expect(stack.divider).toMatchObject({ height: 10, first: "outline", room });
    expect(stack.divider!.y).toBeCloseTo(44 + room * 0.44, 6);
    expect(stack.boxes.sidebar.y).toBeCloseTo(44 + room * 0.44 + 10, 6);
    const tabs = computeLayout({ preferences: { preset: "right", arrangement: "tabs", tab: "outline" }, on: both, width: 1200, height: 600 });
    expect(tabs.tabs).toEqual({ x: 1200 - 8 - 260, y: 44, width: 260, height: 34 });
    expect([tabs.boxes.sidebar.visible, tabs.boxes.outline.visible]).toEqual([false, true]);
    expect(tabs.boxes.outline.y).toBe(44 + 34 + 4);
  });

  test.each([
    // width, panels on, compact in one pane, compact in the split view
    [1100, both, false, true],
    [1100, { sidebar: true, outline: false }, false, false],
    [1000, { sidebar: true, outline: false }, false, true],
    [1400, both, false, false],
  ])("the split view wants room for two panes: %i px wide, %j", (width, on, single, split) => {
    expect(computeLayout({ preferences: {}, on, width, height: 700 }).compact).toBe(single);
    const layout = computeLayout({ preferences: {}, on, width, height: 700, split: true });
    expect(layout.compact).toBe(split);
    if (!split) expect(width - layout.content.left - layout.content.right).toBeGreaterThanOrEqual(2 * 420);
  });

  test("focus mode takes every panel out", () => {
    const layout = computeLayout({ preferences: {}, on: both, width: 1400, height: 800, focus: true });
    expect(layout.content).toEqual({ left: 0, right: 0 });
    expect(layout.compact).toBe(false);
  });
});

test.each([
  [{ preset: "diagonal", ratio: 2 }, { preset: "split", ratio: 0.75 }],
  [{ sidebarWidth: Number.NaN, outlineWidth: 1000, sharedWidth: "300" }, { sidebarWidth: 260, outlineWidth: 420, sharedWidth: 260 }],
  [[1, 2], { preset: "split", arrangement: "stack", order: "sidebar-first", tab: "sidebar" }],
  [{ arrangement: "tabs", tab: "outline", order: "outline-first" }, { arrangement: "tabs", tab: "outline", order: "outline-first" }],
])("normalizeLayout(%j)", (input, expected) => {
  expect(normalizeLayout(input)).toMatchObject(expected);
});
