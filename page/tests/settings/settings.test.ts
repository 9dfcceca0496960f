import { afterEach, describe, expect, it, vi } from "vitest";
import { CommandTable } from "../../src/commands/table";
import { keyLabel } from "../../src/keys";
import { DEFAULTS, type LayoutPreferences } from "../../src/panels/layout";
import {
  aiStateText,
  openHelp,
  NOTICE_PIECE_CHARS,
  openLicenses,
  openSettings,
  relativeTime,
  siteLinks,
  updateLine,
  voiceStateText,
  type SettingsOptions,
} from "../../src/settings";
import { layoutSummary } from "../../src/settings/layout-controls";

const flush = () => new Promise((r) => setTimeout(r, 0));
const escape = () => document.body.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true, cancelable: true }));

afterEach(() => {
  document.body.replaceChildren();
  vi.restoreAllMocks();
});

describe("summaries", () => {
  const now = new Date(2026, 11, 14, 9, 30).getTime();
  it.each([
    [now - 20_000, "刚刚"],
    [now - 90_000, "2 分钟前"],
    [now - 59 * 60_000, "59 分钟前"],
    [now - 60 * 60_000, "1 小时前"],
    [now - 23 * 3_600_000, "23 小时前"],
    [new Date(2026, 10, 3, 7, 5).getTime(), "11-03 07:05"],
    [new Date(2025, 0, 2, 18, 4).getTime(), "2025-01-02 18:04"],
  ])("relative time of %s", (then, text) => expect(relativeTime(then, now)).toBe(text));

  it.each([
    [null, ""],
    [{ lastChecked: null, lastError: null, availableVersion: null }, "还没检查过更新。"],
    [{ lastChecked: now - 90_000, lastError: null, availableVersion: null }, "2 分钟前查过 · 已是最新"],
    [{ lastChecked: now - 90_000, lastError: null, availableVersion: "4.3.0" }, "2 分钟前查过 · 发现 4.3.0，点「检查更新」下载"],
    [{ lastChecked: now - 120_000, lastError: "网络不通", availableVersion: null }, "上次检查（2 分钟前）没成功：网络不通"],
    [{ lastChecked: null, lastError: "网络不通", availableVersion: null }, "上次检查没成功：网络不通"],
  ])("update line %#", (status, text) => expect(updateLine(status, now)).toBe(text));

  it("AI and voice states name the model and the host alone", () => {
    expect(aiStateText({ hasKey: false })).toBe("未配置。不填 Key 也能照常写文档，只是没有 AI 建议。");
    expect(aiStateText({ hasKey: true, model: "m-1", baseUrl: "https://api.example.com/v1/chat" })).toBe("已配置 · m-1 · api.example.com");
    expect(aiStateText({ hasKey: true, model: "", baseUrl: "" })).toBe("已配置");
    expect(voiceStateText({ hasKey: true, borrowed: true, model: "whisper-1", baseUrl: "https://a.b/v1" })).toBe("正在借用 AI 设置里的 Key · whisper-1");
    expect(voiceStateText({ hasKey: true, model: "w", baseUrl: "http://10.0.0.2:9000/v1" })).toBe("已配置 · w · 10.0.0.2:9000");
    expect(voiceStateText({ hasKey: false })).toBe("未配置。不填 Key 也能照常写文档，只是没有语音输入。");
  });

  it("site links: the home page and changelog, and the refusals", () => {
    expect(siteLinks("https://example.com/notewisp/")).toEqual({
      homepage: "https://example.com/notewisp/",
      changelog: "https://example.com/notewisp/guide.html#changelog",
    });
    expect(siteLinks(" https://example.com/ ")).toEqual({ homepage: "https://example.com", changelog: "https://example.com/guide.html#changelog" });
    expect(siteLinks("").homepage).toMatch(/^https:\/\//);
    for (const bad of [
      "https://example.com/NoteWisp/",
      "https://example.com/notewisp/?a=1",
      "https://example.com/notewisp/#x",
      "http://example.com/notewisp/",
      "https://u:p@example.com/notewisp/",
      "https://example.com/notewisp",
      "https://someone.github.io/notewisp/",
      "https://localhost/notewisp/",
      "https://site.test/notewisp/",
      "https://1.2.3.4/notewisp/",
    ]) {
      expect(() => siteLinks(bad), bad).toThrow("官网地址必须是独立 HTTPS 地址；应用路径以 / 结尾");
    }
  });
});

function fakeLayout(initial: Partial<LayoutPreferences> = {}) {
  let preferences = { ...DEFAULTS, ...initial };
  const shown = { sidebar: true, outline: false };
  const listeners = new Set<(l: unknown) => void>();
  const notify = () => listeners.forEach((l) => l({}));
  return {
    get: () => ({ preferences, ...shown }),
    subscribe: vi.fn((l: (x: unknown) => void) => {
      listeners.add(l);
      return () => listeners.delete(l);
    }),
    set: vi.fn((patch: Partial<LayoutPreferences>) => {
      preferences = { ...preferences, ...patch };
      notify();
    }),
    visibility: vi.fn((panel: "sidebar" | "outline", on: boolean) => {
      shown[panel] = on;
      notify();
    }),
    listeners,
    shown,
    notify,
  };
}

function settingsSetup(extra: Partial<SettingsOptions> = {}) {
  let setting: "system" | "light" | "dark" = "system";
  const themeListeners = new Set<(i: { setting: typeof setting }) => void>();
  const theme = {
    getTheme: () => ({ setting }),
    onThemeChange: (l: (i: { setting: typeof setting }) => void) => {
      themeListeners.add(l);
      return () => themeListeners.delete(l);
    },
    setTheme: vi.fn((v: typeof setting) => {
      setting = v;
      themeListeners.forEach((l) => l({ setting }));
    }),
  };
  const layout = fakeLayout();
  const options = {
    settings: { sidebar: true, outline: false },
    setPanel: vi.fn(),
    layout,
    run: vi.fn(),
    theme,
    appVersion: vi.fn(async () => "4.2.3"),
    aiStatus: vi.fn(async () => ({ hasKey: true, model: "gpt", baseUrl: "https://api.example.com/v1" })),
    voice: { status: vi.fn(async () => ({ hasKey: false, borrowed: true, model: "whisper-1" })) },
    update: { status: vi.fn(async () => ({ lastChecked: Date.now() - 90_000, lastError: null, availableVersion: null })) },
    onClose: vi.fn(),
    ...extra,
  };
  const close = openSettings(options);
  return { options, close, theme, themeListeners, layout };
}

const q = <T extends Element = HTMLElement>(sel: string) => document.querySelector<T>(sel)!;

describe("settings dialog", () => {
  it("shows every section with its states and follows the theme", async () => {
    const { options, theme, themeListeners, layout } = settingsSetup();
    expect(q(".settings-panel").getAttribute("aria-label")).toBe("设置");
    expect([...document.querySelectorAll(".settings-section h3")].map((h) => h.textContent)).toEqual(["外观", "界面", "写作", "语音", "关于"]);
    expect(q(".settings-version").textContent).toBe("…");
    await flush();
    const states = [...document.querySelectorAll(".settings-row-state")].map((s) => s.textContent);
    expect(states).toContain("已配置 · gpt · api.example.com");
    expect(states).toContain("正在借用 AI 设置里的 Key · whisper-1");
    expect(states).toContain("左右分栏 · 文件左，大纲右");
    expect(q(".settings-version").textContent).toBe("4.2.3");
    expect(q(".settings-update-state").textContent).toBe("2 分钟前查过 · 已是最新");

    const on = () => [...document.querySelectorAll(".theme-choice button.on")].map((b) => (b as HTMLElement).dataset.theme);
    expect(on()).toEqual(["system"]);
    q<HTMLButtonElement>('.theme-choice [data-theme="dark"]').click();
    expect(theme.setTheme).toHaveBeenCalledWith("dark");
    expect(on()).toEqual(["dark"]);
    expect(q('.theme-choice [data-theme="dark"]').getAttribute("aria-selected")).toBe("true");
    expect(q<HTMLElement>(".segmented-thumb").style.transform).toBe("translateX(200%)");

    const outline = q<HTMLInputElement>('input[name="outline"]');
    expect(outline.checked).toBe(false);
    outline.click();
    expect(options.setPanel).toHaveBeenCalledWith("outline", true);

    // Closing stops following and runs onClose once.
    expect(themeListeners.size).toBe(1);
    q<HTMLButtonElement>(".overlay-close").click();
    expect(themeListeners.size).toBe(0);
    expect(layout.listeners.size).toBe(0);
    expect(options.onClose).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".settings-overlay")).toBeNull();
  });

  it("buttons close the dialog and run their command", () => {
    for (const [label, id] of [
      ["AI 设置…", "ai-settings"],
      ["语音设置…", "voice-settings"],
      ["检查更新", "check-update"],
      ["更新日志", "changelog"],
      ["开源许可", "licenses"],
    ]) {
      const { options } = settingsSetup();
      const b = [...document.querySelectorAll<HTMLButtonElement>(".settings-panel button")].find((x) => x.textContent === label)!;
      b.click();
      expect(options.run).toHaveBeenCalledWith(id);
      expect(document.querySelector(".settings-overlay")).toBeNull();
    }
  });

  it("failed queries leave their lines empty and the version a dash", async () => {
    const fail = vi.fn(async () => Promise.reject(new Error("x")));
    settingsSetup({ appVersion: fail, aiStatus: fail, voice: { status: fail }, update: { status: fail } });
    await flush();
    expect(q(".settings-version").textContent).toBe("—");
    expect(q(".settings-update-state").textContent).toBe("");
    expect([...document.querySelectorAll(".settings-row-state")].map((s) => s.textContent)).toEqual([
      "只影响界面；导出文件始终是白底。",
      "左右分栏 · 文件左，大纲右",
      "",
      "",
    ]);
  });

  it("opened for the layout: area open, toggle focused; the controls follow the layout", async () => {
    const { layout } = settingsSetup({ layoutExpanded: true });
    const toggle = q<HTMLButtonElement>(".settings-layout-toggle");
    expect(toggle.textContent).toBe("收起布局");
    expect(toggle.getAttribute("aria-expanded")).toBe("true");
    await new Promise((r) => requestAnimationFrame(() => r(null)));
    expect(document.activeElement).toBe(toggle);

    q<HTMLButtonElement>('.layout-preset[data-layout="left"]').click();
    expect(layout.set).toHaveBeenCalledWith({ preset: "left" });
    expect(q('.layout-preset[data-layout="left"]').getAttribute("aria-pressed")).toBe("true");
    expect(q(".layout-same").hidden).toBe(false);
    expect(q(".settings-row-state:not(:first-child)") && [...document.querySelectorAll(".settings-row-state")][1]!.textContent).toBe("集中在左 · 上下分区");
    expect(q(".layout-order").textContent).toContain("文件在上，大纲在下");
    q<HTMLButtonElement>(".layout-swap").click();
    expect(q(".layout-order").textContent).toContain("大纲在上，文件在下");
    q<HTMLButtonElement>('[data-arrangement="tabs"]').click();
    expect(q(".layout-order").hidden).toBe(true);
    expect(layoutSummary(layout.get().preferences)).toBe("集中在左 · 标签切换");
    // The panels' boxes follow the layout's visibility.
    layout.visibility("outline", true);
    expect(q<HTMLInputElement>('input[name="outline"]').checked).toBe(true);
    toggle.click();
    expect(toggle.textContent).toBe("调整布局…");
    expect(q(".settings-layout-area").hidden).toBe(true);
  });

  it("Escape closes it in the capture phase and reaches nothing behind it; opening again replaces it", () => {
    const behind = vi.fn();
    document.addEventListener("keydown", behind);
    settingsSetup();
    const second = settingsSetup();
    expect(document.querySelectorAll(".settings-overlay").length).toBe(1);
    escape();
    expect(behind).not.toHaveBeenCalled();
    expect(document.querySelector(".settings-overlay")).toBeNull();
    expect(second.options.onClose).toHaveBeenCalledTimes(1);
    document.removeEventListener("keydown", behind);
    // A press on the backdrop closes too.
    settingsSetup();
    q(".settings-overlay").dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(document.querySelector(".settings-overlay")).toBeNull();
  });
});

