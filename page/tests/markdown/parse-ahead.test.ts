import { beforeAll, describe, expect, it } from "vitest";
import { remarkCtx } from "@milkdown/kit/core";
import type { Node } from "@milkdown/kit/prose/model";
import { createChunkedParser } from "../../src/markdown/chunked-parser";
import { createMdastParse } from "../../src/markdown/mdast-parse";
import { createParseAhead, createWorkerPool, parsesAhead, takeParsed, WORKER_START_MS, type AheadReply, type AheadRequest, type AheadWorker } from "../../src/markdown/parse-ahead";
import { sourceSpansOf } from "../../src/markdown/source-spans";
import { splitMarkdown } from "../../src/markdown/splitter";
import { CORPUS, cuttable } from "./corpus";
import { generateMarkdown } from "./generate";
import { createKit, type Kit } from "./kit";

let kit: Kit;
beforeAll(async () => {
  kit = await createKit();
});

type Tree = { type?: string; value?: string; children?: Tree[] };

/** A worker on the page's thread: answers every piece as soon as it is handed out, encoded as the real one does. */
class InstantWorker implements AheadWorker {
  onmessage: ((e: MessageEvent<AheadReply>) => void) | null = null;
  onerror: ((e: Event) => void) | null = null;
  requests: AheadRequest[] = [];
  terminated = false;
  constructor(private readonly edit: (tree: Tree) => void = () => {}) {}
  postMessage(request: AheadRequest) {
    this.requests.push(request);
    if (!("pieces" in request)) return;
    const parse = createMdastParse();
    for (const [index, text] of request.pieces) {
      const tree = parse(text) as Tree;
      this.edit(tree);
      this.onmessage?.({ data: { index, json: JSON.stringify(tree) } } as MessageEvent<AheadReply>);
    }
  }
  terminate() {
    this.terminated = true;
  }
}

const OPEN = { chunkSize: 2048, firstChunkSize: 256, cutAt: "blocks" as const };

function open(text: string, createWorker?: () => AheadWorker, pagePrefix = 0): Promise<Node> {
  const parseAhead = createWorker ? createParseAhead({ createWorker, workers: 3, pagePrefix }) : undefined;
  // The example texts are short: they are cut finer to reach the workers at all.
  const sizes = text.length < 20000 ? { chunkSize: 64, firstChunkSize: 64 } : {};
  return createChunkedParser({ parse: kit.kitParse, ...OPEN, ...sizes, yieldToEventLoop: async () => {}, parseAhead }).parseAsync(text);
}

const texts: Array<[string, string]> = [
  ["joined corpus", cuttable().map((t, i) => `# section ${i}\n\n${t}`).join("\n\n")],
  ...[31, 32].map((seed): [string, string] => [`seed ${seed}`, generateMarkdown({ seed, size: 40000, bigTableRows: seed % 2 ? 60 : 0 })]),
];

