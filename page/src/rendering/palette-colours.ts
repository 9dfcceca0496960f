// The colours of the code-highlight roles in the light and dark themes, and
// the page's `--cm-<role>` variables written from them. Apart from the rows
// that map highlight tags to roles (palette.ts): the page sets its variables
// at start, and the tags would bring the highlighter with them.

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