describe("help and licences overlays", () => {
  it("lists every command of the table with its keys, and a row runs its command", () => {
    const run = vi.fn();
    const onClose = vi.fn();
    openHelp({ run, onClose });
    expect(q(".help-lead").textContent).toBe("点一行直接执行。也可以随时按 F1 打开。命令面板也能搜功能名或英文名，比如「导出」「word」「置顶」。");
    const rows = [...document.querySelectorAll<HTMLElement>(".help-row")];
    expect(rows.map((r) => [r.dataset.command, r.querySelector(".help-title")!.textContent, r.querySelector(".help-keys")!.textContent]).sort()).toEqual(
      CommandTable.map((c) => [c.id, c.title, keyLabel(c.keys)]).sort(),
    );
    rows.find((r) => r.dataset.command === "save")!.click();
    expect(run).toHaveBeenCalledWith("save");
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(document.querySelector(".help-overlay")).toBeNull();
  });

  it("a long licences text goes in piece by piece, cut at line ends, and reads whole in the end", async () => {
    const lines = Array.from({ length: 40_000 }, (_, i) => `- package-${i} 1.0.${i} MIT [${i % 71}]`);
    const notices = lines.join("\n") + "\n";
    // Each reading of the clock is 5 ms later: a slice of the page's time holds two pieces.
    let clock = 0;
    vi.spyOn(performance, "now").mockImplementation(() => (clock += 5));
    openLicenses({ load: async () => notices });
    await Promise.resolve();
    await Promise.resolve();
    const body = q(".licenses-text");
    const first = body.querySelectorAll(".licenses-piece").length;
    expect(first).toBeGreaterThan(0);
    expect(first).toBeLessThan(5);
    expect(body.getAttribute("aria-busy")).toBe("true");
    for (let i = 0; i < 200 && body.hasAttribute("aria-busy"); i++) await flush();
    expect(body.hasAttribute("aria-busy")).toBe(false);
    const pieces = [...body.querySelectorAll(".licenses-piece")].map((p) => p.textContent!);
    expect(pieces.length).toBeGreaterThan(20);
    expect(pieces.every((p) => p.endsWith("\n") && p.length <= NOTICE_PIECE_CHARS + 64)).toBe(true);
    expect(body.textContent).toBe(notices);
  });

  it("the licences text loads as plain text; a failed load says so", async () => {
    openLicenses({ load: async () => "<b>MIT</b>" });
    expect(q(".licenses-text").textContent).toBe("读取中…");
    await flush();
    expect(q(".licenses-text").textContent).toBe("<b>MIT</b>");
    expect(q(".licenses-text").querySelector("b")).toBeNull();
    openLicenses({ load: async () => Promise.reject(new Error("gone")) });
    expect(document.querySelectorAll(".licenses-overlay").length).toBe(1);
    await flush();
    expect(q(".licenses-text").textContent).toBe("许可清单读取失败。安装包内应包含此文件，可从仓库的 THIRD-PARTY-NOTICES.md 查看同一份内容。");
  });
});
