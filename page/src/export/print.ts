// Printing ("导出为 PDF"): the document is laid out for paper in a container of
// its own, the page switches into a state where only that container shows,
// and the shell prints the web view. One print runs at a time.
import { exportStyles, printStyles, renderExportArticle, type ArticleOptions } from "./html";
import type { ExportNode } from "./model";
import { PRINT_ROOT_ID, PRINTING_CLASS } from "./print-job";

export const EXPORT_STYLE_ID = "export-style";
const IMAGE_WAIT_MS = 8000;

/** The print container's own rules, then the paper rules under it. */
export function printRootStyles(): string {
  const root = `#${PRINT_ROOT_ID}`;
  const shown = (html: string, placed: string) => [
    `${html}, ${html} body { height: auto !important; overflow: visible !important; display: block !important; background: #fff !important; }`,
    // The page setup carries the paper margins; the body adds none of its own.
    `${html} body { margin: 0 !important; }`,
    `${html} body > :not(${root}) { display: none !important; }`,
    `${html} ${root} { display: block !important; visibility: visible !important; position: static !important; ${placed}width: auto !important; height: auto !important; overflow: visible !important; }`,
  ];
  return [
    `${root} { position: absolute; left: 0; top: 0; width: 180mm; height: auto; overflow: visible; visibility: hidden; pointer-events: none; z-index: 0; }`,
    ...shown(`html.${PRINTING_CLASS}`, ""),
    "@media print {",
    ...shown("html", "left: auto !important; top: auto !important; "),
    "}",
    printStyles(`${root} `),
    "@media print {",
    printStyles(`${root} `),
    "}",
  ].join("\n");
}

/** Settles once the image has decoded (or failed to), or after `ms`. */
export function waitForImage(image: HTMLImageElement, ms: number): Promise<void> {
  if (typeof image.decode !== "function") return Promise.resolve();
  return new Promise((resolve) => {
    const timer = setTimeout(resolve, ms);
    image.decode().then(
      () => {
        clearTimeout(timer);
        resolve();
      },
      () => {
        clearTimeout(timer);
        resolve();
      },
    );
  });
}

const frame = () => new Promise<void>((resolve) => requestAnimationFrame(() => resolve()));

export interface PrintOptions extends ArticleOptions {
  imageWaitMs?: number;
}

/** Lays the document out in the print container; answers its height in CSS pixels. */
export async function preparePrint(document_: ExportNode, options: PrintOptions = {}): Promise<number> {
  const doc = options.doc ?? document;
  if (!doc.getElementById(EXPORT_STYLE_ID)) {
    const style = doc.createElement("style");
    style.id = EXPORT_STYLE_ID;
    style.textContent = exportStyles() + "\n" + printRootStyles();
    doc.head.append(style);
  }
  let root = doc.getElementById(PRINT_ROOT_ID);
  if (!root) {
    root = doc.createElement("div");
    root.id = PRINT_ROOT_ID;
    root.setAttribute("aria-hidden", "true");
    doc.body.append(root);
  }
  // An image the resolver could not embed is shown by its text alone: its
  // source as written would be fetched from the page's own origin.
  const missingImage = (_source: string, alt: string) => Object.assign(doc.createElement("img"), { alt });
  const article = await renderExportArticle(document_, { missingImage, ...options });
  root.replaceChildren(article.element);
  await doc.fonts?.ready;
  const wait = options.imageWaitMs ?? IMAGE_WAIT_MS;
  await Promise.all([...root.querySelectorAll("img")].map((img) => waitForImage(img, wait)));
  await frame();
  await frame();
  return root.scrollHeight;
}

