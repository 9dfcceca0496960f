// The frame of the page's own dialogs (settings, help, licences, voice):
// one overlay per kind, closed by Escape (taken in the capture phase so the
// find bar and focus mode behind it keep theirs), a press on the backdrop or
// the close button. Closing runs once.
import { isComposing } from "./keys";

const CLOSE_LABEL = "关闭";

export interface OverlayFrame {
  overlay: HTMLElement;
  panel: HTMLElement;
  header: HTMLElement;
  close: () => void;
  isOpen: () => boolean;
}

export interface OverlayOptions {
  doc: Document;
  kind: string;
  panelClass: string;
  label: string;
  onClose?: () => void;
  /** Runs before the overlay leaves the page. */
  cleanup?: () => void;
  /** No heading row with a close button: the dialog brings its own. */
  bare?: boolean;
}

const open = new Map<string, () => void>();

export function openOverlay(options: OverlayOptions): OverlayFrame {
  const { doc, kind } = options;
  open.get(kind)?.();
  for (const stale of doc.querySelectorAll(`.overlay.${kind}`)) stale.remove();
  const win = doc.defaultView ?? window;

  const overlay = doc.createElement("div");
  overlay.className = `overlay ${kind}`;
  const panel = doc.createElement("div");
  panel.className = options.panelClass;
  panel.setAttribute("role", "dialog");
  panel.setAttribute("aria-modal", "true");
  panel.setAttribute("aria-label", options.label);
  const header = doc.createElement("div");
  header.className = "overlay-head";
  const title = doc.createElement("h2");
  title.textContent = options.label;
  const closeButton = doc.createElement("button");
  closeButton.type = "button";
  closeButton.className = "overlay-close";
  closeButton.textContent = "×";
  closeButton.setAttribute("aria-label", CLOSE_LABEL);
  header.append(title, closeButton);
  if (!options.bare) panel.append(header);
  overlay.append(panel);

  let closed = false;
  const close = () => {
    if (closed) return;
    closed = true;
    options.cleanup?.();
    win.removeEventListener("keydown", onKey, true);
    overlay.remove();
    if (open.get(kind) === close) open.delete(kind);
    options.onClose?.();
  };
  function onKey(e: KeyboardEvent) {
    if (e.key !== "Escape" || isComposing(e) || !overlay.isConnected) return;
    e.preventDefault();
    e.stopPropagation();
    close();
  }
  win.addEventListener("keydown", onKey, true);
  overlay.addEventListener("mousedown", (e) => {
    if (e.target === overlay) close();
  });
  closeButton.addEventListener("click", close);
  open.set(kind, close);
  doc.body.append(overlay);
  return { overlay, panel, header, close, isOpen: () => !closed };
}

export function element<K extends keyof HTMLElementTagNameMap>(
  doc: Document,
  tag: K,
  className?: string,
  text?: string,
): HTMLElementTagNameMap[K] {
  const el = doc.createElement(tag);
  if (className) el.className = className;
  if (text !== undefined) el.textContent = text;
  return el;
}

export function button(doc: Document, className: string, text: string, onClick: () => void): HTMLButtonElement {
  const b = element(doc, "button", className, text);
  b.type = "button";
  b.addEventListener("click", onClick);
  return b;
}
