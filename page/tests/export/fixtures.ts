// Document trees for the exporters: from Markdown through the real rich
// editor (so node and mark names are the editor's own), or built by hand for
// shapes Markdown cannot write.
import { inflateRawSync } from "node:zlib";
import type { ExportNode } from "../../src/export/model";
import { mountRich, unmount } from "../editor/mount";

export async function treeOf(markdown: string): Promise<ExportNode> {
  const mounted = await mountRich(markdown, { readonly: true });
  try {
    return mounted.handle.view.state.doc as unknown as ExportNode;
  } finally {
    await unmount(mounted);
  }
}

type Attrs = Record<string, unknown>;

export function node(name: string, attrs: Attrs = {}, children: ExportNode[] = [], textblock = false): ExportNode {
  return {
    type: { name },
    attrs,
    marks: [],
    isTextblock: textblock,
    get textContent() {
      return children.map((c) => c.textContent).join("");
    },
    childCount: children.length,
    child: (i) => children[i],
  };
}

export const text = (value: string, marks: string[] = []): ExportNode => ({
  ...node("text"),
  text: value,
  textContent: value,
  marks: marks.map((m) => ({ type: { name: m }, attrs: {} })),
});

export const para = (...children: ExportNode[]) => node("paragraph", {}, children, true);

/** The named entries of a zip archive, as text. */
export function unzip(bytes: Uint8Array): Map<string, string> {
  const buf = Buffer.from(bytes);
  let eocd = buf.length - 22;
  while (eocd >= 0 && buf.readUInt32LE(eocd) !== 0x06054b50) eocd--;
  const count = buf.readUInt16LE(eocd + 10);
  let at = buf.readUInt32LE(eocd + 16);
  const out = new Map<string, string>();
  for (let i = 0; i < count; i++) {
    const method = buf.readUInt16LE(at + 10);
    const size = buf.readUInt32LE(at + 20);
    const nameLength = buf.readUInt16LE(at + 28);
    const extra = buf.readUInt16LE(at + 30);
    const comment = buf.readUInt16LE(at + 32);
    const local = buf.readUInt32LE(at + 42);
    const name = buf.toString("utf8", at + 46, at + 46 + nameLength);
    const dataAt = local + 30 + buf.readUInt16LE(local + 26) + buf.readUInt16LE(local + 28);
    const data = buf.subarray(dataAt, dataAt + size);
    out.set(name, (method === 8 ? inflateRawSync(data) : data).toString("utf8"));
    at += 46 + nameLength + extra + comment;
  }
  return out;
}
