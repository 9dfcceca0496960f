// The document as one long PNG, or as numbered parts when it is too long for
// one canvas. The export article is laid out off screen, drawn into a canvas
// through an SVG image of its markup (foreignObject), and pictures and
// diagrams are drawn over it one by one: an SVG image may not load anything
// itself, so they travel beside the markup instead of inside it.
import { exportStyles, imageExportStyles, katexStyles, renderExportArticle } from "./html";
import { walk, type DiagramRenderer, type ExportNode, type ImageSource } from "./model";

export const IMAGE_TEXT = {
  blank: "文档是空的，没有可导出的内容",
  tooBig: "图片过大或内存不足，请改用“导出为 PDF”",
  tainted: "有图片无法嵌入，请检查文档中的网络图片",
  missing: "图片无法导出：",
} as const;

export const LAYOUT_WIDTH = 760;
const MAX_SCALE = 2;
const IMAGE_MAX_WIDTH = 1360;
const REMOTE_TIMEOUT_MS = 8000;
const PLAN_ATTEMPTS = 3;
const HOST_MARKER = "data-export-image-host";
const CUT_COLOUR = "#c5c9d2";
const ONE_PIXEL_PNG =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAQAAAC1HAwCAAAAC0lEQVR42mNkYAAAAAYAAjCB0C8AAAAASUVORK5CYII=";
const BLANK_TEST_TYPES = new Set(["image", "image-block", "hr", "table", "math_inline", "code_block"]);

export interface ImageLimits {
  maxSide: number;
  maxArea: number;
  minScale: number;
  maxParts: number;
}

export const DEFAULT_LIMITS: ImageLimits = { maxSide: 32_000, maxArea: 64_000_000, minScale: 1, maxParts: 10 };

export interface Block {
  top: number;
  bottom: number;
}

export interface PlannedPart {
  y: number;
  height: number;
  hardCut: boolean;
}

export interface ImagePlan {
  scale: number;
  reduced: boolean;
  parts: PlannedPart[];
  tooLong: boolean;
}

export interface Overlay {
  x: number;
  y: number;
  width: number;
  height: number;
  radius: number;
  picture: HTMLImageElement;
}

export interface ExportLayout {
  height: number;
  blocks: Block[];
  markup: string;
  html: string;
  overlays: Overlay[];
}

export interface ImagePart {
  bytes: Uint8Array;
  width: number;
  height: number;
}

export interface ImageResult {
  parts: ImagePart[];
  scale: number;
  reduced: boolean;
  failed: number;
  tooLong: boolean;
  html: string;
  layout: { height: number; blocks: Block[] };
}

export interface ImageOptions {
  image?: ImageSource;
  diagram?: DiagramRenderer;
  limits?: Partial<ImageLimits>;
  doc?: Document;
}

/** True when the document has no text and nothing that shows without text. */
export function isBlankDoc(document_: ExportNode): boolean {
  if (document_.textContent.trim() !== "") return false;
  let found = false;
  walk(document_, (node) => {
    if (BLANK_TEST_TYPES.has(node.type.name)) found = true;
  });
  return !found;
}

/**
 * How the article is cut: one part at the largest scale that fits the limits,
 * else parts at the smallest scale, cut between blocks where a gap lies in
 * reach and hard through a block where none does.
 */
export function planImageParts(layout: { width: number; height: number; blocks: readonly Block[] }, limits: ImageLimits): ImagePlan {
  const w = layout.width;
  const H = Math.max(1, Math.ceil(layout.height));
  const u = Math.min(MAX_SCALE, limits.maxSide / H, Math.sqrt(limits.maxArea / (w * H)));
  if (u >= limits.minScale) {
    let scale = Math.floor(u * 4) / 4;
    if (scale < limits.minScale) scale = u;
    return { scale, reduced: scale < MAX_SCALE, parts: [{ y: 0, height: H, hardCut: false }], tooLong: false };
  }
  const scale = limits.minScale;
  const F = Math.max(1, Math.floor(Math.min(limits.maxSide / scale, limits.maxArea / (w * scale * scale))));
  const parts: PlannedPart[] = [];
  let m = 0;
  let previous: Block | null = null;
  for (const block of layout.blocks) {
    if (block.bottom - m > F) {
      if (previous && previous.bottom > m) {
        const t = Math.round((previous.bottom + block.top) / 2);
        if (m < t && t <= m + F) {
          parts.push({ y: m, height: t - m, hardCut: false });
          m = t;
        }
      }
      while (block.bottom - m > F) {
        parts.push({ y: m, height: F, hardCut: true });
        m += F;
      }
    }
    previous = block;
  }
  while (H - m > F) {
    parts.push({ y: m, height: F, hardCut: true });
    m += F;
  }
  parts.push({ y: m, height: H - m, hardCut: false });
  return { scale, reduced: scale < MAX_SCALE, parts, tooLong: parts.length > limits.maxParts };
}

