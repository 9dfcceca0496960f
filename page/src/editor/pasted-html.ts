// What is pasted or dropped shows at once as the file will show it when
// opened again, and is saved as it came. Pasted HTML goes through the
// schema's DOM rules rather than the Markdown reader, and those rules differ
// from it: a list item takes its kind from attributes only the editor's own
// HTML carries (outside HTML's numbered items showed as bullets), a picture
// alone in its paragraph stays an inline picture where the reader makes a
// picture block of it, an image's alternative text became its caption, every
// table column became left-aligned, and superscripts and subscripts were
// dropped to plain text. The rules here put each back in line with the reader.
//
// Pasted Markdown text is drawn to HTML on its way in; that HTML is built in a
// document without a window, so a web picture in it loads nothing (the
// editor's own views decide, through the remote-picture switch, what shows).

import type { Ctx, MilkdownPlugin } from "@milkdown/kit/ctx";
import { editorViewOptionsCtx, parserCtx } from "@milkdown/kit/core";
import { imageSchema } from "@milkdown/kit/preset/commonmark";
import { tableCellSchema, tableHeaderSchema } from "@milkdown/kit/preset/gfm";
import { isTextOnlySlice } from "@milkdown/kit/prose";
import { DOMParser, DOMSerializer, type Attrs, type Node, type NodeType, type TagParseRule } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { $prose } from "@milkdown/kit/utils";
import { IMAGE_BLOCK, readImageAlt } from "../markdown/dialect";
import { blocksBetween, changedRange } from "./changed-range";
import { clipboardText } from "./pasted-text";

export const PASTED_HTML_KEY = new PluginKey("tolva-pasted-html");

/** A document with no window: what is built in it fetches nothing. */
function inertDocument(view: EditorView): Document {
  return view.dom.ownerDocument.implementation.createHTMLDocument("");
}

// ---- the schema's DOM rules -----------------------------------------------------

/** The schema's rules for reading elements, each adding `extra`'s attributes to what it reads. */
function rulesAdding(rules: readonly TagParseRule[] | undefined, extra: (dom: HTMLElement) => Attrs): TagParseRule[] | undefined {
  return rules?.map((rule) => ({
    ...rule,
    getAttrs: (dom: HTMLElement) => {
      const attrs = rule.getAttrs ? rule.getAttrs(dom) : null;
      return attrs === false ? false : { ...attrs, ...extra(dom) };
    },
  }));
}

/** An image's caption comes from its title alone, as a Markdown image's does. */
export const pastedImageTitle = imageSchema.extendSchema((prev) => (ctx) => {
  const base = prev(ctx);
  return { ...base, parseDOM: rulesAdding(base.parseDOM, (dom) => ({ title: dom.getAttribute("title") ?? "" })) };
});

const ALIGNMENTS = new Set(["left", "center", "right"]);

/** A cell's own alignment; null when it has none a Markdown table could say. */
function cellAlignment(dom: HTMLElement): string | null {
  const value = (dom.style.textAlign || dom.getAttribute("align") || "").trim().toLowerCase();
  return ALIGNMENTS.has(value) ? value : null;
}

/**
 * A cell without an alignment reads as none (the kit's rule made it "left",
 * written `:-`), and one with none is drawn without one, so text pasted as
 * Markdown, which goes in by way of HTML, keeps its `---`.
 */
function unalignedCells(schema: typeof tableCellSchema) {
  return schema.extendSchema((prev) => (ctx) => {
    const base = prev(ctx);
    return {
      ...base,
      parseDOM: rulesAdding(base.parseDOM, (dom) => ({ alignment: cellAlignment(dom) })),
      toDOM: (node) => {
        const spec = base.toDOM?.(node);
        if (node.attrs["alignment"] != null || !Array.isArray(spec)) return spec!;
        const [tag, attrs, ...rest] = spec as [string, Record<string, unknown>, ...unknown[]];
        const { style: _style, ...others } = attrs;
        return [tag, others, ...rest] as typeof spec;
      },
    };
  });
}
export const pastedTableHeaders = unalignedCells(tableHeaderSchema as unknown as typeof tableCellSchema);
export const pastedTableCells = unalignedCells(tableCellSchema);

// ---- superscripts and subscripts -------------------------------------------------

const RAISED = /<su[pb][\s>]/i;

/**
 * `<sup>` and `<sub>` as the reader has them: the tags as inline HTML around
 * the text, which the file keeps and shows as written.
 */
export function keepRaisedText(html: string, doc: Document): string {
  if (!RAISED.test(html)) return html;
  const body = doc.implementation.createHTMLDocument("").body;
  body.innerHTML = html;
  const tagNode = (value: string) => {
    const span = body.ownerDocument.createElement("span");
    span.dataset["type"] = "html";
    span.dataset["value"] = value;
    return span;
  };
  for (const el of body.querySelectorAll("sup, sub")) {
    const tag = el.localName;
    el.replaceWith(tagNode(`<${tag}>`), ...el.childNodes, tagNode(`</${tag}>`));
  }
  return body.innerHTML;
}

// ---- the pasted content ------------------------------------------------------------

