// Pictures that come in as HTML whose images carry their bytes in the address:
// a clipboard image, which the engine hands over as an <img> with a blob: URL
// of the page, or HTML holding data: URLs. A blob: address means nothing once
// the page is gone, so each such picture is stored through `uploadImage` and
// the HTML goes in with the stored link in its place. Used by the rich editor
// (paste and drop) and the source editor (paste).

import { Fragment, Slice, type Node as ProseNode } from "@milkdown/kit/prose/model";
import { NodeSelection, Plugin, PluginKey, TextSelection, type EditorState, type Transaction } from "@milkdown/kit/prose/state";
import { Decoration, DecorationSet, type EditorView } from "@milkdown/kit/prose/view";

export type UploadImage = (file: File) => Promise<string>;
/** The bytes behind an image address. */
export type LoadImage = (src: string) => Promise<Blob>;

const EMBEDDED = /^\s*(?:blob|data):/i;

/** An address that carries the picture itself rather than naming a file or a web address. */
export function isEmbeddedSource(src: string): boolean {
  return EMBEDDED.test(src);
}

/**
 * The HTML parsed in a document of its own, which has no window: nothing in
 * it loads (a web picture there fetches nothing, so a paste tells no tracker
 * it happened while remote pictures are off). Its elements must stay there;
 * one moved into the page's document would start loading.
 */
export function inertHtml(html: string, doc: Document): HTMLElement {
  const body = doc.implementation.createHTMLDocument("").body;
  body.innerHTML = html;
  return body;
}

/** The embedded image addresses under `root`, in order, each once. */
export function embeddedSourcesIn(root: ParentNode): string[] {
  const found = new Set<string>();
  for (const img of root.querySelectorAll("img")) {
    const src = img.getAttribute("src") ?? "";
    if (isEmbeddedSource(src)) found.add(src.trim());
  }
  return [...found];
}

/** The embedded image addresses of an HTML text, in order, each once. */
export function embeddedSources(html: string, doc: Document): string[] {
  return /<img/i.test(html) ? embeddedSourcesIn(inertHtml(html, doc)) : [];
}

/** The HTML with each stored picture's address replaced by its link; one that could not be stored is left out. */
export function withStoredLinks(html: string, links: ReadonlyMap<string, string>, doc: Document): string {
  const body = inertHtml(html, doc);
  for (const img of body.querySelectorAll("img")) {
    const src = (img.getAttribute("src") ?? "").trim();
    if (!isEmbeddedSource(src)) continue;
    const link = links.get(src);
    if (link === undefined) img.remove();
    else img.setAttribute("src", link);
  }
  return body.innerHTML;
}

function dataUrlBlob(src: string): Blob {
  const comma = src.indexOf(",");
  if (comma < 0) throw new Error("not a data URL");
  const head = src.slice(5, comma);
  const body = src.slice(comma + 1);
  const type = head.split(";")[0] || "application/octet-stream";
  if (/;base64$/i.test(head)) {
    const binary = atob(body.replace(/\s+/g, ""));
    const bytes = new Uint8Array(binary.length);
    for (let i = 0; i < binary.length; i += 1) bytes[i] = binary.charCodeAt(i);
    return new Blob([bytes], { type });
  }
  return new Blob([decodeURIComponent(body)], { type });
}

/** Reads a data: URL in place and a blob: URL of this page through fetch. */
export async function loadImage(src: string): Promise<Blob> {
  const trimmed = src.trim();
  if (/^data:/i.test(trimmed)) return dataUrlBlob(trimmed);
  const response = await fetch(trimmed);
  if (!response.ok) throw new Error(`reading a pasted image failed: ${response.status}`);
  return response.blob();
}

/** The image files among pasted or dropped data. */
export function imageFiles(files: FileList | null | undefined): File[] {
  return Array.from(files ?? []).filter((file) => file.type.startsWith("image/"));
}

/**
 * Stores each embedded picture through `upload`; answers each address's link.
 * An address that cannot be read takes the file at its place among `spare`
 * (image files that came with the same paste), when there is one; a picture
 * that can be neither read nor stored has no link.
 */
