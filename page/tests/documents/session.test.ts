import { describe, expect, it } from "vitest";
import { inRecordedOrder, readSession, writeSession } from "../../src/documents/session";

describe("the tabs' session kept for a page brought back after a crash", () => {
  it("puts the tabs in the recorded order, those it does not name after them in their own order", () => {
    const tabs = [{ id: "tab-1" }, { id: "tab-2" }, { id: "tab-4" }, {}, { id: "tab-3" }];
    expect(inRecordedOrder(tabs, ["tab-3", "tab-1", "tab-2"]).map((t) => t.id)).toEqual(["tab-3", "tab-1", "tab-2", "tab-4", undefined]);
    expect(inRecordedOrder(tabs, []).map((t) => t.id)).toEqual(["tab-1", "tab-2", "tab-4", undefined, "tab-3"]);
  });

  it("reads back what was written, and drops what it cannot trust", () => {
    const position = { mode: "source", anchor: 12, scrollTop: 300 };
    writeSession(window, {
      order: ["tab-2", "tab-1"],
      views: { "tab-1": { mode: "source", split: true, position }, "tab-2": { mode: "rich", split: true, position: null } },
    });
    expect(readSession(window)).toEqual({
      order: ["tab-2", "tab-1"],
      views: { "tab-1": { mode: "source", split: true, position }, "tab-2": { mode: "rich", split: false, position: null } },
    });
    window.sessionStorage.setItem("tolva-tabs", JSON.stringify({ order: ["tab-1", 7], views: { "tab-1": { mode: "diagram" }, "tab-2": null } }));
    expect(readSession(window)).toEqual({ order: ["tab-1"], views: {} });
    window.sessionStorage.setItem("tolva-tabs", "{not json");
    expect(readSession(window)).toBeNull();
    window.sessionStorage.removeItem("tolva-tabs");
    expect(readSession(window)).toBeNull();
  });
});
