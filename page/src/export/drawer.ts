// The export drawer: a panel at the window's right edge listing the export
// formats, with the switch that lets web images into the export.
import "./drawer.css";

export const TEXT = {
  title: "导出",
  close: "关闭",
  remoteName: "包含网络图片",
  remoteDesc: "默认不请求。勾选后预览并嵌入导出文件",
} as const;

const SVG_OPEN =
  '<svg viewBox="0 0 24 24" width="22" height="22" fill="none" stroke="currentColor" stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">';

export const EXPORT_ROWS = [
  {
    id: "export-html",
    glyph: "web",
    desc: "单文件 HTML，图片嵌在页内",
    svg: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c2.5 2.6 3.8 5.6 3.8 9s-1.3 6.4-3.8 9c-2.5-2.6-3.8-5.6-3.8-9S9.5 5.6 12 3z"/>',
  },
  {
    id: "export-word",
    glyph: "word",
    desc: ".docx，标题、列表和表格可再编辑",
    svg: '<path d="M6 3h8l5 5v13H6z"/><path d="M14 3v5h5"/><path d="M9 13h7M9 17h7"/>',
  },
  {
    id: "export-pdf",
    glyph: "pdf",
    desc: "通过系统打印存成 PDF",
    svg: '<path d="M7 9V3h10v6"/><rect x="3" y="9" width="18" height="8" rx="2"/><path d="M7 14h10v7H7z"/>',
  },
  {
    id: "export-image",
    glyph: "image",
    desc: "PNG 长图，太长会按段分开",
    svg: '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="9.5" r="1.6"/><path d="M3 18l5.5-5 4 3.5 3-2.5L21 18"/>',
  },
] as const;

const CHEVRON = '<path d="M9 6l6 6-6 6"/>';

export interface DrawerOptions {
  /** Runs a command by id. */
  run: (id: string) => void;
  /** A command's title, or undefined when there is no such command (its row is left out). */
  title: (id: string) => string | undefined;
  onClose?: () => void;
  remoteImages: boolean;
  onRemoteImages: (allow: boolean) => void;
  doc?: Document;
}

/** Opens the drawer (replacing one that is open); returns the function that closes it. */
export function openExportDrawer(options: DrawerOptions): () => void {
  const doc = options.doc ?? document;
  doc.querySelectorAll(".overlay.export-overlay").forEach((el) => el.remove());

  const el = <K extends keyof HTMLElementTagNameMap>(tag: K, className: string, text?: string) => {
    const element = doc.createElement(tag);
    element.className = className;
    if (text !== undefined) element.textContent = text;
    return element;
  };
  // Constant markup of the page's own.
  const icon = (className: string, svg: string) => {
    const span = el("span", className);
    span.innerHTML = SVG_OPEN + svg + "</svg>";
    return span;
  };

  const overlay = el("div", "overlay export-overlay");
  const panel = el("div", "export-drawer");
  panel.setAttribute("role", "dialog");
  panel.setAttribute("aria-modal", "true");
  panel.setAttribute("aria-label", TEXT.title);

  const closeButton = el("button", "export-close", "×");
  closeButton.type = "button";
  closeButton.setAttribute("aria-label", TEXT.close);
  closeButton.title = TEXT.close;
  const header = el("div", "export-header");
  header.append(el("div", "export-title", TEXT.title), closeButton);

  const box = doc.createElement("input");
  box.type = "checkbox";
  box.checked = options.remoteImages;
  const remoteText = el("span", "export-remote-text");
  remoteText.append(el("span", "export-remote-name", TEXT.remoteName), el("span", "export-remote-desc", TEXT.remoteDesc));
  const remote = el("label", "export-remote");
  remote.append(box, remoteText);
  box.addEventListener("change", () => options.onRemoteImages(box.checked));

  const list = el("div", "export-list");
  for (const row of EXPORT_ROWS) {
    const title = options.title(row.id);
    if (title === undefined) continue;
    const button = el("button", "export-row");
    button.type = "button";
    button.dataset.command = row.id;
    const text = el("span", "export-text");
    text.append(el("span", "export-name", title.replace(/(…|\.\.\.)$/, "")), el("span", "export-desc", row.desc));
    button.append(icon(`export-glyph ${row.glyph}`, row.svg), text, icon("export-chevron", CHEVRON));
    button.addEventListener("click", () => {
      close();
      options.run(row.id);
    });
    list.append(button);
  }

  panel.append(header, remote, list);
  overlay.append(panel);
  doc.body.append(overlay);

  let closed = false;
  const onKey = (e: KeyboardEvent) => {
    if (e.key !== "Escape") return;
    e.preventDefault();
    e.stopPropagation();
    close();
  };
  function close() {
    if (closed) return;
    closed = true;
    overlay.remove();
    doc.removeEventListener("keydown", onKey, true);
    options.onClose?.();
  }
  doc.addEventListener("keydown", onKey, true);
  overlay.addEventListener("mousedown", (e) => {
    if (!panel.contains(e.target as Node)) close();
  });
  closeButton.addEventListener("click", close);
  return close;
}
