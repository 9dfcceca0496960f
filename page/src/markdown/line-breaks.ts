// The text views (CodeMirror, the reader's worker) count a CRLF line break as
// one character, while the file's own text keeps both; offsets cross between them.

/** The text with every line break a plain LF, as the text views count them. */
export const normalise = (text: string) => text.replace(/\r\n?/g, "\n");

/** Where offset `raw` of `text` lies once its line breaks are normalised (a CRLF counts as one). */
export function normalisedOffset(text: string, raw: number): number {
  let shift = 0;
  for (let i = text.indexOf("\r\n"); i >= 0 && i + 1 < raw; i = text.indexOf("\r\n", i + 2)) shift++;
  return raw - shift;
}

/** Where offset `offset` of a text view lies in the text itself. */
export function rawOffset(text: string, offset: number): number {
  let shift = 0;
  for (let i = text.indexOf("\r\n"); i >= 0 && i - shift < offset; i = text.indexOf("\r\n", i + 2)) shift++;
  return offset + shift;
}

/** `normalisedOffset` for many ascending offsets of `text` at once, in one pass over it. */
export function normalisedOffsets(text: string, raw: readonly number[]): number[] {
  const out: number[] = [];
  let shift = 0;
  let i = text.indexOf("\r\n");
  for (const at of raw) {
    while (i >= 0 && i + 1 < at) {
      shift++;
      i = text.indexOf("\r\n", i + 2);
    }
    out.push(at - shift);
  }
  return out;
}
