// The editor kit's code blocks as the page uses them. The kit's own module
// builds a CodeMirror editor for every block and brings CodeMirror with it,
// about a quarter of the page's first script, though most documents have no
// code at all. The build hands the kit this module instead: it keeps the
// code-block settings slice the kit's features write to, and makes each
// block's view from the real module once that is in. The real module and
// CodeMirror are loaded with the first code block met.
//
// Until they are in, a block shows as the kit shows one whose editor is not
// built yet (its code as preformatted text on the same card), and the real
// view takes over that very element when it arrives, so nothing moves. A
// caret put into such a block, and keys typed there meanwhile, are handed to
// the block's editor once it is built.
import type { CodeBlockConfig } from "@milkdown/components/code-block";
import type { Node } from "@milkdown/kit/prose/model";
import type { Decoration, DecorationSource, EditorView, NodeView } from "@milkdown/kit/prose/view";
import { codeBlockSchema } from "@milkdown/kit/preset/commonmark";
import { $ctx, $view } from "@milkdown/kit/utils";
import { afterFrame } from "./after-frame";

type Kit = typeof import("./code-block-kit");
/** Makes a block's real view; given `host`, the view takes that element as its own. */
export type BlockMaker = (node: Node, view: EditorView, getPos: () => number | undefined, host?: HTMLElement) => NodeView;

let kit: Kit | null = null;
let loading: Promise<Kit> | null = null;

/** Starts loading the code-block editors once; resolves to them. */
export function loadCodeBlockKit(): Promise<Kit> {
  loading ??= import("./code-block-kit").then(
    (m) => (kit = m),
    (error: unknown) => {
      // A later block tries again.
      loading = null;
      throw error;
    },
  );
  return loading;
}

/** The code-block editors if they are already in. */
export function codeBlockKitNow(): Kit | null {
  return kit;
}

export const defaultConfig: CodeBlockConfig = {
  extensions: [],
  languages: [],
  expandIcon: "\u2B07",
  searchIcon: "\u{1F50D}",
  clearSearchIcon: "\u232B",
  searchPlaceholder: "Search language",
  noResultText: "No result",
  copyText: "Copy",
  copyIcon: "\u{1F4CB}",
  onCopy: () => {},
  renderLanguage: (language) => language,
  renderPreview: () => null,
  previewToggleButton: (previewOnlyMode) => (previewOnlyMode ? "Edit" : "Hide"),
  previewLabel: "Preview",
  previewLoading: "Loading...",
};

export const codeBlockConfig = $ctx(defaultConfig, "codeBlockConfigCtx");

export interface HeldKey {
  key: string;
  shiftKey: boolean;
}

/** Keys with a meaning of their own in a code editor; other non-printing keys are let be. */
const EDITING_KEYS = new Set(["Enter", "Backspace", "Delete", "Tab"]);

/** A block waiting for its real view. */
export class LateCodeBlock implements NodeView {
  readonly dom: HTMLElement;
  private readonly code: HTMLElement;
  private real: NodeView | null = null;
  private destroyed = false;
  /** Where the document's selection went in this block meanwhile: a text range in it, or the block itself. */
  private selection: readonly [number, number] | "node" | null = null;
  private held: HeldKey[] = [];
  private listening = false;
  private readonly onReal: Array<(real: NodeView) => void> = [];

  constructor(
    private node: Node,
    private readonly view: EditorView,
    private readonly getPos: () => number | undefined,
    made: Promise<BlockMaker>,
  ) {
    const doc = view.dom.ownerDocument;
    this.dom = doc.createElement("div");
    this.dom.className = "milkdown-code-block";
    const pre = doc.createElement("pre");
    pre.className = "milkdown-code-block-placeholder";
    this.code = doc.createElement("code");
    this.code.textContent = node.textContent;
    pre.append(this.code);
    this.dom.append(pre);
    made.then(
      (make) => this.become(make),
      (error: unknown) => console.error("loading the code editors failed", error),
    );
  }

  /** Runs `then` with the real view as soon as it is made, before it is shown or handed the selection. */
  whenReal(then: (real: NodeView) => void): void {
    if (this.real) then(this.real);
    else this.onReal.push(then);
  }

  /**
   * Once the selection is in the block, keys go to the editor's element with the caret on the card's text, and
   * the kit's view lets the document ignore what happens there: typed text would change the card and never reach
   * the document. They are held for the block's editor instead, and edits the page does not know are refused.
   */
  private listen(): void {
    if (this.listening || this.real || this.destroyed) return;
    this.listening = true;
    this.view.dom.addEventListener("keydown", this.hold, true);
    this.view.dom.addEventListener("beforeinput", this.refuse, true);
  }

