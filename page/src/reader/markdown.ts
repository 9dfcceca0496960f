// The reader's Markdown: marked with GFM and four additions (footnote
// definitions and references, block and inline formulas), rendering that never
// lets raw HTML through and never loads an image by itself, and the heading ids.
// Runs in the reader's worker; the mode switch also uses the block lexer.

import { normalise } from "../markdown/line-breaks";
import { Marked, type MarkedExtension, type Token, type Tokens, type TokenizerAndRendererExtension } from "marked";
import { lexInPieces } from "./pieces";
import { useFastRules } from "./rules";

const escapeMap: Record<string, string> = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export const escapeHtml = (text: string) => text.replace(/[&<>"']/g, (c) => escapeMap[c]!);

/** A code block whose language's first word is one of these is a formula. */
export function isMathLanguage(lang: string | undefined): boolean {
  const first = (lang ?? "").trim().split(/\s+/)[0]!.toLowerCase();
  return first === "math" || first === "latex" || first === "katex" || first === "tex";
}

export const footnoteId = (label: string) => `reader-note-${encodeURIComponent(label.toLowerCase())}`;

const mathElement = (tex: string, block: boolean) =>
  block
    ? `<div class="reader-math" data-reader-math="block">${escapeHtml(tex)}</div>`
    : `<span class="reader-math" data-reader-math="inline">${escapeHtml(tex)}</span>`;

export interface FootnoteDefToken extends Tokens.Generic {
  type: "footnoteDef";
  label: string;
  text: string;
}

/** Where an inline extension's candidate may start: the first `marker` in the text. */
const startAt = (marker: string) => (src: string) => {
  const at = src.indexOf(marker);
  return at < 0 ? undefined : at;
};

const footnoteDef: TokenizerAndRendererExtension = {
  name: "footnoteDef",
  level: "block",
  tokenizer(src) {
    const m = /^\[\^([^\]\n]+)\]:[ \t]*([^\n]*(?:\n(?:[ \t]*\n)*(?: {4}|\t)[^\n]*)*)(?:\n|$)/.exec(src);
    if (!m) return undefined;
    const text = m[2]!.replace(/\n(?: {4}|\t)/g, "\n");
    return { type: "footnoteDef", raw: m[0], label: m[1]!, text } satisfies FootnoteDefToken;
  },
  renderer: () => "",
};

const footnoteRef: TokenizerAndRendererExtension = {
  name: "footnoteRef",
  level: "inline",
  start: startAt("[^"),
  tokenizer(src) {
    const m = /^\[\^([^\]\n]+)\](?!:)/.exec(src);
    if (!m) return undefined;
    return { type: "footnoteRef", raw: m[0], label: m[1]! };
  },
  renderer: (token) =>
    `<sup class="reader-footnote-ref"><a href="#${footnoteId(String(token.label))}">${escapeHtml(String(token.label))}</a></sup>`,
};

const blockMath: TokenizerAndRendererExtension = {
  name: "blockMath",
  level: "block",
  tokenizer(src) {
    const m = /^ {0,3}\$\$[ \t]*\n([\s\S]*?)\n? {0,3}\$\$[ \t]*(?:\n|$)/.exec(src);
    if (!m) return undefined;
    return { type: "blockMath", raw: m[0], text: m[1]! };
  },
  renderer: (token) => mathElement(String(token.text), true),
};

const inlineMath: TokenizerAndRendererExtension = {
  name: "inlineMath",
  level: "inline",
  start: startAt("$"),
  tokenizer(src) {
    const m = /^\$(?![\s$])((?:\\.|[^\\\n$])+?)\$(?!\d)/.exec(src);
    if (!m) return undefined;
    return { type: "inlineMath", raw: m[0], text: m[1]! };
  },
  renderer: (token) => mathElement(String(token.text), false),
};

/** The id a heading token was given while paging (or while rendering the lead). */
export const HEADING_ID = Symbol("reader heading id");
type WithId = { [HEADING_ID]?: string };

const rendering: MarkedExtension = {
  renderer: {
    // Raw HTML shows as its source; a block keeps its lines, as it does in the editor.
    html: ({ text, block }) => (block ? `<p class="reader-html">${escapeHtml(text.replace(/\n+$/, ""))}</p>\n` : escapeHtml(text)),
    heading(token) {
      const id = (token as WithId)[HEADING_ID];
      const attr = id ? ` id="${escapeHtml(id)}"` : "";
      return `<h${token.depth}${attr}>${this.parser.parseInline(token.tokens)}</h${token.depth}>\n`;
    },
    image: ({ href, title, text }) =>
      `<img loading="lazy" data-reader-src="${escapeHtml(href ?? "")}" alt="${escapeHtml(text ?? "")}"${
        title ? ` title="${escapeHtml(title)}"` : ""
      }>`,
    code({ text, lang }) {
      if (isMathLanguage(lang)) return mathElement(text, true);
      const first = (lang ?? "").trim().split(/\s+/)[0]!.toLowerCase();
      if (first === "mermaid") {
        return `<div class="reader-diagram" data-reader-diagram><pre>${escapeHtml(text)}</pre></div>\n`;
      }
      return `<pre><code>${escapeHtml(text)}</code></pre>\n`;
    },
  },
};

/** The reader's marked; `fast` false keeps marked's own rules (the tests compare the two). */
export function createMarked({ fast = true } = {}): Marked {
  const marked = new Marked({ gfm: true }, { extensions: [footnoteDef, footnoteRef, blockMath, inlineMath] }, rendering);
  if (fast) useFastRules(marked);
  return marked;
}

/** Plain text of a token's inline content, markup left out. */
export function plainText(token: Token): string {
  const children = (token as { tokens?: Token[] }).tokens;
  if (children && children.length > 0) return children.map(plainText).join("");
  if (token.type === "image") return (token as Tokens.Image).text ?? "";
  return (token as { text?: string }).text ?? "";
}

/** Heading ids: the text as a slug, "heading" when nothing is left, and "-2", "-3"… for repeats. */
export function createSlugger() {
  const used = new Set<string>();
  const counters = new Map<string, number>();
  return (text: string): string => {
    let base = text
      .trim()
      .toLowerCase()
      .replace(/[^\p{L}\p{N}\s_-]/gu, "")
      .replace(/\s+/g, "-");
    if (base === "") base = "heading";
    let id = base;
    if (used.has(id)) {
      let n = counters.get(base) ?? 2;
      while (used.has(`${base}-${n}`)) n += 1;
      id = `${base}-${n}`;
      counters.set(base, n + 1);
    }
    used.add(id);
    return id;
  };
}

/** Token kinds that are not blocks a reader sees (blank runs, link and footnote definitions). */
export const isBlockToken = (token: Token) => token.type !== "space" && token.type !== "def" && token.type !== "footnoteDef";

/**
 * Character offsets of the top-level blocks of a Markdown text, as the reader
 * pages them (line breaks normalised). The mode switch maps block numbers
 * between the views with it.
 */
export function blockOffsets(text: string, marked: Marked = createMarked()): number[] {
  const { tokens, offsets } = lexInPieces(normalise(text), marked, { blocksOnly: true });
  const out: number[] = [];
  tokens.forEach((token, i) => {
    if (isBlockToken(token)) out.push(offsets[i]!);
  });
  return out;
}
