// The code-highlight palettes, in one place: the colours of each role in the
// light and dark themes, and the rows that map highlight tags to roles. The
// page's `--cm-<role>` variables are written from here (the live code-block
// and source editors colour by them), and exports use the same rows and
// colours as static classes, so exported code looks like the code on screen.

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
    selection: "#3b6cf62e",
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
    selection: "#8fa8ff3d",
    caret: "#6b9cf5",
  },
};

/** Inline code in the source editor's Markdown; not a highlight role. */
const MONOSPACE = { light: "#c2410c", dark: "#ffa657" } as const;

type Extra = { fontStyle?: string; fontWeight?: string; textDecoration?: string };

export interface Row {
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

/** Static highlighting for exports: every tag of the rows gets the class tok-<role>. */
export const classHighlighter = tagHighlighter(ROWS.flatMap((row) => row.tags.map((tag) => ({ tag, class: `tok-${row.role}` }))));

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

function variables(name: "light" | "dark"): string {
  const palette = PALETTES[name];
  const lines = (Object.keys(palette) as Role[])
    // The caret follows the editor's caret colour, which the theme owns.
    .map((role) => (role === "caret" ? "  --cm-caret: var(--editor-caret);" : `  --cm-${role}: ${palette[role]};`));
  lines.push(`  --cm-monospace: ${MONOSPACE[name]};`);
  return lines.join("\n");
}

/** The `--cm-` variables of both themes, as a style sheet. */
export function paletteVariables(): string {
  return `:root {\n${variables("light")}\n}\n:root[data-theme="dark"] {\n${variables("dark")}\n}\n`;
}

/** Puts the `--cm-` variables into the page once. */
export function installPaletteVariables(doc: Document = document): void {
  if (doc.getElementById("cm-palette")) return;
  const style = doc.createElement("style");
  style.id = "cm-palette";
  style.textContent = paletteVariables();
  doc.head.prepend(style);
}
