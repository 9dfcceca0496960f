// Handing a long text to the reader's worker. One postMessage clones the whole
// string on the main thread (over 100 ms for tens of megabytes), so a long
// text goes over in slices, each cloned in a task of its own, and the worker
// joins them before it starts paging.

import { nextTask } from "../markdown/next-task";

/** Characters per message: cloning one slice stays a few milliseconds. */
export const TEXT_SLICE_CHARS = 1 << 20;

/** Where the slices of `text` end; never between the two halves of a surrogate pair. */
export function sliceEnds(text: string, size = TEXT_SLICE_CHARS): number[] {
  const ends: number[] = [];
  let at = 0;
  while (at < text.length) {
    let end = Math.min(text.length, at + size);
    const before = text.charCodeAt(end - 1);
    if (end < text.length && before >= 0xd800 && before <= 0xdbff) end += 1;
    ends.push(end);
    at = end;
  }
  return ends;
}

export type TextMessage = { type: "text"; text: string } | { type: "open"; text: string };

/**
 * Posts `text` as "text" messages ending with "open" (the last slice), letting
 * other tasks run between them. A short text is one "open", as always. Stops
 * without "open" when `cancelled` turns true.
 */
export async function sendText(
  post: (message: TextMessage) => void,
  text: string,
  options: { size?: number; pause?: () => Promise<void>; cancelled?: () => boolean } = {},
): Promise<void> {
  const pause = options.pause ?? nextTask;
  const ends = sliceEnds(text, options.size);
  let from = 0;
  for (let i = 0; i < ends.length - 1; i += 1) {
    post({ type: "text", text: text.slice(from, ends[i]) });
    from = ends[i]!;
    await pause();
    if (options.cancelled?.()) return;
  }
  post({ type: "open", text: text.slice(from) });
}

/** The worker's side: gathers "text" slices; "open" answers the whole text. */
export function createTextAssembler() {
  let parts: string[] = [];
  return {
    take(message: TextMessage): string | null {
      if (message.type === "text") {
        parts.push(message.text);
        return null;
      }
      parts.push(message.text);
      const whole = parts.length === 1 ? parts[0]! : parts.join("");
      parts = [];
      return whole;
    },
  };
}
