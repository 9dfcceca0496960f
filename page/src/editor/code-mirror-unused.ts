// What the editor kit's own start-up module gets for its CodeMirror imports.
// It uses them only for its built-in code-block feature and that feature's
// defaults, which the rich editor switches off (the code blocks come from
// `code-block-late.ts`); the real modules would put CodeMirror in the page's
// first script. Nothing here is ever made part of an editor.
import type { Extension } from "@codemirror/state";

export const languages: never[] = [];
export const oneDark: Extension = [];
export const basicSetup: Extension = [];
export const defaultKeymap: never[] = [];
export const indentWithTab = {};
export const keymap = { of: (): Extension => [] };
