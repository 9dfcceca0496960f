// The reader view: a read-only view of documents of any size. A worker pages
// and renders the Markdown; this side keeps only the pages near the visible
// area in the DOM, sanitised, with spacers standing in for the rest.

import DOMPurify from "dompurify";
import type { DocumentEditor, EditorServices } from "../documents/editor";
import { lastIndexWhere } from "../editor/bisect";
import type { FindOperations, FindResult, HeadingEntry, ReaderHeading, SourceHeading } from "../editor/handle";
import { shownAddress } from "../editor/image-views";
import { holdInnerPlace, readInnerPlace } from "../documents/inner-place";
import { sendText, unpackHeadings, unpackPages, type PackedHeadings, type PackedPages, type PageInfo } from "./transfer";

export const RENDER_MARGIN = 700;
/**
 * The tallest the stack is laid out. The engines stop laying out a box some
 * 33.5 million px down (a 40 MB text estimates past it), so a longer stack's
 * spacers stand for their pages at a smaller scale; the pages drawn keep
 * their own height.
 */
export const MAX_STACK_PX = 4_000_000;
const ACTIVE_HEADING_PX = 20;
/** A heading counts as passed once it is this far up the pane, as in the editors. */
const HEADING_LINE_PX = 80;
const ELEMENT_TOP_PX = 10;
/** How long a heading jumped to is kept at the top while what lies above it takes its height (pictures, pages). */
const PIN_MS = 4000;
/** What the user does to move the pane themselves, which ends keeping a heading at the top. */
const USER_MOVES = ["wheel", "mousedown", "touchstart", "keydown"] as const;
export const LABEL = "文档阅读";

type FromWorker =
  | { type: "lead"; html: string }
  /** A long text's headings read from its lines, while it is paged. */
  | { type: "outline"; headings: SourceHeading[] }
  /** `first` is page `page`'s HTML (0 when absent), the one holding offset `at` the text was opened at. */
  | { type: "document"; headings: PackedHeadings; first: string; page?: number; at?: number; pages: PackedPages }
  | { type: "words"; count: number }
  | { type: "pages"; id: number; items: [number, string][] }
  | { type: "find"; id: number; counts: number[] }
  | { type: "error"; id?: number; message: string };

export interface ReaderOptions {
  services: Pick<EditorServices, "resolveImage" | "onOpenLink"> & { renderDiagram?: (text: string) => Promise<string> };
  root: HTMLElement;
  scroller: HTMLElement;
  content: string;
  onWordCount?: (count: number) => void;
  /** Aborted before the document is ready: the reader stops and rejects. */
  signal?: AbortSignal;
  /** Starts the worker; the page's own comes from a blob URL. */
  createWorker: () => Worker;
  /** Where in `content` the block to show first starts: the reader opens with it at the top. */
  at?: number;
  /** Called in the task that puts the document's first text in the pane, before the rest is paged. */
  onShown?: () => void;
  /** A long text's headings as its lines have them, while it is paged (the reader's own come with it). */
  onHeadings?: (headings: SourceHeading[]) => void;
}

export interface Reader extends DocumentEditor {
  readonly find: FindOperations;
  getWordCount(): number;
  headings(): ReaderHeading[];
  activeHeading(list: HeadingEntry[]): number;
  scrollToHeading(heading: HeadingEntry): void;
  /** The first block visible at the pane's top: where it starts in the text, its number and how far it lies above the top. */
  topOffset(): { offset: number; block: number; inset: number } | null;
  /** Scrolls the block that starts at `offset` (or holds it) to the pane's top. */
  scrollToOffset(offset: number, inset?: number): Promise<void>;
  /** Scrolls block number `block` to the pane's top. */
  scrollToBlock(block: number, inset?: number): Promise<void>;
}

const PAGE_SANITIZE = { FORBID_TAGS: ["style", "form"], FORBID_ATTR: ["style", "srcset"] };
const SVG_SANITIZE = {
  USE_PROFILES: { svg: true, svgFilters: true, html: true },
  ADD_TAGS: ["foreignObject"],
  HTML_INTEGRATION_POINTS: { foreignobject: true },
};

const finite = (v: unknown): v is number => typeof v === "number" && Number.isFinite(v);

