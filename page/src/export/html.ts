// The document tree as HTML: the standalone web page, and the article the
// print layout and the PNG images are drawn from. Images are not fetched here:
// every source goes through the caller's resolver, diagrams through its
// renderer. Everything written is escaped; image sources are set through the
// DOM, never spliced into markup.
import { escapeHtml, highlightCode } from "../rendering/highlight";
import { exportCss } from "../rendering/palette";
import { renderMath } from "../rendering/math";
import { exportCreditHtml } from "./credit";
import {
  attrText,
  childrenOf,
  isMathLanguage,
  isSafeLink,
  type DiagramRenderer,
  type ExportNode,
  type ImageSource,
} from "./model";

export const EXPORT_CLASS = "tolva-export";

export { escapeHtml };

export interface ArticleOptions {
  image?: ImageSource;
  diagram?: DiagramRenderer;
  /** Stands in for an image that could not be resolved (the PNG export's box). */
  missingImage?: (source: string, alt: string) => Element;
  doc?: Document;
}

export interface ExportArticle {
  element: HTMLElement;
  math: boolean;
}

// ---- raw HTML that is nothing but images -------------------------------------------

export interface RawImage {
  src: string;
  alt: string;
  width: string | null;
}

const WRAPPER = /^<(p|div|center|figure)\b[^>]*>([\s\S]*)<\/\1\s*>$/i;
const IMG_TAG = /<img\b[^>]*?\/?>/gi;
const BR_TAG = /<br\s*\/?>/gi;

function attribute(tag: string, name: string): string {
  const re = new RegExp(`(?:^|\\s)${name}\\s*=\\s*(?:"([^"]*)"|'([^']*)'|([^\\s"'>/]+))`, "i");
  const m = re.exec(tag.replace(/^<img/i, " "));
  return m ? (m[1] ?? m[2] ?? m[3] ?? "") : "";
}

/** The images of a raw HTML fragment that holds nothing else (line breaks aside); null otherwise. */
export function parseImageHtml(raw: string): RawImage[] | null {
  let text = raw.trim();
  if (text === "" || !/<img\b/i.test(text)) return null;
  for (let i = 0; i < 3; i++) {
    const m = WRAPPER.exec(text);
    if (!m) break;
    text = m[2].trim();
  }
  const images: RawImage[] = [];
  for (const tag of text.match(IMG_TAG) ?? []) {
    const src = attribute(tag, "src");
    if (src.trim() === "" || /^javascript:/i.test(src.trim())) return null;
    const w = attribute(tag, "width").trim();
    let width: string | null = null;
    if (/^\d+(?:\.\d+)?$/.test(w)) width = w + "px";
    else if (/^\d+(?:\.\d+)?(?:px|%)$/i.test(w)) width = w;
    images.push({ src, alt: attribute(tag, "alt"), width });
  }
  const rest = text.replace(IMG_TAG, "").replace(BR_TAG, "");
  if (rest.trim() !== "" || images.length === 0) return null;
  return images;
}

// A browser shows no comment, so neither does an exported page; READMEs carry
// many ("<!-- prettier-ignore -->"). An unclosed one is left as it stands.
const COMMENT = /<!--(?:-?>|[\s\S]*?-->)/g;

/** Raw HTML without its comments. */
export function withoutComments(raw: string): string {
  return raw.replace(COMMENT, "");
}

/** A paragraph that held nothing but comments leaves no empty paragraph behind. */
function onlyComments(node: ExportNode): boolean {
  const children = childrenOf(node);
  return children.length > 0 && children.every((c) => c.type.name === "html" && withoutComments(attrText(c, "value")).trim() === "");
}

// ---- conversion -------------------------------------------------------------------------

function pendingImage(src: string, alt: string, style = ""): string {
  return `<img data-src="${escapeHtml(src)}" alt="${escapeHtml(alt)}"${style ? ` style="${escapeHtml(style)}"` : ""}>`;
}

function rawImages(images: RawImage[], separator: string): string {
  return images.map((img) => pendingImage(img.src, img.alt, img.width ? `width:${img.width}` : "")).join(separator);
}

function isSpread(node: ExportNode): boolean {
  const v = node.attrs.spread;
  return v === true || v === "true";
}

class Converter {
  math = false;

  constructor(private readonly options: ArticleOptions) {}

  inline(node: ExportNode): string {
    return childrenOf(node).map((child) => this.inlineNode(child)).join("");
  }

