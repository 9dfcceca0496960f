// The source editor is loaded on first use: CodeMirror and its language
// catalogue stay out of the page's first script.
import type { EditorFactory } from "../documents/editor";

const load = () => import("./source-editor");

export const sourceEditorFactory: EditorFactory = Object.assign(
  async (options: Parameters<EditorFactory>[0]) => (await load()).sourceEditorFromOptions(options),
  { preload: load },
);
