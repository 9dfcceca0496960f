// Popup menus: the more menu, tab context menus, AI entry points. One menu at
// a time; it closes on a choice, on Escape or on a press anywhere outside it.

import { isComposing } from "./keys";

export interface MenuItem {
  label: string;
  hint?: string;
  /** Any value other than undefined makes the menu reserve room for check marks. */
  checked?: boolean;
  disabled?: boolean;
  run: () => void;
}

export type MenuEntry = MenuItem | "separator";

export interface MenuPoint {
  x: number;
  y: number;
  /** Where the menu grows from; an origin ending in "right" aligns the animation to the right. */
  origin?: string;
}

export type MenuAnchor = Element | MenuPoint;

export interface MenuInput {
  placeholder?: string;
  onSubmit?: (text: string) => void;
  autoFocus?: boolean;
}

export interface MenuOptions {
  title?: string;
  input?: MenuInput;
}

export const MENU_INPUT_PLACEHOLDER = "输入要求，回车生成…";
export const MENU_INPUT_GO = "生成";

const GAP = 4;
const MARGIN = 8;

export interface AnchorBox {
  top: number;
  bottom: number;
  right: number;
}

export interface MenuPlacement {
  left: number;
  top: number;
  upwards: boolean;
  /** Set only when the menu is taller than the room it gets. */
  maxHeight: number | null;
  transformOrigin: string;
}

/**
 * Where a menu of the given size goes. An element anchor opens below it with
 * its right edges aligned; a point anchor opens at the point. The menu flips
 * above when it does not fit below and there is more room above.
 */
export function placeMenu(
  anchor: AnchorBox | MenuPoint,
  menu: { width: number; height: number },
  viewport: { width: number; height: number },
): MenuPlacement {
  const isPoint = !("bottom" in anchor);
  const below = isPoint ? anchor.y : anchor.bottom + GAP;
  const above = isPoint ? anchor.y : anchor.top - GAP;
  const roomBelow = viewport.height - below - MARGIN;
  const roomAbove = above - MARGIN;
  const upwards = menu.height > roomBelow && roomAbove > roomBelow;
  const limit = Math.min(Math.max(120, upwards ? roomAbove : roomBelow), viewport.height - 2 * MARGIN);
  const tall = menu.height > limit;
  const shown = tall ? limit : menu.height;
  const left = isPoint ? anchor.x : anchor.right - menu.width;
  const top = upwards ? above - shown : below;
  const clamp = (value: number, size: number, total: number) =>
    Math.max(MARGIN, Math.min(value, total - size - MARGIN));
  const rightSide = !isPoint || (anchor.origin ?? "").endsWith("right");
  return {
    left: clamp(left, menu.width, viewport.width),
    top: clamp(top, shown, viewport.height),
    upwards,
    maxHeight: tall ? limit : null,
    transformOrigin: `${upwards ? "bottom" : "top"} ${rightSide ? "right" : "left"}`,
  };
}

let closeOpen: (() => void) | null = null;

/**
 * Takes the `title` off what lies under the pointer, and off whatever it
 * moves onto outside the menu, until the answered function puts them back.
 * A web view that draws native tooltips shows one after a pause below the
 * pointer; opened at the pointer, the menu's rounded corner leaves the row
 * beneath it under the pointer, and its tooltip would cover the first items.
 */
export function quietTooltips(doc: Document, menu: Element, under: Iterable<Element>): () => void {
  const taken = new Map<Element, string>();
  const quiet = (start: Element | null) => {
    for (let el = start; el; el = el.parentElement) {
      if (menu.contains(el)) return;
      const title = el.getAttribute("title");
      if (title === null || taken.has(el)) continue;
      taken.set(el, title);
      el.removeAttribute("title");
    }
  };
  for (const el of under) quiet(el);
  const onOver = (e: Event) => quiet(e.target instanceof Element ? e.target : null);
  doc.addEventListener("mouseover", onOver, true);
  return () => {
    doc.removeEventListener("mouseover", onOver, true);
    // A title set again meanwhile is the newer one.
    for (const [el, title] of taken) if (!el.hasAttribute("title")) el.setAttribute("title", title);
    taken.clear();
  };
}

