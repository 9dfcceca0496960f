// The export component: the drawer, and the export commands behind its rows.
// The page's command table calls `open()` for "export" and `run(id)` (or the
// pipeline's handlers) for the four export commands; while the page has
// no command table the drawer runs its own rows.
import type { ShellBridge } from "../bridge";
import type { EditorMode } from "../ui-state";
import type { ExportNode } from "./model";
import { hideToast } from "../toast";
import { openExportDrawer } from "./drawer";
import { createPipeline, type Pipeline, type PipelineState } from "./pipeline";

export { exportBaseName } from "./pipeline";
export { openExportDrawer } from "./drawer";

/** The titles of the export commands, used while the page has no command table. */
export const EXPORT_TITLES: Record<string, string> = {
  "export-html": "导出为网页…",
  "export-word": "导出为 Word…",
  "export-pdf": "导出为 PDF…",
  "export-image": "导出为图片…",
};

interface DocumentsLike {
  images?: { imageForExport(source: string): Promise<string>; refreshImages?(): Promise<void> };
  switchMode?(target: EditorMode): Promise<unknown>;
}

export interface ExportDrawerOptions {
  bridge: Pick<ShellBridge, "exportHtml" | "exportDocx"> & Partial<Pick<ShellBridge, "exportImage" | "print">>;
  state: PipelineState & { allowRemoteImages: boolean; editor: (PipelineState["editor"] & { focus?(): void }) | null };
  toast: (text: string, duration?: number) => void;
  hideToast?: () => void;
  /** The documents component, looked up when an export runs. */
  documents: () => DocumentsLike | undefined;
  /** The command table's description of a command; absent while there is no table. */
  describe?: (id: string) => { title: string } | undefined;
  runCommand?: (id: string) => void;
  hasCommandTable?: () => boolean;
  doc?: Document;
}

export interface ExportDrawer {
  /** Opens the drawer; returns the function that closes it. */
  open(): () => void;
  /** Runs "export" or one of the export commands; false for any other id. */
  run(id: string): boolean;
  pipeline: Pipeline;
}

async function parseWithRichEditor(markdown: string, doc: Document): Promise<ExportNode> {
  const container = doc.createElement("div");
  container.setAttribute("aria-hidden", "true");
  container.style.cssText = "position:absolute;left:-10000px;top:0;width:760px;visibility:hidden;pointer-events:none";
  doc.body.append(container);
  try {
    const { createRichEditor } = await import("../editor/rich-editor");
    const editor = await createRichEditor({
      root: container,
      scroller: container,
      content: markdown,
      readonly: true,
      promptCaption: async () => null,
      onCopy: () => {},
      onOpenLink: () => {},
    });
    try {
      return editor.view.state.doc as unknown as ExportNode;
    } finally {
      await editor.destroy();
    }
  } finally {
    container.remove();
  }
}

export function createExportDrawer(options: ExportDrawerOptions): ExportDrawer {
  const { state } = options;
  const doc = options.doc ?? document;
  const tableExists = () => options.hasCommandTable?.() ?? options.describe !== undefined;

  const pipeline = createPipeline({
    state,
    bridge: options.bridge,
    toast: options.toast,
    hideToast: options.hideToast,
    doc,
    imageForExport: async (source) => {
      const images = options.documents()?.images;
      return images ? images.imageForExport(source) : source;
    },
    switchToRich: async () => options.documents()?.switchMode?.("rich"),
    parseMarkdown: (markdown) => parseWithRichEditor(markdown, doc),
  });

  const handlers: Record<string, () => unknown> = {
    "export-html": () => pipeline.exportHtml(),
    "export-word": () => pipeline.exportWord(),
    "export-pdf": () => pipeline.exportPdf(),
    "export-image": () => pipeline.exportImage(),
  };

  const title = (id: string) => (tableExists() ? options.describe?.(id)?.title : EXPORT_TITLES[id]);
  const runRow = (id: string) => {
    if (tableExists() && options.runCommand) options.runCommand(id);
    else void handlers[id]?.();
  };

  function open() {
    return openExportDrawer({
      doc,
      run: runRow,
      title,
      onClose: () => state.editor?.focus?.(),
      remoteImages: state.allowRemoteImages,
      onRemoteImages: (allow) => {
        state.allowRemoteImages = allow;
        void options.documents()?.images?.refreshImages?.();
      },
    });
  }

  return {
    open,
    run(id) {
      if (id === "export") {
        open();
        return true;
      }
      const handler = handlers[id];
      if (!handler) return false;
      void handler();
      return true;
    },
    pipeline,
  };
}

/** The factory for the page's `exporter` seam, given the page context. */
export function exportPart(context: {
  doc: Document;
  state: ExportDrawerOptions["state"];
  bridge: ExportDrawerOptions["bridge"];
  toast: ExportDrawerOptions["toast"];
  runCommand(id: string): void;
  components: { documents?: unknown; commands?: { describe(id: string): { title: string } | undefined } };
}): ExportDrawer {
  const { components } = context;
  return createExportDrawer({
    doc: context.doc,
    state: context.state,
    bridge: context.bridge,
    toast: context.toast,
    hideToast,
    documents: () => components.documents as DocumentsLike | undefined,
    describe: (id) => components.commands?.describe(id),
    hasCommandTable: () => components.commands !== undefined,
    runCommand: context.runCommand,
  });
}