/** Items of an ordered list are numbered from its start, a bullet list's are bullets. */
function fixListItems(list: Node, pos: number, ordered: NodeType, tr: Transaction) {
  const start = Number(list.attrs["order"] ?? 1);
  list.forEach((item, offset, index) => {
    if (item.type.name !== "list_item") return;
    const attrs =
      list.type === ordered
        ? { listType: "ordered", label: `${(Number.isFinite(start) ? start : 1) + index}.` }
        : { listType: "bullet", label: "•" };
    if (item.attrs["listType"] !== attrs.listType || item.attrs["label"] !== attrs.label) {
      tr.setNodeMarkup(pos + 1 + offset, undefined, { ...item.attrs, ...attrs });
    }
  });
}

/** The fixes for what a paste put into `[from, to)` of `state`'s document; null when there are none. */
export function pastedContentFixes(state: EditorState, from: number, to: number): Transaction | null {
  const { nodes } = state.schema;
  const ordered = nodes["ordered_list"];
  const bullet = nodes["bullet_list"];
  const block = nodes[IMAGE_BLOCK];
  const tr = state.tr;
  const lists: { node: Node; pos: number }[] = [];
  const alone: { node: Node; pos: number }[] = [];
  blocksBetween(state.doc, from, to, (node, pos, parent, index) => {
    if (node.type === ordered || node.type === bullet) lists.push({ node, pos });
    if (node.type.name === "paragraph") {
      const only = node.childCount === 1 ? node.firstChild : null;
      if (block && only?.type.name === "image" && parent?.canReplaceWith(index, index + 1, block)) alone.push({ node: only, pos });
      return false;
    }
    return !node.isTextblock;
  });
  if (ordered) for (const { node, pos } of lists) fixListItems(node, pos, ordered, tr);
  // Last first: each replacement changes the size of what follows it.
  for (const { node: image, pos } of alone.reverse()) {
    const { alt, ratio } = readImageAlt(String(image.attrs["alt"] ?? ""));
    const picture = block!.create({ src: image.attrs["src"], caption: image.attrs["title"] ?? "", ratio, alt });
    tr.replaceWith(pos, pos + image.nodeSize + 2, picture);
  }
  return tr.docChanged ? tr : null;
}

function pastedBy(tr: Transaction): boolean {
  const ui = tr.getMeta("uiEvent");
  return tr.getMeta("paste") === true || ui === "paste" || ui === "drop";
}

/**
 * Markdown text pasted outside a code block: read with the editor's parser,
 * then handed to the schema's rules as HTML (which opens its edges, so a
 * pasted line joins the paragraph it lands in), as the kit's clipboard does,
 * but built where nothing loads. The kit keeps what this leaves: HTML,
 * and text from a code editor.
 */
function pasteMarkdownText(ctx: Ctx, view: EditorView, event: ClipboardEvent): boolean {
  const data = event.clipboardData;
  if (!data || !view.editable || view.state.selection.$from.node().type.spec.code) return false;
  const text = clipboardText(data.getData("text/plain"));
  if (text === "" || data.getData("text/html") !== "" || data.getData("vscode-editor-data") !== "") return false;
  const parsed = ctx.get(parserCtx)(text);
  if (!parsed || typeof parsed === "string") return false;
  const { schema } = view.state;
  const dom = DOMSerializer.fromSchema(schema).serializeFragment(parsed.content, { document: inertDocument(view) });
  const slice = DOMParser.fromSchema(schema).parseSlice(dom);
  const single = isTextOnlySlice(slice);
  const tr = single ? view.state.tr.replaceSelectionWith(single, true) : view.state.tr.replaceSelection(slice);
  view.dispatch(tr.scrollIntoView().setMeta("paste", true).setMeta("uiEvent", "paste"));
  return true;
}

const pastedHtml = $prose((ctx) => {
  // Ahead of every plug-in's paste handling: the kit's clipboard plug-in comes first among those.
  ctx.update(editorViewOptionsCtx, (prev) => ({
    ...prev,
    handlePaste: (view, event, slice) => prev.handlePaste?.(view, event, slice) || pasteMarkdownText(ctx, view, event),
  }));
  // Set while the content being pasted is parsed; the kit's clipboard puts it in right after, with nothing to mark it.
  let parsing = false;
  return new Plugin({
    key: PASTED_HTML_KEY,
    props: {
      transformPastedHTML: (html, view) => keepRaisedText(html, view.dom.ownerDocument),
      transformPastedText: (text) => clipboardText(text),
      transformPasted: (slice) => {
        parsing = true;
        queueMicrotask(() => (parsing = false));
        return slice;
      },
    },
    appendTransaction(trs, oldState, state) {
      if (!trs.some((tr) => tr.docChanged) || !(parsing || trs.some(pastedBy))) return null;
      parsing = false;
      const range = changedRange(oldState.doc, state.doc);
      return range ? pastedContentFixes(state, range.from, range.to) : null;
    },
  });
});

/** The rules and the plug-in; added to the editor with the dialect, before it is created. */
export const pastedContent: MilkdownPlugin[] = [pastedImageTitle, pastedTableHeaders, pastedTableCells, pastedHtml].flat();
