import { afterEach, describe, expect, it, vi } from "vitest";
import type { UpdateInfo } from "../../src/bridge";
import { createUpdateController, type UpdateControllerOptions } from "../../src/update";
import { parseNotes } from "../../src/update/notes";
import { deferred } from "../documents/harness";

type Handler = (payload: unknown) => void;

const RELEASE: UpdateInfo = { version: "4.2.4", currentVersion: "4.2.3", notes: "v4.2.4：修复保存问题\n- 更快的启动\n* 新主题" };

function setup(overrides: Partial<UpdateControllerOptions["api"]> = {}) {
  const handlers = new Map<string, Handler>();
  const download = deferred<string>();
  const restart = deferred<null>();
  const api = {
    checkUpdate: vi.fn(async (_automatic: boolean) => RELEASE as UpdateInfo | null),
    downloadUpdate: vi.fn(() => download.promise),
    cancelUpdate: vi.fn(async () => null),
    restartToUpdate: vi.fn(() => restart.promise),
    updateStatus: vi.fn(async () => ({ currentVersion: "4.2.3", lastChecked: null, lastError: null, availableVersion: null })),
    on: vi.fn(async (event: string, handler: Handler) => {
      handlers.set(event, handler);
      return () => {};
    }),
    ...overrides,
  };
  const toast = vi.fn();
  const onClose = vi.fn();
  const beforeRestart = vi.fn(async () => {});
  const banner = document.createElement("div");
  const controller = createUpdateController({
    banner,
    api: api as unknown as UpdateControllerOptions["api"],
    toast,
    appVersion: async () => "4.2.3",
    beforeRestart,
    onClose,
  });
  const emit = (event: string, payload: unknown) => handlers.get(event)?.(payload);
  return { controller, api, toast, onClose, beforeRestart, banner, emit, download, restart };
}

const q = (selector: string) => document.querySelector<HTMLElement>(selector);
const title = () => q(".update-modal-title")?.textContent;
const buttons = () => [...document.querySelectorAll<HTMLButtonElement>(".update-modal-actions button")];
const button = (label: string) => buttons().find((b) => b.textContent === label)!;
const press = (key: string) => {
  const e = new KeyboardEvent("keydown", { key, bubbles: true, cancelable: true });
  document.body.dispatchEvent(e);
  return e;
};
const flush = () => new Promise((r) => setTimeout(r, 0));

/** Offers the release and lets its download finish. */
async function downloaded(t: ReturnType<typeof setup>) {
  t.emit("update-available", RELEASE);
  button("立即更新").click();
  t.download.resolve("4.2.4");
  await flush();
}

afterEach(() => {
  document.body.replaceChildren();
});

describe("release notes", () => {
  it.each([
    ["a version label, a full-width colon and a sentence", "v4.2.4：修复保存问题\n- 更快", { summary: "修复保存问题", items: ["更快"] }],
    ["a bare version label line", "4.2.4:\n\n  新的导出  \r\n• 一\n另一条", { summary: "新的导出", items: ["一", "另一条"] }],
    ["bullets only; a bare dash is plain text", "- a\n*   b\n-   \n", { summary: "-", items: ["a", "b"] }],
    ["a version without a colon is plain text", "4.2.4 修复", { summary: "4.2.4 修复", items: [] }],
    ["no notes", null, { summary: null, items: [] }],
    ["blank notes", "  \n ", { summary: null, items: [] }],
    ["markup stays text", "<img src=x onerror=alert(1)>", { summary: "<img src=x onerror=alert(1)>", items: [] }],
  ])("%s", (_name, notes, expected) => {
    expect(parseNotes(notes)).toEqual(expected);
  });
});

