// Text offered as "text/plain" with no charset, or as STRING, is Latin-1 by
// the X conventions, and the engine reads it so; yet programs put UTF-8 there
// (`xclip -t text/plain`, for one), which then arrives one character per byte:
// "文字" as "æ\u0096\u0087å\u00ad\u0097". Text made only of such characters is
// read again as UTF-8 when that is valid UTF-8 with a character of several
// bytes; real Latin-1 text all but never is (an accented letter followed by
// anything but the right continuation bytes is not).

const HIGH_BYTE = /[\u0080-\u00ff]/;
const BEYOND_BYTE = /[^\u0000-\u00ff]/;

/** The text as its sender meant it. */
export function clipboardText(text: string): string {
  if (!HIGH_BYTE.test(text) || BEYOND_BYTE.test(text)) return text;
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(Uint8Array.from(text, (c) => c.charCodeAt(0)));
  } catch {
    return text;
  }
}
