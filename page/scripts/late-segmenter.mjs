// The width of table cells is measured with string-width, which makes an
// Intl.Segmenter as it loads. That is the page's first Intl object, and the
// engine sets ICU up for it: 10-25 ms of the first script's evaluation, before
// the window's first text, for widths first asked when a table is written.
// The module makes its segmenter on its first use instead; nothing else about
// it changes.

const MADE = "const segmenter = new Intl.Segmenter();";
const USED = /\bsegmenter\.segment\(/g;

/** string-width's source with its segmenter made on first use; throws when the source is not of the known shape. */
export function deferSegmenter(code) {
  const uses = code.match(USED)?.length ?? 0;
  if (code.split(MADE).length !== 2 || uses === 0)
    throw new Error("string-width: its segmenter is no longer made where expected; see scripts/late-segmenter.mjs");
  return code.replace(MADE, "let segmenter;").replace(USED, "(segmenter ??= new Intl.Segmenter()).segment(");
}

export function lateSegmenter() {
  return {
    name: "notewisp-late-segmenter",
    transform(code, id) {
      return /[\\/]node_modules[\\/]string-width[\\/]index\.js$/.test(id.split("?")[0]) ? deferSegmenter(code) : null;
    },
  };
}