describe("the update dialog", () => {
  it("hides the banner slot and offers a release with its notes as text", () => {
    const t = setup();
    expect(t.banner.hidden).toBe(true);
    t.emit("update-available", { ...RELEASE, notes: "<b>粗体</b>\n- <script>x()</script>" });
    expect(q(".update-overlay")?.getAttribute("role")).toBe("presentation");
    expect(q(".update-modal")?.getAttribute("aria-labelledby")).toBe("update-modal-title");
    expect(title()).toBe("发现新版本");
    expect(q(".update-modal-version")?.textContent).toBe("v4.2.3→v4.2.4");
    expect(q(".update-modal-summary")?.textContent).toBe("<b>粗体</b>");
    expect(q(".update-modal-list")?.textContent).toBe("<script>x()</script>");
    expect(document.querySelector("b, script")).toBeNull();
    expect(buttons().map((b) => [b.textContent, b.className])).toEqual([
      ["稍后再说", "text-button"],
      ["立即更新", "text-button primary"],
    ]);
    expect(document.activeElement).toBe(button("立即更新"));
    expect(q(".update-modal-close")?.hidden).toBe(false);
  });

  it("keeps the keyboard on its offer while the page behind it starts up; an overlay over it keeps its own", () => {
    const t = setup();
    const editor = document.createElement("div");
    editor.contentEditable = "true";
    editor.tabIndex = 0;
    document.body.append(editor);
    t.emit("update-available", RELEASE);
    // The end of start-up focuses the editor: the offer keeps the focus, so Enter runs it.
    editor.focus();
    expect(document.activeElement).toBe(button("立即更新"));
    const palette = document.createElement("div");
    palette.className = "overlay";
    const input = document.createElement("input");
    palette.append(input);
    document.body.append(palette);
    input.focus();
    expect(document.activeElement).toBe(input);
    button("稍后再说").click();
    editor.focus();
    expect(document.activeElement).toBe(editor);
    editor.remove();
    palette.remove();
  });

  it("shows the default summary and the version alone when there are no notes", () => {
    const t = setup();
    t.emit("update-available", { version: "4.2.4", currentVersion: "4.2.4", notes: null });
    expect(q(".update-modal-version")?.textContent).toBe("NoteWisp v4.2.4");
    expect(q(".update-modal-summary")?.textContent).toBe("包含功能改进与问题修复，建议立即升级体验最新版本。");
    expect(q(".update-modal-list")).toBeNull();
  });

  it("goes available → downloading → ready → restarting, and Escape only closes when it may", async () => {
    const t = setup();
    t.emit("update-available", RELEASE);
    button("立即更新").click();
    expect(title()).toBe("正在下载更新");
    expect(q(".update-modal-close")?.hidden).toBe(true);
    expect(buttons().map((b) => b.textContent)).toEqual(["取消下载"]);
    expect(q(".update-modal-actions button.primary")).toBeNull();
    expect(q(".update-progress-track")?.classList.contains("is-indeterminate")).toBe(true);
    expect(q(".update-progress-text")?.textContent).toBe("正在连接下载服务器…");

    const escape = press("Escape");
    expect(escape.defaultPrevented).toBe(false);
    q(".update-overlay")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(title()).toBe("正在下载更新");

    t.emit("update-progress", { downloaded: 3 * 1024 * 1024, total: 8 * 1024 * 1024 });
    expect(q(".update-progress-track")?.classList.contains("is-indeterminate")).toBe(false);
    expect(q(".update-progress-fill")?.style.width).toBe("37%");
    expect(q(".update-progress-text")?.textContent).toBe("已下载 37%（3.0 MB / 8.0 MB）");
    t.emit("update-progress", { downloaded: 1572864, total: 0 });
    expect(q(".update-progress-track")?.classList.contains("is-indeterminate")).toBe(true);
    expect(q(".update-progress-text")?.textContent).toBe("正在下载更新… 1.5 MB");

    t.download.resolve("4.2.4");
    await flush();
    expect(title()).toBe("更新已就绪");
    expect(q(".update-modal-summary")?.textContent).toBe("NoteWisp v4.2.4 已下载并校验完成，重新启动后即可使用新版本。");
    expect(buttons().map((b) => b.textContent)).toEqual(["稍后重启", "立即重启"]);

    button("立即重启").click();
    expect(title()).toBe("正在保存并重新启动…");
    expect(q(".update-modal-summary")?.textContent).toBe("正在保存当前文档并安装新版本，请稍候。");
    await flush();
    expect(t.beforeRestart).toHaveBeenCalledOnce();
    expect(t.api.restartToUpdate).toHaveBeenCalledOnce();
    expect(press("Escape").defaultPrevented).toBe(false);
    expect(t.controller.state).toBe("restarting");

    // The quit was cancelled by a window's close check: back to "ready", closable.
    t.controller.quitEnded();
    expect(title()).toBe("更新已就绪");
    const closing = press("Escape");
    expect(closing.defaultPrevented).toBe(true);
    expect(q(".update-overlay")).toBeNull();
    expect(t.onClose).toHaveBeenCalledOnce();
  });

  it("returns from restarting to ready when a restart step fails", async () => {
    const t = setup();
    await downloaded(t);
    button("立即重启").click();
    t.restart.reject("无法重新启动");
    await flush();
    expect(title()).toBe("更新已就绪");
    expect(t.toast).toHaveBeenCalledWith("无法重新启动", 4000);
  });

  it("shows a failed download as an error that can be retried", async () => {
    const t = setup();
    t.emit("update-available", RELEASE);
    button("立即更新").click();
    t.download.reject("下载更新失败，已取消更新");
    await flush();
    expect(title()).toBe("更新未能完成");
    expect(q(".update-modal-error")?.textContent).toBe("下载更新失败，已取消更新");
    expect(buttons().map((b) => b.textContent)).toEqual(["关闭", "重试"]);
    button("重试").click();
    await flush();
    expect(t.api.checkUpdate).toHaveBeenLastCalledWith(false);
    expect(title()).toBe("发现新版本");
  });

  it("cancels a running download from the dialog and ignores that download's late answer", async () => {
    const t = setup();
    t.emit("update-available", RELEASE);
    button("立即更新").click();
    button("取消下载").click();
    expect(t.api.cancelUpdate).toHaveBeenCalledOnce();
    expect(q(".update-overlay")).toBeNull();
    expect(t.controller.state).toBe("idle");
    expect(t.onClose).toHaveBeenCalledOnce();
    // The shell's answer to the cancelled download shows nothing.
    t.download.reject("已取消下载更新");
    await flush();
    expect(q(".update-overlay")).toBeNull();
    // Cancelling counts as "later": automatic offers leave the version alone, a manual check does not.
    t.emit("update-available", RELEASE);
    expect(q(".update-overlay")).toBeNull();
    await t.controller.check(false);
    expect(title()).toBe("发现新版本");
  });

  it("keeps a dismissed version away from automatic checks but not from a manual one", async () => {
    const t = setup();
    await t.controller.recheck();
    await t.controller.recheck();
    expect(document.querySelectorAll(".update-overlay")).toHaveLength(1);
    button("稍后再说").click();
    expect(q(".update-overlay")).toBeNull();
    t.emit("update-available", RELEASE);
    await t.controller.recheck();
    expect(q(".update-overlay")).toBeNull();
    await t.controller.check(false);
    expect(title()).toBe("发现新版本");
    // A press on the backdrop itself closes; one inside the panel does not.
    q(".update-modal")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(q(".update-overlay")).not.toBeNull();
    q(".update-overlay")!.dispatchEvent(new MouseEvent("mousedown", { bubbles: true }));
    expect(q(".update-overlay")).toBeNull();
  });

  it.each([
    ["manual, up to date", false, async (): Promise<null> => null, ["已是最新版本（4.2.3）"], 0],
    ["manual, failing", false, async (): Promise<never> => Promise.reject("更新地址无效"), ["更新地址无效", 4000], 0],
    ["automatic, up to date", true, async (): Promise<null> => null, null, 0],
    ["automatic, failing", true, async (): Promise<never> => Promise.reject("无法检查更新"), null, 1],
  ] as const)("check: %s", async (_name, automatic, answer, toast, warnings) => {
    const warn = vi.spyOn(console, "warn").mockImplementation(() => {});
    const t = setup({ checkUpdate: vi.fn(answer) as never });
    await t.controller.check(automatic);
    if (toast) expect(t.toast).toHaveBeenCalledWith(...toast);
    else expect(t.toast).not.toHaveBeenCalled();
    expect(warn).toHaveBeenCalledTimes(warnings);
    expect(q(".update-overlay")).toBeNull();
    warn.mockRestore();
  });
});
