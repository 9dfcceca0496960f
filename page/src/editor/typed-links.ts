// A link typed out in Markdown, `[text](address)`, becomes a link when its
// closing parenthesis is typed, and a bare address when the space after it is. Left as text, the editor showed brackets and
// an address while the file held a link (Markdown brackets in text are not
// escaped when written), so the next opening showed something else.

import { parserCtx } from "@milkdown/kit/core";
import type { Node } from "@milkdown/kit/prose/model";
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

/** A word that may read as an address: it holds a scheme, a "www." or an at sign. */
export const TYPED_ADDRESS = /(?:^|\s)(\S*(?::\/\/|www\.|@)\S*)(\s)$/;

/**
 * A web or mail address typed bare becomes a link when the space after it is
 * typed. The file links such an address by itself when it is read, so left
 * as text it showed as text and came back as a link. What is linked is what
 * reading the word as Markdown links, so the two agree.
 */
export const typedAddressRule = $inputRule(
  (ctx) =>
    new InputRule(TYPED_ADDRESS, (state, match, _start, end) => {
      const link = state.schema.marks["link"];
      const [, word = "", typed = " "] = match;
      if (!link) return null;
      const from = end - word.length;
      // Only plain text: code, an existing link or any other mark is left as it is.
      let plain = true;
      state.doc.nodesBetween(from, end, (node) => {
        if (node.isText && node.marks.length > 0) plain = false;
        else if (node.isInline && !node.isText) plain = false;
      });
      if (!plain) return null;
      let read: Node;
      try {
        read = ctx.get(parserCtx)(word);
      } catch {
        return null;
      }
      const only = read.childCount === 1 ? read.firstChild! : null;
      if (!only || only.type.name !== "paragraph" || only.textContent !== word) return null;
      const tr = state.tr;
      let linked = false;
      only.forEach((child, offset) => {
        const mark = child.marks.find((m) => m.type === link);
        if (!child.isText || !mark) return;
        tr.addMark(from + offset, from + offset + child.nodeSize, link.create(mark.attrs));
        linked = true;
      });
      if (!linked) return null;
      tr.insertText(typed, end);
      tr.removeMark(end, end + typed.length, link);
      return tr.removeStoredMark(link);
    }),
);