/** Index of the last entry at or before `value` in an ascending list, -1 when none. */
const lastAtOrBefore = (list: ArrayLike<number>, value: number): number => lastIndexWhere(list.length, (i) => list[i]! <= value)!;

export function createReader(options: ReaderOptions): Promise<Reader> {
  const { root, scroller, content, services } = options;
  const doc = root.ownerDocument;
  const win = doc.defaultView ?? window;

  const worker = options.createWorker();
  const article = doc.createElement("article");
  article.className = "reader-document";
  article.tabIndex = -1;
  article.setAttribute("aria-label", LABEL);
  const topSpacer = doc.createElement("div");
  topSpacer.className = "reader-spacer";
  const bottomSpacer = doc.createElement("div");
  bottomSpacer.className = "reader-spacer";
  article.append(topSpacer, bottomSpacer);
  root.append(article);
  scroller.scrollTop = 0;

  let pages: PageInfo[] = [];
  let heights: number[] = [];
  let tops = new Float64Array(1); // tops[i]: top of page i in the stack; tops[n]: total height
  let scale = 1; // of the spacers: 1 unless the stack is taller than MAX_STACK_PX
  let headings: ReaderHeading[] = [];
  let words = 0;
  let counted = false;
  let destroyed = false;
  let leadSection: HTMLElement | null = null;
  let openedAt = false;
  const rendered = new Map<number, HTMLElement>();
  const waiting = new Map<number, (() => void)[]>();
  let windowFrom = 0;
  let windowTo = -1;
  let frame = 0;
  let nextId = 1;
  const pending = new Map<number, { resolve: (v: unknown) => void; reject: (e: Error) => void }>();

  let findQuery = "";
  let findCounts: number[] = [];
  let findTotal = 0;
  let findIndex = -1;
  let findSerial = 0;
  let katex: Promise<typeof import("katex")> | null = null;

  /**
   * Takes the laid-out heights of filled pages in (tops and spacers follow);
   * answers how much the pages before page `above` grew, null when none changed.
   */
  function takeHeights(sections: Iterable<Element>, above: number): number | null {
    let changed = false;
    let shift = 0;
    for (const element of sections) {
      const section = element as HTMLElement;
      const index = Number(section.dataset.page);
      if (!section.isConnected || rendered.get(index) !== section || section.dataset.filled !== "1") continue;
      const height = Math.max(1, section.offsetHeight);
      if (Math.abs(height - heights[index]!) < 0.5) continue;
      if (index < above) shift += height - heights[index]!;
      heights[index] = height;
      changed = true;
    }
    if (!changed) return null;
    recomputeTops();
    placeSpacers();
    return shift;
  }

  // A heading jumped to, kept at the top until the user moves the pane or the time is up: the pictures of
  // its own page, above it, take their height after the jump and would push it down.
  let pin: { el: Element; below: number; until: number } | null = null;
  const unpin = () => {
    pin = null;
  };
  const pinned = () => {
    if (pin && (!pin.el.isConnected || performance.now() > pin.until)) pin = null;
    return pin;
  };

  const resize = new ResizeObserver((entries) => {
    const y = scrollPos();
    const shift = takeHeights(
      entries.map((entry) => entry.target),
      pageAt(y),
    );
    if (shift === null) return;
    const kept = pinned();
    if (kept) scroller.scrollTop += kept.el.getBoundingClientRect().top - scroller.getBoundingClientRect().top - kept.below;
    // Keep what is on screen where it is while pages above it change height.
    else if (scale < 1) setPos(y + shift);
    else if (shift !== 0) scroller.scrollTop += shift;
    updateWindow();
  });

  function recomputeTops() {
    tops = new Float64Array(heights.length + 1);
    for (let i = 0; i < heights.length; i += 1) tops[i + 1] = tops[i]! + heights[i]!;
    scale = total() > MAX_STACK_PX ? MAX_STACK_PX / total() : 1;
  }
  const total = () => tops[heights.length] ?? 0;
  const stackTop = () => article.getBoundingClientRect().top - scroller.getBoundingClientRect().top + scroller.scrollTop + topSpacerOffset();
  // The stack starts where the top spacer starts (the article may have padding).
  const topSpacerOffset = () => topSpacer.getBoundingClientRect().top - article.getBoundingClientRect().top;
  // The stack's y (tops) and the laid-out one differ in the spacers only: above and below the pages drawn.
  const drawnFrom = () => (windowTo < windowFrom ? total() : tops[windowFrom]!);
  const drawnTo = () => (windowTo < windowFrom ? total() : tops[windowTo + 1]!);
  const toLaidOut = (y: number) => {
    if (scale === 1) return y;
    const from = drawnFrom();
    const to = drawnTo();
    if (y <= from) return y * scale;
    if (y <= to) return from * scale + (y - from);
    return from * scale + (to - from) + (y - to) * scale;
  };
  const toStack = (laidOut: number) => {
    if (scale === 1) return laidOut;
    const from = drawnFrom();
    const to = drawnTo();
    const start = from * scale;
    if (laidOut <= start) return laidOut / scale;
    if (laidOut <= start + (to - from)) return from + (laidOut - start);
    return to + (laidOut - start - (to - from)) / scale;
  };
  const scrollPos = () => toStack(scroller.scrollTop - stackTop());
  const setPos = (y: number) => {
    scroller.scrollTop = stackTop() + toLaidOut(y);
  };
  const pageAt = (y: number) => Math.max(0, Math.min(heights.length - 1, lastAtOrBefore(tops.subarray(0, heights.length), y)));

  function request<T>(message: Record<string, unknown>): Promise<T | undefined> {
    if (destroyed) return Promise.resolve(undefined);
    const id = nextId++;
    return new Promise((resolve, reject) => {
      pending.set(id, { resolve: resolve as (v: unknown) => void, reject });
      worker.postMessage({ ...message, id });
    });
  }

  function placeSpacers() {
    if (windowTo < windowFrom) {
      topSpacer.style.height = `${total() * scale}px`;
      bottomSpacer.style.height = "0px";
      return;
    }
    topSpacer.style.height = `${tops[windowFrom]! * scale}px`;
    bottomSpacer.style.height = `${(total() - tops[windowTo + 1]!) * scale}px`;
  }

  /**
   * Draws the pages around the pane's place, or around `at` (a y of the
   * stack) and then scrolls there: a place far off may lie where the spacers,
   * laid out at scale, do not reach until the pages around it are drawn.
   */
  function updateWindow(at?: number) {
    if (destroyed || heights.length === 0) return;
    const y = at ?? scrollPos();
    const from = pageAt(y - RENDER_MARGIN);
    const to = pageAt(y + scroller.clientHeight + RENDER_MARGIN);
    if (from === windowFrom && to === windowTo) {
      if (at !== undefined) setPos(at);
      return;
    }
    windowFrom = from;
    windowTo = to;
    for (const [index, section] of rendered) {
      if (index < from || index > to) {
        resize.unobserve(section);
        section.remove();
        rendered.delete(index);
      }
    }
    const missing: number[] = [];
    let before: Node = bottomSpacer;
    for (let i = to; i >= from; i -= 1) {
      let section = rendered.get(i);
      if (!section) {
        section = doc.createElement("section");
        section.className = "reader-page";
        section.dataset.page = String(i);
        section.style.minHeight = `${heights[i]}px`;
        rendered.set(i, section);
        missing.push(i);
      }
      if (section.nextSibling !== before) article.insertBefore(section, before);
      before = section;
    }
    placeSpacers();
    // Drawn pages take their own height where the spacer stood for them at scale: the place stays.
    if (scale < 1 || at !== undefined) setPos(y);
    if (missing.length > 0) {
      request<[number, string][]>({ type: "pages", indices: missing.reverse() })
        .then((items) => {
          for (const [index, html] of items ?? []) {
            const section = rendered.get(index);
            if (section && section.dataset.filled !== "1") fill(section, html);
          }
        })
        .catch(() => {
          // Those pages stay empty; whoever waits for one (a jump, a search) goes on without it.
          for (const index of missing) for (const run of waiting.get(index)?.splice(0) ?? []) run();
        });
    }
  }

  function scheduleWindow() {
    if (frame || destroyed) return;
    frame = win.requestAnimationFrame(() => {
      frame = 0;
      updateWindow();
    });
  }

  function fill(section: HTMLElement, html: string) {
    section.style.minHeight = "";
    section.innerHTML = DOMPurify.sanitize(html, PAGE_SANITIZE) as unknown as string;
    section.dataset.filled = "1";
    for (const input of section.querySelectorAll("input")) input.disabled = true;
    for (const img of section.querySelectorAll<HTMLImageElement>("img[data-reader-src]")) {
      const source = img.dataset.readerSrc ?? "";
      Promise.resolve()
        .then(() => services.resolveImage(source))
        .then((url) => {
          if (url && section.contains(img)) img.src = shownAddress(source, url);
        })
        .catch(() => undefined);
    }
    const maths = section.querySelectorAll<HTMLElement>("[data-reader-math]");
    if (maths.length > 0) {
      katex ??= import("katex");
      katex
        .then(({ default: k }) => {
          for (const el of maths) {
            if (!section.contains(el)) continue;
            try {
              k.render(el.textContent ?? "", el, { displayMode: el.dataset.readerMath === "block", throwOnError: false });
            } catch {
              // The escaped TeX stays.
            }
          }
        })
        .catch(() => undefined);
    }
    const render = services.renderDiagram;
    if (render) {
      for (const el of section.querySelectorAll<HTMLElement>("[data-reader-diagram]")) {
        render(el.textContent ?? "")
          .then((svg) => {
            if (section.contains(el)) el.innerHTML = DOMPurify.sanitize(svg, SVG_SANITIZE) as unknown as string;
          })
          .catch(() => undefined);
      }
    }
    resize.observe(section);
    const index = Number(section.dataset.page);
    if (findIndex >= 0) highlightCurrent();
    for (const run of waiting.get(index)?.splice(0) ?? []) run();
  }

  /** Resolves once page `index` is rendered and filled (or the reader is gone). */
  function whenFilled(index: number): Promise<HTMLElement | null> {
    const section = rendered.get(index);
    if (section?.dataset.filled === "1") return Promise.resolve(section);
    return new Promise((resolve) => {
      const list = waiting.get(index) ?? [];
      list.push(() => resolve(rendered.get(index) ?? null));
      waiting.set(index, list);
    });
  }

  function scrollElementTo(el: Element, below: number) {
    // Pages filled since the last resize report have moved the content
    // already. Taken in now, the placement is measured on them, and the
    // resize observer, hearing of them later, finds nothing left to make up
    // for (it would otherwise move the pane once more by their growth).
    takeHeights(rendered.values(), -1);
    scroller.scrollTop += el.getBoundingClientRect().top - scroller.getBoundingClientRect().top - below;
  }

  /** Goes to a page's top, then, once it is filled, to the element `pick` finds there. */
  async function goTo(index: number, pick?: (section: HTMLElement) => Element | null, below = ELEMENT_TOP_PX, keep = false) {
    if (index < 0 || index >= heights.length) return;
    unpin();
    updateWindow(tops[index]!);
    if (!pick) return;
    const section = await whenFilled(index);
    const el = section && pick(section);
    if (el && !destroyed) {
      scrollElementTo(el, below);
      if (keep) pin = { el, below, until: performance.now() + PIN_MS };
      updateWindow();
    }
  }

  // ---- find highlight --------------------------------------------------------------

  function clearHighlight() {
    for (const mark of article.querySelectorAll("mark.reader-match")) {
      const parent = mark.parentNode;
      if (!parent) continue;
      mark.replaceWith(...mark.childNodes);
      parent.normalize();
    }
  }

  function locate(index: number): { page: number; nth: number } | null {
    let left = index;
    for (let page = 0; page < findCounts.length; page += 1) {
      if (left < findCounts[page]!) return { page, nth: left };
      left -= findCounts[page]!;
    }
    return null;
  }

  /** Wraps the n-th rendered occurrence of the query on a page in a mark; null when there is none. */
  function highlightIn(section: HTMLElement, nth: number): HTMLElement | null {
    const needle = findQuery.toLowerCase();
    const walker = doc.createTreeWalker(section, NodeFilter.SHOW_TEXT);
    const nodes: Text[] = [];
    let text = "";
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      nodes.push(n as Text);
      text += (n as Text).data;
    }
    const hay = text.toLowerCase();
    let at = hay.indexOf(needle);
    for (let i = 0; i < nth && at >= 0; i += 1) at = hay.indexOf(needle, at + needle.length);
    if (at < 0) return null;
    const end = at + needle.length;
    let first: HTMLElement | null = null;
    let pos = 0;
    for (const node of nodes) {
      const start = pos;
      pos += node.data.length;
      if (pos <= at || start >= end) continue;
      let piece = node;
      if (at > start) piece = piece.splitText(at - start);
      if (end < pos) piece.splitText(end - Math.max(start, at));
      const mark = doc.createElement("mark");
      mark.className = "reader-match";
      piece.replaceWith(mark);
      mark.append(piece);
      first ??= mark;
    }
    return first;
  }

  function highlightCurrent(scroll = false) {
    const where = findIndex >= 0 ? locate(findIndex) : null;
    if (!where) return;
    const section = rendered.get(where.page);
    if (!section || section.dataset.filled !== "1" || section.querySelector("mark.reader-match")) return;
    clearHighlight();
    const mark = highlightIn(section, where.nth);
    if (mark && scroll) scrollElementTo(mark, scroller.clientHeight / 3);
  }

  async function showMatch() {
    const where = locate(findIndex);
    if (!where) return;
    clearHighlight();
    await goTo(where.page);
    const section = await whenFilled(where.page);
    if (!section || destroyed) return;
    clearHighlight();
    const mark = highlightIn(section, where.nth);
    if (mark) {
      scrollElementTo(mark, scroller.clientHeight / 3);
      updateWindow();
    }
  }

  const findResult = (): FindResult => ({ count: findTotal, index: findTotal > 0 ? findIndex : -1 });

  // ---- anchors for the mode switch ---------------------------------------------------

  function topElement(): { el: HTMLElement; inset: number } | null {
    const paneTop = scroller.getBoundingClientRect().top;
    const sections = [...rendered.entries()].sort((a, b) => a[0] - b[0]);
    for (const [, section] of sections) {
      if (section.getBoundingClientRect().bottom <= paneTop) continue;
      for (const el of section.querySelectorAll<HTMLElement>("[data-offset]")) {
        const rect = el.getBoundingClientRect();
        if (rect.bottom > paneTop) return { el, inset: Math.round(paneTop - rect.top) };
      }
    }
    return null;
  }

  /** The last element of a page tagged with an offset (or block number) at or before `value`. */
  function lastTagged(section: HTMLElement, attr: "offset" | "block", value: number): Element | null {
    let best: Element | null = null;
    for (const el of section.querySelectorAll<HTMLElement>(`[data-${attr}]`)) {
      if (Number(el.dataset[attr]) <= value) best = el;
      else break;
    }
    return best;
  }

  async function scrollToTagged(page: number, attr: "offset" | "block", value: number, inset: number) {
    await goTo(page, (section) => lastTagged(section, attr, value), -inset);
  }

  // ---- links ---------------------------------------------------------------------------

  const onClick = (event: MouseEvent) => {
    const link = (event.target as Element | null)?.closest?.("a[href]");
    if (!link || !article.contains(link)) return;
    event.preventDefault();
    const href = link.getAttribute("href") ?? "";
    if (href.startsWith("#")) {
      const raw = href.slice(1);
      let decoded = raw;
      try {
        decoded = decodeURIComponent(raw);
      } catch {
        // A malformed escape: only the id as written can match.
      }
      const heading = headings.find((h) => h.id === raw || h.id === decoded);
      if (heading) {
        void handle.scrollToHeading(heading);
        return;
      }
      const note = pages.findIndex((p) => p.note === raw || p.note === decoded);
      if (note >= 0) void goTo(note);
      return;
    }
    if (/^(?:https?|mailto):/i.test(href)) services.onOpenLink(href);
  };

  const onScroll = () => scheduleWindow();

  function destroy() {
    if (destroyed) return;
    destroyed = true;
    scroller.removeEventListener("scroll", onScroll);
    for (const type of USER_MOVES) scroller.removeEventListener(type, unpin, true);
    win.removeEventListener("resize", onScroll);
    article.removeEventListener("click", onClick);
    resize.disconnect();
    if (frame) win.cancelAnimationFrame(frame);
    worker.terminate();
    for (const { resolve } of pending.values()) resolve(undefined);
    pending.clear();
    for (const list of waiting.values()) for (const run of list.splice(0)) run();
    article.remove();
  }

  const handle: Reader = {
    kind: "reader",
    get openedAt() {
      return openedAt;
    },
    getMarkdown: () => content,
    getMarkdownAsync: async () => content,
    snapshot: () => content,
    matches: (snapshot) => snapshot === content,
    getWordCount: () => words,
    wordCountPending: () => !counted,
    focus: () => article.focus({ preventScroll: true }),
    refreshImages: () => {
      for (const section of rendered.values()) {
        for (const img of section.querySelectorAll<HTMLImageElement>("img[data-reader-src]")) {
          const source = img.dataset.readerSrc ?? "";
          Promise.resolve()
            .then(() => services.resolveImage(source))
            .then((url) => {
              if (url && section.contains(img)) img.src = shownAddress(source, url);
            })
            .catch(() => undefined);
        }
      }
    },
    headings: () => headings,
    activeHeading: (list: HeadingEntry[]) => {
      const page = pageAt(scrollPos() + ACTIVE_HEADING_PX);
      // A page holds several screens of text: on the page at the top, only
      // the headings shown above the line count (all of them while the
      // page's text has not arrived).
      const section = rendered.get(page);
      const line = scroller.getBoundingClientRect().top + HEADING_LINE_PX;
      const filled = section !== undefined && section.childElementCount > 0;
      const shown = new Map<string, Element>();
      if (filled) for (const el of section.querySelectorAll("h1[id], h2[id], h3[id], h4[id], h5[id], h6[id]")) shown.set(el.id, el);
      let active = -1;
      list.forEach((h, i) => {
        const p = (h as ReaderHeading).page;
        if (typeof p !== "number" || p > page) return;
        const el = p === page ? shown.get((h as ReaderHeading).id) : undefined;
        if (!el || el.getBoundingClientRect().top <= line) active = i;
      });
      return active;
    },
    scrollToHeading: (heading: HeadingEntry) => {
      const h = heading as ReaderHeading;
      if (typeof h.page !== "number") return;
      void goTo(h.page, (section) => section.querySelector(`[id="${CSS.escape(h.id)}"]`), ELEMENT_TOP_PX, true);
    },
    getPosition: () => {
      const y = Math.max(0, scrollPos());
      const page = pageAt(y);
      const list = headings;
      const active = handle.activeHeading(list);
      return {
        mode: "reader",
        scrollTop: scroller.scrollTop,
        offset: pages[page]?.offset ?? 0,
        inset: Math.round(y - (tops[page] ?? 0)),
        progress: total() > 0 ? Math.min(1, y / total()) : 0,
        heading: active >= 0 ? list[active]!.text : null,
      };
    },
    setPosition: (position) => {
      const p = (position && typeof position === "object" ? position : {}) as Record<string, unknown>;
      let y = 0;
      if (p.mode === "reader" && finite(p.offset)) {
        const page = Math.max(0, lastAtOrBefore(pages.map((x) => x.offset), p.offset));
        y = tops[page]! + (finite(p.inset) ? p.inset : 0);
      } else if (typeof p.heading === "string" && headings.some((h) => h.text === p.heading)) {
        handle.scrollToHeading(headings.find((h) => h.text === p.heading)!);
        return;
      } else if (finite(p.progress)) y = p.progress * total();
      else if (finite(p.scrollTop)) {
        scroller.scrollTop = p.scrollTop;
        updateWindow();
        return;
      } else if (finite(position)) {
        scroller.scrollTop = position;
        updateWindow();
        return;
      }
      updateWindow(y);
    },
    find: {
      set: async (query) => {
        const serial = ++findSerial;
        clearHighlight();
        findQuery = query;
        findCounts = [];
        findTotal = 0;
        findIndex = -1;
        if (query === "") return findResult();
        const counts = await request<number[]>({ type: "find", query }).catch(() => undefined);
        if (serial !== findSerial || !counts) return findResult();
        findCounts = counts;
        findTotal = counts.reduce((a, b) => a + b, 0);
        findIndex = findTotal > 0 ? 0 : -1;
        if (findIndex >= 0) await showMatch();
        return findResult();
      },
      go: (step) => {
        if (findTotal === 0) return findResult();
        findIndex = (((findIndex + step) % findTotal) + findTotal) % findTotal;
        void showMatch();
        return findResult();
      },
      finish: () => {
        findSerial += 1;
        clearHighlight();
        findQuery = "";
        findCounts = [];
        findTotal = 0;
        findIndex = -1;
      },
    },
    topOffset: () => {
      const top = topElement();
      if (!top) return null;
      return { offset: Number(top.el.dataset.offset), block: Number(top.el.dataset.block ?? -1), inset: top.inset };
    },
    innerPlace: () => {
      const top = topElement();
      return top ? readInnerPlace(scroller, top.el) : null;
    },
    showInnerPlace: (inner) => {
      const top = topElement();
      if (top) holdInnerPlace(scroller, top.el, inner);
    },
    scrollToOffset: (offset, inset = 0) =>
      scrollToTagged(Math.max(0, lastAtOrBefore(pages.map((p) => p.offset), offset)), "offset", offset, inset),
    scrollToBlock: (block, inset = 0) =>
      scrollToTagged(Math.max(0, lastAtOrBefore(pages.map((p) => p.block), block)), "block", block, inset),
    destroy: async () => destroy(),
  };

  return new Promise<Reader>((resolve, reject) => {
    let ready = false;
    const fail = (message: string) => {
      if (ready) return;
      destroy();
      reject(new Error(message));
    };
    worker.onerror = (event) => {
      event.preventDefault?.();
      fail(event.message || "the reader's worker failed");
    };
    const left = () => fail("the reader was left before it was ready");
    if (options.signal?.aborted) left();
    options.signal?.addEventListener("abort", left, { once: true });
    worker.onmessage = (event: MessageEvent<FromWorker>) => {
      if (destroyed) return;
      const message = event.data;
      if (message.type === "lead") {
        leadSection = doc.createElement("section");
        leadSection.className = "reader-page";
        leadSection.innerHTML = DOMPurify.sanitize(message.html, PAGE_SANITIZE) as unknown as string;
        article.insertBefore(leadSection, bottomSpacer);
        // A lead from the block is shown as the whole document will show it: that block at the very top.
        const lead = leadSection.firstElementChild;
        if (options.at !== undefined && options.at > 0 && lead) scrollElementTo(lead, 0);
        options.onShown?.();
      } else if (message.type === "outline") {
        options.onHeadings?.(message.headings);
      } else if (message.type === "document") {
        leadSection?.remove();
        leadSection = null;
        pages = unpackPages(message.pages);
        heights = pages.map((p) => p.height);
        headings = unpackHeadings(message.headings);
        recomputeTops();
        windowFrom = 0;
        windowTo = -1;
        const page = message.page ?? 0;
        if (page > 0 && page < heights.length) {
          // The spacers give the pane its whole height first, or the place is cut down to what the lead filled.
          placeSpacers();
          updateWindow(tops[page]!);
        } else updateWindow();
        const first = rendered.get(page);
        if (first && first.dataset.filled !== "1") fill(first, message.first);
        // Opened at a block: it stays at the top where the lead showed it (on the first page too, unless it is the text's start).
        if (first && typeof message.at === "number" && (page > 0 || message.at > 0)) {
          const block = lastTagged(first, "offset", message.at);
          if (block) {
            scrollElementTo(block, 0);
            updateWindow();
            openedAt = true;
          }
        }
        performance.mark?.("tolva:reader-ready");
        win.requestAnimationFrame(() => performance.mark?.("tolva:reader-first-paint"));
        scroller.addEventListener("scroll", onScroll, { passive: true });
        for (const type of USER_MOVES) scroller.addEventListener(type, unpin, { capture: true, passive: true });
        win.addEventListener("resize", onScroll);
        article.addEventListener("click", onClick);
        ready = true;
        resolve(handle);
      } else if (message.type === "words") {
        words = message.count;
        counted = true;
        options.onWordCount?.(words);
      } else if (message.type === "pages" || message.type === "find") {
        const waiter = pending.get(message.id);
        pending.delete(message.id);
        waiter?.resolve(message.type === "pages" ? message.items : message.counts);
      } else if (message.type === "error") {
        if (message.id === undefined) return fail(message.message);
        const waiter = pending.get(message.id);
        pending.delete(message.id);
        waiter?.reject(new Error(message.message));
      }
    };
    if (options.at !== undefined && options.at > 0) worker.postMessage({ type: "place", offset: options.at });
    sendText((message) => worker.postMessage(message), content, { cancelled: () => destroyed }).catch((e: unknown) =>
      fail(e instanceof Error ? e.message : String(e)),
    );
  });
}