// ---- pictures -----------------------------------------------------------------------------

function loadPicture(src: string, options: { crossOrigin?: boolean; timeoutMs?: number } = {}): Promise<HTMLImageElement> {
  return new Promise((resolve, reject) => {
    const picture = new Image();
    if (options.crossOrigin) picture.crossOrigin = "anonymous";
    let timer: ReturnType<typeof setTimeout> | undefined;
    const settle = (ok: boolean) => {
      if (timer !== undefined) clearTimeout(timer);
      picture.onload = picture.onerror = null;
      if (ok) resolve(picture);
      else reject(new Error("image did not load"));
    };
    picture.onload = () => settle(true);
    picture.onerror = () => settle(false);
    if (options.timeoutMs) timer = setTimeout(() => settle(false), options.timeoutMs);
    picture.src = src;
  });
}

function release(canvas: HTMLCanvasElement): void {
  canvas.width = 0;
  canvas.height = 0;
}

function scaledDown(picture: HTMLImageElement, width: number, jpeg: boolean): string {
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = Math.max(1, Math.round((picture.naturalHeight * width) / picture.naturalWidth));
  try {
    canvas.getContext("2d")?.drawImage(picture, 0, 0, canvas.width, canvas.height);
    return jpeg ? canvas.toDataURL("image/jpeg", 0.92) : canvas.toDataURL("image/png");
  } finally {
    release(canvas);
  }
}

const tooWide = (picture: HTMLImageElement) => picture.naturalWidth > IMAGE_MAX_WIDTH;

/** An image ready for the markup: a data URL at most 1360 pixels wide, or null. */
export async function prepareExportImage(source: string): Promise<string | null> {
  if (/^data:image\//i.test(source)) {
    const picture = await loadPicture(source);
    if (/^data:image\/svg\+xml/i.test(source) || !picture.naturalWidth || !tooWide(picture)) return source;
    return scaledDown(picture, IMAGE_MAX_WIDTH, /^data:image\/jpe?g/i.test(source));
  }
  if (/^https?:/i.test(source)) {
    const picture = await loadPicture(source, { crossOrigin: true, timeoutMs: REMOTE_TIMEOUT_MS });
    const jpeg = /\.jpe?g$/i.test(new URL(source).pathname);
    if (picture.naturalWidth && tooWide(picture)) return scaledDown(picture, IMAGE_MAX_WIDTH, jpeg);
    const canvas = document.createElement("canvas");
    canvas.width = Math.max(1, picture.naturalWidth);
    canvas.height = Math.max(1, picture.naturalHeight);
    try {
      canvas.getContext("2d")?.drawImage(picture, 0, 0);
      // Throws when the server did not allow the picture to be read.
      return jpeg ? canvas.toDataURL("image/jpeg", 0.92) : canvas.toDataURL("image/png");
    } finally {
      release(canvas);
    }
  }
  return null;
}

function lastSegment(source: string): string {
  const path = source.split(/[?#]/)[0] ?? "";
  const segment = path.split("/").pop() ?? "";
  try {
    return decodeURIComponent(segment);
  } catch {
    return segment;
  }
}

/** The box that stands where an image could not be exported. */
export function missingImageBox(source: string, alt: string, doc: Document = document): HTMLElement {
  const box = doc.createElement("div");
  box.className = "image-missing";
  box.textContent = IMAGE_TEXT.missing + (alt || lastSegment(source) || source);
  return box;
}

// ---- layout -------------------------------------------------------------------------------

const XML_INVALID = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uFFFE\uFFFF]/g;

function nextFrame(): Promise<void> {
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, 100);
    requestAnimationFrame(() => {
      clearTimeout(timer);
      resolve();
    });
  });
}

