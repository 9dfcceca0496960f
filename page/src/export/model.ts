// What the exporters read of the rich editor's document tree. A ProseMirror
// node fits this shape; so do the small hand-built trees of the tests.
export interface ExportMark {
  type: { name: string };
  attrs: Record<string, unknown>;
}

export interface ExportNode {
  type: { name: string };
  attrs: Record<string, unknown>;
  marks: readonly ExportMark[];
  text?: string | null;
  isTextblock: boolean;
  textContent: string;
  childCount: number;
  child(index: number): ExportNode;
}

/** An image source → a data URL or address the export can use, or null. */
export type ImageSource = (source: string) => Promise<string | null>;
/** Mermaid text → SVG markup. */
export type DiagramRenderer = (code: string) => Promise<string>;

export const MATH_LANGUAGES: readonly string[] = ["latex", "tex", "katex", "math"];

export function childrenOf(node: ExportNode): ExportNode[] {
  const out: ExportNode[] = [];
  for (let i = 0; i < node.childCount; i++) out.push(node.child(i));
  return out;
}

/** Only these link targets stay links in an exported file. */
export function isSafeLink(href: unknown): href is string {
  return typeof href === "string" && /^(https?:|mailto:|#)/i.test(href);
}

export function isMathLanguage(language: string): boolean {
  return MATH_LANGUAGES.includes(language.trim().toLowerCase());
}

export const attrText = (node: ExportNode, key: string): string => {
  const v = node.attrs[key];
  return typeof v === "string" ? v : "";
};

/** Every node of the tree, depth first, the root included. */
export function walk(node: ExportNode, visit: (node: ExportNode) => void): void {
  visit(node);
  for (let i = 0; i < node.childCount; i++) walk(node.child(i), visit);
}
