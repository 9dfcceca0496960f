// A real crepe editor with the program's dialect and chunked parser, created
// headless under jsdom. It starts empty: the kit's node views need browser
// APIs that jsdom lacks, but its parser, serializer and schema do not.

import { Crepe } from "@milkdown/crepe";
import { parserCtx, schemaCtx, serializerCtx } from "@milkdown/kit/core";
import type { Node, Schema } from "@milkdown/kit/prose/model";
import { applyDialect } from "../../src/markdown/dialect";
import { chunkedParser, kitParserCtx } from "../../src/markdown/chunked-parser";

export interface Kit {
  crepe: Crepe;
  /** The editor's parser, i.e. the chunked wrapper. */
  parse: (text: string) => Node;
  /** The kit's own parser underneath it. */
  kitParse: (text: string) => Node;
  serialize: (doc: Node) => string;
  schema: Schema;
}

export async function createKit({ chunkSize }: { chunkSize?: number } = {}): Promise<Kit> {
  const root = document.createElement("div");
  document.body.appendChild(root);
  const crepe = new Crepe({
    root,
    defaultValue: "",
    features: { [Crepe.Feature.TopBar]: false, [Crepe.Feature.AI]: false },
  });
  applyDialect({ editor: crepe.editor });
  crepe.editor.use(chunkedParser({ chunkSize }));
  await crepe.create();
  const ctx = crepe.editor.ctx;
  const kitParse = ctx.get(kitParserCtx);
  if (!kitParse) throw new Error("chunked parser was not installed");
  return {
    crepe,
    parse: ctx.get(parserCtx),
    kitParse,
    serialize: ctx.get(serializerCtx),
    schema: ctx.get(schemaCtx),
  };
}

/** Position right after the first occurrence of `text` in a text node of `doc`. */
export function endOfTextIn(doc: Node, text: string): number {
  let found = -1;
  doc.descendants((node, pos) => {
    if (found >= 0) return false;
    const i = node.isText ? (node.text ?? "").indexOf(text) : -1;
    if (i >= 0) found = pos + i + text.length;
    return true;
  });
  if (found < 0) throw new Error(`no text ${text}`);
  return found;
}
