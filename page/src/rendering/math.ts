// TeX to markup through KaTeX, for every place that shows formulas outside
// the editor's own live preview. Trust stays off, so \href and
// \includegraphics cannot reach outside the document.
import katex from "katex";
import { escapeHtml } from "./highlight";

export function renderMath(tex: string, display: boolean): string {
  try {
    return katex.renderToString(tex, { displayMode: display, throwOnError: false, output: "html" });
  } catch {
    return `<code>${escapeHtml(tex)}</code>`;
  }
}
