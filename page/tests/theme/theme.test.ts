import { describe, expect, it, vi } from "vitest";
import { createThemeStore, type ThemeInfo } from "../../src/theme";

function fakeMedia(dark: boolean) {
  const listeners = new Set<() => void>();
  return {
    matches: dark,
    addEventListener: (_: string, fn: () => void) => listeners.add(fn),
    removeEventListener: (_: string, fn: () => void) => listeners.delete(fn),
    flip(to: boolean) {
      this.matches = to;
      for (const fn of listeners) fn();
    },
  };
}

function setup({ dark = false, saved = null as string | null, storage = true } = {}) {
  const root = document.createElement("html");
  const media = fakeMedia(dark);
  const stored = new Map<string, string>();
  if (saved !== null) stored.set("tolva-theme", saved);
  const setItem = vi.fn((k: string, v: string) => void stored.set(k, v));
  const store = createThemeStore({
    root,
    media: media as unknown as MediaQueryList,
    storage: () => {
      if (!storage) throw new Error("storage is off");
      return { getItem: (k: string) => stored.get(k) ?? null, setItem };
    },
    setSetting: vi.fn(async () => null),
  });
  const seen: ThemeInfo[] = [];
  store.onThemeChange((info) => seen.push(info));
  const look = () => [root.getAttribute("data-theme"), root.style.colorScheme];
  return { root, media, stored, setItem, store, seen, look };
}

describe("the theme store", () => {
  it("follows a dark system while the setting is system, without storing anything new", () => {
    const t = setup({ dark: true });
    t.store.startTheme();
    expect(t.look()).toEqual(["dark", "dark"]);
    t.media.flip(false);
    expect(t.look()).toEqual(["light", "light"]);
    expect(t.stored.get("tolva-theme")).toBe("system");
    t.store.setTheme("dark", { persist: false });
    t.media.flip(true);
    t.media.flip(false);
    expect(t.look()).toEqual(["dark", "dark"]);
  });

  it.each([
    ["dark", false, "dark"],
    ["light", true, "light"],
    ["sepia", true, "dark"],
    [null, false, "light"],
  ])("starts from the mirror %j under a %s-dark system as %s", (saved, dark, expected) => {
    const t = setup({ saved, dark });
    t.store.startTheme();
    expect(t.look()).toEqual([expected, expected]);
  });

  it("toggling from system under a dark system stores light", async () => {
    const setSetting = vi.fn(async () => null);
    const root = document.createElement("html");
    const store = createThemeStore({ root, media: fakeMedia(true) as unknown as MediaQueryList, storage: () => null, setSetting });
    store.startTheme();
    store.toggleTheme();
    expect(store.getTheme()).toEqual({ setting: "light", resolved: "light" });
    expect(setSetting).toHaveBeenCalledWith("theme", "light");
    store.setTheme("light");
    expect(setSetting).toHaveBeenCalledTimes(1);
  });

  it("adopts the window's setting: an unknown value is system, an unchanged one only repaints", () => {
    const t = setup({ dark: true, saved: "dark" });
    t.store.startTheme();
    t.seen.length = 0;
    t.setItem.mockClear();
    t.store.adoptTheme("sepia");
    expect(t.store.getTheme()).toEqual({ setting: "system", resolved: "dark" });
    expect(t.seen).toHaveLength(1);
    t.root.removeAttribute("data-theme");
    t.store.adoptTheme("system");
    expect(t.look()).toEqual(["dark", "dark"]);
    expect(t.seen).toHaveLength(1);
    expect(t.setItem).toHaveBeenCalledTimes(1);
  });

  it("still applies without local storage", () => {
    const t = setup({ storage: false });
    t.store.startTheme();
    t.store.setTheme("dark");
    expect(t.look()).toEqual(["dark", "dark"]);
    expect(t.seen.map((s) => s.resolved)).toEqual(["light", "dark"]);
  });
});
