// The rich (what-you-see-is-what-you-get) editor: the editor kit configured
// with our texts, dialect, parser, serializer and plug-ins, wrapped in the
// EditorHandle every editor kind shares.
//
// Opening a document must never change it. The kit appends an empty paragraph
// after any transaction (a click, a selection) when the document ends in a
// list, table, code block, quote, image or rule, and it assigns heading ids by
// a transaction when the view is created. Both are done here while building
// the first document instead, so the state the document module snapshots is
// already settled; the serializer drops that trailing paragraph again, so the
// text comes back unchanged.

import "../styles/editor.css";
import { Crepe, CrepeFeature } from "@milkdown/crepe";
import { codeMirror } from "@milkdown/crepe/feature/code-mirror";
import { latex } from "@milkdown/crepe/feature/latex";
import { table } from "@milkdown/crepe/feature/table";
import type { Ctx, MilkdownPlugin } from "@milkdown/kit/ctx";
import { commandsCtx, editorStateCtx, type CmdKey, editorViewCtx, parserCtx, schemaCtx, serializerCtx } from "@milkdown/kit/core";
import { redoCommand, undoCommand } from "@milkdown/kit/plugin/history";
import { indentPlugin } from "@milkdown/kit/plugin/indent";
import { listener } from "@milkdown/kit/plugin/listener";
import { uploadConfig } from "@milkdown/kit/plugin/upload";
import {
  headingIdGenerator,
  syncHeadingIdPlugin,
  syncListOrderPlugin,
  toggleEmphasisCommand,
  toggleInlineCodeCommand,
  toggleStrongCommand,
} from "@milkdown/kit/preset/commonmark";
import { columnResizingPlugin, keepTableAlignPlugin, toggleStrikethroughCommand } from "@milkdown/kit/preset/gfm";
import { Node } from "@milkdown/kit/prose/model";
import type { Plugin } from "@milkdown/kit/prose/state";
import { EditorState, NodeSelection, Plugin as ProsePlugin, PluginKey, TextSelection } from "@milkdown/kit/prose/state";
import { Decoration, DecorationSet, type EditorView } from "@milkdown/kit/prose/view";
import { $prose } from "@milkdown/kit/utils";
import { codeBlockConfig } from "@milkdown/kit/component/code-block";
import { katexNow, loadKatex } from "../rendering/katex-lazy";
import { createBlockSerializer, type BlockSerializer } from "../markdown/block-serializer";
import { chunkedParser, createChunkedParser, kitParserCtx, nextTask } from "../markdown/chunked-parser";
import type { ParseAhead } from "../markdown/parse-ahead";
import { warmUp } from "./warm-up";
import { applyDialect } from "../markdown/dialect";
import { createFrontMatterKeeper } from "../markdown/front-matter";
import { sourceSpansOf, type Span } from "../markdown/source-spans";
import { changeNotifier } from "./change-notifier";
import { changedRange } from "./changed-range";
import { FIND_KEY, findPlugin, findState, readAhead, replaceMatch, searchInSlices, type FindMeta } from "./find";
import type { EditorHandle, EditorServices, FindOperations, FindResult, RichHeading, RichPosition } from "./handle";
import { richAnchorOf } from "./handle";
import { defaultSlug, headingIdPlugin, withHeadingIds, type Slugger } from "./heading-ids";
import { createHeadingLister, lastHeadingAbove } from "./headings";
import { featureConfigs, liveSlashItems, mergedFeatureConfigs, type AiSlashItem, type FeatureHooks } from "./labels";
import { announceOpeningDocument, lazyControllerOf } from "./lazy-controller";
import { blockUpdatePlugin } from "./block-update";
import { tableAlignPlugin } from "./table-align";
import { doneOpening, holdKeys, marksBeforeLink, sendKeysTo, typeKey, type HeldKey } from "./early-keys";
import { escapePassPlugin, tabKeys } from "./keys";
import { holdInnerPlace, readInnerPlace, type InnerPlace } from "../documents/inner-place";
import { OpeningStopped, openingGuard, stagedOpening, type StagedOpening } from "./opening";
import { imageFiles, imagePastePlugin, storeFiles } from "./pasted-images";
import { deferredViews } from "./deferred-views";
import { pageStarting } from "../page-start";
import { afterFrame } from "./after-frame";
import { blockBox } from "./placeholder-runs";
import { imageViews } from "./image-views";
import { linkPreviewFollowsText } from "./link-preview";
import { typedFootnoteDefinitionRule, typedFootnoteReferenceRule } from "./typed-footnotes";
import { typedAddressRule, typedLinkRule } from "./typed-links";
import { pastedInViewPlugin } from "./pasted-in-view";
import { pastedContent } from "./pasted-html";
import { textCaretNear } from "./text-caret";
import { codeBlockPacing } from "./code-block-pacing";
import { listOrderPlugin } from "./list-order";
import { heldKeyEdits, ownCaretPlugin } from "./own-input";
import { elementAt, startScrollRestore, topBlockOf, type ScrollRestore } from "./position";
import { createRichWordCounter } from "./word-count";

// ---- seams for the features built elsewhere ------------------------------------

/** Where the AI menu opens: below the toolbar's AI item. */
export interface AiMenuRequest {
  view: EditorView;
  mode: "single";
  anchor: { x: number; y: number; origin: "top left" } | null;
}

/**
 * Features that plug into every rich editor but live in their own modules
 * (long-document rendering, markers, link paste, the image bar, the table
 * view, AI proposals and completion, block dragging, margin clicks, code-block
 * settings). Each module fills its slot in `richEditorParts` when it is
 * imported; an empty slot is simply left out.
 */