/** Opens a menu and answers the function that closes it (harmless to call twice). */
export function showPopupMenu(items: MenuEntry[], anchor: MenuAnchor, options: MenuOptions = {}): () => void {
  closeOpen?.();
  const doc = anchor instanceof Element ? anchor.ownerDocument : document;
  const win = doc.defaultView ?? window;

  const menu = doc.createElement("div");
  menu.className = "popup-menu";
  menu.setAttribute("role", "menu");
  if (items.some((item) => item !== "separator" && item.checked !== undefined)) menu.classList.add("with-check");

  let closed = false;
  let armTimer: ReturnType<typeof setTimeout> | undefined;
  let speakAgain = () => {};
  const close = () => {
    if (closed) return;
    closed = true;
    speakAgain();
    if (armTimer !== undefined) clearTimeout(armTimer);
    win.removeEventListener("mousedown", onPress, true);
    win.removeEventListener("keydown", onKey, true);
    menu.remove();
    if (closeOpen === close) closeOpen = null;
  };

  if (options.title) {
    const title = doc.createElement("div");
    title.className = "menu-title";
    title.textContent = options.title;
    menu.append(title);
  }

  let input: HTMLInputElement | null = null;
  const submit = options.input?.onSubmit;
  if (options.input && typeof submit === "function") {
    const form = doc.createElement("form");
    form.className = "menu-input-row";
    input = doc.createElement("input");
    input.type = "text";
    input.className = "menu-input";
    input.maxLength = 200;
    input.spellcheck = false;
    input.placeholder = options.input.placeholder ?? MENU_INPUT_PLACEHOLDER;
    const go = doc.createElement("button");
    go.type = "submit";
    go.className = "menu-input-go";
    go.textContent = MENU_INPUT_GO;
    form.append(input, go);
    form.addEventListener("submit", (e) => {
      e.preventDefault();
      const text = input!.value.trim();
      if (!text) return;
      close();
      submit(text);
    });
    menu.append(form);
  }

  for (const item of items) {
    if (item === "separator") {
      const sep = doc.createElement("div");
      sep.className = "separator";
      menu.append(sep);
      continue;
    }
    const button = doc.createElement("button");
    button.type = "button";
    button.className = "item";
    button.setAttribute("role", item.checked === undefined ? "menuitem" : "menuitemcheckbox");
    if (item.checked !== undefined) button.setAttribute("aria-checked", String(item.checked));
    if (item.checked) button.classList.add("checked");
    const label = doc.createElement("span");
    label.className = "label";
    label.textContent = item.label;
    const hint = doc.createElement("span");
    hint.className = "hint";
    hint.textContent = item.hint ?? "";
    button.append(label, hint);
    if (item.disabled) {
      button.disabled = true;
    } else {
      button.addEventListener("click", () => {
        close();
        item.run();
      });
    }
    menu.append(button);
  }

  doc.body.append(menu);
  const pointedAt = anchor instanceof Element ? [anchor] : (doc.elementsFromPoint?.(anchor.x, anchor.y) ?? []);
  speakAgain = quietTooltips(doc, menu, pointedAt);

  const rect = menu.getBoundingClientRect();
  const box = anchor instanceof Element ? anchor.getBoundingClientRect() : anchor;
  const place = placeMenu(box, rect, { width: win.innerWidth, height: win.innerHeight });
  if (place.maxHeight !== null) {
    menu.style.maxHeight = `${place.maxHeight}px`;
    menu.classList.add("scroll");
  }
  menu.style.left = `${place.left}px`;
  menu.style.top = `${place.top}px`;
  menu.style.transformOrigin = place.transformOrigin;
  if (place.upwards) menu.classList.add("upwards");

  function onPress(e: MouseEvent) {
    if (!(e.target instanceof Node) || !menu.contains(e.target)) close();
  }

  function onKey(e: KeyboardEvent) {
    if (isComposing(e)) return;
    if (e.key === "Escape") {
      // The menu owns this Escape: the find bar and focus mode must not see it.
      e.preventDefault();
      e.stopPropagation();
      close();
      return;
    }
    const inInput = input !== null && doc.activeElement === input;
    if (e.key === "ArrowDown" || e.key === "ArrowUp" || (!inInput && (e.key === "Home" || e.key === "End"))) {
      const buttons = [...menu.querySelectorAll<HTMLButtonElement>("button.item:not(:disabled)")];
      if (buttons.length === 0) return;
      const at = buttons.indexOf(doc.activeElement as HTMLButtonElement);
      let next: number;
      if (e.key === "Home") next = 0;
      else if (e.key === "End") next = buttons.length - 1;
      else if (e.key === "ArrowDown") next = at < 0 ? 0 : (at + 1) % buttons.length;
      else next = at < 0 ? buttons.length - 1 : (at - 1 + buttons.length) % buttons.length;
      e.preventDefault();
      e.stopPropagation();
      buttons[next].focus();
    }
  }

  // Armed from the next tick, so the press or key that opened the menu does not close it again.
  armTimer = setTimeout(() => {
    armTimer = undefined;
    if (closed) return;
    win.addEventListener("mousedown", onPress, true);
    win.addEventListener("keydown", onKey, true);
    if (options.input?.autoFocus) input?.focus();
  }, 0);

  closeOpen = close;
  return close;
}
