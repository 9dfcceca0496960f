// The width of table cells is measured with string-width, which makes two
// costly things as it loads, both before the window's first text and both for
// widths first asked when a table is written:
// - an Intl.Segmenter, the page's first Intl object, for which the engine sets
//   ICU up: 10-25 ms of the first script's evaluation;
// - its RGI emoji pattern (`\p{RGI_Emoji}`, a property of strings), which the
//   desktop engine builds from ICU's emoji sets as the literal is made:
//   9-12 ms.
// The module makes each on its first use instead; nothing else about it
// changes.

const REWRITES = [
  {
    what: "its segmenter",
    made: "const segmenter = new Intl.Segmenter();",
    late: "let segmenter;",
    used: /\bsegmenter\.segment\(/g,
    use: "(segmenter ??= new Intl.Segmenter()).segment(",
  },
  {
    what: "its RGI emoji pattern",
    made: "const rgiEmojiRegex = /^\\p{RGI_Emoji}$/v;",
    late: "let rgiEmojiRegex;",
    used: /\brgiEmojiRegex\.test\(/g,
    // Made by the constructor, not as a literal: a literal inside the function would be built as the function is compiled.
    use: '(rgiEmojiRegex ??= new RegExp("^\\\\p{RGI_Emoji}$", "v")).test(',
  },
];

/** string-width's source with its segmenter and emoji pattern made on first use; throws when the source is not of the known shape. */
export function deferLoadCosts(code) {
  let out = code;
  for (const { what, made, late, used, use } of REWRITES) {
    const uses = out.match(used)?.length ?? 0;
    if (out.split(made).length !== 2 || uses === 0)
      throw new Error(`string-width: ${what} is no longer made where expected; see scripts/late-string-width.mjs`);
    out = out.replace(made, late).replace(used, use);
  }
  return out;
}

export function lateStringWidth() {
  return {
    name: "notewisp-late-string-width",
    transform(code, id) {
      return /[\\/]node_modules[\\/]string-width[\\/]index\.js$/.test(id.split("?")[0]) ? deferLoadCosts(code) : null;
    },
  };
}
