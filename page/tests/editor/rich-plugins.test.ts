// Markers around the caret, link paste, find and replace over marks and
// blocks, list labels and the image bar, on the real rich editor.

import { describe, expect, it } from "vitest";
import { NodeSelection, TextSelection } from "@milkdown/kit/prose/state";
import "../../src/editor/plugins";
import { typeKey } from "../../src/editor/early-keys";
import { findState, searchRange } from "../../src/editor/find";
import { barPlacement } from "../../src/editor/plugins/image-actions";
import { afterFrame, endOfText, mountEach, until, type Mounted } from "./mount";

const open = mountEach();

const caretAt = (m: Mounted, pos: number) => {
  const { view } = m.handle;
  view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, pos)));
};
const markers = (m: Mounted) => [...m.handle.view.dom.querySelectorAll(".md-marker")].map((el) => el.textContent);

describe("markers around the caret", () => {
  it.each([
    ["inside a bold word", "a **bold** b\n", "bol", ["**", "**"]],
    ["at the end of a bold run split by an italic part", "x **b*i*c** y\n", "c", ["**", "**"]],
    ["inside italic inside bold", "x **b*it*c** y\n", "i", ["**", "*", "*", "**"]],
    ["in a link", "see [the site](https://a.example/x) now\n", "the s", ["[", "](https://a.example/x)"]],
    ["in inline code inside strikethrough", "a ~~gone `co` x~~ b\n", "c", ["`", "`", "~~", "~~"]],
    ["in a level-3 heading", "### Title\n", "Ti", ["### "]],
    ["in plain text", "plain **b** text\n", "pla", []],
  ])("%s", async (_name, text, before, expected) => {
    const m = await open(text);
    caretAt(m, endOfText(m, before));
    expect(markers(m).sort()).toEqual([...expected].sort());
  });

  it("draws nothing for a selection and never changes the document", async () => {
    const m = await open("a **bold** b\n");
    const { view } = m.handle;
    const before = view.state.doc;
    const at = endOfText(m, "bo");
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, at - 1, at)));
    expect(markers(m)).toEqual([]);
    caretAt(m, at);
    expect(markers(m)).toEqual(["**", "**"]);
    expect(view.state.doc).toBe(before);
    expect(m.onChange).not.toHaveBeenCalled();
  });
});

describe("link paste", () => {
  const paste = (m: Mounted, text: string) => {
    const event = new Event("paste", { bubbles: true, cancelable: true }) as ClipboardEvent;
    Object.defineProperty(event, "clipboardData", { value: { getData: (type: string) => (type === "text/plain" ? text : ""), types: ["text/plain"], files: [], items: [] } });
    m.handle.view.dom.dispatchEvent(event);
    return event.defaultPrevented;
  };
  const selectWord = (m: Mounted, word: string) => {
    const { view } = m.handle;
    const to = endOfText(m, word);
    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, to - word.length, to)));
  };

  it.each([
    ["https://example.com/a?b=1", "[word](https://example.com/a?b=1)"],
    ["  HTTP://EXAMPLE.COM  ", "[word](HTTP://EXAMPLE.COM)"],
    ["mailto:me@example.com", "[word](mailto:me@example.com)"],
  ])("a selection pasted over with %j becomes a link", async (url, expected) => {
    const m = await open("one word here\n");
    selectWord(m, "word");
    expect(paste(m, url)).toBe(true);
    expect(m.handle.getMarkdown()).toBe(`one ${expected} here\n`);
  });

  it.each([
    ["text with a space", "https://a.example/x y", true],
    ["a scheme that is not linkable", "javascript:alert(1)", true],
    ["no selection", "https://a.example/", false],
  ])("pastes normally for %s", async (_name, text, select) => {
    const m = await open("one word here\n");
    if (select) selectWord(m, "word");
    else caretAt(m, endOfText(m, "wo"));
    paste(m, text);
    // The editor's own paste handling took it: no link was made around the word.
    expect(m.handle.getMarkdown()).not.toContain("[word](");
    expect(m.handle.view.state.doc.textContent).toContain(text);
  });
});

