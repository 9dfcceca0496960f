// Corrections to how the kit reads and writes Markdown, each for a case where
// its round trip loses or changes content: what an edited block is saved as
// must read back as what the editor showed.
//
// - An empty paragraph is written as nothing. The kit writes `<br />`, which
//   inside a list item opens an HTML block that swallows the item's code
//   block on the next reading, and shows as a stray tag elsewhere.
// - A link is the outermost mark, so a link whose text starts with emphasis
//   stays one link rather than splitting in two.
// - An empty link has no text for the editor to mark; it is kept as its raw
//   Markdown instead of disappearing with its URL.
// - Emphasis inside emphasis of the same kind cannot nest in the editor; the
//   inner one is dissolved, so the outer one keeps its whole extent.
// - A line break that came from a character reference is written back as
//   one where a plain line break would end the paragraph or the heading.
// - An autolink between a literal `<` and `>` (text that read
//   `&lt;tj@example.com&gt;`) is written as its bare text, not grown a second
//   pair of brackets that would make it a mail link in every reader.
// - A list item the editor makes (Enter in a list, a list typed anew) is
//   tight. The kit's default made it loose, so an item nested under it with
//   Tab was written after a blank line, a loose list in every reader. An
//   item read from a file keeps what the file said.

import type { MilkdownPlugin } from "@milkdown/kit/ctx";
import { SchemaReady, remarkCtx, type Editor } from "@milkdown/kit/core";
import { linkSchema } from "@milkdown/kit/preset/commonmark";
import { extendListItemSchemaForTask } from "@milkdown/kit/preset/gfm";
import { $remark } from "@milkdown/kit/utils";

interface MdNode {
  type: string;
  value?: string;
  url?: string;
  title?: string | null;
  children?: MdNode[];
}

const EMPTY_LINE = /^<br\s*\/?>$/i;
const NESTING = new Set(["emphasis", "strong", "delete"]);

/** Markdown for a link without text: `[](url "title")`. */
function emptyLinkMarkdown(url: string, title: string | null | undefined): string {
  const dest = url === "" ? "" : /[\s()<>\\]/.test(url) ? `<${url.replace(/[<>\\]/g, "\\$&")}>` : url;
  const t = title ? ` "${title.replace(/["\\]/g, "\\$&")}"` : "";
  return `[](${dest}${t})`;
}

function hasText(node: MdNode): boolean {
  if (node.type === "text" || node.type === "inlineCode") return (node.value ?? "") !== "";
  if (node.type !== "emphasis" && node.type !== "strong" && node.type !== "delete") return true;
  return (node.children ?? []).some(hasText);
}

/** Dissolves emphasis nested in emphasis of the same kind, and turns empty links into raw Markdown. */
function readFaithfully(node: MdNode, open: ReadonlySet<string>): void {
  const children = node.children;
  if (!children) return;
  const out: MdNode[] = [];
  for (const child of children) {
    if (child.type === "link" && !(child.children ?? []).some(hasText)) {
      out.push({ type: "html", value: emptyLinkMarkdown(child.url ?? "", child.title) });
      continue;
    }
    if (NESTING.has(child.type) && open.has(child.type)) {
      readFaithfully(child, open);
      out.push(...(child.children ?? []));
      continue;
    }
    readFaithfully(child, NESTING.has(child.type) ? new Set([...open, child.type]) : open);
    out.push(child);
  }
  node.children = out;
}

export const faithfulRead = $remark("tolvaFaithfulRead", () => () => (tree: unknown) => {
  readFaithfully(tree as MdNode, new Set());
});

const NEWLINE_REF: MdNode = { type: "html", value: "&#10;" };

const isLineSpace = (c: string | undefined) => c === " " || c === "\t";

/** Whether only line space lies between the break at `at` and the previous break or the start. */
function blankBefore(text: string, at: number): boolean {
  let i = at - 1;
  while (i >= 0 && isLineSpace(text[i])) i--;
  return i < 0 || text[i] === "\n";
}

/** Whether only line space lies between the break at `at` and the next break or the end. */
function blankAfter(text: string, at: number): boolean {
  let i = at + 1;
  while (i < text.length && isLineSpace(text[i])) i++;
  return i >= text.length || text[i] === "\n";
}

/**
 * The line breaks of a paragraph's or heading's text that a plain line break
 * would not keep: in a heading any; in a paragraph one at either end or next
 * to another (a blank line ends the paragraph) or before blank text.
 */
