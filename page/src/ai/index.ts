// The page's AI features, wired together: the status store, the editor
// plug-ins and menus of the rich editor, the source editor's rewrite card,
// the settings dialog, the palette rows and the tidy with its hint button.
import "./ai.css";
import type { MilkdownPlugin } from "@milkdown/kit/ctx";
import { Plugin, PluginKey } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { $prose } from "@milkdown/kit/utils";
import type { ShellBridge } from "../bridge";
import type { CommandCollaborators } from "../commands";
import type { PaletteItem } from "../commands/palette";
import { richEditorParts, type RichEditorParts } from "../editor/rich-editor";
import type { PageContext } from "../parts";
import { showToast } from "../toast";
import { createProposalBar } from "./bar";
import { richPaletteItems, richPickButton, rewriteMenu, slashItems } from "./entry";
import { setAiEnv } from "./env";
import { ghostPlugin, resetGhost } from "./ghost";
import { proposalPlugin } from "./plugin";
import { openAiSettings } from "./settings";
import { createAiStore, type AiStore } from "./store";
import { createTidyHint, type TidyApi, type TidyEditor, type TidyHint } from "./tidy";

type SourceCardModule = typeof import("./source-card");

export interface AiFeatures {
  store: AiStore;
  /** The commands this component runs (spread into the command collaborators). */
  commands: Pick<CommandCollaborators, "tidy" | "openAiSettings" | "aiPaletteItems">;
  /** The page part: the tidy hint and the source editor's button. */
  part(context: PageContext): { dispose(): void };
}

const PICK_KEY = new PluginKey("ai-pick");

function pickPlugin(store: AiStore): Plugin {
  return new Plugin({
    key: PICK_KEY,
    view(view: EditorView) {
      const button = richPickButton(view);
      const unsubscribe = store.subscribe(() => button.place());
      return {
        update: () => button.place(),
        destroy() {
          unsubscribe();
          button.destroy();
        },
      };
    },
  });
}

export function aiFeatures(options: { bridge: ShellBridge; windowLabel?: () => Promise<string>; doc?: Document }): AiFeatures {
  const { bridge } = options;
  const doc = options.doc ?? document;
  const store = createAiStore({ bridge, windowLabel: options.windowLabel, doc });
  setAiEnv({ store, toast: showToast, bar: createProposalBar(doc) });
  const tidyApi: TidyApi = {
    available: () => bridge.aiAvailable(),
    label: (lines, id) => bridge.aiLabel(lines, id),
    cancel: (id) => bridge.aiCancel(id),
  };

  const ai: NonNullable<RichEditorParts["ai"]> = {
    plugins: (): MilkdownPlugin[] => [$prose(() => proposalPlugin()), $prose(() => ghostPlugin()), $prose(() => pickPlugin(store))].flat(),
    slashItems: () => slashItems(),
    onSlashItemsChanged: (listener) => store.subscribe(() => listener()),
    openMenu: (request) => {
      if (store.available) rewriteMenu(request.view, "single", request.anchor);
    },
    resetGhost,
  };
  richEditorParts.ai = ai;

  let context: PageContext | null = null;
  let hint: TidyHint | null = null;
  let sourceCards: SourceCardModule | null = null;
  const loadSourceCards = () =>
    import("./source-card").then((m) => {
      sourceCards = m;
      return m;
    });

  const editorOf = (): { kind?: string; view?: unknown } | null => (context?.state.editor as { kind?: string; view?: unknown } | null) ?? null;

  const commands: AiFeatures["commands"] = {
    tidy: () => void hint?.run(),
    openAiSettings: () => {
      openAiSettings({ store, doc, onClose: () => context?.state.editor?.focus() });
    },
    aiPaletteItems: (): PaletteItem[] => {
      const editor = editorOf();
      if (!store.available || !editor?.view) return [];
      if (editor.kind === "rich") return richPaletteItems(editor.view as EditorView);
      if (editor.kind === "source" && sourceCards) return sourceCards.sourcePaletteItems(editor.view as import("@codemirror/view").EditorView);
      return [];
    },
  };

  function part(ctx: PageContext) {
    context = ctx;
    const disposers: (() => void)[] = [];
    const { state, elements } = ctx;
    const getEditor = (): TidyEditor | null => {
      const editor = state.editor as (TidyEditor & { kind?: string }) | null;
      return editor && editor.kind !== "reader" && typeof editor.getMarkdown === "function" ? editor : null;
    };
    const button = ctx.doc.getElementById("tidy-hint");
    if (button) {
      hint = createTidyHint({
        button,
        api: tidyApi,
        toast: ctx.toast,
        getEditor,
        docKey: () => state.doc.path ?? state.activeTabId ?? "draft",
      });
      const later = () => hint?.schedule();
      elements.panes.addEventListener("input", later, true);
      elements.panes.addEventListener("paste", later, true);
      disposers.push(() => {
        elements.panes.removeEventListener("input", later, true);
        elements.panes.removeEventListener("paste", later, true);
        hint?.destroy();
        hint = null;
      });
    }

    // A source editor gets its selection button when it appears.
    let sourceButton: { destroy(): void } | null = null;
    let sourceDom: Element | null = null;
    const watchSource = async () => {
      const dom = elements.sourcePane.querySelector(".cm-editor");
      if (dom === sourceDom) return;
      sourceButton?.destroy();
      sourceButton = null;
      sourceDom = dom;
      if (!dom) return;
      const [cards, { EditorView }, { StateEffect }] = await Promise.all([loadSourceCards(), import("@codemirror/view"), import("@codemirror/state")]);
      const view = EditorView.findFromDOM(dom as HTMLElement);
      if (!view || sourceDom !== dom) return;
      const pick = cards.sourcePickButton(view);
      sourceButton = pick;
      view.dispatch({
        effects: StateEffect.appendConfig.of(
          EditorView.updateListener.of((u) => {
            if (u.selectionSet || u.focusChanged) pick.place();
          }),
        ),
      });
    };
    const observer = new MutationObserver(() => {
      void watchSource();
      hint?.schedule();
    });
    observer.observe(elements.sourcePane, { childList: true });
    observer.observe(elements.editor, { childList: true });
    disposers.push(() => {
      observer.disconnect();
      sourceButton?.destroy();
    });
    hint?.schedule();
    return {
      // The editor's element appears before the page has the editor itself; the hint looks once it has it.
      editorShown: () => hint?.schedule(),
      dispose() {
        for (const d of disposers.splice(0)) d();
      },
    };
  }

  return { store, commands, part };
}
