// Mounting: replaces the editor of the active tab with a new one for the
// current mode, lays out the panes for it, and keeps whatever the user typed
// while the new editor was being built.
import { captionPrompt, copyNotice } from "../editor/labels";
import { MODIFIER_KEYS } from "../keys";
import { promptText } from "../prompt";
import { quietly, report, type Api, type Ctx, type MountOptions } from "./context";
import type { DocPosition, DocumentEditor, EditorFactory, EditorServices } from "./editor";
import type { SourceHeading } from "../editor/handle";
import { emptyStateApplies } from "../frame";
import { lineAtPlace, placeAt, placeIn } from "./anchor";
import { isInnerPlace } from "./inner-place";
import { plainEditorFactory } from "./plain-editor";
import { mark } from "./save-chain";
import type { EditorMode } from "../ui-state";

/** The key a document's remembered settings (table widths) are kept under. */
export function documentKey(doc: { path: string | null; draftId: string | null }): string {
  return doc.path ?? `draft:${doc.draftId ?? "untitled"}`;
}

export const TEXT = {
  readerFallback: "这份文档以纯文本只读打开。",
} as const;

/** After the first document showed, when the other views' code is loaded (the page's own start is over by then). */
export const PRELOAD_AFTER_MS = 1500;

const TYPING_EVENTS = ["beforeinput", "paste", "drop"] as const;
/** The user taking over in a view as it opens: a click, a scroll, or a key of their own (not a held one). */
const ACTING_EVENTS = ["keydown", "pointerdown", "wheel", "touchstart"] as const;

export function buildServices(ctx: Ctx): EditorServices {
  const given = ctx.setup.services ?? {};
  const prompt = ctx.setup.prompt ?? promptText;
  const images = ctx.images;
  // Tests and special hosts may replace any of these; the page otherwise gets the window's resolver.
  return {
    ...given,
    resolveImage: given.resolveImage ?? images.resolveImage,
    uploadImage: given.uploadImage ?? images.uploadImage,
    pickImage: given.pickImage ?? images.pickImage,
    promptCaption: given.promptCaption ?? captionPrompt(prompt),
    // Mermaid is large: it loads with the first diagram.
    renderDiagram: given.renderDiagram ?? ((text) => import("../rendering/mermaid").then((m) => m.renderMermaid(text))),
    onCopy: given.onCopy ?? copyNotice(ctx.toast),
    onOpenLink: given.onOpenLink ?? ((url) => void quietly(() => ctx.bridge.openUrl(url), "open_url failed")),
  };
}

/**
 * What stands for a view left before it was ready (a switch to another view
 * asked for meanwhile: a reader waiting for its worker, a rich editor still
 * putting a long text in, untouched): the text and the position it was to
 * show, and nothing on screen. The switch that follows replaces it at once.
 */
function leftView(kind: "reader" | "rich", content: string, position: unknown): DocumentEditor & { readonly left: true } {
  return {
    kind,
    left: true,
    getMarkdown: () => content,
    getMarkdownAsync: async () => content,
    snapshot: () => content,
    matches: (snapshot) => snapshot === content,
    getPosition: () => (position && typeof position === "object" ? (position as DocPosition) : null),
    setPosition: () => {},
    focus: () => {},
    destroy: () => {},
  };
}

/** Where a rich editor stopped while it opened had its top (see `OpeningStopped`), as a place in `content`. */
function leftPlace(stopped: unknown, content: string) {
  const left = (stopped as { left?: { at?: unknown; inner?: unknown } } | null)?.left;
  if (typeof left?.at !== "number") return null;
  return placeAt(content, left.at, isInnerPlace(left.inner) ? left.inner : null);
}

/** Whether `editor` only stands for a view left before it was ready. */
export function isLeftView(editor: DocumentEditor): boolean {
  return (editor as { left?: unknown }).left === true;
}

async function destroyQuietly(editor: unknown) {
  const handle = editor as Partial<DocumentEditor> | null;
  if (!handle || typeof handle.destroy !== "function") return;
  try {
    await handle.destroy();
  } catch (e) {
    report("destroying an editor failed")(e);
  }
}

/**
 * Lays a still copy of what the pane shows over it, for the moment a new
 * editor takes the old one's place and finds the same place again: without
 * it the pane shows nothing, then the new text's first screen, before the
 * place comes back. Answers the function that takes the copy away.
 */
