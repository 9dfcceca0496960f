// Which parts of a rich-editor range a rewrite may touch, and the text the
// model sees for it. A rewrite goes in and comes out as plain text, so any
// node whose meaning would be lost that way turns the range down with a
// reason the user can act on.
import type { Node } from "@milkdown/kit/prose/model";

export const REASONS: Readonly<Record<string, string>> = {
  code_block: "代码块不参与改写",
  table: "表格里没有可以改写的段落",
  hr: "选区跨过了分隔线，只选文字再试",
  image: "选区里有图片，只选文字再试",
  "image-block": "选区里有图片，只选文字再试",
  html: "选区里有原始 HTML，只选文字再试",
  math_block: "选区里有公式块，只选文字再试",
  math_inline: "选区里有公式，只选文字再试",
};
export const NOTHING = "这里没有可以改写的文字";

export interface BlockHit {
  pos: number;
  node: Node;
  nested: boolean;
  from: number;
  to: number;
}

export interface RewritableBlocks {
  hits: BlockHit[];
  reason: string | null;
}

const REWRITABLE = new Set(["paragraph", "heading"]);
/** Inline nodes that survive a plain-text round trip. */
const PLAIN_INLINE = new Set(["text", "hardbreak"]);

export function rewritableBlocks(doc: Node, from: number, to: number): RewritableBlocks {
  const hits: BlockHit[] = [];
  let reason: string | null = null;
  const note = (name: string) => {
    if (reason === null) reason = REASONS[name] ?? NOTHING;
  };
  doc.nodesBetween(from, to, (node, pos) => {
    if (REWRITABLE.has(node.type.name)) {
      const hit = { pos, node, nested: doc.resolve(pos).depth > 0, from: Math.max(from, pos + 1), to: Math.min(to, pos + node.nodeSize - 1) };
      hits.push(hit);
      // An inline image or formula inside the rewritten part would be lost as text.
      node.nodesBetween(Math.max(0, hit.from - pos - 1), Math.max(0, hit.to - pos - 1), (child) => {
        if (child.isInline && !PLAIN_INLINE.has(child.type.name)) note(child.type.name);
        return true;
      });
      return false;
    }
    if (node.isTextblock || node.isLeaf) {
      note(node.type.name);
      return false;
    }
    return true;
  });
  return { hits, reason };
}

/** Text of a range with blocks separated by "\n" and hard breaks as "\n". */
export function rangeText(doc: Node, from: number, to: number): string {
  return doc.textBetween(from, to, "\n", (leaf) => (leaf.type.name === "hardbreak" ? "\n" : ""));
}

/**
 * Clean-up of a streamed answer for showing while it arrives: an opening
 * code fence waits for its line break and is dropped, a closing one too.
 * A source that itself starts with a fence keeps the answer's fences.
 */
export function previewAnswer(text: string, source = ""): string {
  let out = text.replace(/^\s+/, "");
  if (source.trimStart().startsWith("```")) return out;
  if (out.startsWith("```")) {
    const nl = out.indexOf("\n");
    if (nl < 0) return "";
    const info = out.slice(3, nl);
    if (nl <= 19 && !/\s/.test(info.replace(/\r$/, ""))) out = out.slice(nl + 1);
  }
  const trimmed = out.replace(/\s+$/, "");
  if (trimmed.endsWith("```")) out = trimmed.slice(0, -3).replace(/\s+$/, "");
  return out;
}
