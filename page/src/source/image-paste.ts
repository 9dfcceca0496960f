// A picture pasted into the text: stored through `uploadImage` like one pasted
// in the rich editor, and its Markdown link goes in where the caret was. Text
// on the clipboard wins: it is pasted as text, as before.

import { EditorSelection, StateEffect, StateField, type Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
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
export function imageMarkdown(links: readonly string[]): string {
  return links.map((link) => `![](${link})`).join("\n");
}

export function imagePaste(upload: UploadImage, load: LoadImage = loadImage): Extension {
  let nextId = 0;
  return [
    pendingField,
    EditorView.domEventHandlers({
      paste(event, view) {
        const data = event.clipboardData;
        if (!data || view.state.readOnly || data.getData("text/plain") !== "") return false;
        const files = imageFiles(data.files);
        const sources = embeddedSources(data.getData("text/html"), view.dom.ownerDocument);
        if (files.length === 0 && sources.length === 0) return false;
        event.preventDefault();
        const id = ++nextId;
        const { from, to } = view.state.selection.main;
        view.dispatch({ effects: addPending.of({ id, from, to }) });
        const stored =
          sources.length > 0
            ? storeEmbedded(sources, upload, load, files).then((links) => sources.flatMap((src) => links.get(src) ?? []))
            : storeFiles(files, upload);
        void stored.then((links) => {
          const entry = view.state.field(pendingField, false)?.find((p) => p.id === id);
          if (!entry) return;
          const insert = imageMarkdown(links);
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
        });
        return true;
      },
    }),
  ];
}
