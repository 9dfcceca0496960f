// Keys typed before an editor can take them: while the page starts, a
// document opens or the view is switched, the editor does not exist yet or
// is still hidden, and the keys would go to the page's body and be lost.
// Held here, they are typed into the editor once it shows, in order, at its
// caret.

import type { Mark } from "@milkdown/kit/prose/model";
import type { EditorState } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { USER_EDIT } from "./opening";

export interface HeldKey {
  key: string;
  shiftKey: boolean;
}

/** Keys with a meaning of their own in an editor that are worth keeping; any other non-printing key is let be. */
const EDITING_KEYS = new Set(["Enter", "Backspace", "Delete", "Tab"]);

let held: HeldKey[] = [];
let holders = 0;
/** Holders that will place the keys themselves (a view switch): an editor opening meanwhile leaves them. */
let claims = 0;
/** An editor that showed while the keys were claimed: it takes them if the claim is let go before it is done. */
let waiting: EditorView | null = null;
let sink: ((key: HeldKey) => void) | null = null;
let listening: Document | null = null;
/** The key events held here (cancelled here, not by an editor that acted on them). */
const heldEvents = new WeakSet<Event>();

/** Whether a key pressed with focus on `target` would have been typed into the editor, had it been there. */
function unclaimed(event: KeyboardEvent): boolean {
  if (event.defaultPrevented || event.isComposing || event.ctrlKey || event.metaKey || event.altKey) return false;
  if (event.key.length !== 1 && !EDITING_KEYS.has(event.key)) return false;
  const target = event.target;
  const doc = (target as Node | null)?.ownerDocument ?? document;
  // Only keys that nothing else on the page would take: focus on the body itself.
  return target === doc.body || target === doc.documentElement || target === doc;
}

function onKeyDown(event: KeyboardEvent) {
  if (!unclaimed(event)) return;
  event.preventDefault();
  heldEvents.add(event);
  const key = { key: event.key, shiftKey: event.shiftKey };
  if (sink) sink(key);
  else held.push(key);
}

/** Whether `event` was held here, to be typed into an editor later. */
export function wasHeld(event: Event): boolean {
  return heldEvents.has(event);
}

/** Holds unclaimed keys on `doc` until the returned function is called (and every other holder let go). */
export function holdKeys(doc: Document): () => void {
  holders++;
  // Whoever holds keys now waits for an editor still to come; one that took them before is on its way out.
  sink = null;
  if (!listening) {
    listening = doc;
    doc.addEventListener("keydown", onKeyDown, true);
  }
  let released = false;
  return () => {
    if (released) return;
    released = true;
    holders--;
    if (holders > 0 || !listening) return;
    listening.removeEventListener("keydown", onKeyDown, true);
    listening = null;
    held = [];
    sink = null;
  };
}

/**
 * Holds unclaimed keys like `holdKeys`, and keeps them from an editor that
 * opens meanwhile (`sendKeysTo`): the caller hands them on with `sendKeys`
 * once the new view is where the user will type.
 */
export function claimKeys(doc: Document): () => void {
  claims++;
  const release = holdKeys(doc);
  let released = false;
  return () => {
    if (released) return;
    released = true;
    claims--;
    // Let go while an editor that showed meanwhile is still opening: it takes the keys from now on, at its caret.
    const view = claims === 0 ? waiting : null;
    if (claims === 0) waiting = null;
    if (view && !view.isDestroyed) {
      view.focus();
      sendKeysTo(view);
    }
    release();
  };
}

/**
 * The marks text typed at an empty caret at the start of a text block
 * should get, when they differ from what the editor would give it: without a
 * link that starts the block (a link mark is inclusive, so the kit would
 * write the text into the link's). Null when nothing needs changing.
 */
export function marksBeforeLink({ selection, storedMarks }: Pick<EditorState, "selection" | "storedMarks">): readonly Mark[] | null {
  const { empty, $from } = selection;
  if (!empty || storedMarks || $from.parentOffset !== 0 || !$from.parent.isTextblock) return null;
  const marks = $from.marks();
  const outside = marks.filter((m) => m.type.name !== "link");
  return outside.length === marks.length ? null : outside;
}

/** Types one key into `view` as the editor would have handled it. */
export function typeKey(view: EditorView, { key, shiftKey }: HeldKey): void {
  const event = new KeyboardEvent("keydown", { key, shiftKey, bubbles: true, cancelable: true });
  // Key bindings (Enter splits the block, Backspace joins) dispatch through the view; theirs are the user's too.
  const dispatch = view.dispatch.bind(view);
  view.dispatch = (tr) => dispatch(tr.setMeta(USER_EDIT, true));
  try {
    if (view.someProp("handleKeyDown", (f) => f(view, event))) return;
    const { from, to, empty, $from } = view.state.selection;
    // Within a text block the engine itself deletes a character; the bindings only handle block edges.
    if (key === "Backspace" || key === "Delete") {
      const back = key === "Backspace";
      if (!empty) view.dispatch(view.state.tr.deleteSelection());
      else if (back ? $from.parentOffset > 0 : $from.parentOffset < $from.parent.content.size) {
        view.dispatch(view.state.tr.delete(back ? from - 1 : from, back ? from : from + 1));
      }
      return;
    }
    if (key.length !== 1) return;
    // Held keys go where the caret was put for them, the start of a block: before a link that starts it, not into it.
    const before = marksBeforeLink(view.state);
    const deflt = () => {
      const tr = view.state.tr;
      if (before) tr.setStoredMarks(before);
      return tr.insertText(key, from, to);
    };
    if (view.someProp("handleTextInput", (f) => f(view, from, to, key, deflt))) return;
    view.dispatch(deflt());
  } finally {
    view.dispatch = dispatch;
  }
}

/** `view` is all in: keys still claimed then are the claimer's to place (see `sendKeysTo`). */
export function doneOpening(view: EditorView): void {
  if (waiting === view) waiting = null;
}

/**
 * From now on, held keys and the unclaimed keys that follow go to `type`, in
 * order. Answers whether there were held keys.
 */
export function sendKeys(type: (key: HeldKey) => void): boolean {
  const had = held.length > 0;
  for (const key of held.splice(0)) type(key);
  sink = type;
  return had;
}

/**
 * From now on, held keys and the unclaimed keys that follow are typed into
 * `view` (focused, its caret kept where it is). Answers whether there were
 * held keys. Nothing while a view switch has claimed the keys (unless the
 * switch lets them go while this view is still there).
 */
export function sendKeysTo(view: EditorView): boolean {
  if (claims > 0) {
    waiting = view;
    return false;
  }
  return sendKeys((key) => {
    if (view.isDestroyed) return;
    view.focus();
    typeKey(view, key);
  });
}