describe("parsing ahead in workers", () => {
  it("tokenizes exactly as the editor's own processor", () => {
    const page = kit.crepe.editor.ctx.get(remarkCtx);
    const worker = createMdastParse();
    const samples = [...Object.values(CORPUS), ...texts.map(([, t]) => t), "a &amp; &copy; &NotAnEntity; &#x1F600; $x^2$\n\n$$\ny\n$$\n"];
    for (const text of samples) expect(JSON.stringify(worker(text))).toBe(JSON.stringify(page.parse(text)));
  });

  it("opens documents into the same blocks and source spans, with every worker stopped and no tree left over", async () => {
    for (const [name, text] of texts) {
      const workers: InstantWorker[] = [];
      const ahead = await open(text, () => {
        const w = new InstantWorker();
        workers.push(w);
        return w;
      });
      const serial = await open(text);
      expect(ahead.eq(serial), name).toBe(true);
      expect(sourceSpansOf(ahead), name).toEqual(sourceSpansOf(serial));
      expect(workers.length, name).toBe(3);
      expect(workers.every((w) => w.terminated), name).toBe(true);
      const handed = workers.flatMap((w) => w.requests.flatMap((r) => ("pieces" in r ? r.pieces.map(([, t]) => t) : [])));
      expect(handed.length, name).toBeGreaterThan(10);
      expect(handed.filter((t) => takeParsed(t) !== undefined), name).toEqual([]);
    }
  });

  it("builds the document from the workers' trees, and the first screen's text on the page", async () => {
    const text = texts[1]![1];
    const pagePrefix = 8 * OPEN.chunkSize;
    const marked = await open(text, () => new InstantWorker((tree) => tree.children?.unshift({ type: "thematicBreak" })), pagePrefix);
    const serial = await open(text);
    const pieces = splitMarkdown(text, OPEN.chunkSize, OPEN.cutAt, OPEN.firstChunkSize).pieces;
    // One extra rule per piece handed out, and none within the first screen's text.
    expect(marked.childCount - serial.childCount).toBeGreaterThan(pieces.length / 2);
    let same = 0;
    while (same < serial.childCount && marked.child(same).eq(serial.child(same))) same++;
    expect(marked.child(same).type.name).toBe("hr");
    let end = 0;
    for (const piece of pieces) {
      if (end + piece.length > pagePrefix) break;
      end += piece.length;
    }
    const firstScreen = (await open(text.slice(0, end))).childCount;
    expect(firstScreen).toBeGreaterThan(50);
    expect(same).toBeGreaterThanOrEqual(firstScreen - 1);
  });

  it.each([
    ["cannot be started", () => {
      throw new Error("no workers here");
    }],
    ["fails", () => {
      const w = new InstantWorker();
      w.postMessage = () => w.onerror?.(new Event("error"));
      return w;
    }],
    ["never answers", () => {
      const w = new InstantWorker();
      const requests = w.requests;
      w.postMessage = (r) => void requests.push(r);
      return w;
    }],
  ])("parses every piece on the page when a worker %s", async (_, createWorker) => {
    const text = texts[2]![1];
    const doc = await open(text, createWorker as () => AheadWorker);
    expect(doc.eq(await open(text))).toBe(true);
  });

  it("makes no worker until the worker's script is loaded, then tells them where the page got meanwhile", async () => {
    const made: InstantWorker[] = [];
    let load!: () => void;
    const parseAhead = createParseAhead({
      createWorker: () => made[made.push(new InstantWorker()) - 1]!,
      workers: 2,
      pagePrefix: 0,
      ready: () => new Promise<void>((resolve) => (load = resolve)),
    });
    const pieces = ["a\n", "b\n", "c\n", "d\n", "e\n"];
    const ahead = parseAhead(pieces)!;
    for (const index of [0, 1, 2]) ahead.reach(index);
    expect(made).toHaveLength(0);
    load();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(made).toHaveLength(2);
    for (const worker of made) expect(worker.requests.at(-1)).toMatchObject({ from: 3 });
    ahead.dispose();

    // An opening over before the script came makes none.
    const over = parseAhead(pieces)!;
    over.reach(0);
    over.dispose();
    load();
    await new Promise((resolve) => setTimeout(resolve, 0));
    expect(made).toHaveLength(2);
  });

  it("keeps pooled workers between openings, ignores their answers for an earlier one, and hands them the first screen once running", async () => {
    let clock = 0;
    const made: InstantWorker[] = [];
    // Every answer goes out with the opening it was asked for; each one also
    // repeats a wrong answer for piece 1 of the opening before, as a late one.
    const pool = createWorkerPool(
      () => {
        const w = new InstantWorker();
        let last: { gen?: number; text: string } | null = null;
        const post = w.postMessage.bind(w);
        w.postMessage = (request) => {
          if (!("pieces" in request)) return void w.requests.push(request);
          if (last) w.onmessage?.({ data: { gen: last.gen, index: 1, json: JSON.stringify({ type: "root", children: [{ type: "thematicBreak" }] }) } } as MessageEvent<AheadReply>);
          const replies: AheadReply[] = [];
          const forward = w.onmessage;
          w.onmessage = (e) => void replies.push({ ...e.data, gen: request.gen });
          post(request);
          w.onmessage = forward;
          for (const reply of replies) w.onmessage?.({ data: reply } as MessageEvent<AheadReply>);
          last = { gen: request.gen, text: request.pieces[0]![1] };
        };
        made.push(w);
        return w;
      },
      3,
      () => clock,
    );
    const parseAhead = createParseAhead({ createWorker: () => new InstantWorker(), workers: 3, pagePrefix: 8 * OPEN.chunkSize, pool });
    const openWithPool = (text: string) =>
      createChunkedParser({ parse: kit.kitParse, ...OPEN, yieldToEventLoop: async () => {}, parseAhead }).parseAsync(text);
    const [first, second] = [texts[1]![1], texts[2]![1]];
    expect((await openWithPool(first)).eq(await open(first))).toBe(true);
    const firstHanded = made.map((w) => w.requests.find((r) => "pieces" in r));
    clock += WORKER_START_MS;
    expect((await openWithPool(second)).eq(await open(second))).toBe(true);
    expect(made).toHaveLength(3);
    expect(made.every((w) => !w.terminated)).toBe(true);
    // Told to skip the rest of each opening, not stopped.
    expect(made[0]!.requests.filter((r) => "from" in r && r.from === Number.MAX_SAFE_INTEGER)).toHaveLength(2);
    // Cold, the first screen's pieces stayed on the page; running, the first piece went out too.
    const firstIndex = (r: AheadRequest | undefined) => (r && "pieces" in r ? r.pieces[0]![0] : -1);
    expect(firstIndex(firstHanded[0])).toBeGreaterThan(2);
    expect(made.map((w) => firstIndex(w.requests.filter((r) => "pieces" in r)[1])).sort((a, b) => a - b)[0]).toBe(0);
  });

  it.each([
    ["WebKitGTK", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15", true],
    ["Chromium", "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0.0.0 Safari/537.36", false],
    ["Edge", "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/140.0 Safari/537.36 Edg/140.0", false],
    ["Firefox", "Mozilla/5.0 (X11; Linux x86_64; rv:140.0) Gecko/20100101 Firefox/140.0", false],
  ])("runs in %s: %s", (_, userAgent, expected) => {
    expect(parsesAhead(userAgent)).toBe(expected);
  });
});
