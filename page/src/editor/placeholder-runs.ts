// Placeholders of a long document's off-screen blocks, gathered into runs.
// An engine places every child of the editor's element again whenever one of
// them changes size: at thousands of top-level blocks most of a keystroke's
// layout (and part of its paint) went into placing placeholders nobody sees.
// So the first placeholder of each run of neighbours stands for the run (its
// bottom padding holds the heights of those after it but the last) and those
// between take no part in layout. Every placeholder keeps its own height, and
// `blockBox` answers where any block lies as though every placeholder were
// laid out.

/** Own height of every placeholder element, in px. */
const heights = new WeakMap<Element, number>();
/** Placeholders out of layout: the run's first placeholder and the distance from its top to theirs. */
const folded = new WeakMap<Element, { head: Element; offset: number }>();
/** Bottom padding written on a run's first placeholder (the heights of those out of layout). */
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
 * Placeholders per run at most. WebKit's editing walks over the elements out
 * of layout that lie between laid-out ones on every keystroke, at a cost that
 * grows faster than their number (15,000 of them: 2.4 s a key); a run of
 * this many, with its first and last placeholder in layout, keeps that walk
 * short, while the elements in layout stay a small share of all.
 */
export const MAX_RUN = 64;

function show(el: HTMLElement, paddingPx: number): void {
  if (folded.delete(el)) el.style.display = "";
  setPadding(el, paddingPx);
}

/** One run: the first placeholder in layout with the heights of all but the last in its padding, the last in layout by itself. */
function place(run: readonly HTMLElement[]): void {
  const head = run[0]!;
  let offset = heights.get(head)!;
  for (let i = 1; i < run.length - 1; i++) {
    const el = run[i]!;
    const before = folded.get(el);
    if (!before) el.style.display = "none";
    if (before?.head !== head || before.offset !== offset) folded.set(el, { head, offset });
    setPadding(el, 0);
    offset += heights.get(el)!;
  }
  show(head, offset - heights.get(head)!);
  if (run.length > 1) show(run[run.length - 1]!, 0);
}

/**
 * Gathers the placeholders among `root`'s children into runs of neighbours,
 * each standing in layout as two elements. Writes only what changed since
 * the last time.
 */
export function gatherRuns(root: HTMLElement): void {
  let run: HTMLElement[] = [];
  const close = () => {
    if (run.length > 0) place(run);
    run = [];
  };
  for (let el = root.firstElementChild as HTMLElement | null; el; el = el.nextElementSibling as HTMLElement | null) {
    if (!heights.has(el)) {
      close();
      continue;
    }
    run.push(el);
    if (run.length === MAX_RUN) close();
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