export interface RichEditorParts {
  /** Lazy renderer: its start-up step and plug-in, given the scrolling pane. */
  lazy?: (scroller: HTMLElement) => MilkdownPlugin[];
  markers?: () => MilkdownPlugin[];
  linkPaste?: () => MilkdownPlugin[];
  imageActions?: (callbacks: { onReplace(): Promise<string | null | undefined>; onCaption(current: string): Promise<string | null> }) => MilkdownPlugin[];
  tableView?: () => MilkdownPlugin[];
  /** AI proposals and ghost completion (editable editors only), slash items and the AI menu. */
  ai?: {
    plugins?: () => MilkdownPlugin[];
    slashItems?: () => readonly AiSlashItem[];
    /** Calls the listener whenever what `slashItems` answers may have changed; answers its removal. */
    onSlashItemsChanged?: (listener: () => void) => () => void;
    openMenu?: (request: AiMenuRequest) => void;
    resetGhost?: (view: EditorView) => void;
  };
  /** Slash-menu additions (formula, diagrams) and code-block settings. */
  extendSlashMenu?: FeatureHooks["extendSlashMenu"];
  codeBlocks?: (services: EditorServices) => FeatureHooks["codeBlocks"];
  /** Pointer-driven block dragging for the Windows web view; returns its remover. */
  windowsBlockDrag?: (view: EditorView, scroller: HTMLElement) => () => void;
  /** Clicks in the margins beside the text column; returns its remover. */
  marginClicks?: (view: EditorView, scroller: HTMLElement) => () => void;
  /** Keeps code-block language buttons readable; returns its stopper. */
  relabelCodeBlocks?: (root: HTMLElement) => () => void;
  /** Parses the opening text's pieces off the page's thread. */
  parseAhead?: ParseAhead;
}

export const richEditorParts: RichEditorParts = {};

// ---- options -----------------------------------------------------------------------

/** Services an editor can do without: images then show and upload as the kit does by itself, diagrams do not render. */
type OptionalService = "resolveImage" | "uploadImage" | "pickImage" | "renderDiagram";

export interface RichEditorOptions extends Omit<EditorServices, OptionalService>, Partial<Pick<EditorServices, OptionalService>> {
  root: HTMLElement;
  content: string;
  readonly?: boolean;
  /** The scrolling pane around the editor; the root itself when absent. */
  scroller?: HTMLElement | null;
  onChange?: () => void;
  /** Called when a count that ran in the background (a long document's first) is ready. */
  onWordCount?: (count: number) => void;
  /** Overrides of `richEditorParts` for this editor. */
  parts?: RichEditorParts;
  /**
   * Where in `content` the block to show first starts (a view switch from
   * one of the text views): a long text opens there, before the rest of it
   * is parsed.
   */
  openAt?: number;
  /**
   * Aborted when the view is left while a long text is still going in: the
   * opening then stops and rejects, unless the user has typed into it.
   */
  signal?: AbortSignal;
  /**
   * Called when a long text's first screen is shown, seconds before the rest of it is in; given the view,
   * `goTo`, which brings the block at an offset of `content` to the pane's top meanwhile (see `StagedOpening.jump`),
   * and where in `content` the first screen's first block starts, when that is known.
   */
  onShown?: (view: EditorView, goTo: (offset: number) => boolean, firstAt?: number) => void;
}

export interface RichFindOperations extends FindOperations {
  set(query: string): FindResult;
  set(query: string, cancelled?: () => boolean, counted?: (result: FindResult) => void): FindResult | Promise<FindResult>;
  replace(text: string): FindResult;
  replaceAll(text: string): FindResult;
}

export interface RichEditorHandle extends EditorHandle {
  readonly kind: "rich";
  readonly view: EditorView;
  /** The editor kit underneath, for features that need its context. */
  readonly crepe: Crepe;
  /** The user typed while the document was still opening: the document is theirs, changed. */
  readonly editedWhileOpening: boolean;
  /** The user chose a heading while the text went in, and the pane went there. */
  readonly movedWhileOpening: boolean;
  /** It opened with the block at `openAt` at the top, where it still is unless the user moved. */
  readonly openedAt: boolean;
  blockOffset(block: number, text: string): number | null;
  /** Where each top-level block starts in `text`, on the same terms as `blockOffset`. */
  blockOffsets(text: string): number[] | null;
  isEmpty(): boolean;
  snapshot(): Node;
  setMarkdown(markdown: string): void;
  /** Characters the user removed from `before` to `after`, both written in the dialect. */
  removedSince(before: unknown, after: unknown): number | null;
  /** Resolves every image again in place; the document stays as it is. */
  refreshImages(): void;
  insert(text: string): void;
  /** Types a key held while the view was switched to this editor. */
  typeKey(key: HeldKey): void;
  command(name: string): void;
  headings(): RichHeading[];
  getPosition(): RichPosition;
  /** Where the pane's top lies inside the block at the top (null at its start). */
  innerPlace(): InnerPlace | null;
  /** Moves from the start of the block at the top to `inner` inside it, and holds it there while the view settles. */
  showInnerPlace(inner: InnerPlace): void;
  readonly find: RichFindOperations;
}

export const WARM_DELAY_MS = 300;
export const WARM_BUDGET_MS = 12;
export const WARM_INTERVAL_MS = 20;
/** How far below the pane's top a heading lands after a jump. */
export const HEADING_JUMP_GAP = 12;
/** A heading counts as the current one while its top is at most this far below the pane's top. */
export const ACTIVE_HEADING_SLACK = 80;
/**
 * Piece size for parsing the content an editor opens with. The kit cannot be
 * interrupted inside one parse call, so the pieces are small enough that no
 * single call holds the page for long; between pieces the page stays live.
 * The kit's parser costs ~5 µs a character and grows faster than linearly,
 * so pieces may end before any top-level block (a long section without
 * headings would otherwise be one call): 2 K pieces then cost ~20–30 ms
 * each, at about the total of one whole parse.
 */
