import { describe, expect, it } from "vitest";
import { sourceHeadings } from "../../src/source/text";

describe("the source view's headings read as the rich view shows them", () => {
  it.each([
    ["## Node options such as `--harmony`", "Node options such as --harmony"],
    ["## Contributors [![Good first issue](https://img.shields.io/a%21)](https://github.com/x?q=%22a%22) [![C](https://img/c)](https://z)", "Contributors"],
    ['### Flowchart [<a href="https://mermaid.js.org/syntax/flowchart.html">docs</a> - <a href="https://mermaid.live/edit#pako:x">live editor</a>]', "Flowchart [docs - live editor]"],
    ["# [Link text](https://example.com 'title') and <https://example.com>", "Link text and https://example.com"],
    ["## **Bold**, *it*, _em_, ~~gone~~ and snake_case_name", "Bold, it, em, gone and snake_case_name"],
    ["## \\*not emphasis\\* A &amp; B &#20013;", "*not emphasis* A & B 中"],
    ["## ``a ` tick`` and `**kept**`", "a ` tick and **kept**"],
    ["# 中文标题 ##", "中文标题"],
  ])("%s", (line, text) => {
    expect(sourceHeadings(line)).toEqual([{ level: line.indexOf(" "), text, line: 1 }]);
  });
});
