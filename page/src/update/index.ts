// The update dialog: one modal driven by one controller. It offers a newer
// release with its notes, downloads it with a progress bar and restarts into
// it once the page has saved its work. Everything goes through the bridge.
import type { ShellBridge, UpdateInfo, UpdateStatus } from "../bridge";
import { errorText as describeError } from "../errors";
import { parseNotes } from "./notes";

export const UPDATE_TEXT = {
  availableTitle: "发现新版本",
  downloadingTitle: "正在下载更新",
  readyTitle: "更新已就绪",
  restartingTitle: "正在保存并重新启动…",
  errorTitle: "更新未能完成",
  close: "关闭",
  later: "稍后再说",
  updateNow: "立即更新",
  restartLater: "稍后重启",
  restartNow: "立即重启",
  retry: "重试",
  cancelDownload: "取消下载",
  connecting: "正在连接下载服务器…",
  restartingBody: "正在保存当前文档并安装新版本，请稍候。",
  defaultSummary: "包含功能改进与问题修复，建议立即升级体验最新版本。",
  defaultError: "下载更新失败，请检查网络连接后重试。",
  ready: (version: string) => `NoteWisp v${version} 已下载并校验完成，重新启动后即可使用新版本。`,
  upToDate: (version: string) => `已是最新版本（${version}）`,
} as const;

export const MANUAL_CHECK_TOAST_MS = 4000;

export type UpdateState = "idle" | "available" | "downloading" | "ready" | "restarting" | "error";

export interface UpdateProgress {
  downloaded: number;
  total?: number | null;
}

type UpdateApi = Pick<
  ShellBridge,
  "checkUpdate" | "downloadUpdate" | "cancelUpdate" | "restartToUpdate" | "updateStatus" | "on"
>;

export interface UpdateControllerOptions {
  /** An element to hide at once (the frame's old banner slot), or none. */
  banner?: HTMLElement | null;
  api: UpdateApi;
  toast: (text: string, duration?: number) => void;
  /** The application's version, for the "up to date" toast. */
  appVersion: () => Promise<string>;
  beforeRestart: () => Promise<void>;
  onClose: () => void;
  doc?: Document;
}

export interface UpdateController {
  check(automatic: boolean): Promise<void>;
  recheck(): Promise<void>;
  status(): Promise<UpdateStatus>;
  /** The quit that a restart started has ended with this window still open. */
  quitEnded(): void;
  readonly state: UpdateState;
}

const ICON =
  '<svg viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="1.8" stroke-linecap="round" stroke-linejoin="round">' +
  '<path d="M12 16V5m-4.5 4.5L12 5l4.5 4.5"/><path d="M5 19h14"/></svg>';

const megabytes = (bytes: number) => `${(bytes / 1024 / 1024).toFixed(1)} MB`;

interface Action {
  label: string;
  run: () => void;
  primary?: boolean;
}

