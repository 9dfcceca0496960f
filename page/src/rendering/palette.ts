// The code-highlight palettes, in one place: the colours of each role in the
// light and dark themes, and the rows that map highlight tags to roles. The
// page's `--cm-<role>` variables are written from here (the live code-block
// and source editors colour by them), and exports use the same rows and
// colours as static classes, so exported code looks like the code on screen.

import { tagHighlighter, tags as t, type Tag } from "@lezer/highlight";
import { PALETTES, type Palette, type Role } from "./palette-colours";

export { installPaletteVariables, PALETTES, paletteVariables, type Palette, type Role } from "./palette-colours";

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
