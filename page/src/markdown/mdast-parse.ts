// The parse step of the rich editor's Markdown processor, built apart from
// the editor so a worker can run it. It must stay configured exactly like
// the kit's processor (the same syntax extensions with the same options), or
// a document opened through the workers would differ from one parsed on the
// page; a test parses the same texts both ways and compares the trees.

import remarkGfm from "remark-gfm";
import remarkMath from "remark-math";
import remarkParse from "remark-parse";
import { unified } from "unified";

export type MdastParse = (text: string) => unknown;

export function createMdastParse(): MdastParse {
  const processor = unified().use(remarkParse).use(remarkGfm, {}).use(remarkMath, {});
  return (text) => processor.parse(text);
}
