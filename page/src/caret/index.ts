// One drawn caret that glides between positions in whatever text field or
// editor has the focus. The native caret of that host is made transparent
// while the drawn one serves it; with reduced motion the native caret stays.
import "./caret.css";

export interface SmoothCaret {
  refresh(instant?: boolean): void;
  destroy(): void;
}

interface Rect {
  left: number;
  top: number;
  right?: number;
  bottom?: number;
  height?: number;
}
interface Point {
  x: number;
  y: number;
  h: number;
}

/** What the caret needs of the mounted editor: its kind and its view. */
export interface CaretEditor {
  kind: string;
  view?: unknown;
}

interface RichView {
  dom: Element;
  composing?: boolean;
  state: { selection: { empty: boolean; head: number; node?: unknown } };
  coordsAtPos(pos: number): Rect;
  domAtPos?(pos: number): { node: Node };
}
interface SourceView {
  contentDOM: Element;
  composing?: boolean;
  state: { selection: { ranges: readonly { empty: boolean }[]; main: { head: number; empty: boolean } } };
  coordsAtPos(pos: number): Rect | null;
}

const TEXT_INPUTS = new Set(["", "text", "search", "url", "email", "password", "tel"]);
const MIRRORED = [
  "box-sizing", "padding-top", "padding-right", "padding-bottom", "padding-left",
  "border-top-width", "border-right-width", "border-bottom-width", "border-left-width",
  "border-top-style", "border-right-style", "border-bottom-style", "border-left-style",
  "font-family", "font-size", "font-weight", "font-style", "font-variant",
  "letter-spacing", "word-spacing", "line-height", "text-indent", "text-transform", "text-align",
  "tab-size", "direction", "overflow-wrap", "word-break",
];
const REDUCED = "(prefers-reduced-motion: reduce)";
const FOLLOW_UP_MS = 18;
const MOVING_MS = 360;
const SCROLLING_MS = 120;
/** The blink: shown, then dimmed, within the 1.06 s period. */
export const BLINK_ON_MS = 600;
export const BLINK_OFF_MS = 460;
const half = (n: number) => Math.round(n * 2) / 2;
const px = (value: string | undefined) => {
  const n = parseFloat(value ?? "");
  return Number.isFinite(n) ? n : NaN;
};

/** The caret's place and height from the rectangle at it; null when nothing sensible comes out. */
export function caretFromRect(rect: Rect, fontSize: number, fallbackHeight?: number): Point | null {
  const size = fontSize > 0 && Number.isFinite(fontSize) ? fontSize : 15;
  const rectHeight = rect.height ?? (rect.bottom !== undefined ? rect.bottom - rect.top : NaN);
  const line = rectHeight > 0 ? rectHeight : fallbackHeight && fallbackHeight > 0 ? fallbackHeight : 1.3 * size;
  const h = Math.max(15, Math.min(Math.round(1.38 * size), Math.round(line)));
  const x = half(rect.left);
  const y = half(rect.top + Math.max(0, (line - h) / 2));
  return [x, y, h].every(Number.isFinite) && h > 0 ? { x, y, h } : null;
}

/** The element whose caret is drawn for this focused element, or null. */
export function caretHost(el: Element | null): HTMLElement | null {
  if (!(el instanceof HTMLElement) || el.closest("[data-native-caret]")) return null;
  if (el instanceof HTMLTextAreaElement) return el.disabled || el.readOnly ? null : el;
  if (el instanceof HTMLInputElement) return !el.disabled && !el.readOnly && TEXT_INPUTS.has(el.getAttribute("type")?.toLowerCase() ?? "") ? el : null;
  // The nearest element that says whether it is editable decides.
  const host = el.closest<HTMLElement>("[contenteditable]");
  const ce = host?.getAttribute("contenteditable")?.toLowerCase();
  return host && (ce === "" || ce === "true" || ce === "plaintext-only") ? host : null;
}