export function holdPaneStill(pane: HTMLElement): () => void {
  const rect = pane.getBoundingClientRect();
  if (pane.hidden || rect.width === 0 || rect.height === 0) return () => {};
  const still = pane.cloneNode(true) as HTMLElement;
  // One element per id: the page finds its own, never the copy's.
  for (const el of [still, ...still.querySelectorAll("[id]")]) el.removeAttribute("id");
  still.classList.add("pane-still");
  still.setAttribute("aria-hidden", "true");
  still.inert = true;
  Object.assign(still.style, {
    // Opaque: the new editor draws its text beneath the copy while it opens, and showed through it, two texts
    // over each other.
    background: backgroundOf(pane),
    position: "fixed",
    left: `${rect.left}px`,
    top: `${rect.top}px`,
    width: `${rect.width}px`,
    height: `${rect.height}px`,
    margin: "0",
    overflow: "hidden",
    pointerEvents: "none",
    zIndex: "4",
  });
  pane.ownerDocument.body.append(still);
  still.scrollTop = pane.scrollTop;
  still.scrollLeft = pane.scrollLeft;
  return () => still.remove();
}

/** The colour `el` shows as its background: its own, else the nearest ancestor's that is not transparent. */
function backgroundOf(el: HTMLElement): string {
  const win = el.ownerDocument.defaultView ?? window;
  for (let at: Element | null = el; at; at = at.parentElement) {
    const colour = win.getComputedStyle(at).backgroundColor;
    if (colour && colour !== "transparent" && !/^rgba\(.*,\s*0\)$/.test(colour)) return colour;
  }
  return "#fff";
}

/** Frames a new editor is given to put its place back before the still copy over it goes, at most. */
export const STILL_FRAMES = 30;

/**
 * Calls `done` once `pane` has shown the same thing at its top for two frames
 * in a row (the new editor has put its place back; heights it only estimated
 * are measured), after at most `STILL_FRAMES` frames.
 */
function whenSteady(pane: HTMLElement, done: () => void) {
  const win = pane.ownerDocument.defaultView ?? window;
  const look = () => {
    const top = pane.getBoundingClientRect().top;
    const first = pane.ownerDocument.elementFromPoint?.(pane.getBoundingClientRect().left + pane.clientWidth / 2, top + 4);
    return `${pane.scrollTop}:${pane.scrollHeight}:${first ? Math.round(first.getBoundingClientRect().top) : ""}`;
  };
  let last = "";
  let same = 0;
  let frames = 0;
  const step = () => {
    const now = look();
    same = now === last ? same + 1 : 0;
    last = now;
    if (same >= 2 || ++frames >= STILL_FRAMES) done();
    else win.requestAnimationFrame(step);
  };
  win.requestAnimationFrame(step);
}

