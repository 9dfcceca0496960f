// The theme store: the user's choice ("system", "light" or "dark"), what it
// resolves to under the desktop's preference, and the local-storage mirror the
// first-paint script in index.html reads, so a new window never flashes white.
// The resolution rule here and in that script must stay the same.

import { installPaletteVariables } from "../rendering/palette-colours";

export type ThemeSetting = "system" | "light" | "dark";
export type ResolvedTheme = "light" | "dark";

export interface ThemeInfo {
  setting: ThemeSetting;
  resolved: ResolvedTheme;
}

export const THEME_STORAGE_KEY = "tolva-theme";
export const THEME_SETTING_KEY = "theme";
export const DARK_QUERY = "(prefers-color-scheme: dark)";

export function normalizeTheme(value: unknown): ThemeSetting {
  return value === "light" || value === "dark" || value === "system" ? value : "system";
}

export function resolveTheme(setting: ThemeSetting, systemDark: boolean): ResolvedTheme {
  if (setting === "system") return systemDark ? "dark" : "light";
  return setting;
}

export interface ThemeStoreOptions {
  root: HTMLElement;
  /** The desktop's dark preference as the web view reports it. */
  media: Pick<MediaQueryList, "matches" | "addEventListener" | "removeEventListener"> | null;
  /** Local storage; null or throwing when the page has none. */
  storage: () => Pick<Storage, "getItem" | "setItem"> | null;
  setSetting: (key: string, value: unknown) => Promise<unknown>;
}

export interface ThemeStore {
  startTheme(): void;
  getTheme(): ThemeInfo;
  onThemeChange(listener: (info: ThemeInfo) => void): () => void;
  adoptTheme(value: unknown): void;
  setTheme(value: unknown, options?: { persist?: boolean }): void;
  toggleTheme(): void;
  dispose(): void;
}

export function createThemeStore(options: ThemeStoreOptions): ThemeStore {
  const { root, media } = options;
  let setting: ThemeSetting = "system";
  let resolved: ResolvedTheme = "light";
  const listeners = new Set<(info: ThemeInfo) => void>();
  const systemDark = () => media?.matches === true;

  const paint = () => {
    root.setAttribute("data-theme", resolved);
    root.style.colorScheme = resolved;
  };

  function applyTheme() {
    paint();
    try {
      options.storage()?.setItem(THEME_STORAGE_KEY, setting);
    } catch {
      // Without storage the theme still applies; only the first-paint mirror is missing.
    }
    const info = { setting, resolved };
    for (const listener of [...listeners]) listener(info);
  }

  const onSystemChange = () => {
    if (setting !== "system") return;
    resolved = resolveTheme(setting, systemDark());
    applyTheme();
  };

  const store: ThemeStore = {
    startTheme() {
      let saved: unknown = null;
      try {
        saved = options.storage()?.getItem(THEME_STORAGE_KEY);
      } catch {
        saved = null;
      }
      setting = normalizeTheme(saved);
      resolved = resolveTheme(setting, systemDark());
      applyTheme();
      media?.removeEventListener("change", onSystemChange);
      media?.addEventListener("change", onSystemChange);
    },
    getTheme: () => ({ setting, resolved }),
    onThemeChange(listener) {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    adoptTheme(value) {
      const next = normalizeTheme(value);
      const nextResolved = resolveTheme(next, systemDark());
      const changed = next !== setting || nextResolved !== resolved;
      setting = next;
      resolved = nextResolved;
      if (changed) applyTheme();
      else paint();
    },
    setTheme(value, { persist = true } = {}) {
      const next = normalizeTheme(value);
      const nextResolved = resolveTheme(next, systemDark());
      if (next === setting && nextResolved === resolved) return;
      setting = next;
      resolved = nextResolved;
      applyTheme();
      if (persist) {
        options.setSetting(THEME_SETTING_KEY, setting).catch(() => {
          // The look has changed already; the next change tries to store it again.
        });
      }
    },
    toggleTheme() {
      store.setTheme(resolved === "dark" ? "light" : "dark");
    },
    dispose() {
      media?.removeEventListener("change", onSystemChange);
      listeners.clear();
    },
  };
  return store;
}

/** The page's one theme store, over the real document, storage and shell. */
export function pageThemeStore(setSetting: (key: string, value: unknown) => Promise<unknown>): ThemeStore {
  installPaletteVariables(document);
  return createThemeStore({
    root: document.documentElement,
    media: typeof window.matchMedia === "function" ? window.matchMedia(DARK_QUERY) : null,
    storage: () => window.localStorage,
    setSetting,
  });
}
