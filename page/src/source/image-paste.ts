// What a paste brings into the text. Text on the clipboard goes in as it
// came, as typed, whichever type it is offered under: a terminal offers it as
// UTF8_STRING alone, and the engine then lists no type on the event at all,
// yet hands the text over; UTF-8 offered as Latin-1 is read as UTF-8. HTML
// alone goes in as the text it shows, each picture in it as a Markdown image
// at its place; a picture that travels in the address itself (a clipboard
// image, a data: URL) is stored through `uploadImage` first, as one pasted in
// the rich editor is.

import { EditorSelection, StateEffect, StateField, type Extension } from "@codemirror/state";
import { EditorView, ViewPlugin } from "@codemirror/view";
import {
  embeddedSourcesIn,
  imageFiles,
  inertHtml,
  isEmbeddedSource,
  loadImage,
  storeEmbedded,
  storeFiles,
  type LoadImage,
  type UploadImage,
} from "../editor/pasted-images";
import { clipboardText } from "../editor/pasted-text";

interface Pending {
  id: number;
  from: number;
  to: number;
}

const addPending = StateEffect.define<Pending>();
const removePending = StateEffect.define<number>();

/** The ranges pastes are waiting to fill, following the edits made meanwhile. */
const pendingField = StateField.define<Pending[]>({
  create: () => [],
  update(value, tr) {
    let next = tr.docChanged
      ? value.map((p) => {
          const from = tr.changes.mapPos(p.from, 1);
          return { ...p, from, to: Math.max(from, tr.changes.mapPos(p.to, -1)) };
        })
      : value;
    for (const effect of tr.effects) {
      if (effect.is(addPending)) next = [...next, effect.value];
      else if (effect.is(removePending)) next = next.filter((p) => p.id !== effect.value);
    }
    return next;
  },
});

/** A Markdown image. */
function imageMarkdown(alt: string, src: string): string {
  const target = /[\s()<>]/.test(src) ? `<${src.replace(/[<>]/g, encodeURIComponent)}>` : src;
  return `![${alt.replace(/[\\[\]]/g, "\\$&")}](${target})`;
}

// Lines of their own, and how many breaks part them from what is around, as
// the engine's own text of a page has them; cells part by a tab.
const PARAGRAPH = new Set(["p"]);
const BLOCK = new Set([
  ..."address article aside blockquote center details dd div dl dt fieldset figcaption figure footer form".split(" "),
  ..."h1 h2 h3 h4 h5 h6 header hr li main nav ol pre section summary table tr ul".split(" "),
]);
const UNSHOWN = new Set(["head", "meta", "noscript", "script", "style", "template", "title"]);

/**
 * The text an HTML tree shows, with every picture as a Markdown image: a
 * stored one under its link (left out when it could not be stored), any other
 * under its address; without `pictures`, none. `pre`: the root keeps its
 * spaces and breaks.
 */
export function shownText(root: Node, links: ReadonlyMap<string, string>, pictures = true, pre = false): string {
  let out = "";
  let breaks = 0;
  let space = false;
  const put = (text: string) => {
    if (text === "") return;
    if (out !== "" && breaks > 0) out += "\n".repeat(breaks);
    else if (space && out !== "" && !out.endsWith("\n")) out += " ";
    breaks = 0;
    space = false;
    out += text;
  };
  const walk = (node: Node, keep: boolean) => {
    if (node.nodeType === 3) {
      const text = node.nodeValue ?? "";
      if (keep) return put(text);
      const collapsed = text.replace(/[ \t\n\r\f]+/g, " ");
      if (collapsed.startsWith(" ")) space = true;
      put(collapsed.trim());
      if (collapsed.endsWith(" ")) space = true;
      return;
    }
    if (node.nodeType !== 1) return;
    const el = node as Element;
    const tag = el.localName;
    if (UNSHOWN.has(tag)) return;
    if (tag === "br") {
      put("\n");
      return;
    }
    if (tag === "img") {
      const src = (el.getAttribute("src") ?? "").trim();
      const link = isEmbeddedSource(src) ? links.get(src) : src;
      if (pictures && link) put(imageMarkdown(el.getAttribute("alt") ?? "", link));
      return;
    }
    const lines = PARAGRAPH.has(tag) ? 2 : BLOCK.has(tag) ? 1 : 0;
    breaks = Math.max(breaks, lines);
    const keepHere = keep || tag === "pre" || tag === "textarea" || /^pre/.test((el as HTMLElement).style?.whiteSpace ?? "");
    for (const child of el.childNodes) walk(child, keepHere);
    breaks = Math.max(breaks, lines);
    if ((tag === "td" || tag === "th") && el.nextElementSibling) {
      space = false;
      put("\t");
    }
  };
  for (const child of root.childNodes) walk(child, pre);
  return out;
}