export async function storeEmbedded(
  sources: readonly string[],
  upload: UploadImage,
  load: LoadImage = loadImage,
  spare: readonly File[] = [],
): Promise<Map<string, string>> {
  const links = new Map<string, string>();
  await Promise.all(
    sources.map(async (src, i) => {
      let file: File | undefined;
      try {
        const blob = await load(src);
        // No name: the uploader names it after the time.
        file = new File([await blob.arrayBuffer()], "", { type: blob.type || spare[i]?.type || "image/png" });
      } catch (e) {
        file = spare[i];
        if (!file) console.error("a pasted image could not be read", e);
      }
      if (!file) return;
      try {
        links.set(src, await upload(file));
      } catch (e) {
        console.error("a pasted image could not be stored", e);
      }
    }),
  );
  return links;
}

/** The link of each file that could be stored, in order. */
export async function storeFiles(files: readonly File[], upload: UploadImage): Promise<string[]> {
  const links = await Promise.allSettled(files.map((file) => upload(file)));
  return links.flatMap((link) => {
    if (link.status === "fulfilled") return [link.value];
    console.error("an image upload failed", link.reason);
    return [];
  });
}

// ---- the rich editor -----------------------------------------------------------------

interface Pending {
  id: number;
  from: number;
  to: number;
  /** The paste went over a selected node (a picture): it goes over it again. */
  node: boolean;
}

interface PasteState {
  pending: Pending[];
  marks: DecorationSet;
}

type PasteMeta = { add: Pending } | { remove: number };

const IMAGE_PASTE_KEY = new PluginKey<PasteState>("tolva-image-paste");

function uploadMark(pos: number, id: number): Decoration {
  return Decoration.widget(
    pos,
    (view) => {
      const mark = view.dom.ownerDocument.createElement("span");
      mark.className = "image-uploading";
      return mark;
    },
    { id },
  );
}

function pendingOf(state: EditorState, id: number): Pending | undefined {
  return IMAGE_PASTE_KEY.getState(state)?.pending.find((p) => p.id === id);
}

/** The embedded image addresses among a pasted slice's nodes, in order, each once. */
function embeddedInSlice(slice: Slice): string[] {
  const found = new Set<string>();
  slice.content.descendants((node) => {
    const src: unknown = node.attrs.src;
    if (typeof src === "string" && isEmbeddedSource(src)) found.add(src.trim());
  });
  return [...found];
}

/** The nodes with each stored picture's address replaced by its link; one that could not be stored is left out. */
function withLinks(fragment: Fragment, links: ReadonlyMap<string, string>): Fragment {
  const nodes: ProseNode[] = [];
  fragment.forEach((node) => {
    const src: unknown = node.attrs.src;
    if (typeof src === "string" && isEmbeddedSource(src)) {
      const link = links.get(src.trim());
      if (link !== undefined) nodes.push(node.type.create({ ...node.attrs, src: link }, node.content, node.marks));
    } else nodes.push(node.isLeaf ? node : node.copy(withLinks(node.content, links)));
  });
  return Fragment.from(nodes);
}

/**
 * Takes over a paste or drop that brings embedded pictures: the range it was
 * to replace is kept (and follows later edits) while the pictures are stored,
 * then what was pasted goes in there with the stored links.
 *
 * The engine pastes a clipboard image natively: the event carries no data,
 * the editor lets the image land in a hidden element and parses that, so the
 * picture shows up in the parsed slice (`handlePaste`). Where the event does
 * carry HTML, the kit's clipboard handling would take it before any other
 * `handlePaste`, so that HTML is looked at on the DOM event and, once stored,
 * goes through the editor's own paste again.
 */
