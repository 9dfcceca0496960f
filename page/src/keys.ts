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

/** True while an input method is composing; such keys belong to the input method, not to us. */
export function isComposing(e: KeyboardEvent): boolean {
  // WebKit reports some composition keys only through the legacy 229 code.
  return e.isComposing || e.keyCode === 229;
}
