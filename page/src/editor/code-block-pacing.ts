// A code block's own editor (a code editor with its language bar) is built
// when the block comes near the pane, in the frame that first lays the block
// out. In the frame that shows a document, the editors of a screenful of code
// blocks held the whole first picture back: building them and laying them out
// cost about 90 ms in the desktop engine for five blocks, against 25 ms for a
// first screen without code. The kit shows a block's code as preformatted text
// on the same card until its editor is there, so that frame now goes out with
// the text and the editors follow once it has been drawn. A block the user
// selects or moves the caret into still gets its editor at once.

import type { MilkdownPlugin } from "@milkdown/kit/ctx";
import type { NodeView, NodeViewConstructor } from "@milkdown/kit/prose/view";
import { isLateCodeBlock } from "./code-block-late";
import { wrapNodeViews } from "./node-view-wrap";

/** What the kit's code-block view has that this relies on; a view without it is left alone. */
interface KitCodeBlock extends NodeView {
  initialized: boolean;
  initializeCodeMirror(): void;
}

const URGENT = ["setSelection", "selectNode"] as const;

function isKitCodeBlock(view: NodeView): view is KitCodeBlock {
  const v = view as Partial<KitCodeBlock>;
  return typeof v.initializeCodeMirror === "function" && typeof v.initialized === "boolean";
}

/** Builds waiting for the frame after the one being drawn, per window. */
const waiting = new WeakMap<Window, Array<() => void>>();

function afterThisFrame(win: Window, build: () => void): void {
  const queue = waiting.get(win);
  if (queue) {
    queue.push(build);
    return;
  }
  waiting.set(win, [build]);
  // The next frame's callbacks run once this one has been drawn; the builds
  // go in a task of their own after them, so that frame is not held either.
  win.requestAnimationFrame(() =>
    win.setTimeout(() => {
      const builds = waiting.get(win) ?? [];
      waiting.delete(win);
      for (const b of builds) {
        try {
          b();
        } catch (error) {
          console.error("building a code block's editor failed", error);
        }
      }
    }, 0),
  );
}

export function paceCodeEditors(make: NodeViewConstructor): NodeViewConstructor {
  return (node, view, ...rest) => {
    const made = make(node, view, ...rest);
    const win = view.dom.ownerDocument.defaultView ?? window;
    // A block whose editors were not in yet is paced the same once they are.
    if (isLateCodeBlock(made)) made.whenReal((real) => void (isKitCodeBlock(real) && pace(real, win)));
    else if (isKitCodeBlock(made)) pace(made, win);
    return made;
  };
}

function pace(made: KitCodeBlock, win: Window): void {
  const build = made.initializeCodeMirror.bind(made);
  let urgent = 0;
  let queued = false;
  let destroyed = false;
  made.initializeCodeMirror = () => {
    if (made.initialized) return;
    if (urgent > 0) {
      build();
      return;
    }
    if (queued) return;
    queued = true;
    afterThisFrame(win, () => {
      queued = false;
      // A block taken out meanwhile is built when it is shown again.
      if (!destroyed && made.dom.isConnected) build();
    });
  };
  const viewMethods = made as unknown as Record<string, unknown>;
  for (const name of URGENT) {
    const own = viewMethods[name];
    if (typeof own !== "function") continue;
    viewMethods[name] = (...args: unknown[]) => {
      urgent++;
      try {
        return (own as (...a: unknown[]) => unknown).apply(made, args);
      } finally {
        urgent--;
      }
    };
  }
  const destroy = made.destroy?.bind(made);
  made.destroy = () => {
    destroyed = true;
    destroy?.();
  };
}

export function codeBlockPacing(): MilkdownPlugin {
  return wrapNodeViews("TolvaCodeBlockPacing", new Set(["code_block"]), paceCodeEditors);
}
