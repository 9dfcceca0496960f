// Static code highlighting for documents that leave the editor (exports):
// CodeMirror's language catalogue parses the code once and every highlighted
// range becomes a span with a `tok-` class. The tag-to-role rows are the same
// ones the live code-block editors colour by, so an exported block looks like
// the block on screen.
import { LanguageDescription } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { highlightTree, tagHighlighter, tags as t, type Tag } from "@lezer/highlight";

export type HighlightRole =
  | "text"
  | "comment"
  | "keyword"
  | "string"
  | "number"
  | "function"
  | "type"
  | "property"
  | "tag"
  | "heading"
  | "invalid";

/** Tag-to-role rows, in order; the first row naming a role gives its extra style. */
export const HIGHLIGHT_ROWS: readonly { tags: Tag[]; role: HighlightRole; style?: Record<string, string> }[] = [
  { tags: [t.comment, t.lineComment, t.blockComment, t.docComment, t.meta], role: "comment", style: { fontStyle: "italic" } },
  {
    tags: [t.keyword, t.controlKeyword, t.operatorKeyword, t.definitionKeyword, t.moduleKeyword, t.modifier, t.self, t.null, t.bool],
    role: "keyword",
  },
  { tags: [t.string, t.special(t.string), t.regexp, t.escape, t.character, t.url], role: "string" },
  { tags: [t.number, t.integer, t.float, t.atom, t.constant(t.name), t.unit], role: "number" },
  { tags: [t.function(t.variableName), t.function(t.propertyName), t.macroName, t.labelName], role: "function" },
  { tags: [t.typeName, t.className, t.namespace, t.definition(t.typeName), t.annotation], role: "type" },
  { tags: [t.propertyName, t.attributeName, t.definition(t.propertyName)], role: "property" },
  { tags: [t.tagName, t.angleBracket, t.inserted], role: "tag" },
  { tags: [t.heading, t.strong], role: "heading", style: { fontWeight: "600" } },
  { tags: [t.emphasis], role: "text", style: { fontStyle: "italic" } },
  { tags: [t.link], role: "string", style: { textDecoration: "underline" } },
  { tags: [t.invalid, t.deleted], role: "invalid" },
];

export const LIGHT_PALETTE: Record<HighlightRole, string> = {
  text: "#24292f",
  comment: "#6e7781",
  keyword: "#cf222e",
  string: "#0a3069",
  number: "#0550ae",
  function: "#8250df",
  type: "#953800",
  property: "#0550ae",
  tag: "#116329",
  heading: "#0550ae",
  invalid: "#82071e",
};

/** Classes `tok-<role>` for static highlighting. */
export const classHighlighter = tagHighlighter(HIGHLIGHT_ROWS.flatMap((row) => row.tags.map((tag) => ({ tag, class: "tok-" + row.role }))));

const hyphenate = (name: string) => name.replace(/[A-Z]/g, (c) => "-" + c.toLowerCase());

/** One rule per role, in the order roles first appear, scoped under `scope`. */
export function tokenStyles(scope: string, palette: Record<HighlightRole, string> = LIGHT_PALETTE): string {
  const seen = new Set<HighlightRole>();
  const rules: string[] = [];
  for (const row of HIGHLIGHT_ROWS) {
    if (seen.has(row.role)) continue;
    seen.add(row.role);
    const extra = Object.entries(row.style ?? {}).map(([k, v]) => ` ${hyphenate(k)}: ${v};`).join("");
    rules.push(`${scope} .tok-${row.role} { color: ${palette[row.role]};${extra} }`);
  }
  return rules.join("\n");
}

export function escapeHtml(text: string): string {
  return text.replace(/[&<>"]/g, (c) => (c === "&" ? "&amp;" : c === "<" ? "&lt;" : c === ">" ? "&gt;" : "&quot;"));
}

export interface HighlightedCode {
  /** Markup of the code: escaped text and `tok-` spans. */
  html: string;
  /** The language's catalogue name, the language as written when unknown, "" without one. */
  label: string;
}

/** Highlights `code` in `language` (trimmed); unknown languages and failures give escaped text. */
export async function highlightCode(code: string, language: string): Promise<HighlightedCode> {
  const lang = language.trim();
  if (lang === "") return { html: escapeHtml(code), label: "" };
  const found = LanguageDescription.matchLanguageName(languages, lang, true);
  if (!found) return { html: escapeHtml(code), label: lang };
  try {
    const support = await found.load();
    const tree = support.language.parser.parse(code);
    let html = "";
    let at = 0;
    const plain = (to: number) => {
      if (to > at) html += escapeHtml(code.slice(at, to));
      at = Math.max(at, to);
    };
    highlightTree(tree, classHighlighter, (from, to, classes) => {
      plain(from);
      html += `<span class="${escapeHtml(classes)}">${escapeHtml(code.slice(from, to))}</span>`;
      at = to;
    });
    plain(code.length);
    return { html, label: found.name };
  } catch {
    return { html: escapeHtml(code), label: found.name };
  }
}