const twoFrames = async () => {
  await nextFrame();
  await nextFrame();
};

function svgDataUrl(markup: string): string {
  return "data:image/svg+xml;charset=utf-8," + encodeURIComponent(markup);
}

/** Lays the article out off screen at the export width and reads what drawing needs. */
export async function measureExportLayout(article: HTMLElement, styleText: string, doc: Document = document): Promise<ExportLayout> {
  const host = doc.createElement("div");
  host.setAttribute(HOST_MARKER, "");
  host.setAttribute("aria-hidden", "true");
  host.style.cssText =
    `position:fixed;left:-100000px;top:0;width:${LAYOUT_WIDTH}px;visibility:hidden;pointer-events:none;contain:layout style paint`;
  const shadow = host.attachShadow({ mode: "open" });
  const style = doc.createElement("style");
  style.textContent = ":host{all:initial}\n" + styleText;
  shadow.append(style, article);
  doc.body.append(host);
  try {
    await doc.fonts?.ready;
    await Promise.all(
      [...article.querySelectorAll("img")].map(async (img) => {
        if (!img.complete) {
          await new Promise<void>((settle) => {
            img.addEventListener("load", () => settle(), { once: true });
            img.addEventListener("error", () => settle(), { once: true });
          });
        }
        await img.decode().catch(() => undefined);
      }),
    );
    shrinkWideBlocks(article);

    const html = article.outerHTML;
    const origin = article.getBoundingClientRect();
    const blocks = [...article.children].map((child) => {
      const r = child.getBoundingClientRect();
      return { top: r.top - origin.top, bottom: r.bottom - origin.top };
    });
    const height = Math.ceil(article.getBoundingClientRect().height);
    const view = doc.defaultView ?? window;
    const place = (r: DOMRect) => ({ x: r.left - origin.left, y: r.top - origin.top, width: r.width, height: r.height });

    const images = [...article.querySelectorAll("img")]
      .filter((img) => img.getAttribute("src") && img.naturalWidth > 0 && img.getBoundingClientRect().width > 0)
      .map((img) => ({ img, rect: img.getBoundingClientRect(), radius: parseFloat(view.getComputedStyle(img).borderTopLeftRadius) || 0 }));
    const diagrams = [...article.querySelectorAll<SVGSVGElement>("figure.diagram svg")]
      .map((svg) => ({ svg, rect: svg.getBoundingClientRect(), font: view.getComputedStyle(svg).fontFamily }))
      .filter(({ rect }) => rect.width > 0 && rect.height > 0);

    const overlays: Overlay[] = [];
    await Promise.all(
      images.map(async ({ img, rect, radius }) => {
        try {
          const picture = await loadPicture(img.getAttribute("src") ?? "");
          overlays.push({ ...place(rect), radius, picture });
          img.style.width = `${rect.width}px`;
          img.style.height = `${rect.height}px`;
          img.style.visibility = "hidden";
          img.setAttribute("src", ONE_PIXEL_PNG);
        } catch {
          // Left in the markup as it is.
        }
      }),
    );
    await Promise.all(
      diagrams.map(async ({ svg, rect, font }) => {
        try {
          const clone = svg.cloneNode(true) as SVGSVGElement;
          if (!clone.getAttribute("xmlns")) clone.setAttribute("xmlns", "http://www.w3.org/2000/svg");
          clone.setAttribute("width", String(rect.width));
          clone.setAttribute("height", String(rect.height));
          if (!clone.style.fontFamily) clone.style.fontFamily = font;
          const picture = await loadPicture(svgDataUrl(new XMLSerializer().serializeToString(clone)));
          if (!picture.naturalWidth && !picture.width) return;
          overlays.push({ ...place(rect), radius: 0, picture });
          svg.style.visibility = "hidden";
        } catch {
          // Drawn (or not) by the SVG image of the markup.
        }
      }),
    );
    const markup = new XMLSerializer().serializeToString(article).replace(XML_INVALID, "");
    return { height, blocks, markup, html, overlays };
  } finally {
    host.remove();
  }
}

