// Footnotes typed out in Markdown become what reading the file makes of
// them. Left as text, `More[^src].` was saved with its bracket escaped and
// shown as plain text on the next opening, though the note was defined.
//
// - `[^label]` becomes a footnote reference as its `]` is typed, when the
//   document defines the label;
// - `[^label]: ` at the start of a paragraph makes it the label's
//   definition, and every `[^label]` left as text before then becomes a
//   reference to it.
// Anything else stays the literal text it shows.

import { parserCtx } from "@milkdown/kit/core";
import type { Ctx } from "@milkdown/kit/ctx";
import type { Node, Schema } from "@milkdown/kit/prose/model";
import { InputRule } from "@milkdown/kit/prose/inputrules";
import { TextSelection, type EditorState, type Transaction } from "@milkdown/kit/prose/state";
import { $inputRule } from "@milkdown/kit/utils";

/** The text up to the `]` just typed: `[^` and a label, not after a backslash. */
export const TYPED_REFERENCE = /(^|[^\\])\[\^([^\s[\]^\\]+)\]$/;
/** A paragraph's start up to the space just typed: `[^label]:` as text, or a reference (a leaf) and `:`. */
export const TYPED_DEFINITION = /^(?:\[\^([^\s[\]^\\]+)\]|\ufffc):\s$/;

/** Footnote labels match as reading matches them: case and runs of white space aside. */
const labelKey = (label: string) => label.toLowerCase().replace(/\s+/g, " ");

function defines(doc: Node, label: string): boolean {
  const key = labelKey(label);
  let found = false;
  doc.descendants((node) => {
    if (found) return false;
    if (node.type.name === "footnote_definition" && labelKey(String(node.attrs["label"] ?? "")) === key) found = true;
    return !node.isTextblock;
  });
  return found;
}

/** Whether reading a text makes `[^label]` a reference (some labels it does not take). */
function readsAsReference(ctx: Ctx, label: string): boolean {
  try {
    const doc = ctx.get(parserCtx)(`x[^${label}]\n\n[^${label}]: x\n`);
    let found = false;
    doc.descendants((node) => {
      if (node.type.name === "footnote_reference") found = true;
      return !found;
    });
    return found;
  } catch {
    return false;
  }
}

/** Whether `from`…`to` is unmarked text (a reference in code or a link stays text). */
function plainText(doc: Node, from: number, to: number): boolean {
  let plain = true;
  doc.nodesBetween(from, to, (node) => {
    if ((node.isText && node.marks.length > 0) || (node.isInline && !node.isText)) plain = false;
  });
  return plain;
}

/** Every `[^label]` left as unmarked text in `tr`'s document becomes a reference to the label. */
function referAll(tr: Transaction, schema: Schema, label: string): void {
  const reference = schema.nodes["footnote_reference"];
  if (!reference) return;
  const key = labelKey(label);
  const found: [number, number, string][] = [];
  tr.doc.descendants((node, pos) => {
    if (node.type.spec.code) return false;
    if (!node.isText || node.marks.length > 0) return true;
    const pattern = /(^|[^\\])\[\^([^\s[\]^\\]+)\]/g;
    for (let m = pattern.exec(node.text ?? ""); m; m = pattern.exec(node.text ?? "")) {
      if (labelKey(m[2]!) !== key) continue;
      const from = pos + m.index + m[1]!.length;
      found.push([from, from + m[2]!.length + 3, m[2]!]);
    }
    return false;
  });
  for (const [from, to, written] of found.reverse()) tr.replaceWith(from, to, reference.create({ label: written }));
}

export const typedFootnoteReferenceRule = $inputRule(
  (ctx) =>
    new InputRule(TYPED_REFERENCE, (state: EditorState, match, start, end) => {
      const reference = state.schema.nodes["footnote_reference"];
      const [, lead = "", label = ""] = match;
      const from = start + lead.length;
      if (!reference || !plainText(state.doc, from, end)) return null;
      if (!defines(state.doc, label) || !readsAsReference(ctx, label)) return null;
      return state.tr.replaceWith(from, end, reference.create({ label }));
    }),
);

export const typedFootnoteDefinitionRule = $inputRule(
  (ctx) =>
    new InputRule(TYPED_DEFINITION, (state: EditorState, match, start, end) => {
      const { schema } = state;
      const definition = schema.nodes["footnote_definition"];
      const paragraph = schema.nodes["paragraph"];
      const $start = state.doc.resolve(start);
      const block = $start.parent;
      if (!definition || !paragraph || block.type !== paragraph || $start.parentOffset !== 0) return null;
      let label = match[1];
      if (label === undefined) {
        const first = block.firstChild;
        if (first?.type.name !== "footnote_reference") return null;
        label = String(first.attrs["label"] ?? "");
      } else if (!plainText(state.doc, start, end)) return null;
      if (label === "" || !readsAsReference(ctx, label)) return null;
      const container = $start.node(-1);
      const index = $start.index(-1);
      if (!container.canReplaceWith(index, index + 1, definition)) return null;
      // The rest of the paragraph (after the space just typed) is the note's text.
      const rest = block.content.cut(end - $start.start());
      const before = $start.before();
      const tr = state.tr.replaceWith(before, $start.after(), definition.create({ label }, paragraph.create(null, rest)));
      tr.setSelection(TextSelection.create(tr.doc, before + 2));
      referAll(tr, schema, label);
      return tr.scrollIntoView();
    }),
);
