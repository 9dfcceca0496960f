// A picture pasted into the text: stored through `uploadImage` like one pasted
// in the rich editor, and its Markdown link goes in where the caret was. Text
// on the clipboard wins and goes in as text, as typed.

import { EditorSelection, StateEffect, StateField, type Extension } from "@codemirror/state";
import { EditorView, ViewPlugin } from "@codemirror/view";
import { embeddedSources, imageFiles, loadImage, storeEmbedded, storeFiles, type LoadImage, type UploadImage } from "../editor/pasted-images";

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

/** The Markdown for stored pictures, one per line. */
function imageMarkdown(links: readonly string[]): string {
  return links.map((link) => `![](${link})`).join("\n");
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

  function storeAndInsert(view: EditorView, id: number, sources: string[], files: File[]) {
    const stored =
      sources.length > 0
        ? storeEmbedded(sources, upload, load, files).then((links) => sources.flatMap((src) => links.get(src) ?? []))
        : storeFiles(files, upload);
    void stored.then((links) => finish(view, id, imageMarkdown(links)));
  }

  /**
   * The engine hands a clipboard image over with no data on the event and
   * pastes it natively instead: the paste is let into a hidden editable
   * element, and what landed there is read back (text too, should any come
   * that way).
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
      const html = target.innerHTML;
      // innerText turns pasted blocks into lines; textContent where there is no layout.
      const text = target.innerText ?? target.textContent ?? "";
      target.remove();
      view.focus();
      const sources = embeddedSources(html, doc);
      if (sources.length > 0) storeAndInsert(view, id, sources, []);
      else finish(view, id, text);
    }, CAPTURE_MS);
  }

  /** Answers whether the paste was taken: then CodeMirror must not see it. */
  function onPaste(view: EditorView, event: ClipboardEvent): boolean {
    const data = event.clipboardData;
    if (!data || view.state.readOnly) return false;
    if (data.types.length === 0) {
      // Not prevented: the engine's own paste must happen, into the stand-in.
      capture(view);
      return true;
    }
    if (data.getData("text/plain") !== "") return false;
    const files = imageFiles(data.files);
    const sources = embeddedSources(data.getData("text/html"), view.dom.ownerDocument);
    if (files.length === 0 && sources.length === 0) return false;
    event.preventDefault();
    storeAndInsert(view, begin(view), sources, files);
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