export const OPEN_CHUNK = 2048;
/** The first piece is smaller: the kit's parser is slow until the engine has compiled it. */
export const OPEN_FIRST_CHUNK = 256;
/** Largest changed stretch (both sides, in document positions) whose removal is counted block by block. */
export const REMOVED_COUNT_LIMIT = 200_000;
/**
 * A text this long makes far more blocks than the lazy renderer needs to
 * render lazily, so its first screen need not wait for them to be counted.
 */
export const LONG_TEXT = 200_000;
/**
 * Text a long text's first screen is parsed from, at its start or at a place: more than the pane
 * can show of it (lines of plain text at the body font, about 7 px a
 * character and 22 px a line at the least), and never less than this.
 */
export const OPEN_AROUND_TEXT = 2000;

/** The block at the pane's top of a view still opening, as an offset of the content (`shift` ahead of the parsed text). */
function placeInOpening(view: EditorView, pane: HTMLElement, stages: StagedOpening, shift: number): OpeningStopped["left"] {
  const top = lazyControllerOf(view)?.topBlock() ?? topBlockOf(view, pane);
  if (!top) return undefined;
  const doc = view.state.doc;
  const at = stages.startOf(doc.resolve(Math.min(top.pos, doc.content.size)).index(0));
  if (at === undefined) return undefined;
  const el = elementAt(view, top.pos);
  return { at: at + shift, inner: el ? readInnerPlace(pane, el) : null };
}

/**
 * From this document size on, a search that can be cancelled reads what it has not read of the document in
 * slices and answers later, so typing in the find bar never waits behind it.
 */
const SLICED_SEARCH_FROM = 100_000;
const aroundText = (pane: HTMLElement) => Math.max(OPEN_AROUND_TEXT, Math.round((pane.clientWidth / 7) * (pane.clientHeight / 22)));
/** Schemes a Ctrl+click may hand to the system; anything else stays in the program. */
const OPENABLE_LINK = /^(?:https?:|mailto:)/i;

// ---- helpers ------------------------------------------------------------------------

/**
 * A formula block met before KaTeX is in is previewed once it arrives: the
 * kit would otherwise keep the stand-in it was handed until the text changes.
 */
function latePreviews(ctx: Ctx): void {
  ctx.update(codeBlockConfig.key, (prev) => ({
    ...prev,
    renderPreview: (language: string, content: string, apply: (value: null | string | HTMLElement) => void) => {
      if (katexNow() || language.toLowerCase() !== "latex" || content.length === 0) return prev.renderPreview(language, content, apply);
      void loadKatex().then(() => {
        const value = prev.renderPreview(language, content, apply);
        if (value !== undefined) apply(value);
      });
      return undefined;
    },
  }));
}

/** The kit's trailing-paragraph rule, applied once to a document that is about to be shown. */
function withTrailingParagraph(doc: Node): Node {
  const last = doc.lastChild;
  if (!last || last.type.name === "paragraph" || last.type.name === "heading") return doc;
  const paragraph = doc.type.schema.nodes["paragraph"];
  return paragraph ? doc.copy(doc.content.addToEnd(paragraph.create())) : doc;
}

/** A freshly parsed document as the editor shows it: heading ids assigned, room after the last block. */
export function settle(doc: Node, slug: Slugger = defaultSlug): Node {
  return withTrailingParagraph(withHeadingIds(doc, slug));
}

function slugOf(ctx: Ctx): Slugger {
  try {
    return ctx.get(headingIdGenerator.key) as Slugger;
  } catch {
    return defaultSlug;
  }
}

const COMMANDS: Record<string, { key: CmdKey<unknown> }> = {
  bold: toggleStrongCommand,
  italic: toggleEmphasisCommand,
  strikethrough: toggleStrikethroughCommand,
  "inline-code": toggleInlineCodeCommand,
  undo: undoCommand,
  redo: redoCommand,
};

const prose = (make: (ctx: Ctx) => Plugin): MilkdownPlugin[] => [$prose(make)].flat();

// ---- images ---------------------------------------------------------------------------

const IMAGE_NODES = new Set(["image", "image-block"]);
const IMAGE_PASS = new PluginKey<{ pass: number; set: DecorationSet }>("tolva-image-pass");

/**
 * Lets the editor resolve its images again without touching the document.
 * Image views are kept across any transaction that leaves their node equal,
 * so setting the same text again would not reach them; a changed node
 * decoration does, and the views then ask `resolveImage` once more.
 */
function imagePassPlugin(): Plugin {
  return new ProsePlugin({
    key: IMAGE_PASS,
    state: {
      init: () => ({ pass: 0, set: DecorationSet.empty }),
      apply(tr, value) {
        if (tr.getMeta(IMAGE_PASS) !== true) return tr.docChanged ? { ...value, set: value.set.map(tr.mapping, tr.doc) } : value;
        const pass = value.pass + 1;
        const marks: Decoration[] = [];
        tr.doc.descendants((node, pos) => {
          if (IMAGE_NODES.has(node.type.name)) marks.push(Decoration.node(pos, pos + node.nodeSize, { "data-image-pass": String(pass) }));
        });
        return { pass, set: DecorationSet.create(tr.doc, marks) };
      },
    },
    props: { decorations: (state) => IMAGE_PASS.getState(state)?.set },
  });
}

/** Pasted and dropped image files, each through `uploadImage`; one that fails is left out, the others still go in. */
function uploadEach(services: EditorServices, doc: Document) {
  return (ctx: Ctx) =>
    ctx.update(uploadConfig.key, (prev) => ({
      ...prev,
      uploader: async (files, schema) => {
        const type = schema.nodes["image-block"] ?? schema.nodes["image"];
        if (!type) return [];
        const links = await storeFiles(imageFiles(files), services.uploadImage);
        return links.flatMap((src) => {
          const node = type.createAndFill({ src });
          return node ? [node] : [];
        });
      },
      // The kit's own marker carries an English text; the upload is short, an empty mark will do.
      uploadWidgetFactory: (pos, spec) => {
        const mark = doc.createElement("span");
        mark.className = "image-uploading";
        return Decoration.widget(pos, mark, spec);
      },
    }));
}