export function createSmoothCaret(options: { doc?: Document; getEditor: () => CaretEditor | null | undefined }): SmoothCaret {
  const doc = options.doc ?? document;
  const win = doc.defaultView;
  if (!doc.body || !win) return { refresh() {}, destroy() {} };

  const caret = doc.createElement("div");
  caret.id = "nw-smooth-caret";
  caret.className = "smooth-caret";
  caret.setAttribute("aria-hidden", "true");
  doc.body.append(caret);
  let mirror: HTMLDivElement | null = null;

  let host: HTMLElement | null = null;
  let drawnHost: HTMLElement | null = null;
  let last: Point | null = null;
  let visible = false;
  let pointerDown = false;
  let pointerOnHost = false;
  let scrolling = false;
  let pendingInstant = false;
  let frame = 0;
  let followUp: ReturnType<typeof setTimeout> | undefined;
  let movingTimer: ReturnType<typeof setTimeout> | undefined;
  let scrollTimer: ReturnType<typeof setTimeout> | undefined;
  let blinkTimer: ReturnType<typeof setTimeout> | undefined;
  const reduced = win.matchMedia?.(REDUCED);

  const mark = (el: HTMLElement | null, on: boolean) => {
    if (!el) return;
    const targets = [el, el.closest<HTMLElement>(".cm-editor")];
    for (const t of targets) {
      if (!t) continue;
      if (on) t.setAttribute("data-smooth-caret", "active");
      else t.removeAttribute("data-smooth-caret");
    }
  };
  // The blink switches between two states on a timer. An endless eased
  // animation would make the engine draw every frame while nobody types,
  // which the desktop program's software renderer pays for with whole cores.
  const stopBlink = () => {
    clearTimeout(blinkTimer);
    blinkTimer = undefined;
    caret.classList.remove("is-dim", "is-blinking");
  };
  const blink = (dim: boolean) => {
    blinkTimer = setTimeout(() => {
      caret.classList.add("is-blinking");
      caret.classList.toggle("is-dim", dim);
      blink(!dim);
    }, dim ? BLINK_ON_MS : BLINK_OFF_MS);
  };
  /** Fully shown from now, as a caret that has just moved is. */
  const restartBlink = () => {
    stopBlink();
    blink(true);
  };
  const hide = () => {
    visible = false;
    stopBlink();
    caret.classList.remove("is-visible", "is-moving");
  };
  const forget = () => {
    hide();
    mark(host, false);
    host = null;
  };

  function inputPoint(el: HTMLInputElement | HTMLTextAreaElement): Point | null {
    if (el.selectionStart === null || el.selectionStart !== el.selectionEnd) return null;
    const box = el.getBoundingClientRect();
    if (box.width < 4 || box.height < 4) return null;
    const style = win!.getComputedStyle(el);
    if (!mirror) {
      mirror = doc.createElement("div");
      mirror.className = "smooth-caret-mirror";
      mirror.setAttribute("aria-hidden", "true");
      doc.body.append(mirror);
    }
    const m = mirror;
    for (const p of MIRRORED) m.style.setProperty(p, style.getPropertyValue(p));
    const area = el instanceof HTMLTextAreaElement;
    if (area) {
      m.style.whiteSpace = "pre-wrap";
      m.style.width = `${el.clientWidth + px(style.borderLeftWidth) + px(style.borderRightWidth)}px`;
      m.style.height = "";
    } else {
      m.style.whiteSpace = "pre";
      m.style.width = "auto";
      m.style.height = `${box.height}px`;
      m.style.overflowWrap = "normal";
    }
    const value = el instanceof HTMLInputElement && el.type === "password" ? "•".repeat(el.value.length) : el.value;
    const at = el.selectionStart;
    const marker = doc.createElement("span");
    marker.textContent = "\u200b";
    m.replaceChildren(doc.createTextNode(value.slice(0, at)), marker, doc.createTextNode(value.slice(at)));
    const fontSize = px(style.fontSize) > 0 ? px(style.fontSize) : 14;
    const lineHeight = px(style.lineHeight) > 0 ? px(style.lineHeight) : Math.round(1.35 * fontSize);
    const markerHeight = marker.getBoundingClientRect().height;
    const h = Math.max(14, Math.min(Math.round(1.36 * fontSize), Math.round(markerHeight > 0 ? markerHeight : lineHeight)));
    const mirrorBox = m.getBoundingClientRect();
    const markBox = marker.getBoundingClientRect();
    const x = box.left + (markBox.left - mirrorBox.left) - el.scrollLeft;
    let y: number;
    if (area) {
      y = box.top + (markBox.top - mirrorBox.top) - el.scrollTop + Math.max(0, (lineHeight - h) / 2);
    } else {
      const top = box.top + px(style.borderTopWidth) + px(style.paddingTop);
      const bottom = box.bottom - px(style.borderBottomWidth) - px(style.paddingBottom);
      y = top + (bottom - top - h) / 2;
    }
    if (x < box.left - 2 || x > box.right + 2 || y + h < box.top - 2 || y > box.bottom + 2) return null;
    return { x, y, h };
  }

  const fontSizeAt = (node: Node | null, fallback: number) => {
    const el = node instanceof Element ? node : node?.parentElement;
    const size = el ? px(win!.getComputedStyle(el).fontSize) : NaN;
    return size > 0 ? size : fallback;
  };

  function selectionRect(): { rect: Rect; at: Element } | null {
    const sel = doc.getSelection();
    if (!sel || sel.rangeCount === 0 || !sel.isCollapsed || !host?.contains(sel.anchorNode)) return null;
    const range = sel.getRangeAt(0);
    const node = range.startContainer;
    const offset = range.startOffset;
    const usable = (r: DOMRect | undefined) => r && r.height > 0 && (r.left > 0 || r.top > 0);
    const holder = (node instanceof Element ? node : node.parentElement) ?? host;
    const first = range.getClientRects?.()[0];
    if (usable(first)) return { rect: first!, at: holder };
    const bounds = range.getBoundingClientRect?.();
    if (usable(bounds)) return { rect: bounds, at: holder };
    const charRect = (text: Node, from: number, to: number) => {
      const r = doc.createRange();
      r.setStart(text, from);
      r.setEnd(text, to);
      return r.getBoundingClientRect();
    };
    if (node.nodeType === Node.TEXT_NODE) {
      const length = node.textContent?.length ?? 0;
      if (offset > 0) {
        const r = charRect(node, offset - 1, offset);
        if (r.height > 0) return { rect: { left: r.right, top: r.top, height: r.height }, at: holder };
      } else if (length > 0) {
        const r = charRect(node, 0, 1);
        if (r.height > 0) return { rect: { left: r.left, top: r.top, height: r.height }, at: holder };
      }
    } else if (node instanceof Element) {
      const virtual = (n: Node | undefined) => n instanceof Element && n.classList.contains("prosemirror-virtual-cursor");
      const before = node.childNodes[offset - 1];
      const after = node.childNodes[offset];
      if (before && !virtual(before)) {
        if (before.nodeType === Node.TEXT_NODE && before.textContent) {
          const r = charRect(before, before.textContent.length - 1, before.textContent.length);
          if (r.height > 0) return { rect: { left: r.right, top: r.top, height: r.height }, at: holder };
        } else if (before instanceof Element) {
          const r = before.getBoundingClientRect();
          if (r.height > 0) return { rect: { left: r.right, top: r.top, height: r.height }, at: holder };
        }
      }
      if (after && !virtual(after)) {
        const r = after instanceof Element ? after.getBoundingClientRect() : charRect(after, 0, Math.min(1, after.textContent?.length ?? 0));
        if (r.height > 0) return { rect: { left: r.left, top: r.top, height: r.height }, at: holder };
      }
    }
    const style = win!.getComputedStyle(holder);
    const box = holder.getBoundingClientRect();
    const size = px(style.fontSize) > 0 ? px(style.fontSize) : 15;
    const line = px(style.lineHeight) > 0 ? px(style.lineHeight) : Math.round(1.4 * size);
    return {
      rect: { left: box.left + px(style.borderLeftWidth) + px(style.paddingLeft), top: box.top + px(style.borderTopWidth) + px(style.paddingTop), height: Math.min(box.height, line) },
      at: holder,
    };
  }

  /** Undefined: the editor had no answer; null: no caret. */
  function editorPoint(el: HTMLElement): Point | null | undefined {
    const editor = options.getEditor();
    const view = editor?.view as (RichView & SourceView) | undefined;
    if (!view) return undefined;
    if (editor!.kind === "rich" && view.dom === el) {
      if (view.composing) return null;
      const sel = view.state.selection;
      if (!sel.empty || sel.node) return null;
      const rect = view.coordsAtPos(sel.head);
      return caretFromRect(rect, fontSizeAt(view.domAtPos?.(sel.head).node ?? null, 16));
    }
    if (editor!.kind === "source" && view.contentDOM === el) {
      if (view.composing) return null;
      const sel = view.state.selection;
      if (sel.ranges.length !== 1 || !sel.main.empty) return null;
      const rect = view.coordsAtPos(sel.main.head);
      return rect ? caretFromRect(rect, fontSizeAt(el, 14)) : undefined;
    }
    return undefined;
  }

  function regionPoint(el: HTMLElement): Point | null {
    let point = editorPoint(el);
    if (point === undefined) {
      const found = selectionRect();
      point = found ? caretFromRect(found.rect, fontSizeAt(found.at, 15)) : null;
    }
    if (!point) return null;
    const pane = el.closest("#rich-pane, #source-pane, .cm-scroller");
    const a = el.getBoundingClientRect();
    const b = pane ? pane.getBoundingClientRect() : a;
    const left = Math.max(a.left, b.left) - 4;
    const right = Math.min(a.right, b.right) + 4;
    const top = Math.max(a.top, b.top) - 4;
    const bottom = Math.min(a.bottom, b.bottom) + 4;
    if (point.x < left || point.x > right || point.y + point.h < top || point.y > bottom) return null;
    return point;
  }

  const covered = (el: HTMLElement) =>
    [...doc.querySelectorAll<HTMLElement>(".overlay")].some((o) => !o.hidden && o.isConnected && !o.contains(el) && win!.getComputedStyle(o).display !== "none");

  function update(instant: boolean) {
    if (reduced?.matches) {
      forget();
      return;
    }
    const next = caretHost(doc.activeElement);
    if (!next || !next.isConnected || covered(next)) {
      forget();
      return;
    }
    if (next !== host) mark(host, false);
    const changed = next !== drawnHost;
    host = next;
    let point: Point | null = null;
    try {
      point = next instanceof HTMLInputElement || next instanceof HTMLTextAreaElement ? inputPoint(next) : regionPoint(next);
    } catch {
      point = null;
    }
    if (!point) {
      hide();
      mark(next, true);
      return;
    }
    mark(next, true);
    const x = half(point.x);
    const y = half(point.y);
    const h = Math.round(point.h);
    const jump = scrolling || instant || !visible || changed;
    const moved = !!last && (Math.abs(last.x - x) > 0.25 || Math.abs(last.y - y) > 0.25 || last.h !== h);
    if (jump) caret.classList.add("is-instant");
    caret.style.height = `${h}px`;
    caret.style.transform = `translate3d(${x}px, ${y}px, 0)`;
    caret.classList.add("is-visible");
    if (jump && !scrolling) {
      void caret.offsetWidth;
      caret.classList.remove("is-instant");
    }
    if (moved && !changed && !scrolling) {
      caret.classList.add("is-moving");
      clearTimeout(movingTimer);
      movingTimer = setTimeout(() => caret.classList.remove("is-moving"), MOVING_MS);
    }
    if (jump || moved || changed || !blinkTimer) restartBlink();
    visible = true;
    drawnHost = next;
    last = { x, y, h };
  }

  function schedule(instant = false, withFollowUp = true) {
    if (instant) pendingInstant = true;
    if (!frame) {
      frame = win!.requestAnimationFrame(() => {
        frame = 0;
        const i = pendingInstant;
        pendingInstant = false;
        update(i);
      });
    }
    if (withFollowUp) {
      clearTimeout(followUp);
      followUp = setTimeout(() => schedule(false, false), FOLLOW_UP_MS);
    }
  }

  const listeners: [EventTarget, string, EventListener, boolean][] = [];
  const on = (target: EventTarget, type: string, fn: EventListener, capture = true) => {
    target.addEventListener(type, fn, capture);
    listeners.push([target, type, fn, capture]);
  };
  on(doc, "focusin", () => schedule(true));
  on(doc, "focusout", () =>
    setTimeout(() => {
      if (!caretHost(doc.activeElement)) forget();
    }, 0),
  );
  on(doc, "input", () => schedule());
  on(doc, "keydown", () => schedule());
  on(doc, "keyup", () => schedule(false, false));
  on(doc, "pointerdown", (e) => {
    const p = e as PointerEvent;
    if (p.button !== 0) return;
    const target = p.target instanceof Element ? p.target : null;
    const onHost = !!target && !!caretHost(target.closest("input, textarea, [contenteditable]") ?? target);
    if (!onHost) return;
    pointerDown = true;
    pointerOnHost = true;
    schedule(true, false);
  });
  on(doc, "pointerup", () => {
    const instant = pointerOnHost;
    pointerDown = false;
    pointerOnHost = false;
    schedule(instant);
  });
  on(doc, "pointercancel", () => {
    pointerDown = false;
    pointerOnHost = false;
  });
  on(
    doc,
    "selectionchange",
    () => {
      if (!caretHost(doc.activeElement)) return;
      const sel = doc.getSelection();
      if (pointerDown && sel && !sel.isCollapsed) hide();
      else schedule(pointerDown);
    },
    false,
  );
  for (const type of ["compositionstart", "compositionupdate", "compositionend"]) on(doc, type, () => schedule());
  const onScroll = () => {
    if (!visible && !host) return;
    scrolling = true;
    caret.classList.add("is-instant");
    clearTimeout(scrollTimer);
    scrollTimer = setTimeout(() => {
      scrolling = false;
      caret.classList.remove("is-instant");
    }, SCROLLING_MS);
    schedule(true);
  };
  on(doc, "scroll", onScroll);
  on(win, "resize", onScroll);
  on(win, "blur", hide, false);
  const onReduced = () => schedule(true);
  reduced?.addEventListener?.("change", onReduced);
  const layoutChanged = () => {
    if (visible || host) schedule(true);
  };
  const panes = doc.getElementById("panes");
  const resize = panes && typeof ResizeObserver !== "undefined" ? new ResizeObserver(layoutChanged) : null;
  if (panes) resize?.observe(panes);
  const children = typeof MutationObserver !== "undefined" ? new MutationObserver(layoutChanged) : null;
  children?.observe(doc.body, { childList: true });

  return {
    refresh(instant = false) {
      schedule(instant);
    },
    destroy() {
      if (frame) win.cancelAnimationFrame(frame);
      for (const t of [followUp, movingTimer, scrollTimer, blinkTimer]) clearTimeout(t);
      for (const [target, type, fn, capture] of listeners.splice(0)) target.removeEventListener(type, fn, capture);
      reduced?.removeEventListener?.("change", onReduced);
      resize?.disconnect();
      children?.disconnect();
      forget();
      caret.remove();
      mirror?.remove();
    },
  };
}

/** The page's caret part. */
export function caretPart(context: { doc: Document; state: { editor: unknown } }): SmoothCaret {
  return createSmoothCaret({ doc: context.doc, getEditor: () => context.state.editor as CaretEditor | null });
}
