// The source editor's text rules, its handle over a real CodeMirror view, and
// the exported code-highlight CSS.
import { afterEach, beforeAll, describe, expect, test, vi } from "vitest";
import { exportCss, PALETTES } from "../../src/source/palettes";
import { installPaletteVariables, paletteVariables } from "../../src/rendering/palette";
import { createSourceEditor, sourceEditorFromOptions, SYNC_COUNT_CHARS, textWordCount } from "../../src/source/source-editor";
import { stubBrowserApis } from "../editor/mount";
import { findMatches, sourceHeadings, toggleMarker } from "../../src/source/text";

describe("source headings", () => {
  test.each([
    ["# Title ##", [{ level: 1, text: "Title", line: 1 }]],
    ["#Title", []],
    ["   ### Three", [{ level: 3, text: "Three", line: 1 }]],
    ["    # indented code", []],
    ["```\n# not a heading\n```\n## After", [{ level: 2, text: "After", line: 4 }]],
    // A tilde line does not close a backtick fence; a longer backtick run does.
    ["```js\n~~~\n# inside\n`````\n# out", [{ level: 1, text: "out", line: 5 }]],
    ["~~~\n# in\n~~~~~~\n###### six #", [{ level: 6, text: "six", line: 4 }]],
    ["中文\n## 第二章 标题", [{ level: 2, text: "第二章 标题", line: 2 }]],
    // Any white space may lead a heading or a fence, not only spaces.
    ["\t# Tab\n\u3000## 全角\n \u00a0```\n# fenced\n```", [{ level: 1, text: "Tab", line: 1 }, { level: 2, text: "全角", line: 2 }]],
  ])("%j", (text, expected) => {
    expect(sourceHeadings(text)).toEqual(expected);
    // The editor hands its lines over one by one; the result is the same.
    expect(sourceHeadings(text.split("\n")[Symbol.iterator]())).toEqual(expected);
  });
});

describe("marker toggles", () => {
  test.each([
    ["", "**", { text: "****", anchor: 2, head: 2 }],
    ["word", "**", { text: "**word**", anchor: 0, head: 8 }],
    ["**word**", "**", { text: "word", anchor: 0, head: 4 }],
    // Too short to hold the marker twice: wrapped, not stripped.
    ["**", "**", { text: "******", anchor: 0, head: 6 }],
    ["`x`", "`", { text: "x", anchor: 0, head: 1 }],
    ["~~gone~~", "~~", { text: "gone", anchor: 0, head: 4 }],
  ] as const)("%j with %s", (selected, marker, expected) => {
    expect(toggleMarker(selected, marker)).toEqual(expected);
  });
});

test("find matches are case-insensitive and never overlap", () => {
  expect(findMatches("Abab ABAB", "ab")).toEqual([
    { from: 0, to: 2 },
    { from: 2, to: 4 },
    { from: 5, to: 7 },
    { from: 7, to: 9 },
  ]);
  expect(findMatches("aaaa", "aa")).toHaveLength(2);
  expect(findMatches("text", "")).toEqual([]);
});

test("exported CSS: roles in first-appearance order, extra style from the first row only", () => {
  const css = exportCss(".doc");
  const rules = css.split("\n");
  expect(rules.map((r) => /\.tok-(\w+)/.exec(r)?.[1])).toEqual([
    "comment", "keyword", "string", "number", "function", "type", "property", "tag", "heading", "text", "invalid",
  ]);
  expect(rules[0]).toBe(".doc .tok-comment { color: #6e7781; font-style: italic; }");
  expect(css).toContain(".doc .tok-heading { color: #0550ae; font-weight: 600; }");
  expect(rules.find((r) => r.includes("tok-string"))).toBe(".doc .tok-string { color: #0a3069; }");
  expect(exportCss("pre", PALETTES.dark)).toContain("pre .tok-keyword { color: #ff7b72; }");
});