describe("a paste", () => {
  const pasteText = (m: Mounted, text: string) => {
    const event = new Event("paste", { bubbles: true, cancelable: true }) as ClipboardEvent;
    Object.defineProperty(event, "clipboardData", { value: { getData: (type: string) => (type === "text/plain" ? text : ""), types: ["text/plain"], files: [], items: [] } });
    m.handle.view.dom.dispatchEvent(event);
  };
  // How many times the editor's state asked the view to bring the selection into view.
  const scrolls = (m: Mounted) => (m.handle.view.state as unknown as { scrollToSelection: number }).scrollToSelection;

  it.each([
    ["one line", "pasted"],
    ["several paragraphs", "one\n\ntwo\n\nthree"],
  ])("of %s brings the caret into view, as typing does", async (_name, text) => {
    const m = await open("first\n\nlast\n");
    caretAt(m, endOfText(m, "last"));
    const before = scrolls(m);
    pasteText(m, text);
    expect(m.handle.getMarkdown()).toContain(text.split("\n").pop()!);
    expect(scrolls(m)).toBeGreaterThan(before);
    // A caret move afterwards does not scroll.
    const after = scrolls(m);
    caretAt(m, 2);
    expect(scrolls(m)).toBe(after);
  });
});

describe("find and replace", () => {
  it.each([
    { name: "across a bold boundary", text: "ab**cd**ef\n", query: "bcde", replace: "X", count: 1, result: "aXf\n" },
    { name: "inside a link", text: "[go here](https://a.example) and here\n", query: "here", replace: "there", count: 2, result: "[go there](https://a.example) and there\n" },
    { name: "over italic and code", text: "*ab* `ab` ab\n", query: "AB", replace: "z", count: 3, result: "*z* `z` z\n" },
    {
      name: "in every kind of block, never across two",
      text: "# ab\n\nab\n\n- ab\n- x ab\n\n> ab\n\n| ab | c  |\n| -- | -- |\n| d  | ab |\n",
      query: "ab",
      replace: "Q",
      count: 7,
      // The table's rows keep its padding and its delimiter row.
      result: "# Q\n\nQ\n\n- Q\n- x Q\n\n> Q\n\n| Q  | c  |\n| -- | -- |\n| d  | Q  |\n",
    },
    { name: "a match spanning two paragraphs is none", text: "xa\n\nby\n", query: "ab", replace: "-", count: 0, result: "xa\n\nby\n" },
    {
      name: "in raw HTML blocks and inline HTML, which show their source",
      text: '<p align="center">\n<strong>fast glob</strong><br>\n<em>Glob features</em>\n</p>\n\nA glob and <kbd>glob</kbd>.\n',
      query: "glob",
      replace: "pattern",
      count: 4,
      result: '<p align="center">\n<strong>fast pattern</strong><br>\n<em>pattern features</em>\n</p>\n\nA pattern and <kbd>pattern</kbd>.\n',
    },
    { name: "in an image's caption", text: '![](a.png "a glob here")\n', query: "glob", replace: "set", count: 1, result: '![](a.png "a set here")\n' },
    // Link targets are not shown: replacing in them would break the links.
    { name: "not in link targets", text: "[glob](#glob-features)\n", query: "glob", replace: "g", count: 1, result: "[g](#glob-features)\n" },
  ])("$name", async ({ text, query, replace, count, result }) => {
    const m = await open(text);
    expect(m.handle.find.set(query).count).toBe(count);
    m.handle.find.replaceAll(replace);
    expect(m.handle.getMarkdown()).toBe(result);
    if (count > 0) {
      m.handle.command("undo");
      expect(m.handle.getMarkdown()).toBe(text);
      expect(findState(m.handle.view.state).matches).toHaveLength(count);
    }
  });
});

