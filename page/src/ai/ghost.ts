// Ghost completion: after a pause at the end of a paragraph the service is
// asked how the text goes on, and the answer shows dimmed after the caret.
// Tab takes it, Escape drops it and pauses suggestions for a while, any
// other edit or caret move drops it. Nothing is asked while an input method
// composes.
import { Plugin, PluginKey, TextSelection, type EditorState } from "@milkdown/kit/prose/state";
import { Decoration, DecorationSet, type EditorView } from "@milkdown/kit/prose/view";
import { aiEnv, hasAiEnv } from "./env";

export const IDLE_MS = 600;
export const COOLDOWN_MS = 2500;
export const BEFORE_SPAN = 2000;
export const AFTER_SPAN = 600;
export const MIN_BEFORE = 4;

export interface GhostCompletion {
  accept(): boolean;
  reject(): boolean;
  clear(): void;
  has(): boolean;
  now(): Promise<void>;
  release(): void;
}

interface Suggestion {
  text: string;
  pos: number;
}

export const GHOST_KEY = new PluginKey<Suggestion | null>("ai-ghost");
const controllers = new WeakMap<EditorView, GhostCompletion & { reset(): void }>();

export function ghostOf(view: EditorView): GhostCompletion | undefined {
  return controllers.get(view);
}

/** Answer clean-up: a run of white space holding a line break becomes one space. */
export function normaliseSuggestion(text: string): string {
  return text.replace(/\s*\n\s*/g, " ").trim();
}

function createGhost(view: EditorView, clock: { now(): number } = Date): GhostCompletion & { reset(): void; onDocChange(): void; onSelection(): void; suggestion(): Suggestion | null } {
  const doc = view.dom.ownerDocument;
  const win = doc.defaultView ?? window;
  let suggestion: Suggestion | null = null;
  let version = 0;
  let seq = 0;
  let inFlight: string | null = null;
  let composing = false;
  let cooldownUntil = 0;
  let timer: number | undefined;

  const redraw = () => {
    if (!view.isDestroyed) view.dispatch(view.state.tr.setMeta(GHOST_KEY, true));
  };
  const stopTimer = () => {
    if (timer !== undefined) win.clearTimeout(timer);
    timer = undefined;
  };
  const on = () => hasAiEnv() && aiEnv().store.completionOn && view.editable;
  const schedule = () => {
    stopTimer();
    if (on()) timer = win.setTimeout(() => void ask(), IDLE_MS);
  };

  function snapshot() {
    const { state } = view;
    const sel = state.selection;
    const caret = sel.from;
    const $pos = sel.$from;
    const d = state.doc;
    const before = d.textBetween(Math.max(0, caret - BEFORE_SPAN), caret, "\n", "\n");
    const after = d.textBetween(caret, Math.min(d.content.size, caret + AFTER_SPAN), "\n", "\n");
    const enabled =
      on() &&
      sel.empty &&
      $pos.parent.type.name === "paragraph" &&
      $pos.parentOffset === $pos.parent.content.size &&
      !composing &&
      clock.now() >= cooldownUntil &&
      before.trim().length >= MIN_BEFORE;
    return { caret, before, after, enabled };
  }

  async function ask() {
    stopTimer();
    const snap = snapshot();
    if (!snap.enabled) return;
    const key = `${version}:${snap.caret}:${[...snap.before].slice(-64).join("")}`;
    if (key === inFlight) return;
    const mine = ++seq;
    inFlight = key;
    const startVersion = version;
    let answer = "";
    try {
      answer = await aiEnv().store.complete(snap.before, snap.after);
    } catch {
      return;
    } finally {
      if (inFlight === key) inFlight = null;
    }
    if (mine !== seq || view.isDestroyed) return;
    const text = normaliseSuggestion(answer);
    if (!text || version !== startVersion || view.state.selection.from !== snap.caret || !view.state.selection.empty) return;
    suggestion = { text, pos: snap.caret };
    redraw();
  }

  const onCompositionStart = () => {
    composing = true;
    stopTimer();
  };
  const onCompositionEnd = () => {
    composing = false;
    schedule();
  };
  const onKey = (e: KeyboardEvent) => {
    if (!suggestion || e.isComposing) return;
    if (e.key === "Tab" && !e.shiftKey && !e.ctrlKey && !e.altKey && !e.metaKey) {
      e.preventDefault();
      e.stopPropagation();
      api.accept();
    } else if (e.key === "Escape") {
      e.preventDefault();
      e.stopPropagation();
      api.reject();
    }
  };
  view.dom.addEventListener("compositionstart", onCompositionStart);
  view.dom.addEventListener("compositionend", onCompositionEnd);
  view.dom.addEventListener("keydown", onKey, true);

  const api = {
    suggestion: () => suggestion,
    has: () => suggestion !== null,
    accept() {
      if (!suggestion) return false;
      const { text } = suggestion;
      const pos = Math.min(suggestion.pos, view.state.doc.content.size);
      suggestion = null;
      const tr = view.state.tr.insertText(text, pos);
      tr.setSelection(TextSelection.create(tr.doc, pos + text.length));
      view.dispatch(tr.scrollIntoView());
      view.focus();
      return true;
    },
    reject() {
      if (!suggestion) return false;
      suggestion = null;
      cooldownUntil = clock.now() + COOLDOWN_MS;
      redraw();
      view.focus();
      return true;
    },
    clear() {
      if (!suggestion) return;
      suggestion = null;
      redraw();
    },
    now: () => ask(),
    reset() {
      stopTimer();
      seq++;
      suggestion = null;
      cooldownUntil = 0;
      inFlight = null;
    },
    release() {
      api.reset();
      view.dom.removeEventListener("compositionstart", onCompositionStart);
      view.dom.removeEventListener("compositionend", onCompositionEnd);
      view.dom.removeEventListener("keydown", onKey, true);
    },
    onDocChange() {
      version++;
      const had = suggestion !== null;
      suggestion = null;
      if (on()) schedule();
      else stopTimer();
      // Redrawn without it right after this change is done.
      if (had) win.setTimeout(redraw, 0);
    },
    onSelection() {
      if (!suggestion) return;
      suggestion = null;
      win.setTimeout(redraw, 0);
    },
  };
  return api;
}

function ghostDecorations(view: EditorView | null, state: EditorState): DecorationSet | null {
  const ghost = view ? (controllers.get(view) as ReturnType<typeof createGhost> | undefined) : undefined;
  const s = ghost?.suggestion();
  if (!s || !state.selection.empty || state.selection.from !== s.pos) return null;
  const doc = view!.dom.ownerDocument;
  return DecorationSet.create(state.doc, [
    Decoration.widget(
      s.pos,
      () => {
        const span = doc.createElement("span");
        span.className = "ai-ghost";
        span.textContent = s.text;
        return span;
      },
      { side: 1, key: "ai-ghost" },
    ),
  ]);
}

export function ghostPlugin(clock?: { now(): number }): Plugin {
  let current: EditorView | null = null;
  return new Plugin({
    key: GHOST_KEY,
    props: {
      decorations: (state) => ghostDecorations(current, state),
    },
    view(view) {
      current = view;
      const ghost = createGhost(view, clock);
      controllers.set(view, ghost);
      return {
        update(v, prev) {
          if (v.state.doc !== prev.doc) ghost.onDocChange();
          else if (!v.state.selection.eq(prev.selection)) ghost.onSelection();
        },
        destroy() {
          ghost.release();
          controllers.delete(view);
        },
      };
    },
  });
}

/** When a rich editor is created or its whole content replaced. */
export function resetGhost(view: EditorView): void {
  controllers.get(view)?.reset();
}
