// The window's pinned files: the shell keeps the list (shared by every
// window); the page asks for it again after each change and hands it to the
// side list. These run at once, outside the tab queue: pinning never touches
// the open documents.
import type { PinnedEntry, ShellBridge } from "../bridge";
import { baseName, dirName, samePath } from "../paths";
import type { UiState } from "../ui-state";

export const PIN_TEXT = {
  pinFailed: "无法置顶：",
  pinned: (name: string) => `已置顶《${name}》`,
  firstPin: "已置顶。以后打开的就是这份文件，在任何编辑器里的修改都是同一份。",
  saveFirst: "先把这个文档保存到磁盘，再置顶",
  noneNew: "选中的文件已经在置顶里",
  oneNew: "已置顶 1 个文件",
  manyNew: (n: number) => `已置顶 ${n} 个文件`,
  unpinFailed: "无法取消置顶：",
  unpinned: (dir: string) => `已取消置顶，文件还在 ${dir}`,
  relinkFailed: "无法重新定位：",
  relinked: (name: string) => `已重新定位到《${name}》`,
} as const;

export const FIRST_PIN_TOAST_MS = 6000;

export interface PinOptions {
  bridge: Pick<ShellBridge, "listPinned" | "pinFile" | "unpinFile" | "relinkPinned" | "pickDocuments" | "setSetting">;
  state: Pick<UiState, "pinned" | "settings" | "doc">;
  toast(text: string, duration?: number): void;
  /** Receives the list after every reload. */
  show(entries: PinnedEntry[]): void;
}

export interface PinOperations {
  reloadPinned(): Promise<void>;
  pinPath(path: string, options?: { quiet?: boolean }): Promise<boolean>;
  pinCurrent(): Promise<void>;
  pinMany(): Promise<void>;
  unpinPath(path: string): Promise<void>;
  relinkPin(path: string): Promise<void>;
  isPinned(path: string): boolean;
}

export function errorText(e: unknown): string {
  return e instanceof Error ? e.message : String(e);
}

export function createPinOperations(options: PinOptions): PinOperations {
  const { bridge, state, toast } = options;

  async function reloadPinned() {
    try {
      const list = await bridge.listPinned();
      if (Array.isArray(list)) state.pinned = [...list];
    } catch {
      // The list shown stays as it was.
    }
    options.show(state.pinned);
  }

  const isPinned = (path: string) => state.pinned.some((entry) => samePath(entry.path, path));

  async function pinPath(path: string, { quiet = false }: { quiet?: boolean } = {}) {
    try {
      await bridge.pinFile(path);
    } catch (e) {
      toast(PIN_TEXT.pinFailed + errorText(e));
      return false;
    }
    await reloadPinned();
    if (!quiet) {
      if (state.settings.pinHintSeen === true) {
        toast(PIN_TEXT.pinned(baseName(path)));
      } else {
        state.settings.pinHintSeen = true;
        bridge.setSetting("pinHintSeen", true).catch(() => {
          // Shown once more next time; nothing else depends on it.
        });
        toast(PIN_TEXT.firstPin, FIRST_PIN_TOAST_MS);
      }
    }
    return true;
  }

  async function pinCurrent() {
    const path = state.doc.path;
    if (!path) {
      toast(PIN_TEXT.saveFirst);
      return;
    }
    await pinPath(path);
  }

  async function pinMany() {
    const chosen = await bridge.pickDocuments();
    if (!Array.isArray(chosen) || chosen.length === 0) return;
    let added = 0;
    for (const path of chosen) {
      const already = isPinned(path);
      // Quiet: one toast for the whole choice, below.
      if ((await pinPath(path, { quiet: true })) && !already) added += 1;
    }
    await reloadPinned();
    toast(added === 0 ? PIN_TEXT.noneNew : added === 1 ? PIN_TEXT.oneNew : PIN_TEXT.manyNew(added));
  }

  async function unpinPath(path: string) {
    const entry = state.pinned.find((p) => samePath(p.path, path));
    try {
      await bridge.unpinFile(path);
    } catch (e) {
      toast(PIN_TEXT.unpinFailed + errorText(e));
      await reloadPinned();
      return;
    }
    await reloadPinned();
    toast(PIN_TEXT.unpinned(entry?.dir || dirName(path)));
  }

  async function relinkPin(path: string) {
    const chosen = await bridge.pickDocuments();
    const file = Array.isArray(chosen) ? chosen[0] : undefined;
    if (!file) return;
    try {
      await bridge.relinkPinned(path, file);
    } catch (e) {
      toast(PIN_TEXT.relinkFailed + errorText(e));
      await reloadPinned();
      return;
    }
    await reloadPinned();
    toast(PIN_TEXT.relinked(baseName(file)));
  }

  return { reloadPinned, pinPath, pinCurrent, pinMany, unpinPath, relinkPin, isPinned };
}