describe("find in a caption edited while the search is open", () => {
  // The kit's caption field writes the caption as an attribute step, which moves no text.
  it.each([
    { name: "an occurrence moved by the edit", caption: "my cat", count: 1, result: "my dog" },
    { name: "a new occurrence", caption: "a cat, a cat", count: 2, result: "a dog, a cat" },
    { name: "the occurrence removed", caption: "a cow", count: 0, result: "a cow" },
  ])("$name", async ({ caption, count, result }) => {
    const m = await open('Intro\n\n![](a.png "a cat")\n');
    const { view, find } = m.handle;
    expect(find.set("cat").count).toBe(1);
    let pos = -1;
    view.state.doc.descendants((node, at) => {
      if (node.type.name === "image-block") pos = at;
    });
    view.dispatch(view.state.tr.setNodeAttribute(pos, "caption", caption));
    expect(findState(view.state).matches).toEqual(searchRange(view.state.doc, "cat"));
    expect(findState(view.state).matches).toHaveLength(count);
    find.replace("dog");
    expect(view.state.doc.nodeAt(pos)?.attrs.caption).toBe(result);
  });
});

describe("find in raw HTML", () => {
  it("replaces one match after another inside the same block and ends on the block", async () => {
    const m = await open("<div>\nglob one, glob two\n</div>\n\nglob three\n");
    expect(m.handle.find.set("glob")).toEqual({ count: 3, index: 0 });
    expect(m.handle.find.replace("G")).toEqual({ count: 2, index: 0 });
    expect(m.handle.find.replace("G")).toEqual({ count: 1, index: 0 });
    expect(m.handle.getMarkdown()).toBe("<div>\nG one, G two\n</div>\n\nglob three\n");
    m.handle.find.set("two");
    m.handle.find.finish();
    const { selection } = m.handle.view.state;
    expect(selection).toBeInstanceOf(NodeSelection);
    expect((selection as NodeSelection).node.type.name).toBe("html");
  });
});

describe("ordered list labels", () => {
  const labels = (m: Mounted) => {
    const out: string[] = [];
    m.handle.view.state.doc.descendants((node) => {
      if (node.type.name === "list_item") out.push(String(node.attrs["label"]));
      return true;
    });
    return out;
  };

  it.each([
    { name: "an item typed at the end", text: "1. a\n2. b\n", after: "b", expected: ["1.", "2.", "3."] },
    { name: "an item split in the middle", text: "1. a\n2. b\n3. c\n", after: "a", expected: ["1.", "2.", "3.", "4."] },
    { name: "a list starting at 5", text: "5. a\n6. b\n", after: "a", expected: ["5.", "6.", "7."] },
  ])("renumbers after $name", async ({ text, after, expected }) => {
    const m = await open(text);
    const { view } = m.handle;
    const at = endOfText(m, after);
    // What Enter does inside an item: split it into two items.
    view.dispatch(view.state.tr.split(at, 2));
    expect(labels(m)).toEqual(expected);
  });

  it("renumbers after an item is removed and counts back after undo", async () => {
    const m = await open("1. a\n2. b\n3. c\n");
    const { view } = m.handle;
    const list = view.state.doc.firstChild!;
    const first = list.firstChild!;
    view.dispatch(view.state.tr.delete(1, 1 + first.nodeSize));
    expect(labels(m)).toEqual(["1.", "2."]);
    m.handle.command("undo");
    expect(labels(m)).toEqual(["1.", "2.", "3."]);
  });
});

/** The editor's Markdown (`saved`, when given) opens as the very document it shows. */
async function readsBack(m: Mounted, saved: string | null) {
  const markdown = m.handle.getMarkdown();
  if (saved !== null) expect(markdown).toBe(saved);
  const again = await open(markdown);
  expect(again.handle.view.state.doc.toJSON()).toEqual(m.handle.view.state.doc.toJSON());
}

/** Types `text` key by key, as the keyboard does. */
const typeText = (m: Mounted, text: string) => {
  for (const key of text) typeKey(m.handle.view, { key, shiftKey: false });
};

