// The document tree as a Word file. Headings become heading styles, lists
// real numbered or bulleted lists, tables Word tables, so the file stays
// editable; formulas become their TeX between dollar signs. The docx library
// is large, so this module is loaded only when a Word export starts.
import {
  AlignmentType,
  BorderStyle,
  Document,
  ExternalHyperlink,
  HeadingLevel,
  ImageRun,
  LevelFormat,
  LineRuleType,
  Packer,
  Paragraph,
  ShadingType,
  Table,
  TableCell,
  TableRow,
  TextRun,
  UnderlineType,
  WidthType,
  type IParagraphOptions,
  type ParagraphChild,
} from "docx";
import { exportCredit } from "./credit";
import { attrText, childrenOf, isMathLanguage, isSafeLink, walk, type ExportNode } from "./model";

export const WORD = {
  codeFont: "Consolas",
  codeShading: "F7F8FA",
  codeText: "24292F",
  inlineCode: "C0306A",
  inlineCodeShading: "F2F3F5",
  link: "3B6CF6",
  quoteBorder: "D6DCF5",
  headerShading: "F6F7F9",
  grey: "8A909C",
  rule: "E6E7EB",
  tableBorder: "E3E5EA",
  codeBorder: "E6E8EC",
  imageWidthCap: 560,
  orderedReference: "tolva-ordered",
  description: "由 NoteWisp 导出",
} as const;

export type WordImageType = "png" | "jpg" | "gif" | "bmp";

export interface WordImage {
  bytes: Uint8Array;
  type: WordImageType;
  width: number;
  height: number;
}

export interface DocxOptions {
  /** Source → a data URL (only base64 data URLs are embedded) or anything else. */
  image?: (source: string) => Promise<unknown>;
  title?: string;
  /** The natural size of a picture; 0 by 0 when it cannot be loaded. */
  measureImage?: (dataUrl: string) => Promise<{ width: number; height: number }>;
  /** A picture of another type drawn again as PNG; null when it cannot be. */
  convertToPng?: (dataUrl: string) => Promise<string | null>;
}

// ---- images -----------------------------------------------------------------------

export interface DecodedDataUrl {
  mime: string;
  /** The declared type as the file would store it; "other" for types Word cannot take as they are. */
  type: WordImageType | "other";
  bytes: Uint8Array;
}

function base64Bytes(data: string): Uint8Array {
  const binary = atob(data.replace(/\s+/g, ""));
  const bytes = new Uint8Array(binary.length);
  for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
  return bytes;
}

/** A base64 data URL's bytes and type; null for anything else. */
export function decodeDataUrl(text: string): DecodedDataUrl | null {
  const m = /^data:([^;,]*)((?:;[^;,]*)*?)(;base64),([\s\S]*)$/i.exec(text);
  if (!m) return null;
  let bytes: Uint8Array;
  try {
    bytes = base64Bytes(m[4]);
  } catch {
    return null;
  }
  const mime = m[1].trim().toLowerCase();
  let type: string;
  if (mime.includes("jpeg")) type = "jpg";
  else type = mime.includes("/") ? mime.slice(mime.indexOf("/") + 1) : "png";
  if (type === "") type = "png";
  const known = type === "png" || type === "jpg" || type === "gif" || type === "bmp";
  return { mime, type: known ? (type as WordImageType) : "other", bytes };
}

function browserMeasure(dataUrl: string): Promise<{ width: number; height: number }> {
  return new Promise((resolve) => {
    const img = new Image();
    img.onload = () => resolve({ width: img.naturalWidth, height: img.naturalHeight });
    img.onerror = () => resolve({ width: 0, height: 0 });
    img.src = dataUrl;
  });
}

async function browserToPng(dataUrl: string): Promise<string | null> {
  const img = new Image();
  img.src = dataUrl;
  try {
    await img.decode();
  } catch {
    return null;
  }
  // An SVG without its own size still draws at a size Word can show.
  const width = img.naturalWidth || 560;
  const height = img.naturalHeight || 336;
  const canvas = document.createElement("canvas");
  canvas.width = width;
  canvas.height = height;
  const context = canvas.getContext("2d");
  if (!context) return null;
  context.drawImage(img, 0, 0, width, height);
  try {
    return canvas.toDataURL("image/png");
  } catch {
    return null;
  } finally {
    canvas.width = 0;
  }
}

