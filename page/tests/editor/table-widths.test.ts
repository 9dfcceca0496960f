// Remembered table widths: the map rules, merging into what another window
// stored, and the colgroup the table view keeps in step with cell widths.

import { afterEach, describe, expect, it, vi } from "vitest";
import "../../src/editor/plugins";
import {
  createTableWidths,
  readWidthMap,
  withEntries,
  withKeyMoved,
  type WidthEntry,
  type WidthMap,
} from "../../src/editor/plugins/table-widths";
import { mountRich, unmount, type Mounted } from "./mount";
import { until } from "../until";

const keys = (n: number, prefix = "/d") => Object.fromEntries(Array.from({ length: n }, (_, i) => [`${prefix}${i}.md`, [[100 + i]] as WidthEntry[]]));

describe("the width map", () => {
  it.each<{ name: string; map: WidthMap; key: string; list: WidthEntry[]; expected: WidthMap | null }>([
    { name: "a new document is added last", map: { "/a.md": [[90]] }, key: "/b.md", list: [null, [120, 200], null], expected: { "/a.md": [[90]], "/b.md": [null, [120, 200], null] } },
    { name: "an equal list changes nothing", map: { "/a.md": [null, [1, 2]] }, key: "/a.md", list: [null, [1, 2]], expected: null },
    { name: "a changed list replaces in place", map: { "/a.md": [[1]], "/b.md": [[2]] }, key: "/a.md", list: [[3]], expected: { "/a.md": [[3]], "/b.md": [[2]] } },
    { name: "all-null removes the document", map: { "/a.md": [[1]], "/b.md": [[2]] }, key: "/a.md", list: [null, null], expected: { "/b.md": [[2]] } },
    { name: "all-null for an unknown document changes nothing", map: { "/a.md": [[1]] }, key: "/x.md", list: [null], expected: null },
    { name: "no tables at all removes the document", map: { "/a.md": [[1]] }, key: "/a.md", list: [], expected: {} },
  ])("$name", ({ map, key, list, expected }) => {
    const next = withEntries(map, key, list);
    expect(next).toEqual(expected);
    if (next) expect(Object.keys(next)).toEqual(Object.keys(expected!));
  });

  it("keeps at most 40 documents, dropping the one stored first", () => {
    const full = keys(40);
    const next = withEntries(full, "/new.md", [[50]])!;
    expect(Object.keys(next)).toHaveLength(40);
    expect(next["/d0.md"]).toBeUndefined();
    expect(Object.keys(next).at(-1)).toBe("/new.md");
    // Updating a stored document drops nothing.
    expect(Object.keys(withEntries(full, "/d0.md", [[1]])!)).toHaveLength(40);
  });

  it("moves a draft's widths to its new path", () => {
    expect(withKeyMoved({ "draft:1": [[1]], "/b.md": [[2]] }, "draft:1", "/a.md")).toEqual({ "/b.md": [[2]], "/a.md": [[1]] });
    expect(withKeyMoved({ "/b.md": [[2]] }, "draft:1", "/a.md")).toBeNull();
    expect(withKeyMoved({ "/b.md": [[2]] }, "/b.md", "/b.md")).toBeNull();
  });

  it("reads only well-formed entries from the stored setting", () => {
    expect(readWidthMap({ "/a.md": [null, [1, 2]], "/b.md": "x", "/c.md": [[1, "2"]], "/d.md": [] })).toEqual({ "/a.md": [null, [1, 2]], "/d.md": [] });
    expect(readWidthMap(null)).toEqual({});
    expect(readWidthMap([1])).toEqual({});
  });
});

describe("two windows", () => {
  it("merges a window's change into what the other stored since it started", async () => {
    let stored: unknown = { "/a.md": [[100]], "draft:1": [[50]] };
    const storage = { read: vi.fn(async () => stored), write: vi.fn(async (map: WidthMap) => void (stored = map)) };
    const one = createTableWidths(storage);
    const two = createTableWidths(storage);
    one.start(stored);
    two.start(stored);
    // Window two saves its draft under a path...
    two.rekey("draft:1", "/one.md");
    await until(() => expect(storage.write).toHaveBeenCalledTimes(1));
    // ...then window one, whose copy still holds the draft, renames its document.
    one.rekey("/a.md", "/b.md");
    await until(() => expect(storage.write).toHaveBeenCalledTimes(2));
    expect(stored).toEqual({ "/one.md": [[50]], "/b.md": [[100]] });
    expect(one.current()).toEqual(stored);
  });

  it("writes its change when the stored map cannot be read", async () => {
    const storage = { read: vi.fn(async () => null), write: vi.fn(async () => null) };
    const widths = createTableWidths(storage);
    widths.start({ "draft:1": [[50]] });
    widths.rekey("draft:1", "/a.md");
    await until(() => expect(storage.write).toHaveBeenCalledWith({ "/a.md": [[50]] }));
    expect(widths.current()).toEqual({ "/a.md": [[50]] });
  });
});

describe("the table view", () => {
  const mounted: Mounted[] = [];
  afterEach(async () => {
    for (const m of mounted.splice(0)) await unmount(m);
  });

  const cols = (m: Mounted, i = 0) =>
    [...m.root.querySelectorAll("table.children")[i]!.querySelectorAll(":scope > colgroup > col")].map((c) => (c as HTMLElement).style.width);

  it("keeps a colgroup in step with the cells' widths, with an 80 px floor for columns without one", async () => {
    const m = await mountRich("| a | b | c |\n| - | - | - |\n| 1 | 2 | 3 |\n\ntext\n\n| x | y |\n| - | - |\n| 1 | 2 |\n");
    mounted.push(m);
    expect(cols(m)).toEqual(["", "", ""]);
    const { view } = m.handle;
    const table = m.root.querySelectorAll<HTMLTableElement>("table.children")[0]!;
    expect(table.firstElementChild!.tagName).toBe("COLGROUP");
    // What the column-resizing plug-in does when a border is dragged: widths on the column's cells.
    const setWidth = (column: number, width: number) => {
      const tr = view.state.tr;
      view.state.doc.firstChild!.forEach((row, rowOffset) => {
        let offset = 0;
        row.forEach((cell, cellOffset, index) => {
          if (index === column) tr.setNodeMarkup(1 + rowOffset + 1 + cellOffset, undefined, { ...cell.attrs, colwidth: [width] });
          offset += cell.nodeSize;
        });
      });
      view.dispatch(tr);
    };
    setWidth(1, 240);
    expect(cols(m)).toEqual(["", "240px", ""]);
    expect(table.style.width).toBe("");
    expect(table.style.minWidth).toBe(`${80 + 240 + 80}px`);
    setWidth(0, 100);
    setWidth(2, 120);
    expect(cols(m)).toEqual(["100px", "240px", "120px"]);
    expect(table.style.width).toBe("460px");
    expect(table.style.minWidth).toBe("");
    expect(cols(m, 1)).toEqual(["", ""]);
    // Widths are not Markdown: the text stays as it was.
    expect(m.handle.getMarkdown()).toBe("| a | b | c |\n| - | - | - |\n| 1 | 2 | 3 |\n\ntext\n\n| x | y |\n| - | - |\n| 1 | 2 |\n");
  });
});