describe("a footnote typed in Markdown", () => {
  const notes = (m: Mounted) => {
    const out: string[] = [];
    m.handle.view.state.doc.descendants((node) => {
      if (node.type.name === "footnote_reference") out.push(`ref ${node.attrs["label"]}`);
      if (node.type.name === "footnote_definition") out.push(`def ${node.attrs["label"]}: ${node.textContent}`);
    });
    return out;
  };

  it.each([
    ["a reference to a defined note", "见\n\n[^src]: 出处。\n", "见", "More[^src].", ["ref src", "def src: 出处。"], "见More[^src].\n\n[^src]: 出处。\n"],
    ["a reference before its definition is typed", "见\n", "见", "[^1] 后\n[^1]: The note.", ["ref 1", "def 1: The note."], "见[^1] 后\n\n[^1]: The note.\n"],
    ["a label defined nowhere", "见\n", "见", "[^x] y", [], "见\\[^x] y\n"],
    ["escaped", "见\n\n[^a]: n\n", "见", "\\[^a]", ["def a: n"], null],
    ["in code", "`见x`\n\n[^a]: n\n", "见", "[^a]", ["def a: n"], null],
  ] as [string, string, string, string, string[], string | null][])("%s: saved as reading shows it", async (_name, content, at, typed, expected, saved) => {
    const m = await open(content);
    caretAt(m, endOfText(m, at));
    typed.split("\n").forEach((part, i) => {
      // Enter at the end of the text, then the next paragraph.
      if (i > 0) m.handle.view.dispatch(m.handle.view.state.tr.split(m.handle.view.state.selection.from));
      typeText(m, part);
    });
    expect(notes(m)).toEqual(expected);
    await readsBack(m, saved);
  });
});

describe("a link typed in Markdown", () => {
  const links = (m: Mounted) => {
    const out: string[] = [];
    m.handle.view.state.doc.descendants((node) => {
      const link = node.marks.find((mark) => mark.type.name === "link");
      if (link) out.push(`${node.text}->${link.attrs["href"]}${link.attrs["title"] ? ` "${link.attrs["title"]}"` : ""}`);
    });
    return out;
  };

  it.each([
    ["a link", "见", "[设计文档](https://example.com/design)", ["设计文档->https://example.com/design"], "见[设计文档](https://example.com/design)\n"],
    ["a link with a title", "见", '[文档](https://example.com "标题")', ['文档->https://example.com "标题"'], '见[文档](https://example.com "标题")\n'],
    ["escaped brackets", "见", "\\[a](b)", [], null],
    ["brackets in code", "`见x`", "[a](b)", [], null],
    ["a bare web address", "见", " https://example.com/design 。", ["https://example.com/design->https://example.com/design"], null],
    ["a bare address ending a sentence", "见", " www.example.com. 下", ["www.example.com->http://www.example.com"], null],
    ["a mail address", "见", " tj@example.com 。", ["tj@example.com->mailto:tj@example.com"], null],
    ["an address in code", "`见x`", " https://example.com ", [], null],
  ])("%s: what is saved reads back as what is shown", async (_name, content, typed, expected, saved) => {
    const m = await open(`${content}\n`);
    caretAt(m, endOfText(m, "见"));
    typeText(m, typed);
    expect(links(m)).toEqual(expected);
    await readsBack(m, saved);
  });

  it("what is typed after it is not part of the link", async () => {
    const m = await open("见\n");
    caretAt(m, endOfText(m, "见"));
    typeText(m, "[a](https://example.com) b");
    expect(m.handle.getMarkdown()).toBe("见[a](https://example.com) b\n");
  });
});

