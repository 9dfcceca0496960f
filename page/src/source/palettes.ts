// The live highlighting theme of the code-block editors: colours through the
// --cm- variables of the current theme. The palettes themselves, and what
// exports use of them, live in rendering/palette.ts.

import { HighlightStyle, syntaxHighlighting } from "@codemirror/language";
import type { Extension } from "@codemirror/state";
import { EditorView } from "@codemirror/view";
import { ROWS, type Role } from "../rendering/palette";

export { classHighlighter, exportCss, PALETTES, ROWS, type Palette, type Role } from "../rendering/palette";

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