test("the page's --cm- variables come from the same palettes as exported code", () => {
  document.documentElement.removeAttribute("data-theme");
  installPaletteVariables(document);
  installPaletteVariables(document);
  expect(document.querySelectorAll("#cm-palette")).toHaveLength(1);
  const css = paletteVariables();
  for (const [theme, palette] of Object.entries(PALETTES)) {
    const block = css.split("}")[theme === "light" ? 0 : 1]!;
    for (const role of ["text", "keyword", "comment", "selection"] as const) expect(block).toContain(`--cm-${role}: ${palette[role]};`);
    expect(block).toContain("--cm-caret: var(--editor-caret);");
    expect(block).toMatch(/--cm-monospace: #[0-9a-f]{6};/);
  }
  expect(css).toContain(':root[data-theme="dark"] {');
});

// CodeMirror measures in animation frames; jsdom has no layout to measure.
beforeAll(() => stubBrowserApis());
const mounted: { destroy(): unknown }[] = [];
afterEach(async () => {
  for (const editor of mounted.splice(0)) await editor.destroy();
});

type Ed = ReturnType<typeof createSourceEditor>;
const at = (editor: Ed, pos: number, insert: string) => editor.view.dispatch({ changes: { from: pos, insert } });

function mount(content: string, readonly = false) {
  const root = document.createElement("div");
  document.body.append(root);
  let changes = 0;
  const editor = createSourceEditor({ root, scroller: root, content, readonly, onChange: () => (changes += 1) });
  mounted.push(editor);
  return { editor, root, changes: () => changes };
}

describe("source editor handle", () => {
  test("bold on a caret in an empty line, then on the wrapped selection", () => {
    const { editor, changes } = mount("first\n\nlast");
    editor.view.dispatch({ selection: { anchor: 6 } });
    editor.command("bold");
    expect(editor.getMarkdown()).toBe("first\n****\nlast");
    expect(editor.view.state.selection.main.head).toBe(8);
    editor.view.dispatch({ selection: { anchor: 6, head: 10 } });
    editor.command("bold");
    expect(editor.getMarkdown()).toBe("first\n\nlast");
    expect(changes()).toBe(2);
    editor.command("undo");
    expect(editor.getMarkdown()).toBe("first\n****\nlast");
  });

  test("the line at the top names the text there: blank lines before it are passed over", () => {
    expect(mount("first\n\nlast").editor.topOffset()).toMatchObject({ offset: 0 });
    expect(mount("\n  \n\nP1. text\n\nP2.").editor.topOffset()).toMatchObject({ offset: 5 });
    // Nothing but blank lines: the last one stands.
    expect(mount("\n\n").editor.topOffset()).toMatchObject({ offset: 2 });
  });

  test.each([
    ["LF", "\n"],
    ["CRLF, which the view counts as one", "\r\n"],
  ])("opened at an offset of the file's text (%s): the caret is at that block", async (_name, eol) => {
    const content = ["# one", "two", "three", "four"].join(eol + eol);
    const root = document.createElement("div");
    document.body.append(root);
    const services = {} as Parameters<typeof sourceEditorFromOptions>[0]["services"];
    const opened = await sourceEditorFromOptions({ root, scroller: root, content, readonly: false, services, openAt: content.indexOf("three") });
    const plain = await sourceEditorFromOptions({ root, scroller: root, content, readonly: false, services });
    mounted.push(opened, plain);
    const head = opened.view.state.selection.main.head;
    expect(opened.view.state.doc.sliceString(head, head + 5)).toBe("three");
    expect([opened.openedAt, plain.openedAt]).toEqual([true, false]);
    expect(plain.view.state.selection.main.head).toBe(0);
  });

  // The view splits the file's lines at any line break; what is written back keeps the file's own.
  test.each([
    ["CRLF: one letter", "a\r\nbb\r\nccc\r\n", (e: Ed) => at(e, 4, "X"), "a\r\nbbX\r\nccc\r\n"],
    ["CRLF: Enter and a new line", "a\r\nbb\r\n", (e: Ed) => at(e, 1, "\nnew"), "a\r\nnew\r\nbb\r\n"],
    ["CRLF: a line break joined", "a\r\nbb\r\nc", (e: Ed) => e.view.dispatch({ changes: { from: 1, to: 2 } }), "abb\r\nc"],
    ["mixed: each untouched line keeps its own", "a\nb\r\nc\rd\r\n", (e: Ed) => at(e, 7, "X"), "a\nb\r\nc\rdX\r\n"],
    ["CRLF: replaced whole", "a\r\nb", (e: Ed) => e.setMarkdown!("x\ny"), "x\r\ny"],
    ["CRLF: typed and undone", "a\r\nb\r\n", (e: Ed) => (at(e, 0, "Z"), e.command("undo")), "a\r\nb\r\n"],
    ["LF", "a\nb\n", (e: Ed) => at(e, 3, "X"), "a\nbX\n"],
  ])("the file's line breaks are kept (%s)", async (_name, content, edit, expected) => {
    const { editor } = mount(content);
    const opened = editor.snapshot();
    edit(editor);
    expect(editor.getMarkdown()).toBe(expected);
    expect(await editor.getMarkdownAsync(editor.snapshot())).toBe(expected);
    // A snapshot taken earlier is still the text it was.
    expect(await editor.getMarkdownAsync(opened)).toBe(content);
  });

  test("a built text of a CRLF file is written back with its line breaks", async () => {
    const content = Array.from({ length: 10 }, (_, i) => `line ${i}`).join("\r\n") + "\r\n";
    const root = document.createElement("div");
    document.body.append(root);
    const services = {} as Parameters<typeof sourceEditorFromOptions>[0]["services"];
    const editor = await sourceEditorFromOptions({ root, scroller: root, content, readonly: false, services });
    mounted.push(editor);
    at(editor, editor.view.state.doc.line(5).to, "Q");
    expect(editor.getMarkdown()).toBe(content.replace("line 4", "line 4Q"));
  });

  test("the read-only variant is a reader: insert and commands do nothing", () => {
    const { editor } = mount("text", true);
    expect(editor.kind).toBe("reader");
    editor.insert("more");
    editor.command("bold");
    expect(editor.getMarkdown()).toBe("text");
  });

  test("snapshots match equal texts; the word count is the Markdown count", () => {
    const { editor } = mount("# 标题\n\nHello, [world](http://x.y)");
    const before = editor.snapshot();
    editor.insert("!");
    expect(editor.matches(before)).toBe(false);
    editor.command("undo");
    expect(editor.matches(before)).toBe(true);
    expect(editor.getWordCount()).toBe(4);
  });

  test("setPosition: a rich position restores only the scroll offset", async () => {
    const { editor, root } = mount("a\nb\nc");
    editor.view.dispatch({ selection: { anchor: 2 } });
    editor.setPosition({ mode: "rich", anchor: 0, scrollTop: 500 });
    await new Promise((r) => requestAnimationFrame(r));
    expect(editor.view.state.selection.main.head).toBe(2);
    expect(root.scrollTop).toBe(500);
    editor.setPosition({ mode: "source", anchor: 99 });
    expect(editor.view.state.selection.main.head).toBe(5);
  });

  test("find: set, go around, replace, replace all, finish selects", () => {
    const { editor } = mount("cat Cat cAt dog");
    expect(editor.find.set("cat")).toEqual({ count: 3, index: 0 });
    expect(editor.find.go(-1)).toEqual({ count: 3, index: 2 });
    expect(editor.find.go(1)).toEqual({ count: 3, index: 0 });
    expect(editor.find.replace!("cow")).toEqual({ count: 2, index: 0 });
    expect(editor.getMarkdown()).toBe("cow Cat cAt dog");
    expect(editor.view.dom.querySelectorAll(".find-match").length).toBe(2);
    expect(editor.find.replaceAll!("pig")).toEqual({ count: 0, index: 0 });
    expect(editor.getMarkdown()).toBe("cow pig pig dog");
    editor.find.set("dog");
    editor.find.finish();
    expect(editor.view.state.sliceDoc(editor.view.state.selection.main.from, editor.view.state.selection.main.to)).toBe("dog");
    expect(editor.view.dom.querySelectorAll(".find-match").length).toBe(0);
  });
});

test("the word count over CodeMirror's chunks equals the count of the whole text", async () => {
  const { markdownCount } = await import("../../src/editor/word-count");
  const { Text } = await import("@codemirror/state");
  const lines: string[] = [];
  // Rules that look like front matter start some of the chunks; only a block at the very top is front matter.
  for (let i = 0; i < 3000; i += 1) lines.push(i % 97 === 0 ? "---" : `第 ${i} 行 line [link](http://x.y/${i}) **bold** \`code\``);
  for (const body of [["intro", ...lines], ["---", "title: 不算", "---", "", ...lines]]) {
    const text = Text.of(body);
    expect(text.children).not.toBeNull();
    expect(textWordCount(text)).toBe(markdownCount(body.join("\n")));
    const edited = text.replace(40, 40, Text.of(["多 more "]));
    expect(textWordCount(edited)).toBe(markdownCount(edited.toString()));
  }
});

test("a long text's first count runs in slices and is reported; an edit after it counts at once", async () => {
  const { markdownCount } = await import("../../src/editor/word-count");
  const line = "第一段 中文 words **粗体** [链接](http://a.b/c) `code`";
  const content = Array.from({ length: Math.ceil((SYNC_COUNT_CHARS * 2) / line.length) }, (_, i) => `${line} ${i}`).join("\n");
  const root = document.createElement("div");
  document.body.append(root);
  const reported: number[] = [];
  const editor = createSourceEditor({ root, scroller: root, content, onWordCount: (n) => reported.push(n) });
  mounted.push(editor);
  expect(editor.getWordCount()).toBe(0);
  // Until then 0 is no figure to show.
  expect(editor.wordCountPending?.()).toBe(true);
  await vi.waitFor(() => expect(reported).toHaveLength(1), { timeout: 10_000 });
  expect(reported[0]).toBe(markdownCount(content));
  expect(editor.getWordCount()).toBe(reported[0]);
  expect(editor.wordCountPending?.()).toBe(false);
  editor.view.dispatch({ changes: { from: 0, insert: "多 more " } });
  expect(editor.getWordCount()).toBe(markdownCount(editor.getMarkdown()));
  expect(reported).toHaveLength(1);
});
