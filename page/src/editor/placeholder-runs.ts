// Placeholders of a long document's off-screen blocks, gathered into runs.
// An engine places every child of the editor's element again whenever one of
// them changes size: at thousands of top-level blocks most of a keystroke's
// layout (and part of its paint) went into placing placeholders nobody sees.
// So the first placeholder of each run of neighbours stands for the whole run
// (its bottom padding holds the others' heights) and the others take no part
// in layout. Every placeholder keeps its own height, and `blockBox` answers
// where any block lies as though every placeholder were laid out.

/** Own height of every placeholder element, in px. */
const heights = new WeakMap<Element, number>();
/** Placeholders out of layout: the run's first placeholder and the distance from its top to theirs. */
const folded = new WeakMap<Element, { head: Element; offset: number }>();
/** Bottom padding written on a run's first placeholder (the rest of its run). */
const padding = new WeakMap<Element, number>();

/** Makes `el` a placeholder of `px` height (or gives it a new height); the caller gathers the runs again. */
export function setPlaceholderHeight(el: HTMLElement, px: number): void {
  heights.set(el, px);
  el.style.height = `${px}px`;
}

export function isPlaceholder(el: Element): boolean {
  return heights.has(el);
}

function setPadding(el: HTMLElement, px: number): void {
  if ((padding.get(el) ?? 0) === px) return;
  padding.set(el, px);
  el.style.paddingBottom = px ? `${px}px` : "";
}

/**
 * Gathers the placeholders among `root`'s children into runs: the first of
 * each run in layout with the run's height, the others out of it. Writes
 * only what changed since the last time.
 */
export function gatherRuns(root: HTMLElement): void {
  let head: HTMLElement | null = null;
  let offset = 0;
  const close = () => {
    if (head) setPadding(head, offset - heights.get(head)!);
    head = null;
  };
  for (let el = root.firstElementChild as HTMLElement | null; el; el = el.nextElementSibling as HTMLElement | null) {
    const own = heights.get(el);
    if (own === undefined) {
      close();
      continue;
    }
    if (!head) {
      head = el;
      offset = own;
      if (folded.delete(el)) el.style.display = "";
      continue;
    }
    const before = folded.get(el);
    if (!before) el.style.display = "none";
    if (before?.head !== head || before.offset !== offset) folded.set(el, { head, offset });
    setPadding(el, 0);
    offset += own;
  }
  close();
}

/** Where a top-level block's element lies on the screen, a placeholder out of layout included. */
export function blockBox(el: Element): { top: number; bottom: number } {
  const own = heights.get(el);
  if (own === undefined) {
    const r = el.getBoundingClientRect();
    return { top: r.top, bottom: r.bottom };
  }
  const run = folded.get(el);
  const top = run ? run.head.getBoundingClientRect().top + run.offset : el.getBoundingClientRect().top;
  return { top, bottom: top + own };
}
