import { describe, expect, it, vi } from "vitest";
import { buildDocx, decodeDataUrl } from "../../src/export/word";
import { node, para, text, treeOf, unzip } from "./fixtures";

const PNG_1PX =
  "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==";
const measureImage = async () => ({ width: 1120, height: 300 });

async function docx(tree: Parameters<typeof buildDocx>[0], options: Parameters<typeof buildDocx>[1] = {}) {
  const files = unzip(await buildDocx(tree, { measureImage, ...options }));
  return { files, body: files.get("word/document.xml") ?? "" };
}

describe("document to Word", () => {
  // [what, Markdown, fragments of word/document.xml that must appear, fragments that must not]
  const cases: [string, string, (string | RegExp)[], (string | RegExp)[]?][] = [
    ["headings take heading styles", "# One\n\n###### Six", ['<w:pStyle w:val="Heading1"/>', '<w:pStyle w:val="Heading6"/>']],
    ["two ordered lists count independently from 1", "5. a\n6. b\n\npara\n\n1. c", [/<w:numId w:val="(\d+)"\/>[\s\S]*<w:numId w:val="(?!\1)\d+"\/>/]],
    ["nested ordered levels", "1. a\n   1. b\n      1. c", ['<w:ilvl w:val="0"/>', '<w:ilvl w:val="1"/>', '<w:ilvl w:val="2"/>']],
    ["task items carry their box; a second paragraph is indented without one", "- [x] done\n\n  more\n- [ ] open",
      ["<w:t xml:space=\"preserve\">☑ </w:t>", "<w:t xml:space=\"preserve\">☐ </w:t>", '<w:ind w:left="720"/>']],
    ["inline code, link and formula", "`code` [site](https://x.org) [bad](javascript:x) $x^2$",
      ['<w:color w:val="C0306A"/>', '<w:shd w:fill="F2F3F5" w:color="auto" w:val="clear"/>', '<w:hyperlink', '<w:u w:val="single"/>', "<w:t xml:space=\"preserve\">$x^2$</w:t>", '<w:rFonts w:ascii="Consolas"'],
      [/javascript/]],
    ["formula block centred, code block shaded line by line", "```latex\nE=mc^2\n```\n\n```js\na\n\nb\n```",
      ['<w:jc w:val="center"/>', "<w:t xml:space=\"preserve\">E=mc^2</w:t>", '<w:shd w:fill="F7F8FA" w:color="auto" w:val="clear"/>', "<w:t xml:space=\"preserve\"> </w:t>"]],
    ["quotes get the left border", "> quoted", ['<w:left w:val="single" w:color="D6DCF5" w:sz="12" w:space="8"/>']],
    ["table: header row repeated, no row split, cells shaded", "| a | b |\n|---|---|\n| 1 | 2 |",
      ["<w:tblHeader/>", "<w:cantSplit/>", '<w:shd w:fill="F6F7F9" w:color="auto" w:val="clear"/>', '<w:tcW w:type="pct" w:w="2500"/>']],
    ["inline raw html leaves nothing", "para <br> end <img src=\"a.png\">", ["para "], ["&lt;br&gt;", "&lt;img"]],
  ];
  it.each(cases)("%s", async (_what, markdown, present, absent = []) => {
    const { body } = await docx(await treeOf(markdown));
    for (const fragment of present) expect(body).toMatch(fragment);
    for (const fragment of absent) expect(body).not.toMatch(fragment);
    expect(body).toMatch(/由NoteWisp导出<\/w:t><\/w:r><\/w:p><w:sectPr/);
  });

  it("writes properties, styles, numbering and page margins", async () => {
    const { files, body } = await docx(await treeOf("a"), { title: "笔记" });
    const core = files.get("docProps/core.xml") ?? "";
    expect(core).toContain("<dc:title>笔记</dc:title>");
    expect(core).toContain("<dc:creator>NoteWisp</dc:creator>");
    expect(core).toContain("<dc:description>由 NoteWisp 导出</dc:description>");
    const numbering = files.get("word/numbering.xml") ?? "";
    expect(numbering.match(/<w:numFmt w:val="(\w+)"\/><w:lvlText w:val="%(\d)\."\/>/g)?.slice(0, 4)).toEqual([
      '<w:numFmt w:val="decimal"/><w:lvlText w:val="%1."/>',
      '<w:numFmt w:val="lowerLetter"/><w:lvlText w:val="%2."/>',
      '<w:numFmt w:val="lowerRoman"/><w:lvlText w:val="%3."/>',
      '<w:numFmt w:val="decimal"/><w:lvlText w:val="%4."/>',
    ]);
    expect(files.get("word/styles.xml")).toContain('<w:sz w:val="40"/>');
    expect(body).toContain('<w:pgMar w:top="1134" w:right="1134" w:bottom="1134" w:left="1134"');
    expect((await docx(await treeOf("a"), { title: "" })).files.get("docProps/core.xml")).toContain("<dc:title>未命名</dc:title>");
  });

  it("an empty document is one empty paragraph, then the credit", async () => {
    const { body } = await docx(node("doc"));
    expect(body.match(/<w:p>|<w:p /g)?.length).toBe(3);
  });

  it("uneven tables size every cell by the widest row; lists nest no deeper than level 8; list items keep tables", async () => {
    const row = (n: number) => node("table_row", {}, Array.from({ length: n }, (_, i) => node("table_cell", {}, [para(text(`c${i}`))])));
    let list = node("bullet_list", {}, [node("list_item", {}, [para(text("deepest"))])]);
    for (let i = 0; i < 9; i++) list = node("bullet_list", {}, [node("list_item", {}, [para(text(`l${i}`)), list])]);
    const inItem = node("bullet_list", {}, [node("list_item", {}, [para(text("with table")), node("table", {}, [row(1)])])]);
    const raw = node("html", { value: "<div>\nblock\n</div>" });
    const { body } = await docx(node("doc", {}, [node("table", {}, [row(2), row(3)]), list, inItem, raw]));
    expect(body).toMatch(/<w:shd w:fill="F7F8FA"[^>]*\/>[\s\S]*&lt;div&gt;<\/w:t><\/w:r><w:r><w:br\/>/);
    expect(body.match(/<w:tcW w:type="pct" w:w="1650"\/>/g)).toHaveLength(5);
    expect(body).toContain('<w:ilvl w:val="8"/>');
    expect(body).not.toContain('<w:ilvl w:val="9"/>');
    expect(body).toContain("c0</w:t>");
    expect(body.match(/<w:tbl>/g)).toHaveLength(2);
  });

  it("embeds images with matching bytes: WebP drawn again as PNG, wide ones scaled to 560, missing ones as grey alt text", async () => {
    const webp = "data:image/webp;base64,UklGRg==";
    const convertToPng = vi.fn(async () => PNG_1PX);
    const image = async (src: string) => (src === "w.webp" ? webp : src === "p.png" ? PNG_1PX : "asset://nope");
    const tree = node("doc", {}, [
      para(node("image", { src: "w.webp", alt: "" }), node("image", { src: "p.png", alt: "" }), node("image", { src: "p.png", alt: "" })),
      node("image-block", { src: "gone.png", alt: "", caption: "说明" }),
    ]);
    const { files, body } = await docx(tree, { image, convertToPng });
    expect(convertToPng).toHaveBeenCalledWith(webp);
    const media = [...files.keys()].filter((k) => k.startsWith("word/media/") && !k.endsWith("/"));
    // The converted WebP and the PNG are the same bytes here, stored once and shown three times.
    expect(media.length).toBe(1);
    expect(body.match(/<pic:pic /g)).toHaveLength(3);
    for (const name of media) {
      expect(name.endsWith(".png")).toBe(true);
      expect(files.get(name)?.startsWith("\uFFFDPNG")).toBe(true);
    }
    // 1120 x 300 scaled to 560 wide: 560 x 150 pixels in EMU.
    expect(body).toContain('cx="5334000" cy="1428750"');
    expect(body).toMatch(/<w:i\/>[\s\S]*<w:color w:val="8A909C"\/>[\s\S]*说明/);
  });
});

describe("decodeDataUrl", () => {
  const cases: [string, string | null][] = [
    ["data:image/png;base64,AAAA", "png"],
    ["data:image/jpeg;base64,AAAA", "jpg"],
    ["data:image/GIF;base64,AA\nAA", "gif"],
    ["data:;base64,AAAA", "png"],
    ["data:image/webp;base64,AAAA", "other"],
    ["data:image/svg+xml;charset=utf-8;base64,AAAA", "other"],
    ["data:image/png,AAAA", null],
    ["https://x.org/a.png", null],
  ];
  it.each(cases)("%s", (url, type) => expect(decodeDataUrl(url)?.type ?? null).toBe(type));
});
