// The languages of the code blocks' editors: the list their language picker
// offers (a Mermaid entry first, then CodeMirror's catalogue with Chinese
// aliases for formulas) and the names their language buttons show. Loaded
// with the code editors.

import { LanguageDescription, type LanguageSupport } from "@codemirror/language";
import { languages as catalogue } from "@codemirror/language-data";

/** What a language button shows for these values (keys lower-case). */
export const DISPLAY_NAMES: Readonly<Record<string, string>> = {
  latex: "公式",
  mermaid: "流程图",
  text: "纯文本",
  plaintext: "纯文本",
  "": "纯文本",
};

const MERMAID_ALIASES = ["mermaid", "流程图", "flowchart", "flow", "图表"];
const LATEX_ALIASES = ["公式", "数学公式", "数学", "math", "formula"];

/** The list the code blocks' editors get: Mermaid first, then the catalogue in its order. */
export function codeLanguages(): LanguageDescription[] {
  const mermaid = LanguageDescription.of({
    name: "mermaid",
    alias: MERMAID_ALIASES,
    // No highlighting: the loader yields nothing, which the code block takes as plain text.
    load: () => Promise.resolve(undefined as unknown as LanguageSupport),
  });
  const rest = catalogue.map((d) => {
    const extra = d.name === "LaTeX" ? LATEX_ALIASES : [];
    return LanguageDescription.of({
      name: d.name,
      // The description adds its own lower-cased name to the aliases again.
      alias: [...new Set([...d.alias, ...extra])].filter((a) => a !== d.name.toLowerCase()),
      extensions: d.extensions,
      filename: d.filename,
      support: d.support,
      load: () => d.load(),
    });
  });
  return [mermaid, ...rest];
}

/** The name a language button shows for a block's language value. */
export function displayName(value: string): string {
  const v = value.trim();
  const key = v.toLowerCase();
  const named = DISPLAY_NAMES[key];
  if (named !== undefined) return named;
  const exact = catalogue.find((d) => d.name.toLowerCase() === key || d.alias.includes(key) || d.extensions.includes(key));
  if (exact) return exact.name;
  return LanguageDescription.matchLanguageName(catalogue, v, true)?.name ?? v;
}
