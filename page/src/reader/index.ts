// The reader is loaded on first use. Its worker is built into one classic
// script and started from a blob URL, which the worker revokes first thing.
import type { EditorFactory } from "../documents/editor";

const load = () => Promise.all([import("./reader"), import("./worker?worker&inline")]);

export const readerFactory: EditorFactory = Object.assign(async (options: Parameters<EditorFactory>[0]) => {
  const [{ createReader }, { default: ReaderWorker }] = await load();
  return createReader({
    services: options.services,
    root: options.root,
    scroller: options.scroller,
    content: options.content,
    onWordCount: options.onWordCount,
    signal: options.signal,
    at: options.openAt,
    onShown: options.onShown,
    onHeadings: options.onHeadings,
    createWorker: () => new ReaderWorker(),
  });
}, { preload: load });
