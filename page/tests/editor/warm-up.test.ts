import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { Node } from "@milkdown/kit/prose/model";

// The warm-up keeps its state for the page's life: each case loads it afresh.
const load = async () => {
  vi.resetModules();
  return import("../../src/editor/warm-up");
};

describe("warming the parser once the page is idle", () => {
  beforeEach(() => void vi.useFakeTimers());
  afterEach(() => void vi.useRealTimers());

  it("lays the faces out, then parses its sample, a task at a time, once per page, never while the user acts", async () => {
    const { warmUp, AFTER_MS, ROUNDS } = await load();
    const parse = vi.fn(() => ({}) as Node);
    const appended = vi.spyOn(document.body, "append");
    warmUp(window, parse, () => true);
    warmUp(window, parse, () => true);
    await vi.advanceTimersByTimeAsync(AFTER_MS - 1);
    expect(appended).not.toHaveBeenCalled();
    await vi.advanceTimersByTimeAsync(1);
    expect(appended).toHaveBeenCalledTimes(1);
    expect(document.body.querySelector("[aria-hidden].milkdown")).toBeNull();
    // A key: the next step waits until the user has been still for a second.
    document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "a", bubbles: true }));
    await vi.advanceTimersByTimeAsync(900);
    expect(appended).toHaveBeenCalledTimes(1);
    await vi.advanceTimersByTimeAsync(200);
    expect(appended.mock.calls.length).toBeGreaterThan(1);
    expect(document.body.querySelector("[aria-hidden].milkdown")).toBeNull();
    expect(parse).toHaveBeenCalledTimes(ROUNDS);
    warmUp(window, parse, () => true);
    await vi.advanceTimersByTimeAsync(AFTER_MS * 2);
    expect(parse).toHaveBeenCalledTimes(ROUNDS);
    appended.mockRestore();
  });

  it("warms the newest editor's parser when the first one is gone, and nothing after a long text was read", async () => {
    const { warmUp, AFTER_MS, ROUNDS } = await load();
    const first = vi.fn(() => ({}) as Node);
    const next = vi.fn(() => ({}) as Node);
    warmUp(window, first, () => false);
    await vi.advanceTimersByTimeAsync(AFTER_MS);
    warmUp(window, next, () => true);
    await vi.advanceTimersByTimeAsync(AFTER_MS + 100);
    expect([first.mock.calls.length, next.mock.calls.length]).toEqual([0, ROUNDS]);

    const again = await load();
    const read = vi.fn(() => ({}) as Node);
    again.warmUp(window, read, () => true, true);
    await vi.advanceTimersByTimeAsync(AFTER_MS * 3);
    expect(read).not.toHaveBeenCalled();
  });
});
