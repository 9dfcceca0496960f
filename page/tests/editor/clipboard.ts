// jsdom has no clipboard or drag events; these carry just what the paste path reads.
import { vi } from "vitest";

export class TestDataTransfer {
  constructor(
    private readonly data: Partial<Record<string, string>> = {},
    private readonly list: File[] = [],
  ) {}
  get files(): FileList {
    const list = this.list;
    return Object.assign([...list], { item: (i: number) => list[i] ?? null }) as unknown as FileList;
  }
  get types() {
    return [...Object.keys(this.data), ...(this.list.length > 0 ? ["Files"] : [])];
  }
  getData(type: string) {
    return this.data[type] ?? "";
  }
}
export class TestClipboardEvent extends Event {
  readonly clipboardData: unknown;
  constructor(type: string, init: EventInit & { clipboardData?: unknown } = {}) {
    super(type, init);
    this.clipboardData = init.clipboardData ?? null;
  }
}
export class TestDragEvent extends Event {
  readonly dataTransfer: unknown;
  readonly clientX = 0;
  readonly clientY = 0;
  constructor(type: string, init: EventInit & { dataTransfer?: unknown } = {}) {
    super(type, init);
    this.dataTransfer = init.dataTransfer ?? null;
  }
}

/** Puts these in place of the engine's own; undone by `vi.unstubAllGlobals`. */
export function stubClipboardEvents(): void {
  vi.stubGlobal("DataTransfer", TestDataTransfer);
  vi.stubGlobal("ClipboardEvent", TestClipboardEvent);
  vi.stubGlobal("DragEvent", TestDragEvent);
}

/** A paste carrying `data` (type → text) and `files`. */
export function clipboard(data: Partial<Record<string, string>>, files: File[] = []): TestClipboardEvent {
  return new TestClipboardEvent("paste", { bubbles: true, cancelable: true, clipboardData: new TestDataTransfer(data, files) });
}

/** What the engine makes of UTF-8 offered under a Latin-1 type (text/plain without a charset): a character per byte. */
export const asLatin1 = (text: string): string => String.fromCharCode(...new TextEncoder().encode(text));