export function createUpdateController(options: UpdateControllerOptions): UpdateController {
  const doc = options.doc ?? document;
  const { api, toast } = options;
  if (options.banner) options.banner.hidden = true;

  let state: UpdateState = "idle";
  let release: UpdateInfo | null = null;
  let dismissed: string | null = null;
  let errorText = "";
  // Each download's number: the answer of one the user cancelled is ignored.
  let downloads = 0;
  let overlay: HTMLElement | null = null;
  let elements: {
    title: HTMLElement;
    version: HTMLElement;
    close: HTMLButtonElement;
    body: HTMLElement;
    actions: HTMLElement;
  } | null = null;

  const el = <K extends keyof HTMLElementTagNameMap>(tag: K, className?: string, text?: string) => {
    const node = doc.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined) node.textContent = text;
    return node;
  };

  const closable = () => state !== "downloading" && state !== "restarting";

  function onKey(e: KeyboardEvent) {
    if (e.key !== "Escape" || !overlay?.isConnected || !closable()) return;
    e.preventDefault();
    e.stopPropagation();
    dismiss();
  }

  // The dialog is modal: the page behind it (the editor focused at the end of
  // start-up, a tab switch) does not take the keyboard from it, so Enter runs
  // the offered action. Other overlays and menus opened over it keep theirs.
  function onFocusIn(e: FocusEvent) {
    const target = e.target instanceof Element ? e.target : null;
    if (!overlay?.isConnected || !target || target.closest(".overlay, .popup-menu")) return;
    const home = elements?.actions.querySelector<HTMLElement>("button.primary") ?? overlay.querySelector<HTMLElement>(".update-modal");
    home?.focus();
  }

  function open() {
    if (overlay && elements) return elements;
    overlay = el("div", "overlay update-overlay");
    overlay.setAttribute("role", "presentation");
    const modal = el("div", "update-modal");
    modal.tabIndex = -1;
    modal.setAttribute("role", "dialog");
    modal.setAttribute("aria-modal", "true");
    modal.setAttribute("aria-labelledby", "update-modal-title");
    const head = el("div", "update-modal-head");
    const icon = el("div", "update-modal-icon");
    icon.setAttribute("aria-hidden", "true");
    icon.innerHTML = ICON;
    const titles = el("div", "update-modal-titles");
    const title = el("div", "update-modal-title");
    title.id = "update-modal-title";
    const version = el("div", "update-modal-version");
    titles.append(title, version);
    const close = el("button", "update-modal-close icon-button", "×");
    close.type = "button";
    close.title = UPDATE_TEXT.close;
    close.setAttribute("aria-label", UPDATE_TEXT.close);
    close.addEventListener("click", () => dismiss());
    head.append(icon, titles, close);
    const body = el("div", "update-modal-body");
    const actions = el("div", "update-modal-actions");
    modal.append(head, body, actions);
    overlay.append(modal);
    overlay.addEventListener("mousedown", (e) => {
      if (e.target === overlay) dismiss();
    });
    doc.addEventListener("keydown", onKey, true);
    doc.addEventListener("focusin", onFocusIn, true);
    doc.body.append(overlay);
    elements = { title, version, close, body, actions };
    return elements;
  }

  function remove() {
    doc.removeEventListener("keydown", onKey, true);
    doc.removeEventListener("focusin", onFocusIn, true);
    overlay?.remove();
    overlay = null;
    elements = null;
  }

  function renderVersion(target: HTMLElement) {
    target.replaceChildren();
    const version = release?.version;
    target.hidden = !version;
    if (!version) return;
    const current = release?.currentVersion;
    if (current && current !== version) {
      target.append(
        el("span", "update-ver-current", `v${current}`),
        el("span", "update-ver-arrow", "→"),
        el("span", "update-ver-next", `v${version}`),
      );
    } else {
      target.append(el("span", "update-ver-next", `NoteWisp v${version}`));
    }
  }

  function renderNotes(): HTMLElement {
    const notes = parseNotes(release?.notes);
    const box = el("div", "update-modal-notes");
    box.append(el("p", "update-modal-summary", notes.summary ?? UPDATE_TEXT.defaultSummary));
    if (notes.items.length > 0) {
      const list = el("ul", "update-modal-list");
      for (const item of notes.items) list.append(el("li", undefined, item));
      box.append(list);
    }
    return box;
  }

  function show(next: Exclude<UpdateState, "idle">) {
    state = next;
    const e = open();
    renderVersion(e.version);
    e.close.hidden = !closable();
    const summary = (text: string) => el("p", "update-modal-summary", text);
    let title: string;
    let actions: Action[] = [];
    switch (next) {
      case "available":
        title = UPDATE_TEXT.availableTitle;
        e.body.replaceChildren(renderNotes());
        actions = [
          { label: UPDATE_TEXT.later, run: dismiss },
          { label: UPDATE_TEXT.updateNow, run: () => void download(), primary: true },
        ];
        break;
      case "downloading": {
        title = UPDATE_TEXT.downloadingTitle;
        const track = el("div", "update-progress-track is-indeterminate");
        track.append(el("div", "update-progress-fill"));
        e.body.replaceChildren(track, el("div", "update-progress-text", UPDATE_TEXT.connecting));
        // The dialog does not close while it downloads, but a download that
        // hangs must never hold the window: it can always be called off.
        actions = [{ label: UPDATE_TEXT.cancelDownload, run: cancelDownload }];
        break;
      }
      case "ready":
        title = UPDATE_TEXT.readyTitle;
        e.body.replaceChildren(summary(UPDATE_TEXT.ready(release?.version ?? "")));
        actions = [
          { label: UPDATE_TEXT.restartLater, run: dismiss },
          { label: UPDATE_TEXT.restartNow, run: () => void restart(), primary: true },
        ];
        break;
      case "restarting":
        title = UPDATE_TEXT.restartingTitle;
        e.body.replaceChildren(summary(UPDATE_TEXT.restartingBody));
        break;
      case "error":
        title = UPDATE_TEXT.errorTitle;
        e.body.replaceChildren(el("p", "update-modal-error", errorText || UPDATE_TEXT.defaultError));
        actions = [
          { label: UPDATE_TEXT.close, run: dismiss },
          { label: UPDATE_TEXT.retry, run: () => void check(false), primary: true },
        ];
        break;
    }
    e.title.textContent = title;
    e.actions.replaceChildren();
    e.actions.hidden = actions.length === 0;
    let primary: HTMLButtonElement | null = null;
    for (const action of actions) {
      const button = el("button", action.primary ? "text-button primary" : "text-button", action.label);
      button.type = "button";
      button.addEventListener("click", () => action.run());
      e.actions.append(button);
      if (action.primary) primary = button;
    }
    primary?.focus();
  }

  function dismiss() {
    if (!closable()) return;
    dismissed = release?.version ?? dismissed;
    remove();
    state = "idle";
    options.onClose();
  }

  function offer(info: UpdateInfo | null | undefined, automatic: boolean) {
    if (!info || !info.version) return;
    if (automatic && info.version === dismissed) return;
    if (!closable()) return;
    const sameOpen = overlay && release?.version === info.version && (state === "available" || state === "ready");
    if (sameOpen) return;
    release = info;
    show("available");
  }

  async function check(automatic: boolean) {
    if (!automatic) dismissed = null;
    let info: UpdateInfo | null;
    try {
      info = await api.checkUpdate(automatic);
    } catch (e) {
      if (automatic) console.warn("check for updates failed:", e);
      else toast(describeError(e), MANUAL_CHECK_TOAST_MS);
      return;
    }
    if (info) {
      offer(info, automatic);
      return;
    }
    if (automatic) return;
    try {
      toast(UPDATE_TEXT.upToDate(await options.appVersion()));
    } catch {
      // Without the version the toast would say nothing useful.
    }
  }

  async function download() {
    if (!closable()) return;
    const mine = ++downloads;
    show("downloading");
    try {
      const version = await api.downloadUpdate();
      if (mine !== downloads || state !== "downloading") return;
      if (release) release = { ...release, version };
      show("ready");
    } catch (e) {
      if (mine !== downloads || state !== "downloading") return;
      errorText = describeError(e);
      show("error");
    }
  }

  // Like "稍后再说": the dialog closes and automatic checks leave this version
  // alone; the shell keeps the release offered for a manual check.
  function cancelDownload() {
    if (state !== "downloading") return;
    downloads++;
    state = "available";
    dismiss();
    api.cancelUpdate().catch((e) => console.warn("cancelling the update download failed:", e));
  }

  function progress(payload: UpdateProgress) {
    if (state !== "downloading" || !overlay) return;
    const track = overlay.querySelector<HTMLElement>(".update-progress-track");
    const fill = overlay.querySelector<HTMLElement>(".update-progress-fill");
    const text = overlay.querySelector<HTMLElement>(".update-progress-text");
    if (!track || !fill || !text) return;
    const downloaded = Number(payload?.downloaded) || 0;
    const total = Number(payload?.total) || 0;
    if (total > 0) {
      const percent = Math.min(100, Math.max(0, Math.floor((downloaded / total) * 100)));
      track.classList.remove("is-indeterminate");
      fill.style.width = `${percent}%`;
      text.textContent = `已下载 ${percent}%（${megabytes(downloaded)} / ${megabytes(total)}）`;
    } else {
      track.classList.add("is-indeterminate");
      text.textContent = `正在下载更新… ${megabytes(downloaded)}`;
    }
  }

  async function restart() {
    if (state === "restarting") return;
    show("restarting");
    try {
      await options.beforeRestart();
      await api.restartToUpdate();
    } catch (e) {
      // A failed step must not leave a dialog that can never close.
      if ((state as UpdateState) === "restarting") show("ready");
      toast(describeError(e), MANUAL_CHECK_TOAST_MS);
    }
  }

  void api.on<UpdateInfo>("update-available", (info) => offer(info, true));
  void api.on<UpdateProgress>("update-progress", progress);

  return {
    check,
    recheck: () => check(true),
    status: () => api.updateStatus(),
    quitEnded() {
      if (state === "restarting") show("ready");
    },
    get state() {
      return state;
    },
  };
}
