// While a long document opens, workers parse its pieces into syntax trees
// ahead of the page, which is then left with building the editor's nodes
// from them. The tokenizer is the larger half of an opening in the desktop
// engine, so this is what brings a long document's opening down there.
//
// The seam is the processor's parse step (see source-spans.ts): when the
// text it is handed is exactly a piece a worker parsed, the worker's tree is
// answered instead of a fresh parse. The page never waits for a worker: a
// piece whose tree is not in yet is parsed on the page as before, and the
// workers are told to skip what the page has passed. Anything else (pieces
// joined because one ended inside an open construct, table slices, a worker
// that failed) is parsed on the page too, so the result never depends on
// the workers beyond their trees being those the page would have made.

export type AheadRequest =
  /**
   * Piece index and exact text, in the order the page will want them. A
   * worker kept between openings drops what it still had of another `gen`.
   */
  | { pieces: [number, string][]; gen?: number }
  /** The page has passed every piece before this index. */
  | { from: number; gen?: number };

export interface AheadReply {
  /** The opening the piece was handed out for. */
  gen?: number;
  index: number;
  /**
   * The piece's syntax tree as JSON; null when it failed to parse there.
   * Text crosses between threads far faster than a cloned tree of many
   * small objects, and the page reads it only when the piece is due.
   */
  json: string | null;
}

/** What is used of a worker; tests hand in an in-process one. */
export interface AheadWorker {
  postMessage(message: AheadRequest): void;
  onmessage: ((e: MessageEvent<AheadReply>) => void) | null;
  onerror: ((e: Event) => void) | null;
  terminate(): void;
}

/** Parsing ahead over one text's pieces. */
export interface Ahead {
  /** The page is about to parse piece `index`. */
  reach(index: number): void;
  /** Stops the workers and forgets every tree not taken. */
  dispose(): void;
}

/**
 * Starts parsing ahead over the exact texts the page will parse, one per
 * piece (null for a piece the page handles otherwise). Null when there is
 * nothing worth handing out.
 */
export type ParseAhead = (texts: readonly (string | null)[]) => Ahead | null;

export interface ParseAheadOptions {
  createWorker: () => AheadWorker;
  workers: number;
  /** Text at the start that the page parses itself: its first screen must not wait for workers to start. */
  pagePrefix: number;
  /** Workers kept between openings instead of started for each; once running, they take the first screen's pieces too. */
  pool?: WorkerPool;
  /**
   * Asked when an opening first hands out pieces; workers are made once it
   * settles (the worker's script may still be loading).
   */
  ready?: () => Promise<unknown>;
}

/**
 * Workers kept running between openings. A worker's start costs the page
 * time, and the first pieces of a text then came from the page, which
 * tokenizes several times slower than a worker in the desktop engine.
 */
export interface WorkerPool {
  /** The workers, started now when there are none. */
  workers(): AheadWorker[];
  /** Stops a worker that failed and forgets it; the next opening starts another. */
  drop(worker: AheadWorker): void;
  /** Whether the workers have been running for a while, past their start. */
  readonly running: boolean;
}

/** Workers start in this long; before that a pool's openings still leave the first screen to the page. */
export const WORKER_START_MS = 1000;

export function createWorkerPool(createWorker: () => AheadWorker, size: number, now: () => number = () => performance.now()): WorkerPool {
  const live: AheadWorker[] = [];
  let startedAt = -Infinity;
  return {
    workers() {
      if (live.length === 0) startedAt = now();
      while (live.length < size) {
        try {
          live.push(createWorker());
        } catch {
          break;
        }
      }
      return [...live];
    },
    drop(worker) {
      const at = live.indexOf(worker);
      if (at >= 0) live.splice(at, 1);
      worker.onmessage = worker.onerror = null;
      worker.terminate();
    },
    get running() {
      return live.length > 0 && now() - startedAt >= WORKER_START_MS;
    },
  };
}

/** Each opening's number, so a kept worker's answers for an earlier one are told apart. */
let openings = 0;

