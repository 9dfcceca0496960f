// Key combinations are written the way the command table writes them
// ("Mod+Shift+O"); "Mod" is the Ctrl key on every platform this page runs on.

/** The label shown for a key combination: "Mod+Shift+O" reads "Ctrl+Shift+O". */
export function keyLabel(keys?: string | null): string {
  if (!keys) return "";
  return keys
    .split("+")
    .map((piece) => (piece === "Mod" ? "Ctrl" : piece))
    .join("+");
}

/** Keys that only modify others: pressing one moves nothing. */
export const MODIFIER_KEYS: ReadonlySet<string> = new Set(["Control", "Shift", "Alt", "Meta", "AltGraph", "CapsLock"]);

/** True while an input method is composing; such keys belong to the input method, not to us. */
export function isComposing(e: KeyboardEvent): boolean {
  // WebKit reports some composition keys only through the legacy 229 code.
  return e.isComposing || e.keyCode === 229;
}

// The rich editor cancels every Escape it is given, whether it acted on it or
// not; the ones it left alone are marked here so the page can still use them.
const leftAlone = new WeakSet<Event>();

/** Marks an Escape the editor let through as free, unless someone already took it. */
export function leaveEscape(e: KeyboardEvent): void {
  if (!e.defaultPrevented) leftAlone.add(e);
}

/** An Escape nobody has acted on yet: not cancelled, or cancelled only by an editor that did nothing with it. */
export function freeEscape(e: KeyboardEvent): boolean {
  return e.key === "Escape" && !isComposing(e) && (!e.defaultPrevented || leftAlone.has(e));
}

/** Acts on a free Escape: nobody after this takes it again. */
export function takeEscape(e: KeyboardEvent): void {
  leftAlone.delete(e);
  e.preventDefault();
}
