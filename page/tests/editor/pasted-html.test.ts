// Content pasted into the rich editor is saved as it came and shows at once
// as it will after the file is opened again: the editor's document after the
// paste is the one reading the saved Markdown makes.
import type { Node } from "@milkdown/kit/prose/model";
import { afterAll, beforeAll, describe, expect, it, vi } from "vitest";
import { asLatin1, clipboard, stubClipboardEvents } from "./clipboard";
import { mountEach } from "./mount";
import { until } from "../until";

beforeAll(stubClipboardEvents);
afterAll(() => vi.unstubAllGlobals());

/** The blocks of a document, leaving out empty paragraphs (the editor keeps one after a closing table or picture). */
function blocks(doc: Node): unknown[] {
  const out: unknown[] = [];
  doc.forEach((node) => {
    if (node.type.name !== "paragraph" || node.content.size > 0) out.push(node.toJSON());
  });
  return out;
}

describe("HTML and Markdown pasted into the rich editor", () => {
  const mount = mountEach();

  it.each([
    {
      name: "a picture's alternative text stays alternative text",
      data: { "text/html": '<p>前文</p><img src="assets/a.png" alt="描述">' },
      markdown: "前文\n\n![描述](assets/a.png)\n",
    },
    {
      name: "a picture alone on its line is a picture block at once",
      data: { "text/html": '<meta charset="utf-8"><img src="assets/a.png" alt="描述">' },
      markdown: "![描述](assets/a.png)\n",
    },
    {
      name: "a picture's title is its caption",
      data: { "text/html": '<img src="assets/a.png" alt="描述" title="说明">' },
      markdown: '![描述](assets/a.png "说明")\n',
    },
    {
      name: "a picture between words stays inline",
      data: { "text/html": '<p>前<img src="assets/a.png" alt="描述">后</p>' },
      markdown: "前![描述](assets/a.png)后\n",
    },
    {
      name: "a numbered list nested in a numbered list",
      data: { "text/html": "<ol><li>一<ol><li>甲</li><li>乙</li></ol></li><li>二</li></ol>" },
      markdown: "1. 一\n   1. 甲\n   2. 乙\n2. 二\n",
    },
    {
      name: "a numbered list starting at 3, inside a bullet list",
      data: { "text/html": '<ol start="3"><li>三<ul><li>点</li></ul></li><li>四</li></ol>' },
      markdown: "3. 三\n   - 点\n4. 四\n",
    },
    {
      name: "superscripts and subscripts",
      data: { "text/html": "<p>E=mc<sup>2</sup>，H<sub>2</sub>O，x<sup><i>n</i></sup></p>" },
      markdown: "E=mc<sup>2</sup>，H<sub>2</sub>O，x<sup>*n*</sup>\n",
    },
    {
      name: "a table without alignment",
      data: { "text/html": "<table><tr><th>名</th><th>值</th></tr><tr><td>a</td><td>1</td></tr></table>" },
      markdown: "| 名 | 值 |\n| -- | -- |\n| a  | 1  |\n",
    },
    {
      name: "a table's own alignment",
      data: { "text/html": '<table><tr><th style="text-align: center">名</th><th align="right">值</th><th style="text-align: left">注</th></tr><tr><td>a</td><td>1</td><td>x</td></tr></table>' },
      markdown: "|  名 | 值 | 注 |\n| :-: | -: | :- |\n|  a  |  1 | x  |\n",
    },
    {
      name: "a Markdown table pasted as text",
      data: { "text/plain": "|名|值|\n|---|---|\n|a|1|\n" },
      markdown: "| 名 | 值 |\n| -- | -- |\n| a  | 1  |\n",
    },
    {
      name: "Markdown text offered as UTF-8 under a Latin-1 type",
      data: { "text/plain": asLatin1("中文 **粗体**") },
      markdown: "中文 **粗体**\n",
    },
  ])("$name", async ({ data, markdown }) => {
    const m = await mount("");
    m.handle.view.dom.dispatchEvent(clipboard(data));
    await until(() => expect(m.handle.getMarkdown()).toBe(markdown));
    const reopened = await mount(markdown);
    expect(blocks(m.handle.view.state.doc)).toEqual(blocks(reopened.handle.view.state.doc));
  });
});
