// Where an export starts: which document tree is exported, under which name,
// with which image resolver and diagram renderer, and what the user is told.
// The builders are loaded on first use, so the page starts without them.
import type { ShellBridge } from "../bridge";
import { errorText } from "../errors";
import type { EditorMode } from "../ui-state";
import type { ImageOptions, ImageResult } from "./image";
import type { ExportNode } from "./model";
import { PrintJob, PRINT_ROOT_ID, PRINTING_CLASS, PRINT_TEXT, platformOf, runPrint } from "./print-job";

export const TEXT = {
  failed: "导出失败：",
  htmlDone: "已导出为网页",
  wordDone: "已导出为 Word",
  untitled: "未命名",
  imageBusy: "正在导出图片，请稍候",
  imageWorking: "正在生成图片…",
  imageTooLong: "文档太长，无法导出为图片，请改用“导出为 PDF”",
} as const;

/** The toast after an image export of `count` parts. */
export function imageSummary(result: { count: number; scale: number; reduced: boolean; failed: number; downloaded: boolean }): string {
  const { count, downloaded } = result;
  let text: string;
  if (count > 1) text = `${downloaded ? "已下载" : "已导出为"} ${count} 张图片${downloaded ? "" : "（文档较长，已按段落分开）"}`;
  else if (downloaded) text = "已下载图片";
  else if (result.reduced) text = `已导出为图片（文档较长，已按 ${result.scale} 倍清晰度输出）`;
  else text = "已导出为图片";
  if (result.failed > 0) text += `，有 ${result.failed} 张图片无法载入，已用占位框代替`;
  return text;
}

/** The document's file name without its last extension; "未命名" while untitled. */
export function exportBaseName(path: string | null | undefined): string {
  if (!path) return TEXT.untitled;
  const segments = path.split(/[/\\]/);
  const last = segments[segments.length - 1] ?? "";
  const dot = last.lastIndexOf(".");
  const base = dot > 0 ? last.slice(0, dot) : last;
  return base === "" ? TEXT.untitled : base;
}

/** Only a data URL or a web address may go into a file meant to leave this machine. */
export function shareableImage(resolved: string): string | null {
  return /^(data:|https?:)/i.test(resolved) ? resolved : null;
}

interface EditorLike {
  kind: EditorMode;
  view?: unknown;
  getMarkdown?: () => string;
  getMarkdownAsync?: () => Promise<string>;
}

export interface PipelineState {
  doc: { path: string | null };
  mode: EditorMode;
  split: boolean;
  editor: EditorLike | null;
  preview: unknown;
}

export interface PipelineOptions {
  state: PipelineState;
  bridge: Pick<ShellBridge, "exportHtml" | "exportDocx"> & Partial<Pick<ShellBridge, "exportImage" | "print">>;
  toast: (text: string, duration?: number) => void;
  hideToast?: () => void;
  doc?: Document;
  /** The user agent, which picks how the end of printing is known. */
  userAgent?: string;
  /** The export image resolver: a data URL wherever the image can be read. */
  imageForExport: (source: string) => Promise<string>;
  /** Shows the document in the rich editor alone. */
  switchToRich: () => Promise<unknown>;
  /** A read-only rich editor's tree for Markdown text (the reader view's export). */
  parseMarkdown?: (markdown: string) => Promise<ExportNode>;
  diagram?: (code: string) => Promise<string>;
}

const twoFrames = () =>
  new Promise<void>((resolve) => requestAnimationFrame(() => requestAnimationFrame(() => resolve())));

function docOf(handle: unknown): ExportNode | null {
  const view = (handle as { view?: { state?: { doc?: ExportNode } } } | null)?.view;
  return view?.state?.doc ?? null;
}

export interface Pipeline {
  getExportDoc(): Promise<ExportNode>;
  exportHtml(): Promise<void>;
  exportWord(): Promise<void>;
  exportImage(): Promise<void>;
  exportPdf(): Promise<void>;
  html(): Promise<string>;
  docx(): Promise<Uint8Array>;
  image(options?: Partial<ImageOptions>): Promise<ImageResult>;
  print(): Promise<number>;
}

