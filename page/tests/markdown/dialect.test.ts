import { beforeAll, describe, expect, it } from "vitest";
import { editorStateCtx } from "@milkdown/kit/core";
import { DOMParser as ProseDOMParser } from "@milkdown/kit/prose/model";
import { EditorState } from "@milkdown/kit/prose/state";
import stringWidth from "string-width";
import { createKit, type Kit } from "./kit";

let kit: Kit;
beforeAll(async () => {
  kit = await createKit();
});

const imageBlock = (attrs: Record<string, unknown>) => kit.schema.nodes["image-block"]!.create({ src: "a.png", ...attrs });
const docOf = (...nodes: ReturnType<typeof imageBlock>[]) => kit.schema.topNodeType.create(null, nodes);

describe("dialect", () => {
  it.each([
    ["bullets as dashes, adjacent lists alternating", "* a\n* b\n\n+ c\n", "- a\n- b\n\n* c\n"],
    [
      "tables padded by display width",
      "| 名称 | value |\n| --- | :-: |\n| 中文测试 | x |\n| ｆｕｌｌ | ok |\n",
      "| 名称     | value |\n| -------- | :---: |\n| 中文测试 |   x   |\n| ｆｕｌｌ |   ok  |\n",
    ],
    ["a sized image with a caption unchanged", '![photo|0.50](a.png "cap")\n', '![photo|0.50](a.png "cap")\n'],
    ["no title for an empty caption", '![photo](a.png "")\n', "![photo](a.png)\n"],
    ["an explicit full size dropped", "![photo|1.00](a.png)\n", "![photo](a.png)\n"],
    ["an image among text left to the inline image", "see ![0.5](a.png) here\n", "see ![0.5](a.png) here\n"],
  ])("writes %s", (_name, input, output) => {
    const text = kit.serialize(kit.kitParse(input));
    expect(text).toBe(output);
    if (output.startsWith("|")) {
      // Every row of a padded table is equally wide on screen.
      const widths = new Set(text.trimEnd().split("\n").map((line) => stringWidth(line)));
      expect(widths.size).toBe(1);
    }
  });

  it.each([
    // alternative text, alt, ratio
    ["0.33", "", 0.33],
    [".5", "", 0.5],
    ["1", "", 1],
    ["2", "2", 1],
    ["0", "0", 1],
    ["photo|1.35", "photo|1.35", 1],
    ["a|b|0.3", "a|b", 0.3],
    ["x|0.004", "x", 0.01],
    ["two\nlines|0.25", "two\nlines", 0.25],
    ["photo", "photo", 1],
  ])("reads the alternative text %j as alt %j at ratio %s", (text, alt, ratio) => {
    const node = kit.kitParse(`![${text}](a.png "cap")\n`).firstChild!;
    expect(node.type.name).toBe("image-block");
    expect(node.attrs).toMatchObject({ src: "a.png", caption: "cap", alt, ratio });
  });

  it.each([
    // alt, ratio set in the editor, written text, ratio after reopening
    ["photo", 0.5, "![photo|0.50](a.png)", 0.5],
    ["photo", 1, "![photo](a.png)", 1],
    ["", 0.333, "![0.33](a.png)", 0.33],
    ["photo", 1.35, "![photo](a.png)", 1],
    ["photo", Infinity, "![photo](a.png)", 1],
    ["photo", 0.001, "![photo|0.01](a.png)", 0.01],
    ["0.5", 1, "![0.5|1.00](a.png)", 1],
    ["v|0.75", 1, "![v|0.75|1.00](a.png)", 1],
  ])("writes alt %j at ratio %s as %s and reopens it intact", (alt, ratio, written, reopened) => {
    const text = kit.serialize(docOf(imageBlock({ alt, ratio })));
    expect(text).toBe(`${written}\n`);
    expect(kit.kitParse(text).firstChild!.attrs).toMatchObject({ alt, ratio: reopened, caption: "" });
  });

  it("reads the alt attribute and a clamped ratio from HTML", () => {
    const holder = document.createElement("div");
    holder.innerHTML =
      '<img data-type="image-block" src="a.png" alt="photo" ratio="3" caption="c"><img data-type="image-block" src="b.png" ratio="0.5">';
    const doc = ProseDOMParser.fromSchema(kit.schema).parse(holder);
    expect(doc.child(0).attrs).toMatchObject({ src: "a.png", alt: "photo", ratio: 1, caption: "c" });
    expect(doc.child(1).attrs).toMatchObject({ src: "b.png", alt: "", ratio: 0.5 });
  });

  it("clamps a ratio as soon as it is set, as the kit's resize handle does", () => {
    const plugins = kit.crepe.editor.ctx.get(editorStateCtx).plugins;
    let state = EditorState.create({ doc: docOf(imageBlock({ alt: "p" }), imageBlock({})), plugins });
    const set = (pos: number, ratio: number) => {
      state = state.applyTransaction(state.tr.setNodeAttribute(pos, "ratio", ratio)).state;
      return state.doc.nodeAt(pos)!.attrs.ratio as number;
    };
    const second = state.doc.child(0).nodeSize;
    expect(set(0, 1.35)).toBe(1);
    expect(set(second, Infinity)).toBe(1);
    expect(set(second, 0.004)).toBe(0.01);
    expect(set(0, 0.42)).toBe(0.42);
  });
});