  private unlisten(): void {
    if (!this.listening) return;
    this.listening = false;
    this.view.dom.removeEventListener("keydown", this.hold, true);
    this.view.dom.removeEventListener("beforeinput", this.refuse, true);
  }

  /** Whether the document's selection is (still) in this block or on it. */
  private holdsSelection(): boolean {
    const pos = this.getPos();
    if (pos === undefined) return false;
    const { from, to } = this.view.state.selection;
    return from >= pos && to <= pos + this.node.nodeSize && (from > pos || to < pos + this.node.nodeSize || this.selection === "node");
  }

  private readonly hold = (event: KeyboardEvent) => {
    if (this.real || event.defaultPrevented || event.isComposing || event.ctrlKey || event.metaKey || event.altKey) return;
    if (event.key.length !== 1 && !EDITING_KEYS.has(event.key)) return;
    if (!this.holdsSelection()) return;
    event.preventDefault();
    this.selection = this.caretInText() ?? this.selection ?? [0, 0];
    if (this.selection === "node") this.selection = [0, 0];
    this.held.push({ key: event.key, shiftKey: event.shiftKey });
  };

  private readonly refuse = (event: Event) => {
    if (!this.real && this.holdsSelection()) event.preventDefault();
  };

  /** The caret's offset in the shown code, where the user clicked, if it is there. */
  private caretInText(): readonly [number, number] | null {
    const sel = this.dom.ownerDocument.getSelection();
    const at = sel?.anchorNode;
    if (!at || at.nodeType !== 3 || !this.code.contains(at) || !sel.isCollapsed) return null;
    return [sel.anchorOffset, sel.anchorOffset];
  }

  private become(make: BlockMaker): void {
    this.unlisten();
    if (this.destroyed) return;
    const real = make(this.node, this.view, this.getPos, this.dom);
    this.real = real;
    for (const then of this.onReal.splice(0)) then(real);
    const keys = this.held.splice(0);
    // A selection that has left the block since is not brought back: its editor would take the focus.
    const selection = keys.length > 0 || this.holdsSelection() ? this.selection : null;
    this.selection = null;
    if (selection === "node") real.selectNode?.();
    else if (selection) real.setSelection?.(selection[0], selection[1], this.view.root);
    if (keys.length && kit) kit.typeHeldKeys(real, keys);
  }

  update(node: Node, decorations: readonly Decoration[], inner: DecorationSource): boolean {
    if (this.real) return this.real.update?.(node, decorations, inner) ?? false;
    if (node.type !== this.node.type) return false;
    this.node = node;
    this.code.textContent = node.textContent;
    return true;
  }

  setSelection(anchor: number, head: number, root: Document | ShadowRoot): void {
    if (this.real) {
      this.real.setSelection?.(anchor, head, root);
      return;
    }
    this.selection = [anchor, head];
    this.listen();
    void loadCodeBlockKit();
  }

  selectNode(): void {
    if (this.real) {
      this.real.selectNode?.();
      return;
    }
    this.selection = "node";
    this.dom.classList.add("selected");
    this.listen();
  }

  deselectNode(): void {
    if (this.real) {
      this.real.deselectNode?.();
      return;
    }
    if (this.selection === "node") this.selection = null;
    this.dom.classList.remove("selected");
  }

  stopEvent(event: Event): boolean {
    return this.real ? (this.real.stopEvent?.(event) ?? false) : true;
  }

  destroy(): void {
    this.destroyed = true;
    this.unlisten();
    this.real?.destroy?.();
  }
}

export function isLateCodeBlock(view: NodeView): view is LateCodeBlock {
  return view instanceof LateCodeBlock;
}

export const codeBlockView = $view(codeBlockSchema.node, (ctx) => {
  // Read when the editor view is made, as the kit's own view does: the features have written their settings by then.
  const config = ctx.get(codeBlockConfig.key);
  let make: BlockMaker | null = null;
  let making: Promise<BlockMaker> | null = null;
  // Blocks met while a document opens show their code at once; fetching and compiling the code editors
  // then would hold back the document's first frame by as long.
  const maker = (win: Window) =>
    (making ??= afterFrame(win).then(loadCodeBlockKit).then(
      (k) => (make ??= k.codeBlockMaker(config)),
      (error: unknown) => {
        making = null;
        throw error;
      },
    ));
  return (node, view, getPos) => {
    if (!make && kit) make = kit.codeBlockMaker(config);
    return make ? make(node, view, getPos) : new LateCodeBlock(node, view, getPos, maker(view.dom.ownerDocument.defaultView ?? window));
  };
});

export const codeBlockComponent = [codeBlockView, codeBlockConfig];
