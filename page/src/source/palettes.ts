// Code-highlight palettes: the colours of code in the rich editor's code
// blocks (live, through the --cm- variables of the current theme) and in
// exported documents (static classes plus a style sheet for one palette).

import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import type { Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { tagHighlighter, tags as t, type Tag } from "@lezer/highlight";

export type Role =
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
  | "invalid"
  | "selection"
  | "caret";

export type Palette = Record<Role, string>;

export const PALETTES: Readonly<Record<"light" | "dark", Palette>> = {
  light: {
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
    selection: "rgba(59, 108, 246, 0.18)",
    caret: "#3b6fd8",
  },
  dark: {
    text: "#e6edf3",
    comment: "#8b949e",
    keyword: "#ff7b72",
    string: "#a5d6ff",
    number: "#79c0ff",
    function: "#d2a8ff",
    type: "#ffa657",
    property: "#79c0ff",
    tag: "#7ee787",
    heading: "#79c0ff",
    invalid: "#ffa198",
    selection: "rgba(143, 168, 255, 0.24)",
    caret: "#6b9cf5",
  },
};

type Extra = { fontStyle?: string; fontWeight?: string; textDecoration?: string };

interface Row {
  tags: Tag[];
  role: Role;
  extra?: Extra;
}

// In this order: the first row that names a role also gives its extra style in exported CSS.
export const ROWS: readonly Row[] = [
  { tags: [t.comment, t.lineComment, t.blockComment, t.docComment, t.meta], role: "comment", extra: { fontStyle: "italic" } },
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
  { tags: [t.heading, t.strong], role: "heading", extra: { fontWeight: "600" } },
  { tags: [t.emphasis], role: "text", extra: { fontStyle: "italic" } },
  { tags: [t.link], role: "string", extra: { textDecoration: "underline" } },
  { tags: [t.invalid, t.deleted], role: "invalid" },
];

const cmVar = (role: Role) => `var(--cm-${role})`;

/** For the code-block editors: colours from the theme's variables, dark when the page is dark now. */
export function liveTheme(doc: Document = document): Extension {
  const dark = doc.documentElement.getAttribute("data-theme") === "dark";
  const theme = EditorView.theme(
    {
      "&": { color: cmVar("text"), backgroundColor: "transparent" },
      ".cm-scroller": { fontFamily: "var(--font-code)", lineHeight: "1.7" },
      ".cm-content": { padding: "0" },
      ".cm-line": { padding: "0" },
      ".cm-cursor, .cm-dropCursor": { borderLeft: `2px solid ${cmVar("caret")}` },
      ".cm-selectionBackground, &.cm-focused .cm-selectionBackground, .cm-content ::selection": {
        backgroundColor: cmVar("selection"),
      },
      ".cm-activeLine": { backgroundColor: "transparent" },
      ".cm-gutters": { display: "none" },
      "&.cm-focused .cm-matchingBracket": { backgroundColor: cmVar("selection"), outline: "none" },
      ".cm-tooltip": { border: "none", borderRadius: "10px" },
    },
    { dark },
  );
  const style = HighlightStyle.define(ROWS.map((row) => ({ tag: row.tags, color: cmVar(row.role), ...row.extra })));
  return [theme, syntaxHighlighting(style)];
}

/** Static highlighting for exports: every tag of the rows gets the class tok-<role>. */
export const classHighlighter = tagHighlighter(
  ROWS.flatMap((row) => row.tags.map((tag) => ({ tag, class: `tok-${row.role}` }))),
);

const hyphenate = (name: string) => name.replace(/[A-Z]/g, (c) => `-${c.toLowerCase()}`);

/** One rule per role in the order roles first appear, for exported code under `scope`. */
export function exportCss(scope: string, palette: Palette = PALETTES.light): string {
  const seen = new Set<Role>();
  const rules: string[] = [];
  for (const row of ROWS) {
    if (seen.has(row.role)) continue;
    seen.add(row.role);
    const declarations = [`color: ${palette[row.role]};`];
    for (const [name, value] of Object.entries(row.extra ?? {})) declarations.push(`${hyphenate(name)}: ${value};`);
    rules.push(`${scope} .tok-${row.role} { ${declarations.join(" ")} }`);
  }
  return rules.join("\n");
}
