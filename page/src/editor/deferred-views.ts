// The kit's plug-in views (menus, toolbars, block handles, tooltips) are
// small applications of their own; built all at once with the editor view
// they hold the page for longer than a frame. Here each is built in a task
// of its own right after the view exists. None of them is needed before the
// user can reach the editor, and the editor is not handed out before they
// are all built.

import type { MilkdownPlugin } from "@milkdown/kit/ctx";
import { createTimer } from "@milkdown/kit/ctx";
import { EditorStateReady, editorStateCtx, editorViewTimerCtx } from "@milkdown/kit/core";
import type { Plugin, PluginView } from "@milkdown/kit/prose/state";
import type { EditorView } from "@milkdown/kit/prose/view";
import { nextTask } from "../markdown/chunked-parser";
import { pageStarting } from "../page-start";

type MakeView = (view: EditorView) => PluginView;

export interface DeferredViews {
  /** The start-up step that wraps the views; the editor view waits for it. */
  readonly step: MilkdownPlugin;
  /** Resolves once every view queued so far has been built. */
  settled(): Promise<void>;
}

/** Resolved once the plug-in views have been wrapped; the editor view waits for it. */
export const TolvaDeferredViewsReady = createTimer("TolvaDeferredViewsReady");

const wrapped = new WeakSet<object>();

/**
 * `keep` names the plug-ins whose views must exist with the editor view
 * itself (ours that listen for the opening document); every other view is
 * built later, one per task, from when `after` resolves on.
 */
export function deferredViews(keep: (plugin: Plugin) => boolean, after: Promise<unknown> = Promise.resolve()): DeferredViews {
  const builds = buildQueue(after);

  const defer = (make: MakeView): MakeView => {
    const later: MakeView = (view) => {
      let inner: PluginView | null = null;
      let gone = false;
      builds.push(() => {
        if (gone || view.isDestroyed) return;
        try {
          inner = make(view);
        } catch (e) {
          console.error("a plug-in view failed to start", e);
        }
      });
      return {
        update: (v, prev) => inner?.update?.(v, prev),
        destroy: () => {
          gone = true;
          inner?.destroy?.();
          inner = null;
        },
      };
    };
    wrapped.add(later);
    return later;
  };

  const step: MilkdownPlugin = (ctx) => {
    ctx.record(TolvaDeferredViewsReady);
    ctx.update(editorViewTimerCtx, (timers) => [...timers, TolvaDeferredViewsReady]);
    return async () => {
      await ctx.wait(EditorStateReady);
      // The spec is changed in place: the plug-in keeps its identity and key, and a later state built from the same plug-ins defers too.
      for (const plugin of ctx.get(editorStateCtx).plugins) {
        const spec = plugin.spec as { view?: MakeView };
        if (spec.view && !wrapped.has(spec.view) && !keep(plugin)) spec.view = defer(spec.view);
      }
      // Building the state was one task; the view is built in the next (straight on while the page starts).
      if (!pageStarting()) await nextTask();
      ctx.done(TolvaDeferredViewsReady);
      return () => {
        ctx.clearTimer(TolvaDeferredViewsReady);
      };
    };
  };

  return { step, settled: builds.settled };
}

/**
 * Runs what is pushed one per task, in order, from when `after` resolves on
 * (not before the document's first screen is in: built in the tasks between,
 * the views held it back). `settled` resolves once all pushed so far ran.
 */
export function buildQueue(after: Promise<unknown>): { push(build: () => void): void; settled(): Promise<void> } {
  const queue: (() => void)[] = [];
  let running: Promise<void> | null = null;
  const drain = async () => {
    await after;
    while (queue.length > 0) {
      await nextTask();
      queue.shift()?.();
    }
    running = null;
  };
  return {
    push(build) {
      queue.push(build);
      running ??= drain();
    },
    settled: async () => {
      while (running) await running;
    },
  };
}