export function createPipeline(options: PipelineOptions): Pipeline {
  const { state, bridge, toast } = options;
  const doc = options.doc ?? document;
  const diagram =
    options.diagram ?? ((code: string) => import("../rendering/mermaid").then((m) => m.renderMermaid(code, { theme: "light" })));

  async function getExportDoc(): Promise<ExportNode> {
    const editor = state.editor;
    if (editor?.kind === "reader") {
      const markdown = editor.getMarkdownAsync ? await editor.getMarkdownAsync() : (editor.getMarkdown?.() ?? "");
      if (!options.parseMarkdown) throw new Error("no rich editor for the reader view");
      return options.parseMarkdown(markdown);
    }
    const preview = state.preview as { setMarkdown?: (text: string) => void } | null;
    if (editor && editor.kind !== "rich" && !preview) await options.switchToRich();
    if (state.editor?.kind !== "rich" && preview?.setMarkdown && state.editor?.getMarkdown) {
      // The preview may lag behind the typing; it shows the source as it is now.
      preview.setMarkdown(state.editor.getMarkdown());
    }
    const source = state.editor?.kind === "rich" ? state.editor : preview;
    const tree = docOf(source);
    if (!tree) throw new Error("没有可导出的文档");
    return tree;
  }

  const name = () => exportBaseName(state.doc.path);
  const htmlImage = async (source: string) => shareableImage(await options.imageForExport(source));

  async function html(): Promise<string> {
    const tree = await getExportDoc();
    const { buildHtml } = await import("./html");
    return buildHtml(tree, name(), { image: htmlImage, diagram });
  }

  async function docx(): Promise<Uint8Array> {
    const tree = await getExportDoc();
    const { buildDocx } = await import("./word");
    return buildDocx(tree, { title: name(), image: options.imageForExport });
  }

  async function run<T>(build: () => Promise<T>, save: (artefact: T) => Promise<boolean>, done: string) {
    let artefact: T;
    try {
      artefact = await build();
    } catch (e) {
      toast(TEXT.failed + errorText(e));
      return;
    }
    try {
      if (await save(artefact)) toast(done);
    } catch (e) {
      toast(TEXT.failed + errorText(e));
    }
  }

  // PNG labels are drawn as SVG text, which the canvas can read.
  const imageDiagram = async (code: string) => {
    const { renderMermaid } = await import("../rendering/mermaid");
    try {
      return await renderMermaid(code, { theme: "light", htmlLabels: false });
    } catch {
      return renderMermaid(code, { theme: "light" });
    }
  };

  async function image(extra: Partial<ImageOptions> = {}): Promise<ImageResult> {
    const tree = await getExportDoc();
    const { buildImage } = await import("./image");
    return buildImage(tree, { image: options.imageForExport, diagram: options.diagram ?? imageDiagram, doc, ...extra });
  }

  let imageBusy = false;
  async function exportImage(): Promise<void> {
    if (imageBusy) {
      toast(TEXT.imageBusy);
      return;
    }
    imageBusy = true;
    try {
      const module = await import("./image");
      if (module.isBlankDoc(await getExportDoc())) {
        toast(module.IMAGE_TEXT.blank);
        return;
      }
      toast(TEXT.imageWorking, 60_000);
      let result: ImageResult;
      try {
        result = await image();
      } catch (e) {
        toast(TEXT.failed + errorText(e));
        return;
      }
      if (result.tooLong) {
        toast(TEXT.imageTooLong);
        return;
      }
      const save = bridge.exportImage ? bridge.exportImage.bind(bridge) : null;
      let count: number;
      try {
        count = await module.saveImageParts(result.parts.map((p) => p.bytes), name() + ".png", save, doc);
      } catch (e) {
        toast(TEXT.failed + errorText(e));
        return;
      }
      if (count === 0) {
        options.hideToast?.();
        return;
      }
      toast(imageSummary({ count, scale: result.scale, reduced: result.reduced, failed: result.failed, downloaded: save === null }));
    } catch (e) {
      toast(TEXT.failed + errorText(e));
    } finally {
      imageBusy = false;
    }
  }

  async function print(): Promise<number> {
    const tree = await getExportDoc();
    const { preparePrint } = await import("./print");
    return preparePrint(tree, { image: htmlImage, diagram, doc });
  }

  const printJob = new PrintJob();
  async function exportPdf(): Promise<void> {
    if (printJob.active) return;
    const title = doc.title;
    const restore = () => {
      doc.documentElement.classList.remove(PRINTING_CLASS);
      doc.getElementById(PRINT_ROOT_ID)?.setAttribute("aria-hidden", "true");
      doc.title = title;
    };
    await printJob.run(async () => {
      try {
        const height = await print();
        if (height <= 0) throw new Error(PRINT_TEXT.nothing);
        doc.getElementById(PRINT_ROOT_ID)?.removeAttribute("aria-hidden");
        doc.documentElement.classList.add(PRINTING_CLASS);
        doc.title = name();
        await twoFrames();
        toast(PRINT_TEXT.hint, 4000);
        await runPrint(platformOf(options.userAgent ?? navigator.userAgent), {
          start: () => bridge.print?.() ?? Promise.reject(new Error("print unavailable")),
          listenAfterprint: (callback) => {
            const view = doc.defaultView ?? window;
            view.addEventListener("afterprint", callback);
            return () => view.removeEventListener("afterprint", callback);
          },
          // This shell ends a print through the command's answer; no event is needed.
          listenFinished: () => () => {},
        });
        restore();
      } catch (e) {
        restore();
        toast(TEXT.failed + errorText(e));
      }
    });
  }

  return {
    getExportDoc,
    html,
    docx,
    image,
    print,
    exportImage,
    exportPdf,
    exportHtml: () => run(html, (page) => bridge.exportHtml(page, name() + ".html"), TEXT.htmlDone),
    exportWord: () => run(docx, (bytes) => bridge.exportDocx(bytes, name() + ".docx"), TEXT.wordDone),
  };
}