/**
 * Whether the engine gains from parsing ahead: only the desktop engine
 * (WebKit) does. Chromium tokenizes on the page fast enough that moving the
 * trees between threads costs about what it saves, and starting workers
 * there delays the first screen (1 MB: editable in 2.7 s on the page alone
 * against 3.0–3.4 s with workers, first screen 0.46 s against 0.66–0.94 s).
 */
export function parsesAhead(userAgent: string): boolean {
  return /AppleWebKit\//.test(userAgent) && !/(?:Chrome|Chromium|Edg)\//.test(userAgent);
}

/** Trees (as JSON) answered by the workers and not yet taken, per live opening. */
const live = new Set<Map<string, string[]>>();

/** The worker's tree for exactly this text, taken so it is used once; undefined when there is none. */
export function takeParsed(text: string): unknown {
  for (const trees of live) {
    const queue = trees.get(text);
    if (!queue) continue;
    const json = queue.shift()!;
    if (queue.length === 0) trees.delete(text);
    return JSON.parse(json) as unknown;
  }
  return undefined;
}

export function createParseAhead({ createWorker, workers, pagePrefix: prefix, pool, ready }: ParseAheadOptions): ParseAhead {
  return (texts) => {
    const gen = ++openings;
    const pagePrefix = pool?.running ? 0 : prefix;
    // Alternate pieces, so every worker starts near the page.
    const jobs: [number, string][][] = Array.from({ length: Math.max(1, workers) }, () => []);
    let at = 0;
    let firstHanded = -1;
    let handed = 0;
    texts.forEach((text, index) => {
      if (text === null) return;
      at += text.length;
      if (at <= pagePrefix) return;
      if (firstHanded < 0) firstHanded = index;
      jobs[handed++ % jobs.length]!.push([index, text]);
    });
    if (handed === 0) return null;
    const loaded = ready?.();

    const trees = new Map<string, string[]>();
    const started: AheadWorker[] = [];
    /** The pool's workers this opening uses. */
    let kept: AheadWorker[] = [];
    const stop = (worker: AheadWorker) => {
      worker.onmessage = worker.onerror = null;
      if (kept.includes(worker)) {
        // Kept for the next opening; told to skip the rest of this one.
        worker.postMessage({ from: Number.MAX_SAFE_INTEGER, gen });
      } else worker.terminate();
    };
    // Workers start once the page is past the first screen: a worker's start
    // can hold the page's thread, which must not delay what is shown first.
    const start = () => {
      kept = pool?.workers() ?? [];
      jobs.forEach((job, k) => {
        if (job.length === 0) return;
        let worker: AheadWorker;
        try {
          worker = kept[k] ?? createWorker();
        } catch {
          return;
        }
        started.push(worker);
        worker.onmessage = (e) => {
          const { index, json } = e.data;
          if (e.data.gen !== undefined && e.data.gen !== gen) return;
          const text = texts[index];
          if (typeof text !== "string" || json === null) return;
          const queue = trees.get(text);
          if (queue) queue.push(json);
          else trees.set(text, [json]);
        };
        // A worker that fails leaves its pieces to the page.
        worker.onerror = () => {
          if (kept.includes(worker)) {
            kept = kept.filter((w) => w !== worker);
            pool?.drop(worker);
          } else stop(worker);
        };
        worker.postMessage({ pieces: job, gen });
        // Started late, a worker skips what the page has parsed meanwhile.
        if (told >= 0) worker.postMessage({ from: told + 1, gen });
      });
    };
    live.add(trees);
    let startedYet = false;
    let disposed = false;
    // The last index the workers were told the page had reached.
    let told = -1;
    return {
      reach(index) {
        if (index < firstHanded) return;
        if (!startedYet) {
          startedYet = true;
          if (loaded) {
            loaded.then(
              () => {
                if (!disposed) start();
              },
              () => {
                // No workers: the page parses every piece itself.
              },
            );
          } else start();
        }
        const text = texts[index];
        // A tree waiting for the page means the workers are ahead of it.
        if (typeof text !== "string" || trees.has(text) || index <= told) return;
        told = index;
        for (const worker of started) worker.postMessage({ from: index + 1, gen });
      },
      dispose() {
        disposed = true;
        live.delete(trees);
        trees.clear();
        for (const worker of started) stop(worker);
      },
    };
  };
}
