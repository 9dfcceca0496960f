// The source editor is loaded on first use: CodeMirror and its language
// catalogue stay out of the page's first script.
import type { EditorFactory } from "../documents/editor";

export const sourceEditorFactory: EditorFactory = async (options) => {
  const { sourceEditorFromOptions } = await import("./source-editor");
  return sourceEditorFromOptions(options);
};
