// Putting a freshly parsed document into a rich editor's view without holding
// the page. The view is built once, empty, and the document goes in by
// transactions: a new editor state would make every plug-in view of the kit
// (menus, toolbars, handles) be torn down and built again, and switching the
// view between read-only and editable restyles every element of a long
// document. While the document goes in, a guard keeps everything else from
// changing it: the user's typing and any plug-in that would treat the
// opening as an edit (table fixing rewrites uneven tables).

import { Fragment, type Node } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey, Selection } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { nextTask } from "../markdown/chunked-parser";
import { OPENING_DOCUMENT } from "./lazy-controller";

/**
 * A long document goes in by stages: first this many top-level blocks (and
 * the last one), then the rest a batch per task. The view builds every
 * block's element in one update, so thousands of blocks at once would hold
 * the page for hundreds of milliseconds. The first stage holds more blocks
 * than the lazy renderer's first window can (a screen, 40 px a block at the
 * smallest estimate), so that window is the one the whole document gets.
 */
export const OPEN_FIRST_BLOCKS = 80;
export const OPEN_BATCH_BLOCKS = 300;

export interface OpeningGuard {
  readonly plugin: Plugin;
  /** Whether only opening transactions may change the document now. */
  readonly holding: boolean;
  /**
   * Makes the plug-ins' follow-up transactions wait while the guard holds: a
   * document change they would append is turned away anyway, and working it
   * out for every stage walks the whole, growing document (table alignment
   * resolves every cell it was handed).
   */
  quiet(plugins: readonly Plugin[]): void;
  /** From now on only opening transactions may change the document. */
  hold(): void;
  /** Lets every change through again; true when some change was turned away meanwhile. */
  release(): boolean;
}

export function openingGuard(): OpeningGuard {
  let holding = false;
  let turnedAway = false;
  const plugin = new Plugin({
    key: new PluginKey("tolva-opening"),
    filterTransaction(tr) {
      if (!holding || !tr.docChanged || tr.getMeta(OPENING_DOCUMENT) === true) return true;
      turnedAway = true;
      return false;
    },
    props: {
      handleDOMEvents: {
        // Typing would change the page's text before any transaction exists; stop it at the source.
        beforeinput(_view, event) {
          if (!holding) return false;
          event.preventDefault();
          return true;
        },
      },
    },
  });
  type Append = NonNullable<Plugin["spec"]["appendTransaction"]>;
  const quieted = new WeakSet<Append>();
  return {
    plugin,
    get holding() {
      return holding;
    },
    quiet(plugins) {
      for (const p of plugins) {
        const spec = p.spec as { appendTransaction?: Append };
        const append = spec.appendTransaction;
        if (!append || quieted.has(append)) continue;
        const quiet: Append = function (this: Plugin, ...args) {
          return holding ? null : append.apply(this, args);
        };
        quieted.add(quiet);
        spec.appendTransaction = quiet;
      }
    },
    hold() {
      holding = true;
      turnedAway = false;
    },
    release() {
      holding = false;
      return turnedAway;
    },
  };
}

/**
 * Replaces the view's (empty) document with `doc`, in stages when it is long.
 * `install` puts `doc` in whole as a new state; it is the fallback when the
 * staged result differs from `doc`, or when something was turned away by the
 * guard (the page may then show text the state does not hold).
 */
export async function putInStages(view: EditorView, doc: Node, guard: OpeningGuard, install: (doc: Node) => void): Promise<void> {
  const blocks: Node[] = [];
  doc.forEach((block) => blocks.push(block));
  const last = blocks.length - 1;
  const opening = () => view.state.tr.setMeta(OPENING_DOCUMENT, true).setMeta("addToHistory", false);
  let turnedAway = false;
  // Parsing ended with a slice of its own; the first screen gets a task to itself.
  await nextTask();
  if (view.isDestroyed) throw new Error("the editor was destroyed while it opened");
  guard.hold();
  try {
    // The real last block comes with the first stage, so nothing is appended after a list or table that only looks last.
    const first = last <= OPEN_FIRST_BLOCKS ? blocks : [...blocks.slice(0, OPEN_FIRST_BLOCKS), blocks[last]!];
    const tr = opening().replaceWith(0, view.state.doc.content.size, Fragment.fromArray(first));
    view.dispatch(tr.setSelection(Selection.atStart(tr.doc)));
    view.dom.style.visibility = "";
    for (let shown = OPEN_FIRST_BLOCKS; shown < last; shown += OPEN_BATCH_BLOCKS) {
      await nextTask();
      if (view.isDestroyed) throw new Error("the editor was destroyed while it opened");
      const batch = Fragment.fromArray(blocks.slice(shown, Math.min(shown + OPEN_BATCH_BLOCKS, last)));
      const at = view.state.doc.content.size - (view.state.doc.lastChild?.nodeSize ?? 0);
      view.dispatch(opening().insert(at, batch));
    }
  } finally {
    turnedAway = guard.release();
  }
  if (turnedAway || !view.state.doc.eq(doc)) install(doc);
}
