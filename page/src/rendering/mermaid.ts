// Mermaid text to SVG markup. Mermaid is large, so it is loaded on the first
// diagram, and it is initialised again only when the theme or the label
// style changes.
type MermaidApi = (typeof import("mermaid"))["default"];

let loaded: Promise<MermaidApi> | null = null;
let lastSetup = "";
let counter = 0;

export type DiagramTheme = "auto" | "dark" | "light" | string;

export interface MermaidOptions {
  theme?: DiagramTheme;
  /** Labels as HTML (the default) or as SVG text, which a canvas can draw. */
  htmlLabels?: boolean;
}

/** Resolves to SVG text, or rejects with Mermaid's error. */
export async function renderMermaid(code: string, options: MermaidOptions = {}): Promise<string> {
  const { theme = "auto", htmlLabels = true } = options;
  loaded ??= import("mermaid").then((m) => m.default);
  const mermaid = await loaded;
  const dark = theme === "dark" || (theme === "auto" && document.documentElement.dataset.theme === "dark");
  const mermaidTheme = dark ? "dark" : "default";
  const setup = `${mermaidTheme}|${htmlLabels}`;
  if (setup !== lastSetup) {
    mermaid.initialize({
      startOnLoad: false,
      theme: mermaidTheme,
      securityLevel: "strict",
      suppressErrorRendering: true,
      ...(htmlLabels
        ? {}
        : { htmlLabels: false, flowchart: { htmlLabels: false }, class: { htmlLabels: false }, state: { htmlLabels: false } }),
    } as Parameters<MermaidApi["initialize"]>[0]);
    lastSetup = setup;
  }
  counter += 1;
  const id = `tolva-diagram-${counter}`;
  try {
    const { svg } = await mermaid.render(id, code);
    return svg;
  } finally {
    // Mermaid leaves its measuring elements in the page, above all after an error.
    document.getElementById(id)?.remove();
    document.getElementById(`d${id}`)?.remove();
  }
}
