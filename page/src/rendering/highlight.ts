// Static code highlighting for documents that leave the editor (exports):
// CodeMirror's language catalogue parses the code once and every highlighted
// range becomes a span with a `tok-` class (rows and colours: palette.ts).
import { LanguageDescription } from "@codemirror/language";
import { languages } from "@codemirror/language-data";
import { highlightTree } from "@lezer/highlight";
import { classHighlighter } from "./palette";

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