/** How long the engine is given to paste into the stand-in element (as the editors' own fallbacks do). */
const CAPTURE_MS = 50;

export function imagePaste(upload: UploadImage, load: LoadImage = loadImage): Extension {
  let nextId = 0;

  function begin(view: EditorView): number {
    const id = ++nextId;
    const { from, to } = view.state.selection.main;
    view.dispatch({ effects: addPending.of({ id, from, to }) });
    return id;
  }

  /** Replaces the kept range with `insert` (nothing when empty) and puts the caret after it. */
  function finish(view: EditorView, id: number, insert: string) {
    const entry = view.state.field(pendingField, false)?.find((p) => p.id === id);
    if (!entry) return;
    view.dispatch({
      effects: removePending.of(id),
      ...(insert === ""
        ? {}
        : {
            changes: { from: entry.from, to: entry.to, insert },
            selection: EditorSelection.cursor(entry.from + insert.length),
            scrollIntoView: true,
            userEvent: "input.paste",
          }),
    });
  }

  /**
   * Puts in what `root` shows, once its embedded pictures are stored. Image
   * files that came with it stand in for pictures that cannot be read; when
   * the HTML embeds none, the files are its pictures and go in after its text.
   */
  async function insertShown(view: EditorView, id: number, root: Node, files: File[], pre = false) {
    const sources = embeddedSourcesIn(root as ParentNode);
    if (sources.length > 0 || files.length === 0) {
      const links = sources.length > 0 ? await storeEmbedded(sources, upload, load, files) : new Map<string, string>();
      finish(view, id, shownText(root, links, true, pre));
      return;
    }
    const stored = await storeFiles(files, upload);
    const text = shownText(root, new Map(), false, pre);
    finish(view, id, [text, ...stored.map((link) => imageMarkdown("", link))].filter((part) => part !== "").join("\n"));
  }

  /**
   * The engine hands a clipboard image over with no data on the event and
   * pastes it natively instead: the paste is let into a hidden editable
   * element, and what landed there is read back.
   */
  function capture(view: EditorView) {
    const doc = view.dom.ownerDocument;
    const target = doc.createElement("div");
    target.contentEditable = "true";
    // Kept as typed: the engine pastes plain text into such an element as one text node, spaces and breaks as they are.
    target.style.cssText = "position: fixed; left: -10000px; top: 10px; white-space: pre";
    doc.body.append(target);
    target.focus();
    const id = begin(view);
    (doc.defaultView ?? window).setTimeout(() => {
      target.remove();
      view.focus();
      void insertShown(view, id, target, [], true);
    }, CAPTURE_MS);
  }

  /** Answers whether the paste was taken: then CodeMirror must not see it. */
  function onPaste(view: EditorView, event: ClipboardEvent): boolean {
    const data = event.clipboardData;
    if (!data || view.state.readOnly) return false;
    const text = data.getData("text/plain");
    if (text !== "") {
      // CodeMirror's own paste reads it as this does, unless it came as bytes.
      const meant = clipboardText(text);
      if (meant === text) return false;
      event.preventDefault();
      view.dispatch({ ...view.state.replaceSelection(meant), scrollIntoView: true, userEvent: "input.paste" });
      return true;
    }
    const html = data.getData("text/html");
    const files = imageFiles(data.files);
    if (html.trim() === "" && files.length === 0) {
      if (data.getData("text/uri-list") !== "") return false;
      // Nothing the page can read (a clipboard image, or text offered as TEXT,
      // whose type the engine lists yet hands nothing under). Not prevented:
      // the engine's own paste must happen, into the stand-in.
      capture(view);
      return true;
    }
    event.preventDefault();
    void insertShown(view, begin(view), inertHtml(html, view.dom.ownerDocument), files);
    return true;
  }

  // On the way down to CodeMirror's own paste handling, which prevents the engine's paste whatever it does.
  const listener = ViewPlugin.define((view) => {
    const handler = (event: ClipboardEvent) => {
      if (onPaste(view, event)) event.stopPropagation();
    };
    view.dom.addEventListener("paste", handler, true);
    return { destroy: () => view.dom.removeEventListener("paste", handler, true) };
  });

  return [pendingField, listener];
}