function keepBreaks(node: MdNode, inHeading: boolean): void {
  const children = node.children;
  if (!children) return;
  // The phrasing content as one string, to judge each break by its surroundings.
  const whole = children.map((c) => (c.type === "text" ? (c.value ?? "") : "\u0000")).join("");
  let at = 0;
  const out: MdNode[] = [];
  for (const child of children) {
    if (child.type !== "text" || !(child.value ?? "").includes("\n")) {
      at += child.type === "text" ? (child.value ?? "").length : 1;
      out.push(child);
      continue;
    }
    const value = child.value ?? "";
    let run = "";
    for (let i = 0; i < value.length; i++, at++) {
      const c = value[i]!;
      if (c !== "\n") {
        run += c;
        continue;
      }
      const risky = inHeading || blankBefore(whole, at) || blankAfter(whole, at);
      if (!risky) {
        run += c;
        continue;
      }
      if (run !== "") out.push({ type: "text", value: run });
      run = "";
      out.push({ ...NEWLINE_REF });
    }
    if (run !== "") out.push({ type: "text", value: run });
  }
  node.children = out;
}

/** Addresses the dialect links by themselves, made only of characters that mean nothing else in Markdown. */
const AUTOLINKABLE = /^(?:[\w.+-]+@[\w-]+(?:\.[\w-]+)+|(?:https?:\/\/|www\.)[\w./:?#=%~+-]+)$/;

/**
 * An autolink between a literal `<` and `>`, as `&lt;tj@example.com&gt;`
 * reads: written as its bare text, which the dialect links again, rather
 * than as `<<tj@example.com>>`.
 */
function bareAutolinks(node: MdNode): void {
  const children = node.children;
  if (!children) return;
  const out: MdNode[] = [];
  children.forEach((child, i) => {
    const text = child.type === "link" && child.children?.length === 1 && child.children[0]!.type === "text" ? (child.children[0]!.value ?? "") : null;
    const prev = out[out.length - 1];
    const next = children[i + 1];
    if (
      text !== null &&
      AUTOLINKABLE.test(text) &&
      (child.url === text || child.url === `mailto:${text}`) &&
      prev?.type === "text" &&
      (prev.value ?? "").endsWith("<") &&
      next?.type === "text" &&
      (next.value ?? "").startsWith(">")
    ) {
      // Raw text: written as text, its `@` would be escaped to keep it from being linked.
      prev.value = (prev.value ?? "").slice(0, -1);
      out.push({ type: "html", value: `&lt;${text}` });
      return;
    }
    bareAutolinks(child);
    out.push(child);
  });
  node.children = out;
}

/** The tree the kit built from the editor's document, corrected before it is written. */
function writeFaithfully(node: MdNode): void {
  const children = node.children;
  if (!children) return;
  node.children = children.filter((child) => {
    const only = child.children?.length === 1 ? child.children[0] : undefined;
    // The kit's placeholder for an empty paragraph.
    return !(child.type === "paragraph" && only?.type === "html" && EMPTY_LINE.test((only.value ?? "").trim()));
  });
  for (const child of node.children) {
    if (child.type === "paragraph" || child.type === "heading") {
      bareAutolinks(child);
      keepBreaks(child, child.type === "heading");
    } else writeFaithfully(child);
  }
}

/** Watches the processor's stringify step, correcting every tree the kit hands it. */
export function faithfulWrite(): MilkdownPlugin {
  return (ctx) => async () => {
    await ctx.wait(SchemaReady);
    const processor = ctx.get(remarkCtx);
    const stringify = processor.stringify.bind(processor);
    processor.stringify = ((tree: unknown, file?: unknown) => {
      writeFaithfully(tree as MdNode);
      return stringify(tree as never, file as never);
    }) as typeof processor.stringify;
  };
}

/** The link mark opens before any other when written, so it spans its emphasised words. */
export const linkOutermost = linkSchema.extendSchema((prev) => (ctx) => {
  const base = prev(ctx);
  // Pasted HTML keeps matching links at the usual rule priority.
  return { ...base, priority: 10, parseDOM: base.parseDOM?.map((rule) => ({ priority: 50, ...rule })) };
});

/** A list item made in the editor is tight until the user's text says otherwise. */
export const tightListItems = extendListItemSchemaForTask.extendSchema((prev) => (ctx) => {
  const base = prev(ctx);
  return { ...base, attrs: { ...base.attrs, spread: { ...base.attrs?.["spread"], default: false } } };
});

/** Installs the corrections; with the dialect, before the editor is created. */
export function applyFaithful(editor: Editor): Editor {
  return editor
    .use(faithfulRead)
    .use(linkOutermost)
    .use(tightListItems)
    .use(faithfulWrite());
}