/** Every distinct image source resolved, decoded and measured once, in parallel. */
export async function collectWordImages(document_: ExportNode, options: DocxOptions): Promise<Map<string, WordImage>> {
  const sources = new Set<string>();
  walk(document_, (node) => {
    if (node.type.name === "image" || node.type.name === "image-block") {
      const src = attrText(node, "src");
      if (src !== "") sources.add(src);
    }
  });
  const measure = options.measureImage ?? browserMeasure;
  const toPng = options.convertToPng ?? browserToPng;
  const images = new Map<string, WordImage>();
  await Promise.all(
    [...sources].map(async (source) => {
      let resolved: unknown;
      try {
        resolved = options.image ? await options.image(source) : source;
      } catch {
        return;
      }
      if (typeof resolved !== "string") return;
      let url = resolved;
      let decoded = decodeDataUrl(url);
      if (!decoded) return;
      // The bytes must be what the file says they are: WebP, SVG and the like are drawn again as PNG.
      if (decoded.type === "other") {
        const png = await toPng(url).catch(() => null);
        decoded = png ? decodeDataUrl(png) : null;
        if (!decoded || decoded.type !== "png") return;
        url = png as string;
      }
      const size = await measure(url).catch(() => ({ width: 0, height: 0 }));
      images.set(source, { bytes: decoded.bytes, type: decoded.type as WordImageType, width: size.width, height: size.height });
    }),
  );
  return images;
}

// ---- conversion -----------------------------------------------------------------------

interface Context {
  images: Map<string, WordImage>;
  nextInstance: number;
  bold: boolean;
}

interface ParagraphState {
  bullet?: { level: number };
  numbering?: { reference: string; level: number; instance: number };
  quote?: boolean;
  indent?: number;
  prefix?: string;
}

type Block = Paragraph | Table;

const single = (size: number, color: string, space?: number) => ({
  style: BorderStyle.SINGLE,
  size,
  color,
  ...(space === undefined ? {} : { space }),
});

const HEADINGS = [
  HeadingLevel.HEADING_1,
  HeadingLevel.HEADING_2,
  HeadingLevel.HEADING_3,
  HeadingLevel.HEADING_4,
  HeadingLevel.HEADING_5,
  HeadingLevel.HEADING_6,
] as const;

function imageRun(source: string, alt: string, ctx: Context): ParagraphChild | null {
  const image = ctx.images.get(source);
  if (!image) return alt ? new TextRun({ text: alt, italics: true, color: WORD.grey }) : null;
  let { width, height } = image;
  if (width === 0 || height === 0) {
    width = WORD.imageWidthCap;
    height = Math.round(WORD.imageWidthCap * 0.6);
  }
  if (width > WORD.imageWidthCap) {
    const f = WORD.imageWidthCap / width;
    width = Math.round(width * f);
    height = Math.round(height * f);
  }
  return new ImageRun({ type: image.type, data: image.bytes, transformation: { width, height } });
}

export function wordRuns(node: ExportNode, ctx: Context): ParagraphChild[] {
  const out: ParagraphChild[] = [];
  for (const child of childrenOf(node)) {
    switch (child.type.name) {
      case "text": {
        const has = (name: string) => child.marks.some((m) => m.type.name === name);
        const code = has("inlineCode");
        const link = child.marks.find((m) => m.type.name === "link" && isSafeLink(m.attrs.href));
        const run = new TextRun({
          text: child.text ?? "",
          bold: ctx.bold || has("strong") || undefined,
          italics: has("emphasis") || undefined,
          strike: has("strike_through") || undefined,
          ...(code
            ? { font: WORD.codeFont, color: WORD.inlineCode, shading: { type: ShadingType.CLEAR, fill: WORD.inlineCodeShading, color: "auto" } }
            : {}),
          ...(link ? { color: WORD.link, underline: { type: UnderlineType.SINGLE } } : {}),
        });
        out.push(link ? new ExternalHyperlink({ children: [run], link: String(link.attrs.href) }) : run);
        break;
      }
      case "hardbreak":
        out.push(new TextRun({ break: 1 }));
        break;
      case "math_inline":
        out.push(new TextRun({ text: `$${attrText(child, "value") || child.textContent}$`, font: WORD.codeFont }));
        break;
      case "image": {
        const run = imageRun(attrText(child, "src"), attrText(child, "alt"), ctx);
        if (run) out.push(run);
        break;
      }
      default:
        out.push(...wordRuns(child, ctx));
    }
  }
  return out;
}

function paragraphOptions(state: ParagraphState): Partial<IParagraphOptions> {
  if (state.bullet) return { bullet: { level: state.bullet.level } };
  if (state.numbering) return { numbering: state.numbering };
  if (state.quote || state.indent !== undefined) {
    return {
      indent: { left: state.indent ?? 360 },
      ...(state.quote ? { border: { left: single(12, WORD.quoteBorder, 8) } } : {}),
    };
  }
  return {};
}