  private inlineNode(node: ExportNode): string {
    switch (node.type.name) {
      case "text": {
        let out = escapeHtml(node.text ?? "");
        if (node.marks.some((m) => m.type.name === "inlineCode")) out = `<code>${out}</code>`;
        for (const mark of node.marks) {
          const name = mark.type.name;
          if (name === "strong") out = `<strong>${out}</strong>`;
          else if (name === "emphasis") out = `<em>${out}</em>`;
          else if (name === "strike_through") out = `<del>${out}</del>`;
          else if (name === "link" && isSafeLink(mark.attrs.href)) out = `<a href="${escapeHtml(mark.attrs.href)}">${out}</a>`;
        }
        return out;
      }
      case "hardbreak":
        return "<br>";
      case "math_inline":
        this.math = true;
        return renderMath(attrText(node, "value") || node.textContent, false);
      case "image":
        return pendingImage(attrText(node, "src"), attrText(node, "alt"));
      case "html": {
        const value = withoutComments(attrText(node, "value"));
        const images = parseImageHtml(value);
        return images ? rawImages(images, "") : escapeHtml(value);
      }
      default:
        return this.inline(node);
    }
  }

  async blocks(container: ExportNode): Promise<string> {
    const out: string[] = [];
    for (const child of childrenOf(container)) out.push(await this.block(child));
    return out.join("\n");
  }

  private async block(node: ExportNode): Promise<string> {
    switch (node.type.name) {
      case "paragraph":
        return onlyComments(node) ? "" : `<p>${this.inline(node)}</p>`;
      case "heading": {
        const raw = Number(node.attrs.level);
        const level = Number.isFinite(raw) ? Math.min(6, Math.max(1, Math.round(raw))) : 1;
        const id = attrText(node, "id");
        return `<h${level}${id ? ` id="${escapeHtml(id)}"` : ""}>${this.inline(node)}</h${level}>`;
      }
      case "blockquote":
        return `<blockquote>\n${await this.blocks(node)}\n</blockquote>`;
      case "bullet_list":
        return `<ul${isSpread(node) ? ' class="spread"' : ""}>\n${await this.blocks(node)}\n</ul>`;
      case "ordered_list": {
        const order = Number(node.attrs.order);
        const start = Number.isFinite(order) && order !== 1 && order !== 0 ? ` start="${order}"` : "";
        return `<ol${start}${isSpread(node) ? ' class="spread"' : ""}>\n${await this.blocks(node)}\n</ol>`;
      }
      case "list_item": {
        const checked = node.attrs.checked;
        if (checked === true || checked === false) {
          return `<li class="task${checked ? " done" : ""}"><span class="box"></span><div>${await this.blocks(node)}</div></li>`;
        }
        return `<li>${await this.blocks(node)}</li>`;
      }
      case "code_block":
        return this.codeBlock(node);
      case "hr":
        return "<hr>";
      case "image-block": {
        const caption = attrText(node, "caption");
        const ratio = Number(node.attrs.ratio);
        const style = ratio > 0 && ratio < 1 ? `width:${(ratio * 100).toFixed(1)}%` : "";
        const img = pendingImage(attrText(node, "src"), attrText(node, "alt") || caption, style);
        return `<figure class="image">${img}${caption ? `<figcaption>${escapeHtml(caption)}</figcaption>` : ""}</figure>`;
      }
      case "table":
        return this.table(node);
      case "html": {
        const value = withoutComments(attrText(node, "value"));
        if (value.trim() === "") return "";
        const images = parseImageHtml(value);
        return images ? `<figure class="image">${rawImages(images, "\n")}</figure>` : `<p class="raw">${escapeHtml(value)}</p>`;
      }
      default:
        if (node.isTextblock) return `<p>${this.inline(node)}</p>`;
        if (node.childCount > 0) return this.blocks(node);
        return "";
    }
  }

  private async codeBlock(node: ExportNode): Promise<string> {
    const language = attrText(node, "language").trim();
    const code = node.textContent;
    if (language.toLowerCase() === "mermaid" && this.options.diagram) {
      try {
        const svg = await this.options.diagram(code);
        return `<figure class="diagram">${svg}</figure>`;
      } catch {
        // Falls through to the code itself.
      }
    }
    if (isMathLanguage(language)) {
      this.math = true;
      return `<div class="math-block">${renderMath(code, true)}</div>`;
    }
    const { html, label } = await highlightCode(code, language);
    const caption = label ? `<figcaption>${escapeHtml(label)}</figcaption>` : "";
    return `<figure class="code">${caption}<pre><code>${html}</code></pre></figure>`;
  }

