// The code blocks' editors, loaded with the first code block (see
// code-block-late.ts): the kit's real code-block view, CodeMirror with the
// set-up the kit's code-block feature gives it, our highlighting theme and
// the language list.
import { defaultKeymap, deleteCharBackward, deleteCharForward, indentLess, indentMore, indentWithTab, insertNewlineAndIndent } from "@codemirror/commands";
import type { LanguageDescription } from "@codemirror/language";
import { EditorView, keymap } from "@codemirror/view";
import { CodeMirrorBlock, type CodeBlockConfig } from "@milkdown/components/code-block";
import type { NodeView } from "@milkdown/kit/prose/view";
import { basicSetup } from "codemirror";
import { liveTheme } from "../source/palettes";
import type { BlockMaker, HeldKey } from "./code-block-late";
import { codeLanguages } from "./plugins/code-languages";

export { displayName } from "./plugins/code-languages";
export { EditorView };

/** What the kit's view asks of its language list (the kit keeps its own one to itself). */
class LanguageLoader {
  private readonly map: Record<string, LanguageDescription> = {};
  constructor(private readonly languages: readonly LanguageDescription[]) {
    for (const language of languages) for (const alias of language.alias) this.map[alias] = language;
  }
  getAll() {
    return this.languages.map(({ name, alias }) => ({ name, alias }));
  }
  load(name: string) {
    const language = this.map[name.toLowerCase()];
    if (!language) return Promise.resolve(undefined);
    if (language.support) return Promise.resolve(language.support);
    return language.load();
  }
}

/** The element a view being made takes as its own instead of making one. */
let hostFor: HTMLElement | null = null;

/** The kit's view, made into an element that is already in the document (a block's stand-in). */
class HostedBlock extends CodeMirrorBlock {}
Object.defineProperty(HostedBlock.prototype, "dom", {
  configurable: true,
  get: () => undefined,
  // The kit's constructor makes its element and assigns it first thing; from then on `dom` is the host.
  set(this: CodeMirrorBlock, made: HTMLElement) {
    Object.defineProperty(this, "dom", { value: hostFor ?? made, writable: true, configurable: true, enumerable: true });
  },
});

type Loader = ConstructorParameters<typeof CodeMirrorBlock>[3];

/** Makes the blocks of one editor, with the settings its features wrote. */
export function codeBlockMaker(config: CodeBlockConfig): BlockMaker {
  const languages = codeLanguages();
  const full: CodeBlockConfig = {
    ...config,
    // Built per editor: the highlighting theme reads the page's theme now.
    extensions: [keymap.of(defaultKeymap.concat(indentWithTab)), basicSetup, liveTheme(), ...config.extensions],
    languages,
  };
  const loader = new LanguageLoader(languages) as unknown as Loader;
  return (node, view, getPos, host) => {
    if (!host) return new CodeMirrorBlock(node, view, getPos as () => number, loader, full);
    // The kit's view draws the same preformatted text the stand-in showed.
    host.replaceChildren();
    hostFor = host;
    try {
      return new HostedBlock(node, view, getPos as () => number, loader, full);
    } finally {
      hostFor = null;
    }
  };
}

const KEY_COMMANDS: Record<string, (view: EditorView) => boolean> = {
  Enter: insertNewlineAndIndent,
  Backspace: deleteCharBackward,
  Delete: deleteCharForward,
  Tab: indentMore,
};

/** Types keys held while the block waited into its editor, at its caret. */
export function typeHeldKeys(block: NodeView, keys: readonly HeldKey[]): void {
  const code = (block as Partial<CodeMirrorBlock>).cm;
  if (!code) return;
  for (const { key, shiftKey } of keys) {
    if (key.length === 1) {
      code.dispatch({ ...code.state.replaceSelection(key), userEvent: "input.type", scrollIntoView: true });
      continue;
    }
    const run = key === "Tab" && shiftKey ? indentLess : KEY_COMMANDS[key];
    run?.(code);
  }
}