export function createMount(ctx: Ctx): Pick<Api, "mountEditor"> {
  const { state, elements, doc } = ctx;
  const services = buildServices(ctx);
  // Each mount takes a number; one that finds a later number when it wakes up steps aside.
  let generation = 0;

  const factory = (kind: "rich" | "source" | "reader"): EditorFactory => ctx.setup.editors[kind] ?? plainEditorFactory(kind);

  // The other views' code is loaded on their first use, which took 60-70 ms of the first switch into 源码 at
  // 1 MB (the second took 4). Once the page has shown its first document and settled, it is loaded ahead.
  let preloading = false;
  const preloadOtherViews = (shown: EditorMode) => {
    if (preloading) return;
    preloading = true;
    const win = doc.defaultView ?? window;
    win.setTimeout(() => {
      for (const kind of ["source", "reader", "rich"] as const) {
        if (kind === shown) continue;
        ctx.setup.editors[kind]?.preload?.().catch(report(`loading the ${kind} view ahead failed`));
      }
    }, PRELOAD_AFTER_MS);
  };

  /** An editor that fails to start still leaves the text editable as plain text. */
  async function create(kind: "rich" | "source", options: Parameters<EditorFactory>[0]): Promise<DocumentEditor> {
    try {
      return await factory(kind)(options);
    } catch (e) {
      if (options.signal?.aborted) throw e;
      report(`the ${kind} editor did not start`)(e);
      options.root.replaceChildren();
      return plainEditorFactory("source")(options);
    }
  }

  async function mountEditor(content: string, position?: unknown, { steady = false, sameDocument = false, openAt: given, onShown }: MountOptions = {}) {
    const mine = ++generation;
    // A remembered place opens the view there, so its first frame shows it (the position then refines it).
    const fromPlace = given === undefined ? placeIn(content, position) : undefined;
    // The source view opens at the very line; the others at the block's start, then move into it (below).
    const openAt = given ?? (fromPlace && state.mode === "source" ? lineAtPlace(content, fromPlace.at, fromPlace.inner) : fromPlace?.at);
    // The same document again at its place (a reload): the rich pane holds still until the new editor is there.
    // The source pane's look hangs on its id, which a copy cannot keep; it is left as it was.
    const keepsPlace = steady && position != null && state.mode !== "source" && !elements.richPane.hidden;
    let release = keepsPlace ? holdPaneStill(elements.richPane) : () => {};
    mark("tolva:mount-start");
    ctx.layout().resetPreview?.();

    const old = ctx.editor;
    const oldPreview = state.preview;
    ctx.editor = null;
    ctx.editorTabId = null;
    state.editor = null;
    state.preview = null;

    let typed = false;
    const onTyping = () => {
      typed = true;
    };
    // Once the user has clicked, scrolled or moved the caret in the new
    // view, putting the remembered place back would take them away from it.
    // (What they do in the old view, until it is gone, is what the place was
    // taken from.)
    let acted = false;
    const onActing = (event: Event) => {
      if (event instanceof KeyboardEvent && MODIFIER_KEYS.has(event.key)) return;
      acted = true;
    };
    const watched = [elements.editor, elements.sourcePane];
    const panes = [elements.richPane, elements.sourcePane];
    for (const el of watched) for (const type of TYPING_EVENTS) el.addEventListener(type, onTyping, true);
    let handle: DocumentEditor | null = null;
    let preview: DocumentEditor | null = null;
    try {
      await destroyQuietly(old);
      await destroyQuietly(oldPreview);
      if (mine !== generation) return;
      elements.editor.replaceChildren();
      elements.sourcePane.replaceChildren();
      for (const el of panes) for (const type of ACTING_EVENTS) el.addEventListener(type, onActing, { capture: true, passive: true });
      // The same document read again, or shown in another view, keeps its outline until the new editor lists the
      // headings: emptied meanwhile, it blinked on every switch.
      if (!steady && !sameDocument) ctx.layout().refreshOutline?.();

      const mode = state.mode;
      const split = mode === "source" && state.split;
      const tabId = state.activeTabId;
      const wasReader = doc.body.classList.contains("reader");
      doc.body.classList.toggle("reader", mode === "reader");
      elements.sourcePane.hidden = mode !== "source";
      elements.richPane.hidden = mode === "source" && !split;
      doc.body.classList.toggle("split", split);
      if (mode === "reader" && !wasReader) state.readerSidebar = false;
      // The frame shows the new view's mode and panels from its first frame on, not once a long text is all in;
      // the empty card, left until then, stood over a long text's first screen for seconds. (An empty document
      // shows it once its editor is there, as before.)
      ctx.layout().applyPanelClasses?.();
      ctx.layout().refreshModeSwitch?.();
      if (!emptyStateApplies(state)) ctx.frame.hideEmptyState();

      const onChange = () => {
        if (handle && ctx.editor === handle && ctx.editorTabId === state.activeTabId) {
          ctx.api.onEditorChange();
          if (mode === "rich") ctx.setup.tableWidths?.remember(handle, documentKey(state.doc));
        }
      };
      const rich = { root: elements.editor, scroller: elements.richPane, content, services };
      // The reader and a long text in the other views count words in the background and report here.
      const onWordCount = () => {
        if (handle && ctx.editor === handle) ctx.api.refreshWordCount();
      };
      // A long text's first screen shows before its editor is all there: the title and the side list name it
      // from then on. The rich editor's outline lists the headings read from the text until the editor has
      // them (the reader has its own soon after, from its worker, without a scan of the text here).
      const shown = (view?: unknown, goTo?: (offset: number) => boolean, firstAt?: number) => {
        if (mine !== generation) return;
        onShown?.(view, firstAt);
        if (mode !== "rich") return;
        state.openingText = content;
        state.openingAt = openAt ?? 0;
        // A heading chosen in the outline meanwhile is where the user is: the remembered place is not put back.
        state.openingJump = goTo
          ? (offset) => {
              if (mine !== generation || !goTo(offset)) return false;
              acted = true;
              return true;
            }
          : null;
        setTimeout(() => {
          if (mine === generation && state.openingText === content) ctx.layout().refreshOutline?.();
        }, 0);
      };
      if (mode === "reader") {
        const starting = new AbortController();
        if (ctx.queue.running < ctx.leaveBefore.reader) starting.abort();
        ctx.startingReader = starting;
        try {
          const onHeadings = (headings: SourceHeading[]) => {
            if (mine !== generation) return;
            state.openingHeadings = headings;
            ctx.layout().refreshOutline?.();
          };
          handle = await factory("reader")({ ...rich, readonly: true, onWordCount, openAt, signal: starting.signal, onShown: shown, onHeadings });
        } catch (e) {
          if (starting.signal.aborted) handle = leftView("reader", content, position);
          else {
            report("the reader did not start")(e);
            elements.editor.replaceChildren();
            handle = await (ctx.setup.editors.source ?? plainEditorFactory("reader"))({ ...rich, readonly: true, onWordCount });
            ctx.toast(TEXT.readerFallback);
          }
        } finally {
          if (ctx.startingReader === starting) ctx.startingReader = null;
        }
      } else if (mode === "source") {
        const source = { root: elements.sourcePane, scroller: elements.sourcePane, content, services };
        handle = await create("source", { ...source, readonly: false, onChange, onWordCount, openAt });
        if (split) {
          // Without a preview the source editor still works; split just shows nothing beside it.
          // It opens where the source pane does, which its first frame shows; the follower takes over from there.
          preview = await factory("rich")({ ...rich, readonly: true, openAt }).catch((e: unknown) => {
            report("the preview did not start")(e);
            return null;
          });
        }
      } else {
        const starting = new AbortController();
        if (ctx.queue.running < ctx.leaveBefore.rich) starting.abort();
        ctx.startingRich = starting;
        try {
          handle = await create("rich", { ...rich, readonly: false, onChange, onWordCount, openAt, signal: starting.signal, onShown: shown });
        } catch (e) {
          if (!starting.signal.aborted) throw e;
          // It stands for what the user saw when they left it, which they may have scrolled to meanwhile.
          const left = leftPlace(e, content);
          handle = leftView("rich", content, left ? { mode: "rich", place: left } : position);
        } finally {
          if (ctx.startingRich === starting) ctx.startingRich = null;
        }
      }
      if (mine !== generation) {
        await destroyQuietly(handle);
        await destroyQuietly(preview);
        handle = null;
        return;
      }
      state.openingText = null;
      state.openingHeadings = null;
      state.openingJump = null;
      mark("tolva:mount-created");
      state.doc.snapshot = handle.snapshot();
      const keepTyping = (typed || handle.editedWhileOpening === true) && mode !== "reader";
      if (keepTyping) {
        state.doc.snapshot = null;
        state.pending = true;
      }
      mark("tolva:mount-serialized");
      ctx.editor = handle;
      ctx.editorTabId = tabId;
      state.editor = handle;
      state.preview = preview;

      // A view that opened at the block left shows it already; the remembered place would only move it. One that
      // opened at its own remembered place takes the rest of that position (the caret, how far the line is scrolled
      // past) while the text there is as it was and the position is this view's, except the reader, whose pixel
      // position is in heights it has only estimated.
      const refine = fromPlace?.exact === true && mode !== "reader" && (position as DocPosition | null)?.mode === mode;
      if (position != null && !acted && !keepTyping && (!handle.openedAt || refine)) handle.setPosition(position);
      else if (fromPlace?.inner && handle.openedAt && !acted && !keepTyping) handle.showInnerPlace?.(fromPlace.inner);
      const widths = mode === "rich" ? handle : preview;
      if (widths) ctx.setup.tableWidths?.restore(widths, documentKey(state.doc));
      ctx.api.refreshWordCount();
      ctx.layout().refreshOutline?.();
      ctx.findbar().refresh?.();
      ctx.layout().refreshModeSwitch?.();
      ctx.frame.refreshEmptyState();
      elements.panes.classList.remove("fresh");
      void elements.panes.offsetWidth;
      elements.panes.classList.add("fresh");
      ctx.caret().refresh?.(true);
      ctx.ai().editorShown?.();
      mark("tolva:mount-done");
      preloadOtherViews(mode);

      if (keepTyping) {
        if (state.status !== "conflict") ctx.api.setSaveStatus("saving");
        ctx.api.scheduleAutosave();
      }
      // The place is restored from the next frame on (the new editor lays out first); the copy goes once it is.
      const done = release;
      release = () => {};
      if (keepsPlace) whenSteady(elements.richPane, done);
      else done();
    } finally {
      if (mine === generation) {
        state.openingText = null;
        state.openingHeadings = null;
        state.openingJump = null;
      }
      release();
      for (const el of watched) for (const type of TYPING_EVENTS) el.removeEventListener(type, onTyping, true);
      for (const el of panes) for (const type of ACTING_EVENTS) el.removeEventListener(type, onActing, { capture: true });
    }
  }

  return { mountEditor };
}