describe("image bar", () => {
  it("shows the presets for a selected image block, marks the current size and sizes it", async () => {
    const m = await open("text\n\n![photo|0.50](a.png \"cap\")\n\nmore\n");
    const { view } = m.handle;
    let pos = -1;
    view.state.doc.forEach((node, offset) => {
      if (node.type.name === "image-block") pos = offset;
    });
    expect(pos).toBeGreaterThan(0);
    const bar = document.querySelector<HTMLElement>(".image-actions")!;
    expect(bar.hidden).toBe(true);
    view.dispatch(view.state.tr.setSelection(NodeSelection.create(view.state.doc, pos)));
    expect(bar.hidden).toBe(false);
    const buttons = [...bar.querySelectorAll("button")];
    expect(buttons.map((b) => b.textContent)).toEqual(["替换", "小", "中", "大", "原始", "说明"]);
    expect(bar.querySelectorAll(".separator")).toHaveLength(2);
    expect(bar.querySelector(".active")?.textContent).toBe("中");
    buttons[3]!.click();
    expect(m.handle.getMarkdown()).toBe("text\n\n![photo|0.75](a.png \"cap\")\n\nmore\n");
    expect(view.state.selection).toBeInstanceOf(NodeSelection);
    expect(bar.querySelector(".active")?.textContent).toBe("大");

    m.services.promptCaption.mockResolvedValueOnce("new cap");
    bar.querySelectorAll("button")[5]!.click();
    await until(() => expect(m.handle.getMarkdown()).toBe("text\n\n![photo|0.75](a.png \"new cap\")\n\nmore\n"));
    expect(m.services.promptCaption).toHaveBeenCalledWith("cap");

    view.dispatch(view.state.tr.setSelection(TextSelection.create(view.state.doc, 2)));
    expect(bar.hidden).toBe(true);
  });

  describe("is not left selected by a caret the program places", () => {
    const text = "intro\n\n![points on path](a.png)\n\n## License\n\nMIT\n";
    const imageAt = (m: Mounted) => m.handle.view.state.doc.child(0).nodeSize;
    it.each([
      ["opening at a picture", "![points on path](a.png)\n\n## License\n", () => undefined, "## QXLicense"],
      ["a place at the picture (a view switch)", text, (m: Mounted) => m.handle.setPosition({ mode: "rich", anchor: imageAt(m), top: { pos: imageAt(m), offset: 0 } }), "## QXLicense"],
      ["a picture that ends the document", "intro\n\n![points on path](a.png)\n", (m: Mounted) => m.handle.setPosition({ mode: "rich", anchor: imageAt(m), scrollTop: 0 }), "![points on path](a.png)\n\nQX"],
    ] as [string, string, (m: Mounted) => void, string][])("%s: the caret is in text, typing keeps the picture", async (_name, content, place, typed) => {
      const m = await open(content);
      place(m);
      // A picture view that took the caret would do it a frame later; that frame has run by now.
      await afterFrame();
      await until(() => expect(m.handle.view.state.selection).toBeInstanceOf(TextSelection));
      expect(document.querySelector<HTMLElement>(".image-actions")!.hidden).toBe(true);
      for (const key of "QX") typeKey(m.handle.view, { key, shiftKey: false });
      const saved = m.handle.getMarkdown();
      expect(saved).toContain("![points on path](a.png)");
      expect(saved).toContain(typed);
    });
  });

  it("a caption set from the bar shows at once", async () => {
    const m = await open("text\n\n![photo](a.png)\n");
    const { view } = m.handle;
    const pos = view.state.doc.child(0).nodeSize;
    view.dispatch(view.state.tr.setSelection(NodeSelection.create(view.state.doc, pos)));
    const block = view.nodeDOM(pos) as HTMLElement;
    expect(block.querySelector(".caption-input")).toBeNull();
    m.services.promptCaption.mockResolvedValueOnce("新说明");
    [...document.querySelectorAll<HTMLButtonElement>(".image-actions button")].find((b) => b.textContent === "说明")!.click();
    await until(() => expect(m.handle.getMarkdown()).toBe('text\n\n![photo](a.png "新说明")\n'));
    expect((view.nodeDOM(pos) as HTMLElement).querySelector<HTMLInputElement>(".caption-input")?.value).toBe("新说明");
  });

  it.each([
    ["room above", { top: 300, bottom: 500, left: 100, width: 200 }, { top: 300 - 8 - 30, left: 150 }],
    ["near the top of the window", { top: 60, bottom: 260, left: 100, width: 200 }, { top: 268, left: 150 }],
    ["at the left edge", { top: 300, bottom: 500, left: 0, width: 40 }, { top: 262, left: 8 }],
  ])("places the bar with %s", (_name, image, expected) => {
    expect(barPlacement(image, { width: 100, height: 30 })).toEqual(expected);
  });
});
