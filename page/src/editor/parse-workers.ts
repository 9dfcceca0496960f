// Workers that parse a long document's pieces while the rich editor builds
// it (see markdown/parse-ahead.ts), in the desktop engine.

import { createParseAhead, createWorkerPool, parsesAhead, type AheadWorker } from "../markdown/parse-ahead";
import ParseWorker from "../markdown/parse-worker?worker&inline";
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

if (typeof Worker === "function" && parsesAhead(navigator.userAgent)) {
  const workers = Math.max(1, Math.min(WORKERS, (navigator.hardwareConcurrency || 2) - 1));
  const createWorker = () => new ParseWorker() as unknown as AheadWorker;
  const pool = createWorkerPool(createWorker, workers);
  richEditorParts.parseAhead = createParseAhead({ createWorker, workers, pagePrefix: 8 * OPEN_CHUNK, pool });
  setTimeout(() => pool.workers(), POOL_START_MS);
}
