// Building CodeMirror's text of a long document a slice at a time. Handing the
// editor a string makes it split every line and build the whole tree in the
// task that opens the view (tens of milliseconds per megabyte); built here in
// slices with pauses between them, that task only takes the finished tree.

import { Text } from "@codemirror/state";
import { nextTask } from "../markdown/next-task";

/** Characters per slice: a slice's lines are split and added in a few milliseconds. */
export const TEXT_SLICE_CHARS = 1 << 19;

// CodeMirror's own line splitting, so the lines come out as a string would give them.
const LINE_BREAK = /\r\n?|\n/;

/**
 * The same text as `Text.of(content.split(LINE_BREAK))`. Slices are cut just
 * after a "\n", so a "\r\n" pair never falls apart.
 */
export async function buildText(content: string, options: { size?: number; pause?: () => Promise<void> } = {}): Promise<Text> {
  const size = options.size ?? TEXT_SLICE_CHARS;
  if (content.length <= size) return Text.of(content.split(LINE_BREAK));
  const pause = options.pause ?? nextTask;
  let text: Text | null = null;
  let from = 0;
  while (from < content.length) {
    const cut = content.indexOf("\n", Math.min(content.length, from + size) - 1);
    const last = cut < 0 || cut + 1 >= content.length;
    const end = last ? content.length : cut + 1;
    // A slice that ends a line leaves an empty last line; appending the next
    // slice continues that line, which is where its first line belongs.
    const part = Text.of(content.slice(from, end).split(LINE_BREAK));
    text = text === null ? part : text.append(part);
    from = end;
    if (!last) await pause();
  }
  return text!;
}