function wordParagraph(node: ExportNode, ctx: Context, state: ParagraphState): Paragraph {
  const runs = wordRuns(node, ctx);
  if (state.prefix) runs.unshift(new TextRun({ text: state.prefix, bold: ctx.bold || undefined }));
  if (runs.length === 0) runs.push(new TextRun(""));
  const heading =
    node.type.name === "heading" ? HEADINGS[Math.min(6, Math.max(1, Math.round(Number(node.attrs.level) || 1))) - 1] : undefined;
  return new Paragraph({ children: runs, ...(heading ? { heading } : {}), ...paragraphOptions(state) });
}

function wordCodeBlock(node: ExportNode): Paragraph {
  const code = node.textContent;
  if (isMathLanguage(attrText(node, "language"))) {
    return new Paragraph({
      alignment: AlignmentType.CENTER,
      spacing: { before: 120, after: 120 },
      children: [new TextRun({ text: code, font: WORD.codeFont, size: 20 })],
    });
  }
  const lines = code.replace(/\n$/, "").split("\n");
  const children: TextRun[] = [];
  lines.forEach((line, i) => {
    if (i > 0) children.push(new TextRun({ break: 1 }));
    children.push(new TextRun({ text: line === "" ? " " : line, font: WORD.codeFont, size: 18, color: WORD.codeText }));
  });
  const border = single(4, WORD.codeBorder, 6);
  return new Paragraph({
    children,
    shading: { type: ShadingType.CLEAR, fill: WORD.codeShading, color: "auto" },
    spacing: { before: 160, after: 160, line: 280, lineRule: LineRuleType.AUTO },
    indent: { left: 120, right: 120 },
    border: { top: border, bottom: border, left: border, right: border },
  });
}

function wordTable(node: ExportNode, ctx: Context): Table {
  const rows = childrenOf(node);
  const columns = Math.max(1, ...rows.map((r) => r.childCount));
  const border = single(4, WORD.tableBorder);
  return new Table({
    width: { size: 100, type: WidthType.PERCENTAGE },
    borders: { top: border, bottom: border, left: border, right: border, insideHorizontal: border, insideVertical: border },
    rows: rows.map((row) => {
      const header = row.type.name === "table_header_row";
      const rowCtx: Context = { ...ctx, bold: header };
      const cells = childrenOf(row).map((cell) => {
        const paragraphs = childrenOf(cell)
          .filter((c) => c.isTextblock)
          .map((c) => {
            const runs = wordRuns(c, rowCtx);
            return new Paragraph({ children: runs.length > 0 ? runs : [new TextRun("")] });
          });
        return new TableCell({
          children: paragraphs.length > 0 ? paragraphs : [new Paragraph("")],
          width: { size: Math.floor(100 / columns), type: WidthType.PERCENTAGE },
          margins: { top: 80, bottom: 80, left: 140, right: 140 },
          ...(header ? { shading: { type: ShadingType.CLEAR, fill: WORD.headerShading, color: "auto" } } : {}),
        });
      });
      return new TableRow({ children: cells, tableHeader: header || undefined, cantSplit: true });
    }),
  });
}

interface ListState {
  level: number;
  quote: boolean;
  numbering?: { reference: string; instance: number };
}

function wordList(list: ExportNode, ctx: Context, state: ListState): Block[] {
  const out: Block[] = [];
  for (const item of childrenOf(list)) {
    const checked = item.attrs.checked;
    const prefix = checked === true ? "☑ " : checked === false ? "☐ " : undefined;
    let first = true;
    for (const child of childrenOf(item)) {
      const kind = child.type.name;
      if (kind === "bullet_list" || kind === "ordered_list") {
        const level = Math.min(8, state.level + 1);
        out.push(
          ...wordList(child, ctx, {
            level,
            quote: state.quote,
            numbering: kind === "ordered_list" ? { reference: WORD.orderedReference, instance: ctx.nextInstance++ } : undefined,
          }),
        );
      } else if (child.isTextblock && first) {
        first = false;
        const marker: ParagraphState = state.numbering
          ? { numbering: { ...state.numbering, level: state.level } }
          : { bullet: { level: state.level } };
        out.push(wordParagraph(child, ctx, { ...marker, prefix }));
      } else {
        // Later paragraphs, and tables, quotes and images, sit under the item's text.
        const indent = 720 + 360 * state.level;
        if (child.isTextblock) out.push(wordParagraph(child, ctx, { quote: state.quote, indent }));
        else out.push(...wordBlocksOf([child], ctx, { quote: state.quote, indent }));
      }
    }
  }
  return out;
}