  private table(node: ExportNode): string {
    const head: string[] = [];
    const body: string[] = [];
    for (const row of childrenOf(node)) {
      const headerRow = row.type.name === "table_header_row";
      const cells = childrenOf(row).map((cell) => {
        const tag = headerRow || cell.type.name === "table_header" ? "th" : "td";
        const align = attrText(cell, "alignment");
        const style = align ? ` style="text-align:${escapeHtml(align)}"` : "";
        const content = childrenOf(cell)
          .map((child) => (child.isTextblock ? this.inline(child) : ""))
          .join("<br>");
        return `<${tag}${style}>${content}</${tag}>`;
      });
      (headerRow ? head : body).push(`<tr>${cells.join("")}</tr>`);
    }
    const thead = head.length > 0 ? `<thead>${head.join("")}</thead>` : "";
    return `<table>${thead}<tbody>${body.join("")}</tbody></table>`;
  }
}

export async function renderExportArticle(document_: ExportNode, options: ArticleOptions = {}): Promise<ExportArticle> {
  const converter = new Converter(options);
  const blocks = await converter.blocks(document_);
  const doc = options.doc ?? document;
  const element = doc.createElement("article");
  element.className = EXPORT_CLASS;
  element.innerHTML = `${blocks}\n${exportCreditHtml()}`;

  const images = [...element.querySelectorAll<HTMLImageElement>("img[data-src]")];
  await Promise.all(
    images.map(async (img) => {
      const source = img.getAttribute("data-src") ?? "";
      img.removeAttribute("data-src");
      let resolved: string | null = null;
      try {
        resolved = options.image ? await options.image(source) : source;
      } catch {
        resolved = null;
      }
      if (resolved === null && options.missingImage) {
        img.replaceWith(options.missingImage(source, img.getAttribute("alt") ?? ""));
        return;
      }
      img.setAttribute("src", resolved ?? source);
    }),
  );
  return { element, math: converter.math };
}

// ---- styles ---------------------------------------------------------------------------------

const FONT_TEXT =
  "-apple-system, BlinkMacSystemFont, 'PingFang SC', 'Hiragino Sans GB', 'Microsoft YaHei', 'Noto Sans CJK SC', sans-serif";
const FONT_CODE = "'SF Mono', ui-monospace, Menlo, Consolas, 'Cascadia Mono', monospace";