// ---- the factory ------------------------------------------------------------------

export async function createRichEditor(options: RichEditorOptions): Promise<RichEditorHandle> {
  const { root, readonly = false } = options;
  const parts: RichEditorParts = { ...richEditorParts, ...options.parts };
  const services: EditorServices = {
    resolveImage: options.resolveImage ?? ((src) => src),
    uploadImage: options.uploadImage ?? (async (file) => URL.createObjectURL(file)),
    pickImage: options.pickImage ?? (async () => null),
    promptCaption: options.promptCaption,
    renderDiagram: options.renderDiagram ?? (() => Promise.reject(new Error("no diagram renderer"))),
    onCopy: options.onCopy,
    onOpenLink: options.onOpenLink,
  };
  const pane = options.scroller ?? root;
  const doc = root.ownerDocument;
  const win = doc.defaultView ?? window;
  const keeper = createFrontMatterKeeper();
  let ready = false;
  /** Keys held before the editor showed, or sent to it since, changed it before its handle was out. */
  let typedEarly = false;
  let view: EditorView | null = null;

  const openAiMenu = () => {
    const open = parts.ai?.openMenu;
    if (!open || !view) return;
    const item = root.querySelector<HTMLElement>('.milkdown-toolbar [data-toolbar-item="ai"]');
    const rect = item?.getBoundingClientRect();
    const anchor = rect && rect.width > 0 ? { x: rect.left, y: rect.bottom + 6, origin: "top left" as const } : null;
    open({ view, mode: "single", anchor });
  };

  // 1. The kit with our texts and hooks. It starts empty; the content is
  // parsed in slices once it exists (see step 4).
  const openingText = keeper.take(options.content);
  // The AI group follows the AI status for as long as the editor lives (subscribed below).
  const slash = liveSlashItems(() => parts.ai?.slashItems?.() ?? []);
  const crepe = new Crepe({
    root,
    defaultValue: "",
    // The kit deep-merges its defaults into the settings it is handed, and it
    // has defaults for the code blocks: that merge walked every language
    // parser loaded so far (a minute once the source view had loaded some)
    // and wrote the default catalogue's entries into our own. Those features,
    // and the two that must follow them, are added below in the kit's order.
    features: {
      [CrepeFeature.TopBar]: false,
      [CrepeFeature.AI]: false,
      [CrepeFeature.CodeMirror]: false,
      [CrepeFeature.Table]: false,
      [CrepeFeature.Latex]: false,
    },
    featureConfigs: featureConfigs({
      services,
      aiSlashItems: slash.items,
      extendSlashMenu: parts.extendSlashMenu,
      // The menu opens one task later, after the kit has finished handling the press.
      onToolbarAi: parts.ai?.openMenu ? () => void win.setTimeout(openAiMenu, 0) : undefined,
    }),
  });
  const merged = mergedFeatureConfigs({ services, codeBlocks: parts.codeBlocks?.(services) });
  crepe.addFeature(codeMirror, merged.codeMirror).addFeature(table).addFeature(latex, merged.latex);
  const editor = crepe.editor;
  editor.config(latePreviews);

  // 2. Our additions, in order.
  applyDialect({ editor });
  editor.use(pastedContent);
  editor.config(uploadEach(services, doc));
  // Pictures pasted or dropped under blob: or data: addresses are stored first; the kit would put them in as they are.
  editor.use(prose(() => imagePastePlugin(services.uploadImage)));
  editor.use(chunkedParser());
  // Our own plug-ins' views stay with the editor view: the lazy renderer's listens for the opening document.
  // So does the kit's that puts the editor in the element its styles hang on: built later, a long text's first
  // screen showed without them (bare buttons and no code cards for a few hundred ms).
  // The others are built once the document's first screen is in (or none is coming).
  let firstScreen = () => {};
  const shownOnce = new Promise<void>((resolve) => (firstScreen = resolve));
  const views = deferredViews((plugin) => /^(?:tolva|MILKDOWN_VIEW_CLEAR\$)/i.test((plugin as unknown as { key: string }).key), shownOnce);
  editor.use(views.step);
  const guard = openingGuard();
  editor.use(prose(() => guard.plugin));
  editor.use(prose(() => ownCaretPlugin()));
  // Held keys typed in before the handle is out make no change notice (see `editedWhileOpening`).
  editor.use(
    prose(() =>
      heldKeyEdits(() => {
        if (!ready) typedEarly = true;
      }),
    ),
  );
  editor.use(typedLinkRule);
  editor.use(typedAddressRule);
  editor.use(typedFootnoteReferenceRule);
  editor.use(typedFootnoteDefinitionRule);
  editor.use(prose(() => pastedInViewPlugin()));
  editor.use(imageViews());
  editor.use(codeBlockPacing());
  if (parts.lazy) editor.use(parts.lazy(pane));
  if (parts.markers) editor.use(parts.markers());
  if (parts.linkPaste) editor.use(parts.linkPaste());
  editor.use(prose(() => findPlugin()));
  editor.use(prose(() => blockUpdatePlugin()));
  editor.use(prose(() => linkPreviewFollowsText()));
  if (parts.imageActions) {
    editor.use(
      parts.imageActions({
        onReplace: () => services.pickImage(),
        onCaption: (current) => services.promptCaption(current),
      }),
    );
  }
  if (parts.tableView) editor.use(parts.tableView());
  editor.use(columnResizingPlugin);
  editor.use(prose(() => imagePassPlugin()));
  editor.use(prose((ctx) => headingIdPlugin(() => slugOf(ctx), () => guard.holding)));
  editor.use(prose(() => listOrderPlugin()));
  editor.use(prose(() => tableAlignPlugin()));
  editor.use(
    prose(() =>
      changeNotifier(() => {
        if (ready) options.onChange?.();
      }),
    ),
  );
  if (!readonly && parts.ai?.plugins) editor.use(parts.ai.plugins());
  // After the plug-ins that act on Escape: it sees only the Escapes they left.
  editor.use(prose(() => escapePassPlugin()));
  editor.use(tabKeys);

  // 3. The kit's own change listener, heading ids, list labels, table alignment and indent are replaced by ours.
  await editor.remove([listener, syncHeadingIdPlugin, syncListOrderPlugin, keepTableAlignPlugin, indentPlugin].flat());

  // 4. Create, then read the content. The kit would parse it in one call
  // while it builds its first state, holding the page for seconds on a long
  // document (and its start-up steps give up after three seconds, so they
  // cannot wait for a parse that yields). Parsed in slices here instead, the
  // page stays live. The editor is hidden until its first blocks go in; from
  // then until all of it is in, a guard turns away every change that is not
  // the user's (see opening.ts).
  // A read-only editor is built so; an editable one is never switched to
  // read-only and back, which restyles the whole of a long document.
  if (readonly) crepe.setReadonly(true);
  let v: EditorView;
  let openedAt = false;
  let goTo: (offset: number) => boolean = () => false;
  /** The user chose a heading while the text went in: the block at the top is that one, not the one opened at. */
  let jumped = false;
  /** The document as opened and where its blocks lie in the text: untouched blocks are saved as that text. */
  let opened: { doc: Node; spans: readonly Span[]; parsed: Node } | null = null;
  let stages: StagedOpening | null = null;
  let stopListening = () => {};
  // Keys typed before the editor shows are typed into it once it does.
  const releaseKeys = readonly ? () => {} : holdKeys(doc);
  // What they change is heard by `heldKeyEdits`; a held key that changes nothing (Backspace at the start) is no edit.
  const takeKeys = () => {
    if (!readonly) sendKeysTo(v);
  };
  try {
    await crepe.create();
    v = editor.ctx.get(editorViewCtx);
    if (openingText === "") {
      takeKeys();
      firstScreen();
    }
    else {
      v.dom.style.visibility = "hidden";
      // Left untouched, what is still to go in is not wanted; typed into, it is the user's document.
      const unwanted = () => options.signal?.aborted === true && !typedEarly && !guard.edited;
      // Left while its blocks go in, it stops at the next stage; till then its first screen is not drawn (again)
      // where the view replacing it is to show.
      const hideLeft = () => {
        if (guard.holding && unwanted() && !v.isDestroyed) v.dom.style.visibility = "hidden";
      };
      options.signal?.addEventListener("abort", hideLeft, { once: true });
      stopListening = () => options.signal?.removeEventListener("abort", hideLeft);
      const parse = editor.ctx.get(kitParserCtx) ?? editor.ctx.get(parserCtx);
      const slug = slugOf(editor.ctx);
      const slugsSeen = new Map<string, number>();
      const long = openingText.length >= LONG_TEXT;
      const staged = (stages = stagedOpening({
        view: v,
        guard,
        withIds: (d, again) => {
          if (again) slugsSeen.clear();
          return withHeadingIds(d, slug, slugsSeen);
        },
        withRoom: withTrailingParagraph,
        // Long documents render lazily; that is decided on the first document the view is handed, before it is drawn.
        announce: (d, long) => announceOpeningDocument(v, d, long),
        long,
        screenText: aroundText(pane),
        // The fallback is a new state rather than a transaction: no plug-in
        // may treat the opening as an edit, and the history starts empty.
        install: (content) => {
          const state = EditorState.create({ schema: v.state.schema, doc: content, selection: textCaretNear(content, 0), plugins: v.state.plugins });
          v.updateState(state);
          editor.ctx.set(editorStateCtx, state);
        },
        shown: () => {
          takeKeys();
          firstScreen();
          if (!long) return;
          const first = stages?.startOf(0);
          options.onShown?.(v, goTo, first === undefined ? undefined : first + options.content.length - openingText.length);
        },
        stop: unwanted,
      }));
      // Building the editor was one task; the parse starts in the next (straight on while the page starts).
      if (!pageStarting()) await nextTask();
      performance.mark("tolva:open-parse-start");
      const parser = createChunkedParser({
        parse,
        chunkSize: OPEN_CHUNK,
        firstChunkSize: OPEN_FIRST_CHUNK,
        cutAt: "blocks",
        parseAhead: parts.parseAhead,
      });
      // A long text shows the blocks at its place (or at its start) first, parsed on their own: the walk over
      // all its pieces costs its definitions' scan and the workers' start before the first of them is read.
      // The front matter is not the editor's.
      const at = options.openAt === undefined ? 0 : Math.max(0, options.openAt - (options.content.length - openingText.length));
      // A heading chosen while the text goes in: the caret there, the editor focused as a jump to it does.
      goTo = (offset) => {
        if (typedEarly || v.isDestroyed) return false;
        const to = Math.max(0, offset - (options.content.length - openingText.length));
        if (!staged.jump(to, () => parser.parseAround(openingText, to, aroundText(pane)), HEADING_JUMP_GAP)) return false;
        v.focus();
        jumped = true;
        return true;
      };
      const around = long ? parser.parseAround(openingText, at, aroundText(pane)) : null;
      if (around) {
        staged.early(around.blocks, around.from, at === 0, around.starts);
        // Drawn before the walk over all the pieces sets out: its first step (every piece's definitions,
        // the workers' start) held that first frame back by 50–80 ms.
        await afterFrame(win);
      }
      const parsed = await parser.parseAsync(openingText, (blocks, starts) => staged.progress(blocks, starts));
      performance.mark("tolva:open-parse-end");
      await staged.finish(parsed);
      openedAt = staged.placed;
      const spans = sourceSpansOf(parsed);
      if (spans) opened = { doc: v.state.doc, spans, parsed };
    }
    firstScreen();
    await views.settled();
  } catch (e) {
    // Left while it opened: where the user was in what had gone in, which they may have scrolled through.
    if (e instanceof OpeningStopped && stages && v! && !v.isDestroyed) e.left = placeInOpening(v, pane, stages, options.content.length - openingText.length);
    firstScreen();
    guard.release();
    await crepe.destroy().catch(() => {});
    throw e;
  } finally {
    stopListening();
    if (v!) doneOpening(v);
    releaseKeys();
  }
  const editedWhileOpening = typedEarly || guard.edited;
  const ctx = editor.ctx;
  view = v;
  warmUp(win, ctx.get(kitParserCtx) ?? ctx.get(parserCtx), () => !v.isDestroyed, openingText.length >= LONG_TEXT);
  if (!readonly) parts.ai?.resetGhost?.(v);

  const disposers: (() => void)[] = [];
  const stopSlashUpdates = parts.ai?.onSlashItemsChanged?.(slash.changed);
  if (stopSlashUpdates) disposers.push(stopSlashUpdates);

  // 5. Pointer handling.
  if (!readonly && doc.documentElement.classList.contains("windows") && parts.windowsBlockDrag) {
    disposers.push(parts.windowsBlockDrag(v, pane));
  }
  if (parts.marginClicks) disposers.push(parts.marginClicks(v, pane));

  // 6. Serializing, cached per block and warmed in the background.
  const serializer: BlockSerializer = createBlockSerializer({
    serialize: ctx.get(serializerCtx),
    schema: ctx.get(schemaCtx),
    parse: ctx.get(kitParserCtx) ?? ctx.get(parserCtx),
  });
  // Blocks typed into while the document went in are not their source text any more.
  if (opened) serializer.seed(opened.doc, openingText, opened.spans, editedWhileOpening ? opened.parsed : undefined);
  let warmTimer: number | undefined = win.setTimeout(function warm() {
    warmTimer = undefined;
    if (v.isDestroyed) return;
    if (serializer.warm(v.state.doc, WARM_BUDGET_MS)) warmTimer = win.setTimeout(warm, WARM_INTERVAL_MS);
  }, WARM_DELAY_MS);
  disposers.push(() => {
    if (warmTimer !== undefined) win.clearTimeout(warmTimer);
    warmTimer = undefined;
  });

  // 7. The AI item keeps the selection; Ctrl/Cmd+click opens links outside; Escape closes the language list.
  const linkOf = (e: MouseEvent): HTMLAnchorElement | null => {
    const target = e.target instanceof Element ? e.target : null;
    const link = target?.closest("a[href]");
    return link instanceof HTMLAnchorElement && v.dom.contains(link) ? link : null;
  };
  const aiItemOf = (e: Event) => (e.target instanceof Element ? e.target.closest('[data-toolbar-item="ai"]') : null);
  const onMouseDown = (e: MouseEvent) => {
    if (aiItemOf(e)) {
      e.preventDefault();
      return;
    }
    // The caret must stay where it was when a link is opened.
    if ((e.ctrlKey || e.metaKey) && linkOf(e)) {
      e.preventDefault();
      e.stopPropagation();
    }
  };
  const onClick = (e: MouseEvent) => {
    if (aiItemOf(e)) {
      if (!doc.querySelector(".popup-menu")) openAiMenu();
      return;
    }
    if (!(e.ctrlKey || e.metaKey)) return;
    const link = linkOf(e);
    if (!link) return;
    e.preventDefault();
    e.stopPropagation();
    const href = link.getAttribute("href") ?? "";
    if (OPENABLE_LINK.test(href.trim())) services.onOpenLink(href);
  };
  // A code block's language list is one of the editor's popups: Escape in it
  // closes it and goes no further (the page would leave focus mode with it).
  const onKeyDown = (e: KeyboardEvent) => {
    const picker = e.key === "Escape" && e.target instanceof Element ? e.target.closest(".language-picker") : null;
    if (!picker) return;
    e.preventDefault();
    picker.parentElement?.querySelector<HTMLElement>('.language-button[data-expanded="true"]')?.click();
  };
  root.addEventListener("mousedown", onMouseDown, true);
  root.addEventListener("click", onClick, true);
  root.addEventListener("keydown", onKeyDown);
  disposers.push(() => {
    root.removeEventListener("mousedown", onMouseDown, true);
    root.removeEventListener("click", onClick, true);
    root.removeEventListener("keydown", onKeyDown);
  });

  // 8. Code-block language labels.
  if (parts.relabelCodeBlocks) disposers.push(parts.relabelCodeBlocks(root));

  // 9. The handle.
  const wordCounter = createRichWordCounter((d) => serializer.serialize(d));
  // A long document's first count runs in slices and is reported through
  // `onWordCount`; until then the last finished count stands (0 at first).
  let lastCount = 0;
  // Once a figure is known, a later one that is still counting replaces it when ready.
  let counted = false;
  let counting: Node | null = null;
  const wordCount = (): number => {
    const d = v.state.doc;
    if (!wordCounter.isLong(d)) {
      // A count still running for an older document must not report over this one.
      counting = null;
      counted = true;
      return (lastCount = wordCounter.count(d));
    }
    if (counting !== d) {
      counting = d;
      void wordCounter.countInSlices(d, () => v.isDestroyed || counting !== d).then((n) => {
        if (n === null || counting !== d) return;
        counting = null;
        counted = true;
        lastCount = n;
        options.onWordCount?.(n);
      });
    }
    return lastCount;
  };
  const listHeadings = createHeadingLister();
  let restore: ScrollRestore | null = null;
  const cancelRestore = () => {
    restore?.cancel();
    restore = null;
  };
  disposers.unshift(cancelRestore);

  let gone = false;
  disposers.push(() => {
    gone = true;
  });
  const dispatchFind = (meta: FindMeta) => v.dispatch(v.state.tr.setMeta(FIND_KEY, meta));
  const findResult = (): FindResult => {
    const s = findState(v.state);
    return { count: s.matches.length, index: s.index };
  };
  const revealMatch = () => {
    const s = findState(v.state);
    const match = s.matches[s.index];
    if (!match) return;
    lazyControllerOf(v)?.reveal(match.from);
    const { node } = v.domAtPos(match.from);
    const el = node instanceof HTMLElement ? node : node.parentElement;
    if (!el) return;
    const rect = el.getBoundingClientRect();
    const paneRect = pane.getBoundingClientRect();
    pane.scrollTop += rect.top + rect.height / 2 - (paneRect.top + pane.clientHeight / 2);
  };

  // A long document's text is read for searching while the find bar waits for its first key, so that the
  // search after the last key is one pass over it.
  let readingAhead: Node | null = null;
  const readDocumentAhead = () => {
    const doc = v.state.doc;
    if (readingAhead === doc || doc.content.size < SLICED_SEARCH_FROM) return;
    readingAhead = doc;
    const stop = () => gone || readingAhead !== doc;
    void readAhead(doc, stop).finally(() => {
      if (readingAhead === doc) readingAhead = null;
    });
  };

  const find: RichFindOperations = {
    set: ((query: string, cancelled?: () => boolean, counted?: (result: FindResult) => void) => {
      const doc = v.state.doc;
      if (cancelled && query === "") readDocumentAhead();
      if (!cancelled || query === "" || doc.content.size < SLICED_SEARCH_FROM) {
        dispatchFind({ query, index: 0 });
        revealMatch();
        return findResult();
      }
      return searchInSlices(doc, query, cancelled).then(async (matches) => {
        // Read to the end at once, the search answers without a pause: a newer search may have begun since.
        if (matches === null || gone || cancelled()) return findResult();
        // The count is drawn first: marking the matches and scrolling to the first one redraw a long document.
        if (counted) {
          counted({ count: matches.length, index: 0 });
          await afterFrame(win);
          if (gone || cancelled()) return findResult();
        }
        // An edit meanwhile: the answer is for another text, so the search is done again here.
        dispatchFind(v.state.doc === doc ? { query, index: 0, matches } : { query, index: 0 });
        revealMatch();
        return findResult();
      });
    }) as RichFindOperations["set"],
    go(step) {
      const s = findState(v.state);
      const count = s.matches.length;
      if (count === 0) return findResult();
      dispatchFind({ index: (((s.index + Math.trunc(step)) % count) + count) % count });
      revealMatch();
      return findResult();
    },
    replace(text) {
      const s = findState(v.state);
      const match = s.matches[s.index];
      if (match) {
        const tr = v.state.tr;
        replaceMatch(tr, match, text);
        v.dispatch(tr);
        revealMatch();
      }
      return findResult();
    },
    replaceAll(text) {
      const { matches } = findState(v.state);
      if (matches.length > 0) {
        const tr = v.state.tr;
        for (let i = matches.length - 1; i >= 0; i--) replaceMatch(tr, matches[i]!, text);
        v.dispatch(tr);
      }
      return findResult();
    },
    finish() {
      readingAhead = null;
      const s = findState(v.state);
      const match = s.matches[s.index];
      const tr = v.state.tr.setMeta(FIND_KEY, { query: "" } satisfies FindMeta);
      if (match) tr.setSelection(match.inner ? NodeSelection.create(tr.doc, match.from) : TextSelection.create(tr.doc, match.from, match.to));
      v.dispatch(tr);
      v.focus();
    },
  };

  const topElement = () => {
    const top = lazyControllerOf(v)?.topBlock() ?? topBlockOf(v, pane);
    return top ? elementAt(v, top.pos) : null;
  };

  const handle: RichEditorHandle = {
    kind: "rich",
    view: v,
    crepe,
    find,
    editedWhileOpening,
    movedWhileOpening: jumped,
    openedAt,

    blockOffset(block, text) {
      if (!opened || text !== options.content || !opened.doc.eq(v.state.doc)) return null;
      const span = opened.spans[block];
      return span ? span.from + (options.content.length - openingText.length) : null;
    },

    blockOffsets(text) {
      if (!opened || text !== options.content || !opened.doc.eq(v.state.doc)) return null;
      const shift = options.content.length - openingText.length;
      return opened.spans.map((span) => span.from + shift);
    },

    typeKey(key) {
      if (readonly || v.isDestroyed) return;
      v.focus();
      typeKey(v, key);
    },

    getMarkdown: () => keeper.restore(serializer.serialize(v.state.doc)),
    getMarkdownAsync: async (snapshot?: unknown) => {
      const target = snapshot instanceof Node ? snapshot : v.state.doc;
      return keeper.restore(await serializer.serializeAsync(target));
    },

    isEmpty() {
      const d = v.state.doc;
      if (d.childCount === 0) return true;
      if (d.childCount > 1) return false;
      const only = d.firstChild!;
      // An inline image is not blank text, even though it has no characters.
      return only.type.name === "paragraph" && only.childCount <= 1 && (only.firstChild?.isText ?? true) && only.textContent.trim() === "";
    },

    removedSince(before, after) {
      if (!(before instanceof Node) || !(after instanceof Node)) return null;
      const range = changedRange(before, after);
      if (!range) return 0;
      // Serialising a change that spans most of a long document would hold the
      // page; the lengths of the saved texts then stand in.
      if (range.prevTo - range.prevFrom + (range.to - range.from) > REMOVED_COUNT_LIMIT) return null;
      // Both sides of the change in the dialect: the difference is what the user took out.
      const written = (d: Node, from: number, to: number) =>
        from >= to ? "" : serializer.serializeDialect(d.type.create(d.attrs, d.slice(from, to).content));
      return Math.max(0, written(before, range.prevFrom, range.prevTo).length - written(after, range.from, range.to).length);
    },

    getWordCount: wordCount,
    wordCountPending: () => !counted,
    snapshot: () => v.state.doc,
    matches: (snapshot: unknown) => snapshot instanceof Node && (snapshot === v.state.doc || snapshot.eq(v.state.doc)),

    setMarkdown(markdown) {
      const body = keeper.take(markdown);
      const parsed = ctx.get(parserCtx)(body);
      const next = settle(parsed, slugOf(ctx));
      const spans = sourceSpansOf(parsed);
      if (spans) serializer.seed(next, body, spans);
      v.dispatch(v.state.tr.replaceWith(0, v.state.doc.content.size, next.content));
      // A long document's rendered window went back to the start with the old
      // text; move it to what the pane shows now, before anything is painted.
      lazyControllerOf(v)?.refresh();
      if (!readonly) parts.ai?.resetGhost?.(v);
    },

    refreshImages() {
      v.dispatch(v.state.tr.setMeta(IMAGE_PASS, true));
    },

    // Focusing writes the editor's selection over the page's; when the user is already in the editor
    // (a click right after a document shows), a caret key pressed since is not read back yet and would be undone.
    focus: () => {
      if (!v.hasFocus()) v.focus();
    },

    insert(text) {
      if (!text) return;
      v.dispatch(v.state.tr.insertText(text).scrollIntoView());
      v.focus();
    },

    command(name) {
      const command = Object.prototype.hasOwnProperty.call(COMMANDS, name) ? COMMANDS[name] : undefined;
      if (command) ctx.get(commandsCtx).call(command.key);
      v.focus();
    },

    headings: () => listHeadings(v.state.doc),

    activeHeading(list) {
      const limit = pane.getBoundingClientRect().top + ACTIVE_HEADING_SLACK;
      const size = v.state.doc.content.size;
      return lastHeadingAbove(
        list,
        (entry) => {
          const pos = (entry as Partial<RichHeading>).pos;
          if (typeof pos !== "number" || pos < 0 || pos >= size) return null;
          const el = elementAt(v, pos);
          return el ? blockBox(el).top : null;
        },
        limit,
      );
    },

    scrollToHeading(entry) {
      const pos = (entry as Partial<RichHeading>).pos;
      const d = v.state.doc;
      if (typeof pos !== "number" || pos < 0 || pos >= d.content.size) return;
      // The caret first: focusing puts the engine's last selection back and
      // WebKitGTK scrolls to it, which would undo a scroll made before.
      const inside = Math.min(pos + 1, d.content.size);
      v.dispatch(v.state.tr.setSelection(textCaretNear(v.state.doc, inside)));
      v.focus();
      // Kept at the top while what lies above it settles (diagrams and
      // pictures take their height late), until the user scrolls or types.
      cancelRestore();
      const $pos = d.resolve(pos);
      const top = { pos: lazyControllerOf(v) && $pos.depth >= 1 ? $pos.before(1) : pos, offset: -HEADING_JUMP_GAP };
      restore = startScrollRestore({ view: v, pane, position: { mode: "rich", top }, lazy: () => lazyControllerOf(v) });
    },

    getPosition() {
      const position: RichPosition = { mode: "rich", anchor: v.state.selection.anchor, scrollTop: pane.scrollTop };
      const top = lazyControllerOf(v)?.topBlock() ?? topBlockOf(v, pane);
      if (top) position.top = top;
      return position;
    },

    innerPlace() {
      const el = topElement();
      return el ? readInnerPlace(pane, el) : null;
    },

    showInnerPlace(inner) {
      cancelRestore();
      const el = topElement();
      if (el) holdInnerPlace(pane, el, inner);
    },

    setPosition(position) {
      cancelRestore();
      const anchor = richAnchorOf(position);
      if (anchor !== null) {
        const d = v.state.doc;
        const pos = Math.max(0, Math.min(Math.round(anchor), d.content.size));
        const tr = v.state.tr.setSelection(textCaretNear(d, pos));
        // Put at a block's start (a view switch leaves the caret there), typing begins before a link that starts it.
        const before = d.resolve(pos).depth === 0 ? marksBeforeLink({ selection: tr.selection, storedMarks: null }) : null;
        v.dispatch(before ? tr.setStoredMarks(before) : tr);
      }
      restore = startScrollRestore({ view: v, pane, position, lazy: () => lazyControllerOf(v) });
      lazyControllerOf(v)?.refresh();
    },

    async destroy() {
      for (const dispose of disposers.splice(0)) dispose();
      await crepe.destroy();
    },
  };

  ready = true;
  return handle;
}

/** What the document module hands an editor factory: the mount point, content and its services in one object. */
export interface RichMountOptions {
  root: HTMLElement;
  scroller?: HTMLElement | null;
  content: string;
  readonly?: boolean;
  openAt?: number;
  signal?: AbortSignal;
  services: Omit<RichEditorOptions, "root" | "content" | "readonly" | "scroller" | "onChange" | "parts" | "openAt" | "signal" | "onShown">;
  onChange?: () => void;
  onShown?: RichEditorOptions["onShown"];
}

/** `createRichEditor` in the factory shape the document module mounts editors through. */
export function richEditorFactory({ services, ...rest }: RichMountOptions): Promise<RichEditorHandle> {
  return createRichEditor({ ...services, ...rest });
}
