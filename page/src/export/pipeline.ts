// Where an export starts: which document tree is exported, under which name,
// with which image resolver and diagram renderer, and what the user is told.
// The builders are loaded on first use, so the page starts without them.
import type { ShellBridge } from "../bridge";
import { errorText } from "../errors";
import type { EditorMode } from "../ui-state";
import type { ExportNode } from "./model";

export const TEXT = {
  failed: "导出失败：",
  htmlDone: "已导出为网页",
  wordDone: "已导出为 Word",
  untitled: "未命名",
} as const;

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
  bridge: Pick<ShellBridge, "exportHtml" | "exportDocx">;
  toast: (text: string, duration?: number) => void;
  /** The export image resolver: a data URL wherever the image can be read. */
  imageForExport: (source: string) => Promise<string>;
  /** Shows the document in the rich editor alone. */
  switchToRich: () => Promise<unknown>;
  /** A read-only rich editor's tree for Markdown text (the reader view's export). */
  parseMarkdown?: (markdown: string) => Promise<ExportNode>;
  diagram?: (code: string) => Promise<string>;
}

function docOf(handle: unknown): ExportNode | null {
  const view = (handle as { view?: { state?: { doc?: ExportNode } } } | null)?.view;
  return view?.state?.doc ?? null;
}

export interface Pipeline {
  getExportDoc(): Promise<ExportNode>;
  exportHtml(): Promise<void>;
  exportWord(): Promise<void>;
  html(): Promise<string>;
  docx(): Promise<Uint8Array>;
}

export function createPipeline(options: PipelineOptions): Pipeline {
  const { state, bridge, toast } = options;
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

  return {
    getExportDoc,
    html,
    docx,
    exportHtml: () => run(html, (page) => bridge.exportHtml(page, name() + ".html"), TEXT.htmlDone),
    exportWord: () => run(docx, (bytes) => bridge.exportDocx(bytes, name() + ".docx"), TEXT.wordDone),
  };
}