/** The look of every exported page, every selector under `scope`. */
export function exportStyles(scope = "." + EXPORT_CLASS): string {
  const s = scope;
  return [
    `${s} { color-scheme: light; box-sizing: border-box; max-width: 760px; margin: 0 auto; padding: 56px 40px 80px; color: #1f2329; background: #fff; font: 16px/1.78 ${FONT_TEXT}; -webkit-font-smoothing: antialiased; overflow-wrap: break-word; word-break: break-word; }`,
    `${s} *, ${s} *::before, ${s} *::after { box-sizing: border-box; }`,
    `${s} h1, ${s} h2, ${s} h3, ${s} h4, ${s} h5, ${s} h6 { line-height: 1.35; letter-spacing: -0.01em; margin: 1.8em 0 0.6em; font-weight: 650; }`,
    `${s} h1 { font-size: 2em; margin-top: 0.4em; }`,
    `${s} h2 { font-size: 1.45em; padding-bottom: 0.3em; border-bottom: 1px solid #ececef; }`,
    `${s} h3 { font-size: 1.2em; }`,
    `${s} h4 { font-size: 1.05em; }`,
    `${s} h5, ${s} h6 { font-size: 1em; color: #5d6370; }`,
    `${s} p { margin: 0 0 1em; }`,
    `${s} a { color: #3b6cf6; text-decoration: none; border-bottom: 1px solid rgba(59, 108, 246, 0.3); }`,
    `${s} strong { font-weight: 650; }`,
    `${s} del { color: #8a909c; }`,
    `${s} code { font-family: ${FONT_CODE}; font-size: 0.86em; }`,
    `${s} :not(pre) > code { padding: 0.15em 0.4em; border-radius: 6px; background: #f2f3f5; color: #c0306a; }`,
    `${s} ul, ${s} ol { margin: 0 0 1em; padding-left: 1.6em; }`,
    `${s} li { margin: 0.25em 0; }`,
    `${s} li > p, ${s} li.task > div > p { margin: 0; }`,
    `${s} .spread > li > p, ${s} .spread > li.task > div > p { margin: 0 0 0.6em; }`,
    `${s} li > ul, ${s} li > ol, ${s} li.task > div > ul, ${s} li.task > div > ol { margin: 0.25em 0; }`,
    `${s} li.task { list-style: none; display: flex; gap: 0.6em; align-items: flex-start; margin-left: -1.6em; }`,
    `${s} li.task > div { flex: 1; min-width: 0; }`,
    `${s} li.task > .box { flex: none; position: relative; width: 1.05em; height: 1.05em; margin-top: 0.38em; border: 1.6px solid #b7bcc6; border-radius: 0.3em; }`,
    `${s} li.task.done > .box { background: #3b6cf6; border-color: #3b6cf6; }`,
    `${s} li.task.done > .box::after { content: ""; position: absolute; left: 0.3em; top: 0.08em; width: 0.28em; height: 0.56em; border: solid #fff; border-width: 0 0.13em 0.13em 0; transform: rotate(45deg); }`,
    `${s} li.task.done > div { color: #8a909c; text-decoration: line-through; }`,
    `${s} blockquote { margin: 0 0 1em; padding: 0.1em 0 0.1em 1em; border-left: 3px solid #d6dcf5; color: #5d6370; }`,
    `${s} blockquote > :last-child { margin-bottom: 0; }`,
    `${s} hr { border: none; height: 1px; background: #e6e7eb; margin: 2em 0; }`,
    `${s} .export-credit { margin: 0; color: #8a909c; font-size: 0.92em; }`,
    `${s} table { width: 100%; margin: 0.4em 0 1.4em; border-collapse: separate; border-spacing: 0; border: 1px solid #e3e5ea; border-radius: 10px; overflow: hidden; font-size: 0.93em; }`,
    `${s} th, ${s} td { padding: 0.55em 0.9em; border-bottom: 1px solid #e3e5ea; text-align: left; vertical-align: top; }`,
    `${s} th + th, ${s} th + td, ${s} td + td, ${s} td + th { border-left: 1px solid #eef0f3; }`,
    `${s} tbody tr:last-child > td, ${s} tbody tr:last-child > th { border-bottom: none; }`,
    `${s} th { background: #f6f7f9; font-weight: 600; }`,
    `${s} figure { margin: 1.2em 0; }`,
    `${s} figure.code { position: relative; border: 1px solid #e6e8ec; border-radius: 12px; background: #f8f9fb; overflow: hidden; }`,
    `${s} figure.code > figcaption { position: absolute; top: 0.55em; right: 0.9em; font-size: 0.72em; color: #9096a3; letter-spacing: 0.02em; }`,
    `${s} figure.code pre { margin: 0; padding: 1em 1.2em; overflow-x: auto; font-size: 0.84em; line-height: 1.7; color: #24292f; white-space: pre; }`,
    `${s} figure.code pre code { font-size: 1em; }`,
    exportCss(`${s} figure.code`),
    `${s} figure.image { text-align: center; }`,
    `${s} figure.image img, ${s} p img { max-width: 100%; height: auto; border-radius: 8px; }`,
    `${s} figure.image figcaption { margin-top: 0.5em; font-size: 0.85em; color: #8a909c; }`,
    `${s} figure.diagram { text-align: center; }`,
    `${s} figure.diagram svg { max-width: 100%; height: auto; }`,
    `${s} .math-block { margin: 1.2em 0; overflow-x: auto; text-align: center; }`,
    `${s} .raw { white-space: pre-wrap; font-family: 'SF Mono', ui-monospace, Menlo, Consolas, monospace; font-size: 0.86em; color: #5d6370; }`,
  ].join("\n");
}

/** What a drawn image needs on top of the page look: a fixed width, and nothing that scrolls. */
export function imageExportStyles(scope = "." + EXPORT_CLASS): string {
  const s = scope;
  return [
    `${s} { width: 760px; max-width: none; margin: 0; }`,
    `${s} figure.code pre { white-space: pre-wrap; word-break: break-all; overflow: visible; }`,
    `${s} figure.code, ${s} table, ${s} .math-block { overflow: visible; }`,
    `${s} th, ${s} td { word-break: break-all; }`,
    `${s} .image-missing { margin: 1.2em 0; padding: 1.2em 1em; border: 1.5px dashed #c5c9d2; border-radius: 8px; background: #f6f7f9; color: #8a909c; text-align: center; font-size: 0.9em; }`,
  ].join("\n");
}

