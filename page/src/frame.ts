// Placeholder frame: shows the empty state, asks the shell what this window
// is for, and reports paths the shell sends. The full frame replaces it.
import type { ShellBridge, WindowInitPayload } from "./bridge";

export interface FrameOptions {
  doc: Document;
  bridge: Pick<ShellBridge, "init" | "on">;
}

export interface FrameHandle {
  emptyState: HTMLElement;
  ready: Promise<WindowInitPayload | null>;
}

export function showToast(doc: Document, text: string): void {
  const toast = doc.getElementById("toast");
  if (toast) toast.textContent = text;
}

export function startFrame({ doc, bridge }: FrameOptions): FrameHandle {
  const emptyState = doc.getElementById("empty-state");
  if (!emptyState) throw new Error("page skeleton is missing #empty-state");
  emptyState.hidden = false;
  doc.body.classList.add("empty");

  const ready = (async () => {
    await bridge.on<{ path: string; isDir: boolean }>("open-path", (payload) => {
      showToast(doc, JSON.stringify(payload));
    });
    try {
      const init = await bridge.init();
      doc.documentElement.classList.add(init.platform);
      doc.body.dataset.startup = init.startup.kind;
      return init;
    } catch (err) {
      showToast(doc, String(err));
      return null;
    }
  })();
  return { emptyState, ready };
}
