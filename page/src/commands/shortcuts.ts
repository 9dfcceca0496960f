// The keyboard shortcuts: key presses become combinations written the way the
// command table writes them, and one capture-phase listener runs the command
// bound to a combination before the editors see the key.
import { isComposing } from "../keys";
import { BUILTIN_SHORTCUTS, CommandTable, type CommandRow } from "./table";

const CODE_NAMES: Record<string, string> = {
  Tab: "Tab",
  Slash: "/",
  Comma: ",",
  Equal: "=",
  Minus: "-",
  NumpadAdd: "=",
  NumpadSubtract: "-",
  Numpad0: "0",
};

/** The key's name from its physical position, so shortcuts follow the key whatever the layout. */
export function keyName(e: Pick<KeyboardEvent, "code" | "key">): string {
  if (/^F\d+$/.test(e.key)) return e.key;
  const named = CODE_NAMES[e.code];
  if (named) return named;
  const letter = /^Key([A-Z])$/.exec(e.code);
  if (letter) return letter[1];
  const digit = /^Digit(\d)$/.exec(e.code);
  if (digit) return digit[1];
  return e.key;
}

export function keyCombination(e: Pick<KeyboardEvent, "code" | "key" | "ctrlKey" | "altKey" | "shiftKey">): string {
  const parts: string[] = [];
  if (e.ctrlKey) parts.push("Mod");
  if (e.altKey) parts.push("Alt");
  if (e.shiftKey) parts.push("Shift");
  parts.push(keyName(e));
  return parts.join("+");
}

/** Built-in keys first; a table entry replaces a built-in one with the same combination. */
export function buildShortcutMap(table: readonly CommandRow[] = CommandTable): Map<string, string> {
  const map = new Map<string, string>(BUILTIN_SHORTCUTS.map(([keys, id]) => [keys, id]));
  for (const command of table) {
    if (command.keys) map.set(command.keys.replace(/^Ctrl\+/, "Mod+"), command.id);
  }
  return map;
}

const MARKS = new Set(["bold", "italic", "strikethrough", "inline-code"]);
const TAB_COMMANDS = new Set(["next-tab", "prev-tab", ...Array.from({ length: 9 }, (_, i) => `tab-${i + 1}`)]);

export interface ShortcutOptions {
  doc: Document;
  run(id: string): void;
  /** Whether a command has something to run; keys of the others are left alone. */
  has(id: string): boolean;
  isRichEditor(): boolean;
  hasMultipleTabs(): boolean;
}

/** Installs the dispatcher; answers its removal. */
export function installShortcuts(options: ShortcutOptions): () => void {
  const { doc } = options;
  const shortcuts = buildShortcutMap();
  const onKey = (e: KeyboardEvent) => {
    if (isComposing(e) || e.metaKey) return;
    const id = shortcuts.get(keyCombination(e));
    if (!id || !options.has(id)) return;
    if (MARKS.has(id) && options.isRichEditor()) return;
    if (TAB_COMMANDS.has(id) && !options.hasMultipleTabs()) return;
    e.preventDefault();
    e.stopPropagation();
    options.run(id);
  };
  doc.addEventListener("keydown", onKey, true);
  return () => doc.removeEventListener("keydown", onKey, true);
}
