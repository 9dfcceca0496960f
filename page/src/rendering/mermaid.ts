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
  const box = layoutBox();
  try {
    const { svg } = await mermaid.render(id, code, box);
    return svg;
  } finally {
    // Mermaid leaves its measuring elements in the page, above all after an error.
    document.getElementById(id)?.remove();
    document.getElementById(`d${id}`)?.remove();
    box.remove();
  }
}

const HOLDER_ID = "diagram-layout";

/**
 * Mermaid lays a diagram out in the page before it hands back the SVG text, over several awaits. Left to
 * itself it does so at the end of the body, that is at the window's top-left under the transparent top
 * bar, where the half-drawn diagram showed. Each drawing gets a box of its own in a holder that is laid out
 * at the window's width (Gantt charts take their width from it) but never painted.
 */
function layoutBox(): HTMLElement {
  let holder = document.getElementById(HOLDER_ID);
  if (!holder) {
    holder = document.createElement("div");
    holder.id = HOLDER_ID;
    holder.setAttribute("aria-hidden", "true");
    Object.assign(holder.style, {
      position: "fixed",
      left: "0",
      top: "0",
      width: "100%",
      height: "0",
      overflow: "hidden",
      visibility: "hidden",
      pointerEvents: "none",
      // Clips even positioned content that would escape the overflow clip.
      contain: "paint",
      zIndex: "-1",
    });
    document.body.append(holder);
  }
  const box = document.createElement("div");
  holder.append(box);
  return box;
}
