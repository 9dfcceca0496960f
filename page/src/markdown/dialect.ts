// The Markdown the rich editor writes. The kit leaves three choices open or
// makes them badly for us: the list bullet, how table columns are measured,
// and how an image block carries its display size. Everything here must be
// applied to the editor before it is created, because the kit builds its
// remark processor and schema once.

import type { Editor } from "@milkdown/kit/core";
import { remarkStringifyOptionsCtx } from "@milkdown/kit/core";
import { imageBlockSchema } from "@milkdown/kit/component/image-block";
import { codeBlockSchema } from "@milkdown/kit/preset/commonmark";
import { remarkGFMPlugin } from "@milkdown/kit/preset/gfm";
import { Plugin, PluginKey } from "@milkdown/kit/prose/state";
import { AttrStep } from "@milkdown/kit/prose/transform";
import { $prose } from "@milkdown/kit/utils";
import stringWidth from "string-width";
import { applyFaithful } from "./faithful";

export const IMAGE_BLOCK = "image-block";

/** Smallest display ratio the reader accepts; anything below renders as nothing. */
export const MIN_RATIO = 0.01;

// The part before the last bar is greedy and the dot crosses line breaks, so
// "a|b|0.3" keeps "a|b" as its alternative text.
const SIZED_ALT = /^(?:(.*)\|)?(\d*\.?\d+)$/s;

export interface ImageAlt {
  alt: string;
  ratio: number;
}

/**
 * Brings any ratio into the range a reopened file can express. The kit's
 * resize handle has no upper bound and yields Infinity for images without an
 * intrinsic size; writing those would turn the size into part of the alt text.
 */
export function clampRatio(ratio: number): number {
  if (!Number.isFinite(ratio)) return 1;
  if (ratio > 1) return 1;
  if (ratio < MIN_RATIO) return MIN_RATIO;
  return ratio;
}

/** Splits an image's alternative text into its own alt and the display ratio. */
export function readImageAlt(text: string): ImageAlt {
  const m = SIZED_ALT.exec(text);
  if (m) {
    const ratio = Number(m[2]);
    if (ratio > 0 && ratio <= 1) return { alt: m[1] ?? "", ratio: clampRatio(ratio) };
  }
  return { alt: text, ratio: 1 };
}

/** The alternative text that `readImageAlt` turns back into the same alt and ratio. */
export function writeImageAlt(alt: string, ratio: number): string {
  const r = clampRatio(ratio);
  if (r === 1) {
    // An alt such as "0.5" or "v|0.75" would read back as a sized image with
    // a shortened alt; an explicit full size keeps it intact.
    const back = readImageAlt(alt);
    return back.ratio === 1 && back.alt === alt ? alt : `${alt}|1.00`;
  }
  const fixed = r.toFixed(2);
  return alt === "" ? fixed : `${alt}|${fixed}`;
}

/** The kit's image block with an `alt` attribute and the alt|ratio reading and writing rules. */
export const imageBlockDialect = imageBlockSchema.extendSchema((prev) => (ctx) => {
  const base = prev(ctx);
  return {
    ...base,
    attrs: {
      ...base.attrs,
      alt: { default: "", validate: "string" },
    },
    parseDOM: [
      {
        tag: `img[data-type="${IMAGE_BLOCK}"]`,
        getAttrs: (dom) => {
          if (!(dom instanceof HTMLElement)) return false;
          const ratio = Number(dom.getAttribute("ratio") ?? 1);
          return {
            src: dom.getAttribute("src") ?? "",
            caption: dom.getAttribute("caption") ?? "",
            ratio: Number.isNaN(ratio) ? 1 : clampRatio(ratio),
            alt: dom.getAttribute("alt") ?? "",
          };
        },
      },
    ],
    parseMarkdown: {
      match: base.parseMarkdown.match,
      runner: (state, node, type) => {
        const { alt, ratio } = readImageAlt(typeof node.alt === "string" ? node.alt : "");
        state.addNode(type, {
          src: typeof node.url === "string" ? node.url : "",
          caption: typeof node.title === "string" ? node.title : "",
          ratio,
          alt,
        });
      },
    },
    toMarkdown: {
      match: base.toMarkdown.match,
      runner: (state, node) => {
        const caption = String(node.attrs.caption ?? "");
        state.openNode("paragraph");
        state.addNode("image", undefined, undefined, {
          url: String(node.attrs.src ?? ""),
          alt: writeImageAlt(String(node.attrs.alt ?? ""), Number(node.attrs.ratio)),
          // An empty caption writes no title at all rather than `""`.
          ...(caption ? { title: caption } : {}),
        });
        state.closeNode();
      },
    },
  };
});

/**
 * Formula blocks read from `$$` fences carry the language "LaTeX", exactly so;
 * only those are written back as `$$` blocks. A fenced listing whose language
 * is "latex" (any other spelling) is TeX source to show, and stays a fence;
 * the kit would turn every one of them into a formula.
 */
export const FORMULA_LANGUAGE = "LaTeX";

export const codeBlockDialect = codeBlockSchema.extendSchema((prev) => (ctx) => {
  const base = prev(ctx);
  return {
    ...base,
    toMarkdown: {
      match: base.toMarkdown.match,
      runner: (state, node) => {
        if (node.attrs.language !== FORMULA_LANGUAGE) return base.toMarkdown.runner(state, node);
        state.addNode("math", undefined, node.content.firstChild?.text ?? "");
      },
    },
  };
});

/**
 * Clamps ratios set by attribute steps (the kit's resize handle, the image bar)
 * as they happen, so the editor never shows a size the file cannot keep.
 */
export const imageRatioClamp = $prose(
  () =>
    new Plugin({
      key: new PluginKey("tolva-image-ratio-clamp"),
      appendTransaction: (trs, _old, state) => {
        const positions: number[] = [];
        trs.forEach((tr, ti) => {
          tr.steps.forEach((step, si) => {
            if (!(step instanceof AttrStep) || step.attr !== "ratio") return;
            let pos = tr.mapping.slice(si + 1).map(step.pos);
            for (const later of trs.slice(ti + 1)) pos = later.mapping.map(pos);
            positions.push(pos);
          });
        });
        if (positions.length === 0) return null;
        const fix = state.tr;
        for (const pos of positions) {
          const node = state.doc.nodeAt(pos);
          if (!node || node.type.name !== IMAGE_BLOCK) continue;
          const ratio = Number(node.attrs.ratio);
          const clamped = clampRatio(ratio);
          if (clamped !== ratio) fix.setNodeAttribute(pos, "ratio", clamped);
        }
        return fix.docChanged ? fix : null;
      },
    }),
);

export interface DialectOptions {
  editor: Editor;
  /** Display width of table cell text; East-Asian wide characters count 2. */
  measure?: (text: string) => number;
}

/**
 * Configures the editor to write the program's dialect. Call after the kit's
 * features are added (the image-block replacement must come later than the
 * kit's own) and before `create()`.
 */
export function applyDialect({ editor, measure = stringWidth }: DialectOptions): Editor {
  return applyFaithful(editor)
    .config((ctx) => {
      ctx.update(remarkStringifyOptionsCtx, (prev) => ({ ...prev, bullet: "-" as const }));
      ctx.update(remarkGFMPlugin.options.key, (prev) => ({ ...(prev ?? {}), stringLength: measure }));
    })
    .use(imageBlockDialect)
    .use(codeBlockDialect)
    .use(imageRatioClamp);
}
