// Scripts are written in ASCII. The engine keeps a script that holds one
// character beyond Latin-1 (a Chinese label) at two bytes a character, and
// lexes it, and every function it compiles from it later, on that slower
// path. A \u escape means the same character in a string, a template, a
// regular expression (a pair of them one astral character, also under the u
// flag), an identifier and a comment.

/** Each character of `code` beyond ASCII as its \u escape. */
export function asciiOnly(code) {
  return code.replace(/[^\x00-\x7f]/g, (c) => "\\u" + c.charCodeAt(0).toString(16).padStart(4, "0"));
}

export function asciiOutput() {
  return {
    name: "notewisp-ascii-output",
    // After minifying, which would write the characters back.
    generateBundle(_options, bundle) {
      for (const chunk of Object.values(bundle)) if (chunk.type === "chunk") chunk.code = asciiOnly(chunk.code);
    },
  };
}