function shrinkWideBlocks(article: HTMLElement): void {
  for (const box of article.querySelectorAll<HTMLElement>(".math-block, figure.diagram")) {
    const content = box.classList.contains("math-block") ? box.scrollWidth : (box.querySelector("svg")?.getBoundingClientRect().width ?? 0);
    const width = box.clientWidth;
    if (content - width <= 1 || content <= 0) continue;
    const f = Math.max(0.6, width / content);
    if (box.classList.contains("math-block")) {
      box.style.fontSize = `${(f * 100).toFixed(1)}%`;
    } else {
      const svg = box.querySelector("svg");
      if (svg) svg.style.width = `${Math.floor(content * f)}px`;
    }
  }
}

// ---- drawing --------------------------------------------------------------------------------

/** Whether the browser gives a working canvas of this size. */
export function canvasWorks(width: number, height: number): boolean {
  const canvas = document.createElement("canvas");
  try {
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d", { willReadFrequently: true });
    if (!context) return false;
    context.fillStyle = "#000";
    context.fillRect(width - 1, height - 1, 1, 1);
    return context.getImageData(width - 1, height - 1, 1, 1).data[3] === 255;
  } catch {
    return false;
  } finally {
    release(canvas);
  }
}

class TaintedCanvas extends Error {}

function escapeStyle(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;");
}

function roundedClip(context: CanvasRenderingContext2D, x: number, y: number, w: number, h: number, r: number) {
  context.beginPath();
  context.moveTo(x + r, y);
  context.arcTo(x + w, y, x + w, y + h, r);
  context.arcTo(x + w, y + h, x, y + h, r);
  context.arcTo(x, y + h, x, y, r);
  context.arcTo(x, y, x + w, y, r);
  context.closePath();
  context.clip();
}

function encodePng(canvas: HTMLCanvasElement): Promise<Blob | null> {
  return new Promise((resolve, reject) => {
    try {
      canvas.toBlob(resolve, "image/png");
    } catch (e) {
      reject((e as { name?: string })?.name === "SecurityError" ? new TaintedCanvas() : e);
    }
  });
}

export async function renderImagePart(
  part: PlannedPart,
  scale: number,
  passes: number,
  cutRows: readonly number[],
  layout: Pick<ExportLayout, "markup" | "overlays">,
  styleText: string,
): Promise<ImagePart> {
  const width = Math.round(LAYOUT_WIDTH * scale);
  const height = Math.ceil(part.height * scale);
  const cssHeight = height / scale;
  const svg =
    `<svg xmlns="http://www.w3.org/2000/svg" width="${LAYOUT_WIDTH}" height="${cssHeight}">` +
    `<foreignObject x="0" y="0" width="${LAYOUT_WIDTH}" height="${cssHeight}">` +
    `<div xmlns="http://www.w3.org/1999/xhtml" style="margin-top:${-part.y}px">` +
    `<style>${escapeStyle(styleText)}</style>${layout.markup}</div></foreignObject></svg>`;
  const picture = await loadPicture(svgDataUrl(svg));
  await picture.decode().catch(() => undefined);

  let canvas: HTMLCanvasElement | null = null;
  for (let pass = 0; pass < passes; pass++) {
    await twoFrames();
    if (canvas) release(canvas);
    canvas = document.createElement("canvas");
    canvas.width = width;
    canvas.height = height;
    const context = canvas.getContext("2d");
    if (!context) throw new Error(IMAGE_TEXT.tooBig);
    context.fillStyle = "#fff";
    context.fillRect(0, 0, width, height);
    context.drawImage(picture, 0, 0, width, height);
    for (const o of layout.overlays) {
      if (o.y + o.height <= part.y || o.y >= part.y + part.height) continue;
      const x = o.x * scale;
      const y = (o.y - part.y) * scale;
      const w = o.width * scale;
      const h = o.height * scale;
      context.save();
      if (o.radius > 0) roundedClip(context, x, y, w, h, Math.min(o.radius * scale, w / 2, h / 2));
      context.drawImage(o.picture, x, y, w, h);
      context.restore();
    }
    if (cutRows.length > 0) {
      context.save();
      context.strokeStyle = CUT_COLOUR;
      context.lineWidth = 1;
      context.setLineDash([8, 6]);
      context.beginPath();
      for (const row of cutRows) {
        context.moveTo(0, row + 0.5);
        context.lineTo(width, row + 0.5);
      }
      context.stroke();
      context.restore();
    }
  }
  if (!canvas) throw new Error(IMAGE_TEXT.tooBig);
  try {
    const blob = await encodePng(canvas);
    if (!blob) throw new Error(IMAGE_TEXT.tooBig);
    return { bytes: new Uint8Array(await blob.arrayBuffer()), width, height };
  } finally {
    release(canvas);
  }
}