/** Paper rules; `prefix` goes before the export class (the page's print container uses "#print-root "). */
export function printStyles(prefix = ""): string {
  const a = `${prefix}.${EXPORT_CLASS}`;
  return [
    // @page takes no selector, so it stands unprefixed.
    `@page { margin: 16mm 15mm; }`,
    `${a} { max-width: none !important; padding: 0 !important; font-size: 11pt; }`,
    `${a}, ${a} * { overflow: visible !important; max-height: none !important; break-inside: auto !important; page-break-inside: auto; -webkit-print-color-adjust: exact; print-color-adjust: exact; }`,
    `${a} h1, ${a} h2, ${a} h3, ${a} h4 { break-after: avoid; page-break-after: avoid; }`,
    `${a} figure.code, ${a} table { border-radius: 0 !important; }`,
    `${a} figure.code pre { white-space: pre-wrap !important; word-break: break-all; }`,
    `${a} th, ${a} td { word-break: break-all; }`,
    `${a} thead { display: table-header-group; }`,
    `${a} img, ${a} figure.diagram svg { max-height: 240mm !important; height: auto !important; object-fit: contain; }`,
    `${a} a { border-bottom: none; }`,
  ].join("\n");
}

// ---- KaTeX, carried into the file -------------------------------------------------------

function readAsDataUrl(blob: Blob): Promise<string> {
  return new Promise((resolve, reject) => {
    const reader = new FileReader();
    reader.onload = () => resolve(String(reader.result));
    reader.onerror = () => reject(reader.error ?? new Error("read failed"));
    reader.readAsDataURL(blob);
  });
}

/** KaTeX's rules from the page's style sheets, its woff2 faces inlined as data URLs. */
export async function katexStyles(doc: Document = document): Promise<string> {
  const faces: { rule: CSSFontFaceRule; base: string }[] = [];
  const kept: string[] = [];
  for (const sheet of Array.from(doc.styleSheets)) {
    let rules: CSSRuleList;
    try {
      rules = sheet.cssRules;
    } catch {
      continue;
    }
    const base = sheet.href ?? doc.baseURI;
    for (const rule of Array.from(rules)) {
      if (rule.constructor.name === "CSSFontFaceRule" || rule.type === 5) {
        const face = rule as CSSFontFaceRule;
        if (face.style.getPropertyValue("font-family").includes("KaTeX")) faces.push({ rule: face, base });
      } else if ((rule as CSSStyleRule).selectorText?.includes(".katex")) {
        kept.push(rule.cssText);
      }
    }
  }
  const inlined = await Promise.all(
    faces.map(async ({ rule, base }) => {
      const src = rule.style.getPropertyValue("src");
      const match = /url\(\s*(["']?)([^"')]+?\.woff2)\1\s*\)/i.exec(src);
      if (!match) return null;
      try {
        const response = await fetch(new URL(match[2], base).href);
        if (!response.ok) return null;
        const data = await readAsDataUrl(await response.blob());
        const family = rule.style.getPropertyValue("font-family");
        const style = rule.style.getPropertyValue("font-style") || "normal";
        const weight = rule.style.getPropertyValue("font-weight") || "normal";
        return `@font-face { font-family: ${family}; font-style: ${style}; font-weight: ${weight}; src: url(${data}) format("woff2"); }`;
      } catch {
        return null;
      }
    }),
  );
  return `${inlined.filter((f): f is string => f !== null).join("\n")}\n${kept.join("\n")}`;
}

// ---- the standalone page ------------------------------------------------------------------

export async function buildHtml(document_: ExportNode, name: string, options: ArticleOptions = {}): Promise<string> {
  const page = options.doc ?? document;
  // Built in a document that loads nothing: an image the resolver could not
  // embed keeps its source for the file, and must not be fetched by this page.
  const article = await renderExportArticle(document_, { ...options, doc: page.implementation.createHTMLDocument("") });
  const katex = article.math ? await katexStyles(page) : "";
  return [
    "<!doctype html>",
    '<html lang="zh-CN">',
    "<head>",
    '<meta charset="utf-8">',
    '<meta name="viewport" content="width=device-width, initial-scale=1">',
    `<title>${escapeHtml(name)}</title>`,
    "<style>",
    "html, body { margin: 0; background: #fff; }",
    exportStyles(),
    "@media print {",
    printStyles(),
    "}",
    katex,
    "</style>",
    "</head>",
    "<body>",
    article.element.outerHTML,
    "</body>",
    "</html>",
    "",
  ].join("\n");
}
