// KaTeX for the rich editor, loaded on the first formula rather than with the
// page: it is about a quarter of what the page would otherwise parse before
// its first text shows, and most documents have no formula. The editor kit
// calls KaTeX synchronously, so the build hands the kit this module in its
// place: a formula met before KaTeX is in shows its TeX and is drawn in place
// once KaTeX arrives.
type Katex = (typeof import("katex"))["default"];
type KatexOptions = Parameters<Katex["render"]>[2];

let katex: Katex | null = null;
let loading: Promise<Katex> | null = null;
let waiting: Array<(k: Katex) => void> = [];

/** Starts loading KaTeX once; resolves to it. */
export function loadKatex(): Promise<Katex> {
  loading ??= import("katex").then((m) => {
    katex = m.default;
    const queued = waiting;
    waiting = [];
    for (const draw of queued) draw(m.default);
    return m.default;
  });
  return loading;
}

/** KaTeX if it is already in. */
export function katexNow(): Katex | null {
  return katex;
}

function render(tex: string, element: HTMLElement, options?: KatexOptions): void {
  if (katex) {
    katex.render(tex, element, options);
    return;
  }
  element.textContent = tex;
  waiting.push((k) => {
    // The element may have been drawn again meanwhile; only the one still showing this TeX is drawn.
    if (element.textContent === tex) k.render(tex, element, options);
  });
  void loadKatex();
}

function renderToString(tex: string, options?: KatexOptions): string {
  if (katex) return katex.renderToString(tex, options);
  void loadKatex();
  const escaped = tex.replace(/[&<>"]/g, (c) => `&#${c.charCodeAt(0)};`);
  return `<code class="math-pending">${escaped}</code>`;
}

export default { render, renderToString };
