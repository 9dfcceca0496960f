// Wraps some of the kit's node views in place, before the editor view is
// built: the view waits for a timer of its own that is done once they are.

import { createTimer, type Ctx, type MilkdownPlugin } from "@milkdown/kit/ctx";
import { EditorStateReady, editorViewTimerCtx, nodeViewCtx } from "@milkdown/kit/core";
import type { NodeViewConstructor } from "@milkdown/kit/prose/view";

export function wrapNodeViews(timerName: string, names: ReadonlySet<string>, wrap: (make: NodeViewConstructor, ctx: Ctx, name: string) => NodeViewConstructor): MilkdownPlugin {
  const ready = createTimer(timerName);
  return (ctx) => {
    ctx.record(ready);
    ctx.update(editorViewTimerCtx, (timers) => [...timers, ready]);
    return async () => {
      await ctx.wait(EditorStateReady);
      ctx.update(nodeViewCtx, (views) => views.map(([name, make]) => [name, names.has(name) ? wrap(make, ctx, name) : make] as const));
      ctx.done(ready);
      return () => {
        ctx.clearTimer(ready);
      };
    };
  };
}
