// Workers that parse a long document's pieces while the rich editor builds
// it (see markdown/parse-ahead.ts), in the desktop engine.

import { createParseAhead, createWorkerPool, parsesAhead, type AheadWorker } from "../markdown/parse-ahead";
import { OPEN_CHUNK, richEditorParts } from "./rich-editor";

/**
 * In the desktop engine a worker tokenizes a 2 K piece in about 11 ms and
 * the page builds one in about 6 ms: with two workers the page still
 * caught up with them now and then, three kept ahead.
 */
const WORKERS = 3;
/**
 * The workers are started this long after the page, when nothing opened a
 * long document before: the first one opened then finds them running.
 */
const POOL_START_MS = 1500;

/**
 * The worker's script is built into a string of 160 KB; in the page's first
 * script the engine read it through twice before the window's first text.
 * It is loaded when a long document first hands out pieces, or with the pool.
 */
let ParseWorker: (new () => Worker) | null = null;
let loading: Promise<void> | null = null;
const loadWorker = () =>
  (loading ??= import("../markdown/parse-worker?worker&inline").then((module) => {
    ParseWorker = module.default;
  }));

if (typeof Worker === "function" && parsesAhead(navigator.userAgent)) {
  const workers = Math.max(1, Math.min(WORKERS, (navigator.hardwareConcurrency || 2) - 1));
  const createWorker = () => {
    if (!ParseWorker) throw new Error("the parse worker's script is not loaded");
    return new ParseWorker() as unknown as AheadWorker;
  };
  const pool = createWorkerPool(createWorker, workers);
  richEditorParts.parseAhead = createParseAhead({ createWorker, workers, pagePrefix: 8 * OPEN_CHUNK, pool, ready: loadWorker });
  setTimeout(() => {
    loadWorker().then(
      () => pool.workers(),
      () => {
        // Without the script there are no workers: the page parses alone.
      },
    );
  }, POOL_START_MS);
}
