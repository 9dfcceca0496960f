// The floating bar over a selected image block: replace the picture, size it
// (the width as a share of the column) and edit its caption. The bar lives on
// the page's body so that the editor's overflow never clips it.

import { NodeSelection, Plugin, PluginKey } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";

export const IMAGE_ACTIONS_KEY = new PluginKey("tolva-image-actions");

export const IMAGE_TEXT = { replace: "替换", caption: "说明" } as const;

export const SIZE_PRESETS: readonly { label: string; ratio: number }[] = [
  { label: "小", ratio: 0.33 },
  { label: "中", ratio: 0.5 },
  { label: "大", ratio: 0.75 },
  { label: "原始", ratio: 1 },
];

export interface ImageActionCallbacks {
  onReplace(): Promise<string | null | undefined>;
  onCaption(current: string): Promise<string | null>;
}

const GAP = 8;
const TOP_ROOM = 50;

/** Where the bar goes for an image at `image` (viewport coordinates). */
export function barPlacement(image: { top: number; bottom: number; left: number; width: number }, bar: { width: number; height: number }) {
  const above = image.top - GAP - bar.height;
  const top = above > TOP_ROOM ? above : image.bottom + GAP;
  const left = Math.max(GAP, image.left + image.width / 2 - bar.width / 2);
  return { top, left };
}

function selectedImage(view: EditorView): { pos: number; attrs: Record<string, unknown> } | null {
  const sel = view.state.selection;
  if (!(sel instanceof NodeSelection) || sel.node.type.name !== "image-block") return null;
  return { pos: sel.from, attrs: sel.node.attrs };
}

export function imageActionsPlugin(callbacks: ImageActionCallbacks): Plugin {
  return new Plugin({
    key: IMAGE_ACTIONS_KEY,
    view(view) {
      const doc = view.dom.ownerDocument;
      const bar = doc.createElement("div");
      bar.className = "image-actions";
      bar.hidden = true;
      // The editor keeps its focus and its node selection while the bar is used.
      bar.addEventListener("mousedown", (e) => e.preventDefault());
      doc.body.append(bar);
      const pane = view.dom.closest(".pane");
      const hide = () => {
        bar.hidden = true;
      };
      pane?.addEventListener("scroll", hide, { passive: true });

      /** Sets attributes of the image block at `pos` (if it is still one) and selects it again. */
      const setAttrs = (pos: number, attrs: Record<string, unknown>) => {
        if (view.isDestroyed) return;
        const node = view.state.doc.nodeAt(pos);
        if (node?.type.name !== "image-block") return;
        const tr = view.state.tr.setNodeMarkup(pos, undefined, { ...node.attrs, ...attrs });
        view.dispatch(tr.setSelection(NodeSelection.create(tr.doc, pos)));
      };

      const button = (label: string, run: () => void, active = false) => {
        const b = doc.createElement("button");
        b.type = "button";
        b.textContent = label;
        if (active) b.classList.add("active");
        b.addEventListener("click", (e) => {
          e.preventDefault();
          run();
        });
        return b;
      };
      const separator = () => {
        const s = doc.createElement("span");
        s.className = "separator";
        return s;
      };

      const place = (pos: number) => {
        const dom = view.nodeDOM(pos);
        const el = dom instanceof HTMLElement ? (dom.querySelector("img") ?? dom) : null;
        if (!el) {
          hide();
          return;
        }
        bar.hidden = false;
        const r = el.getBoundingClientRect();
        const { top, left } = barPlacement(r, { width: bar.offsetWidth, height: bar.offsetHeight });
        bar.style.top = `${Math.round(top)}px`;
        bar.style.left = `${Math.round(left)}px`;
      };

      const update = () => {
        const image = view.editable ? selectedImage(view) : null;
        if (!image) {
          hide();
          return;
        }
        const { pos, attrs } = image;
        const ratio = Number(attrs["ratio"] ?? 1);
        bar.replaceChildren(
          button(IMAGE_TEXT.replace, () => {
            void callbacks.onReplace().then((src) => {
              if (src) setAttrs(pos, { src });
            });
          }),
          separator(),
          ...SIZE_PRESETS.map((p) => button(p.label, () => setAttrs(pos, { ratio: p.ratio }), Math.abs(ratio - p.ratio) < 0.01)),
          separator(),
          button(IMAGE_TEXT.caption, () => {
            void callbacks.onCaption(String(attrs["caption"] ?? "")).then((caption) => {
              if (caption !== null) setAttrs(pos, { caption });
            });
          }),
        );
        place(pos);
      };

      update();
      return {
        update(v, prev) {
          // Only selection and document changes move or rebuild the bar.
          if (v.state.selection.eq(prev.selection) && v.state.doc === prev.doc) return;
          update();
        },
        destroy() {
          pane?.removeEventListener("scroll", hide);
          bar.remove();
        },
      };
    },
  });
}
