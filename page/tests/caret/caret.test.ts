import { afterEach, describe, expect, it, vi } from "vitest";
import { BLINK_OFF_MS, BLINK_ON_MS, caretFromRect, caretHost, createSmoothCaret } from "../../src/caret";

afterEach(() => {
  vi.useRealTimers();
  document.body.replaceChildren();
});

describe("smooth caret geometry and hosts", () => {
  it.each([
    [{ left: 10.3, top: 20, height: 24 }, 16, undefined, { x: 10.5, y: 21, h: 22 }],
    [{ left: 10, top: 20, bottom: 40 }, 16, undefined, { x: 10, y: 20, h: 20 }],
    [{ left: 0, top: 0, height: 0 }, 0, undefined, { x: 0, y: 0, h: 20 }],
    [{ left: 5, top: 5, height: 0 }, 20, 40, { x: 5, y: 11, h: 28 }],
    [{ left: 5, top: 5, height: 10 }, 12, undefined, { x: 5, y: 5, h: 15 }],
    [{ left: Number.NaN, top: 5, height: 10 }, 12, undefined, null],
  ])("rectangle %# gives its caret", (rect, size, fallback, point) => expect(caretFromRect(rect, size, fallback)).toEqual(point));

  it("draws only for editable text hosts outside data-native-caret", () => {
    document.body.innerHTML = `
      <input id="text"><input id="password" type="password"><input id="box" type="checkbox"><input id="off" disabled>
      <input id="ro" readonly><textarea id="area"></textarea><div id="native" data-native-caret><input id="inner"></div>
      <div id="ce" contenteditable="true"><p id="para">x</p></div><div id="plain">y</div>`;
    const $ = (id: string) => document.getElementById(id);
    const hosts = ["text", "password", "box", "off", "ro", "area", "inner", "para", "plain"].map((id) => caretHost($(id))?.id ?? null);
    expect(hosts).toEqual(["text", "password", null, null, null, "area", null, "ce", null]);
  });

  it("draws nothing with reduced motion and undoes everything on destroy", async () => {
    const original = window.matchMedia;
    window.matchMedia = ((q: string) => ({ matches: q.includes("reduce"), addEventListener() {}, removeEventListener() {} })) as never;
    try {
      document.body.innerHTML = `<input id="field" value="abc">`;
      const caret = createSmoothCaret({ getEditor: () => null });
      const field = document.getElementById("field") as HTMLInputElement;
      field.focus();
      caret.refresh(true);
      await new Promise((r) => requestAnimationFrame(() => r(null)));
      await new Promise((r) => setTimeout(r, 30));
      const drawn = document.getElementById("nw-smooth-caret")!;
      expect(drawn.getAttribute("aria-hidden")).toBe("true");
      expect(drawn.classList.contains("is-visible")).toBe(false);
      expect(field.hasAttribute("data-smooth-caret")).toBe(false);
      caret.destroy();
      expect(document.getElementById("nw-smooth-caret")).toBeNull();
    } finally {
      window.matchMedia = original;
    }
  });

  it("blinks by switching two states on a timer, shown in full again after each move, and stops once hidden", () => {
    vi.useFakeTimers({ toFake: ["setTimeout", "clearTimeout", "requestAnimationFrame", "cancelAnimationFrame"] });
    document.body.innerHTML = `<div id="pane"><div id="ed" contenteditable="true"><p>text</p></div></div>`;
    const host = document.getElementById("ed")!;
    host.getBoundingClientRect = () => new DOMRect(0, 0, 600, 400);
    let left = 40;
    const view = {
      dom: host,
      state: { selection: { empty: true, head: 1 } },
      coordsAtPos: () => ({ left, top: 20, bottom: 40 }),
    };
    const caret = createSmoothCaret({ getEditor: () => ({ kind: "rich", view }) });
    const drawn = document.getElementById("nw-smooth-caret")!;
    const dim = () => drawn.classList.contains("is-dim");
    host.focus();
    vi.advanceTimersByTime(20);
    expect(drawn.classList.contains("is-visible")).toBe(true);

    const states: boolean[] = [];
    for (const step of [BLINK_ON_MS - 30, 30, BLINK_OFF_MS - 30, 30, BLINK_ON_MS]) {
      vi.advanceTimersByTime(step);
      states.push(dim());
    }
    expect(states).toEqual([false, true, true, false, true]);

    left = 60;
    caret.refresh();
    vi.advanceTimersByTime(20);
    expect(dim()).toBe(false);
    vi.advanceTimersByTime(BLINK_ON_MS - 60);
    expect(dim()).toBe(false);
    vi.advanceTimersByTime(60);
    expect(dim()).toBe(true);

    window.dispatchEvent(new Event("blur"));
    expect(drawn.classList.contains("is-visible")).toBe(false);
    expect(dim()).toBe(false);
    expect(vi.getTimerCount()).toBe(0);
    caret.destroy();
  });
});
