// Parses Markdown pieces into syntax trees off the page's thread while a long
// document opens (see parse-ahead.ts). Started from a blob URL, so it is one
// self-contained classic script.

import { createMdastParse } from "./mdast-parse";
import { nextTask } from "./next-task";
import type { AheadReply, AheadRequest } from "./parse-ahead";

/**
 * Work per task: between tasks the worker hears how far the page has got.
 * Not shorter: a turn of a worker's event loop is slow in the desktop
 * engine, and at 8 ms the workers fell behind the page.
 */
const SLICE_MS = 50;

const parse = createMdastParse();
const post = (message: AheadReply) => (self as unknown as Worker).postMessage(message);

const queue: [number, string][] = [];
let from = 0;
let running = false;
/** The opening being served; a worker is kept between openings. */
let gen: number | undefined;

async function run() {
  running = true;
  while (queue.length > 0) {
    const start = performance.now();
    while (queue.length > 0 && performance.now() - start < SLICE_MS) {
      const [index, text] = queue.shift()!;
      // The page parsed this one itself.
      if (index < from) continue;
      let json: string | null = null;
      try {
        json = JSON.stringify(parse(text));
      } catch {
        // The page parses this piece itself and meets the error there.
      }
      post({ gen, index, json });
    }
    await nextTask();
  }
  running = false;
}

self.onmessage = (e: MessageEvent<AheadRequest>) => {
  const request = e.data;
  if (request.gen !== gen && "pieces" in request) {
    // Another opening: what is left of the last one is not wanted.
    gen = request.gen;
    queue.length = 0;
    from = 0;
  }
  if (request.gen !== gen) return;
  if ("from" in request) from = Math.max(from, request.from);
  else queue.push(...request.pieces);
  if (!running) void run();
};
