import { expect, it } from "vitest";
import { buildQueue } from "../../src/editor/deferred-views";

it("builds nothing before the first screen is in, then one view a task in order, and settles once all are built", async () => {
  let shown!: () => void;
  const built: string[] = [];
  const queue = buildQueue(new Promise<void>((resolve) => (shown = resolve)));
  queue.push(() => built.push("menu"));
  queue.push(() => built.push("toolbar"));
  let settled = false;
  void queue.settled().then(() => (settled = true));
  await new Promise((r) => setTimeout(r, 20));
  expect(built).toEqual([]);
  expect(settled).toBe(false);
  shown();
  await queue.settled();
  expect(built).toEqual(["menu", "toolbar"]);
  expect(settled).toBe(true);
  // Pushed later, a view is built without waiting again.
  queue.push(() => built.push("handle"));
  await queue.settled();
  expect(built).toEqual(["menu", "toolbar", "handle"]);
});