function wordBlocksOf(nodes: ExportNode[], ctx: Context, state: ParagraphState): Block[] {
  const out: Block[] = [];
  for (const node of nodes) {
    switch (node.type.name) {
      case "paragraph":
      case "heading":
        out.push(wordParagraph(node, ctx, state));
        break;
      case "bullet_list":
        out.push(...wordList(node, ctx, { level: 0, quote: !!state.quote }));
        break;
      case "ordered_list":
        out.push(
          ...wordList(node, ctx, {
            level: 0,
            quote: !!state.quote,
            numbering: { reference: WORD.orderedReference, instance: ctx.nextInstance++ },
          }),
        );
        break;
      case "blockquote":
        out.push(...wordBlocksOf(childrenOf(node), ctx, { ...state, quote: true }));
        break;
      case "code_block":
        out.push(wordCodeBlock(node));
        break;
      case "table":
        out.push(wordTable(node, ctx), new Paragraph(""));
        break;
      case "hr":
        out.push(new Paragraph({ spacing: { before: 200, after: 200 }, border: { bottom: single(6, WORD.rule, 1) }, children: [] }));
        break;
      case "image-block": {
        const caption = attrText(node, "caption");
        const run = imageRun(attrText(node, "src"), attrText(node, "alt") || caption, ctx);
        out.push(new Paragraph({ alignment: AlignmentType.CENTER, children: [run ?? new TextRun("")] }));
        if (caption) {
          out.push(
            new Paragraph({
              alignment: AlignmentType.CENTER,
              spacing: { before: 60, after: 160 },
              children: [new TextRun({ text: caption, color: WORD.grey, size: 18 })],
            }),
          );
        }
        break;
      }
      case "html": {
        const lines = attrText(node, "value").split("\n");
        const children: TextRun[] = [];
        lines.forEach((line, i) => {
          if (i > 0) children.push(new TextRun({ break: 1 }));
          children.push(new TextRun({ text: line, font: WORD.codeFont, size: 18 }));
        });
        out.push(new Paragraph({ shading: { type: ShadingType.CLEAR, fill: WORD.codeShading, color: "auto" }, children }));
        break;
      }
      default:
        if (node.isTextblock) out.push(wordParagraph(node, ctx, state));
        else if (node.childCount > 0) out.push(...wordBlocksOf(childrenOf(node), ctx, state));
    }
  }
  return out;
}

const heading = (size: number, before: number, after: number) => ({
  run: { size, bold: true, color: "1F2329" },
  paragraph: { spacing: { before, after } },
});

export function wordStyles() {
  return {
    default: {
      document: {
        run: { size: 22, font: "PingFang SC", color: "1F2329" },
        // Proportional spacing: without the rule LibreOffice reads the line
        // as an exact height and cuts every picture to a strip of it.
        paragraph: { spacing: { line: 320, lineRule: LineRuleType.AUTO, after: 120 } },
      },
      heading1: heading(40, 320, 160),
      heading2: heading(32, 260, 140),
      heading3: heading(26, 220, 120),
      heading4: heading(23, 200, 100),
      heading5: heading(22, 180, 90),
      heading6: heading(22, 160, 80),
    },
  };
}

const LEVEL_FORMATS = [LevelFormat.DECIMAL, LevelFormat.LOWER_LETTER, LevelFormat.LOWER_ROMAN] as const;

export function wordNumbering() {
  return {
    config: [
      {
        reference: WORD.orderedReference,
        levels: Array.from({ length: 9 }, (_, i) => ({
          level: i,
          format: LEVEL_FORMATS[i % 3],
          text: `%${i + 1}.`,
          alignment: AlignmentType.START,
          style: { paragraph: { indent: { left: 360 + 360 * i, hanging: 300 } } },
        })),
      },
    ],
  };
}

/** The .docx bytes of the document. */
export async function buildDocx(document_: ExportNode, options: DocxOptions = {}): Promise<Uint8Array> {
  const images = await collectWordImages(document_, options);
  const ctx: Context = { images, nextInstance: 1, bold: false };
  const blocks = wordBlocksOf(childrenOf(document_), ctx, {});
  if (blocks.length === 0) blocks.push(new Paragraph(""));
  blocks.push(
    new Paragraph({ spacing: { before: 280, after: 120 }, border: { bottom: single(6, WORD.rule, 1) }, children: [] }),
    new Paragraph({ spacing: { before: 200 }, children: [new TextRun({ text: exportCredit, color: WORD.grey, size: 18 })] }),
  );
  const doc = new Document({
    creator: "NoteWisp",
    title: options.title || "未命名",
    description: WORD.description,
    styles: wordStyles(),
    numbering: wordNumbering(),
    sections: [{ properties: { page: { margin: { top: 1134, right: 1134, bottom: 1134, left: 1134 } } }, children: blocks }],
  });
  return new Uint8Array(await Packer.toArrayBuffer(doc));
}