// ---- the whole export -----------------------------------------------------------------------

export async function buildImage(document_: ExportNode, options: ImageOptions = {}): Promise<ImageResult> {
  if (isBlankDoc(document_)) throw new Error(IMAGE_TEXT.blank);
  const doc = options.doc ?? document;
  let failed = 0;
  const article = await renderExportArticle(document_, {
    doc,
    diagram: options.diagram,
    missingImage: (source, alt) => missingImageBox(source, alt, doc),
    image: async (source) => {
      try {
        const resolved = options.image ? await options.image(source) : source;
        const prepared = resolved ? await prepareExportImage(resolved) : null;
        if (prepared) return prepared;
      } catch {
        // counted below
      }
      failed++;
      return null;
    },
  });
  const styleText = exportStyles() + "\n" + imageExportStyles() + (article.math ? "\n" + (await katexStyles(doc)) : "");
  const layout = await measureExportLayout(article.element, styleText, doc);
  const summary = { height: layout.height, blocks: layout.blocks };

  let limits: ImageLimits = { ...DEFAULT_LIMITS, ...options.limits };
  let plan: ImagePlan | null = null;
  for (let attempt = 1; ; attempt++) {
    const candidate = planImageParts({ width: LAYOUT_WIDTH, height: layout.height, blocks: layout.blocks }, limits);
    if (candidate.tooLong) {
      return { parts: [], scale: candidate.scale, reduced: false, failed, tooLong: true, html: layout.html, layout: summary };
    }
    const tallest = Math.max(...candidate.parts.map((p) => p.height));
    if (canvasWorks(Math.round(LAYOUT_WIDTH * candidate.scale), Math.ceil(tallest * candidate.scale))) {
      plan = candidate;
      break;
    }
    if (attempt >= PLAN_ATTEMPTS) throw new Error(IMAGE_TEXT.tooBig);
    limits = { ...limits, maxSide: Math.floor(limits.maxSide / 2), maxArea: Math.floor(limits.maxArea / 2) };
  }

  const passes = article.math ? 2 : 1;
  const parts: ImagePart[] = [];
  for (let i = 0; i < plan.parts.length; i++) {
    const part = plan.parts[i];
    const rows: number[] = [];
    if (i > 0 && plan.parts[i - 1].hardCut) rows.push(0);
    if (part.hardCut) rows.push(Math.floor(Math.ceil(part.height * plan.scale)) - 1);
    try {
      parts.push(await renderImagePart(part, plan.scale, passes, rows, layout, styleText));
    } catch (e) {
      if (e instanceof TaintedCanvas) throw new Error(IMAGE_TEXT.tainted);
      throw e;
    }
  }
  return { parts, scale: plan.scale, reduced: plan.reduced, failed, tooLong: false, html: layout.html, layout: summary };
}

// ---- saving ---------------------------------------------------------------------------------

/** The name of part `index` (from 1) when the page itself downloads `count` parts. */
export function downloadName(name: string, index: number, count: number): string {
  return count === 1 ? name : `${name.replace(/\.png$/i, "")}-${index}.png`;
}

/**
 * Hands the parts to the shell as one body (one allocation of the exact
 * length), or downloads them when the page runs without the shell. Answers
 * how many were saved; 0 when the user cancelled or refused.
 */
export async function saveImageParts(
  parts: readonly Uint8Array[],
  name: string,
  exportImage: ((bytes: Uint8Array, name: string, count: number) => Promise<number>) | null,
  doc: Document = document,
): Promise<number> {
  if (exportImage) {
    const body = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let offset = 0;
    for (const p of parts) {
      body.set(p, offset);
      offset += p.length;
    }
    return exportImage(body, name, parts.length);
  }
  parts.forEach((bytes, i) => {
    const url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: "image/png" }));
    const link = doc.createElement("a");
    link.href = url;
    link.download = downloadName(name, i + 1, parts.length);
    link.click();
    setTimeout(() => URL.revokeObjectURL(url), 10_000);
  });
  return parts.length;
}