export function imagePastePlugin(upload: UploadImage, load: LoadImage = loadImage): Plugin {
  let nextId = 0;

  function begin(view: EditorView, at: number | null): number {
    const sel = view.state.selection;
    const id = ++nextId;
    const add: Pending =
      at === null ? { id, from: sel.from, to: sel.to, node: sel instanceof NodeSelection } : { id, from: at, to: at, node: false };
    view.dispatch(view.state.tr.setMeta(IMAGE_PASTE_KEY, { add } satisfies PasteMeta));
    return id;
  }

  /** Puts the selection back on the kept range and hands the transaction to `put`; nothing once the range is gone. */
  function finish(view: EditorView, id: number, put: (tr: Transaction) => void) {
    if (view.isDestroyed) return;
    const entry = pendingOf(view.state, id);
    if (!entry) return;
    const tr = view.state.tr.setMeta(IMAGE_PASTE_KEY, { remove: id } satisfies PasteMeta);
    const { doc: now } = tr;
    const from = Math.min(entry.from, now.content.size);
    const to = Math.min(Math.max(entry.to, from), now.content.size);
    const node = entry.node && to > from ? now.nodeAt(from) : null;
    tr.setSelection(
      node && node.nodeSize === to - from ? NodeSelection.create(now, from) : TextSelection.between(now.resolve(from), now.resolve(to)),
    );
    put(tr);
  }

  function takeOverHtml(view: EditorView, event: Event, data: DataTransfer | null, at: number | null): boolean {
    if (!data || !view.editable) return false;
    const html = data.getData("text/html");
    const doc = view.dom.ownerDocument;
    const sources = html ? embeddedSources(html, doc) : [];
    if (sources.length === 0) return false;
    event.preventDefault();
    const id = begin(view, at);
    void storeEmbedded(sources, upload, load, imageFiles(data.files)).then((links) =>
      finish(view, id, (tr) => {
        view.dispatch(tr);
        view.pasteHTML(withStoredLinks(html, links, doc));
      }),
    );
    return true;
  }

  function takeOverSlice(view: EditorView, event: ClipboardEvent, slice: Slice): boolean {
    if (!view.editable) return false;
    const sources = embeddedInSlice(slice);
    if (sources.length === 0) return false;
    const id = begin(view, null);
    void storeEmbedded(sources, upload, load, imageFiles(event.clipboardData?.files)).then((links) =>
      finish(view, id, (tr) => {
        const stored = new Slice(withLinks(slice.content, links), slice.openStart, slice.openEnd);
        if (stored.content.size > 0) tr.replaceSelection(stored).scrollIntoView().setMeta("paste", true).setMeta("uiEvent", "paste");
        view.dispatch(tr);
      }),
    );
    return true;
  }

  return new Plugin<PasteState>({
    key: IMAGE_PASTE_KEY,
    state: {
      init: () => ({ pending: [], marks: DecorationSet.empty }),
      apply(tr, value) {
        const meta = tr.getMeta(IMAGE_PASTE_KEY) as PasteMeta | undefined;
        if (!meta && !tr.docChanged) return value;
        let pending = tr.docChanged
          ? value.pending.map((p) => {
              const from = tr.mapping.map(p.from, 1);
              return { ...p, from, to: Math.max(from, tr.mapping.map(p.to, -1)) };
            })
          : value.pending;
        let marks = value.marks.map(tr.mapping, tr.doc);
        if (meta && "add" in meta) {
          pending = [...pending, meta.add];
          marks = marks.add(tr.doc, [uploadMark(meta.add.from, meta.add.id)]);
        } else if (meta && "remove" in meta) {
          pending = pending.filter((p) => p.id !== meta.remove);
          marks = marks.remove(marks.find(undefined, undefined, (spec) => spec.id === meta.remove));
        }
        return { pending, marks };
      },
    },
    props: {
      decorations: (state) => IMAGE_PASTE_KEY.getState(state)?.marks,
      handleDOMEvents: {
        paste: (view, event) => takeOverHtml(view, event, event.clipboardData, null),
        drop: (view, event) => {
          // A drag inside the editor moves what is already there.
          if (view.dragging) return false;
          const pos = view.posAtCoords({ left: event.clientX, top: event.clientY })?.pos;
          return takeOverHtml(view, event, event.dataTransfer, pos ?? view.state.selection.from);
        },
      },
      handlePaste: takeOverSlice,
    },
  });
}
