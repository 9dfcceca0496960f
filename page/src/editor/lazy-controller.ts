// The lazy renderer of long documents registers one controller per view it
// manages; everything else (scroll restore, outline jumps, find) asks for it
// here and falls back to plain scrolling when a view has none.

import type { Node } from "@milkdown/kit/prose/model";
import type { EditorView } from "@milkdown/kit/prose/view";

export interface LazyController {
  /** Re-measures and moves the rendered window now. */
  refresh(): void;
  /** Makes the block holding `pos` real. */
  reveal(pos: number): void;
  /** First block whose bottom lies below the pane's top, and by how many pixels its top lies above it. */
  topBlock(): { pos: number; offset: number } | null;
  /** Scrolls so that the block holding `pos` lies `offset` px above the pane's top (negative: below). */
  scrollToBlock(target: { pos: number; offset?: number }): void;
}

/**
 * Transaction meta: the document change keeps positions where they were
 * (an attribute-only rewrite), so position holders need not map through it.
 */
export const POSITIONS_UNCHANGED = "tolvaPositionsUnchanged";

/** A document with at least this many top-level blocks when it opens renders lazily. */
export const LAZY_MIN_BLOCKS = 200;

/** Transaction meta: the transaction puts the document the editor opens with into its view. */
export const OPENING_DOCUMENT = "tolvaOpeningDocument";

const controllers = new WeakMap<EditorView, LazyController>();

/** Registers the controller of `view`; the returned function removes it. */
export function registerLazyController(view: EditorView, controller: LazyController): () => void {
  controllers.set(view, controller);
  return () => {
    if (controllers.get(view) === controller) controllers.delete(view);
  };
}

export function lazyControllerOf(view: EditorView): LazyController | undefined {
  return controllers.get(view);
}

// The rich editor's view starts out empty and is handed its real first
// document later (parsed in slices). Whether a view renders lazily depends on
// that document, and has to be settled before it is drawn.
const openingHooks = new WeakMap<EditorView, (doc: Node, long: boolean) => void>();

/** Lets the lazy renderer of `view` see the document the editor opens with; the returned function removes the hook. */
export function onOpeningDocument(view: EditorView, hook: (doc: Node, long: boolean) => void): () => void {
  openingHooks.set(view, hook);
  return () => {
    if (openingHooks.get(view) === hook) openingHooks.delete(view);
  };
}

/**
 * Announces the document `view` is about to show first, before it is
 * installed; `long` when it is only the first part of a long one.
 */
export function announceOpeningDocument(view: EditorView, doc: Node, long = false): void {
  openingHooks.get(view)?.(doc, long);
}
