// A link typed out in Markdown, `[text](address)`, becomes a link when its
// closing parenthesis is typed. Left as text, the editor showed brackets and
// an address while the file held a link (Markdown brackets in text are not
// escaped when written), so the next opening showed something else.

import { InputRule } from "@milkdown/kit/prose/inputrules";
import { $inputRule } from "@milkdown/kit/utils";

/**
 * The text up to the closing parenthesis just typed: something other than `!` (a picture,
 * the kit's own rule) or a backslash before the bracket, the text, the
 * address, and an optional quoted title.
 */
export const TYPED_LINK = /(^|[^!\\])\[([^[\]]+)\]\(([^\s()<>]+)(?:\s+"([^"]*)")?\)$/;

export const typedLinkRule = $inputRule(
  () =>
    new InputRule(TYPED_LINK, (state, match, start, end) => {
      const link = state.schema.marks["link"];
      const [, lead = "", label = "", href = "", title] = match;
      if (!link) return null;
      const open = start + lead.length;
      const labelEnd = open + 1 + label.length;
      // Written in code, brackets are code.
      const code = state.schema.marks["inlineCode"];
      if (code && state.doc.rangeHasMark(open, end, code)) return null;
      const tr = state.tr.delete(labelEnd, end).delete(open, open + 1);
      tr.addMark(open, labelEnd - 1, link.create({ href, title: title ?? null }));
      // What is typed next is not part of the link.
      return tr.removeStoredMark(link);
    }),
);
