// YAML front matter is not Markdown: the kit reads the opening fence as a
// thematic break and the closing one as a setext underline, and writes the
// block back mangled. It is therefore kept out of the editor entirely, held
// as raw text, and put back in front of whatever the serializer writes.

export interface FrontMatterSplit {
  /** The block verbatim, including its closing fence line and the blank lines after it; "" when absent. */
  frontMatter: string;
  body: string;
}

const OPEN = /^\uFEFF?---[ \t]*\r?\n/;
const CLOSE = /^(?:---|\.\.\.)[ \t]*$/;
const BLANK = /^[ \t]*$/;

function stripCr(line: string): string {
  return line.endsWith("\r") ? line.slice(0, -1) : line;
}

/**
 * Front matter starts at the very first line with `---` and ends at the next
 * line that is `---` or `...`. The opening fence must not be followed by a
 * blank line, so a document that merely opens with a thematic break keeps
 * its first section editable.
 */
export function splitFrontMatter(text: string): FrontMatterSplit {
  const none = { frontMatter: "", body: text };
  const open = OPEN.exec(text);
  if (!open) return none;
  let pos = open[0].length;
  for (let firstLine = true; ; firstLine = false) {
    const nl = text.indexOf("\n", pos);
    const line = stripCr(text.slice(pos, nl < 0 ? text.length : nl));
    if (CLOSE.test(line)) {
      let stop = nl < 0 ? text.length : nl + 1;
      // Blank lines after the block belong to it, so an untouched document comes back byte for byte.
      while (stop < text.length) {
        const n = text.indexOf("\n", stop);
        if (n < 0 || !BLANK.test(stripCr(text.slice(stop, n)))) break;
        stop = n + 1;
      }
      return { frontMatter: text.slice(0, stop), body: text.slice(stop) };
    }
    if ((firstLine && BLANK.test(line)) || nl < 0) return none;
    pos = nl + 1;
  }
}

/** Puts front matter back in front of serialised Markdown. */
export function attachFrontMatter(frontMatter: string, markdown: string): string {
  if (frontMatter === "" || markdown === "") return frontMatter + markdown;
  return /\n$/.test(frontMatter) ? frontMatter + markdown : `${frontMatter}\n${markdown}`;
}

export interface FrontMatterKeeper {
  /** Splits `text`, remembers its front matter and returns the body for the editor. */
  take(text: string): string;
  /** Serialised body with the remembered front matter in front. */
  restore(markdown: string): string;
  readonly frontMatter: string;
}

/** One per editor: the rich editor calls `take` on every whole-content load and `restore` on every read. */
export function createFrontMatterKeeper(): FrontMatterKeeper {
  let frontMatter = "";
  return {
    take(text) {
      const split = splitFrontMatter(text);
      frontMatter = split.frontMatter;
      return split.body;
    },
    restore(markdown) {
      return attachFrontMatter(frontMatter, markdown);
    },
    get frontMatter() {
      return frontMatter;
    },
  };
}
