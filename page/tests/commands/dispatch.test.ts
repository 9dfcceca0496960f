import { afterEach, describe, expect, it, vi } from "vitest";
import { createCommands } from "../../src/commands";
import type { PageContext } from "../../src/main";
import { createTabRecord, createUiState, type UiState } from "../../src/ui-state";

function setup(state: UiState = createUiState(), collaborators = {}) {
  const documents = {
    saveNow: vi.fn(async () => {}),
    switchToTab: vi.fn(async () => {}),
    openNewTab: vi.fn(async () => {}),
    closeTabWithChecks: vi.fn(async () => true),
    switchMode: vi.fn(async () => {}),
    restoreLatestHistory: vi.fn(async () => {}),
  };
  const findbar = { open: false, show: vi.fn(), go: vi.fn(), close: vi.fn() };
  const bridge = { nativeAction: vi.fn(async () => null), newWindow: vi.fn(async () => null), reveal: vi.fn(async () => null) };
  const context = {
    doc: document,
    state,
    bridge,
    components: { documents, findbar },
  } as unknown as PageContext;
  const commands = createCommands(context, collaborators);
  commands.installShortcuts();
  const press = (init: KeyboardEventInit, target: EventTarget = document.body) => {
    const e = new KeyboardEvent("keydown", { bubbles: true, cancelable: true, ...init });
    target.dispatchEvent(e);
    return e.defaultPrevented;
  };
  return { state, documents, findbar, bridge, commands, press };
}

const editor = (kind: "rich" | "source" | "reader") => ({ kind, focus() {}, command: vi.fn() });

describe("the shortcut dispatcher", () => {
  // Each case's dispatcher stays installed on the shared document; each acts
  // only on its own fakes, so the cases do not see one another.
  afterEach(() => document.body.replaceChildren());

  it("leaves mark keys to the rich editor and runs them through the source editor", () => {
    const t = setup();
    const rich = editor("rich");
    t.state.editor = rich;
    expect(t.press({ code: "KeyB", key: "b", ctrlKey: true })).toBe(false);
    expect(rich.command).not.toHaveBeenCalled();
    const source = editor("source");
    t.state.editor = source;
    t.state.mode = "source";
    expect(t.press({ code: "KeyB", key: "b", ctrlKey: true })).toBe(true);
    expect(source.command).toHaveBeenCalledWith("bold");
  });

  it("leaves tab keys alone with one tab and switches with two", () => {
    const t = setup();
    expect(t.press({ code: "Tab", key: "Tab", ctrlKey: true })).toBe(false);
    expect(t.documents.switchToTab).not.toHaveBeenCalled();
    const second = createTabRecord();
    t.state.tabs.push(second);
    expect(t.press({ code: "Tab", key: "Tab", ctrlKey: true })).toBe(true);
    expect(t.press({ code: "Digit2", key: "2", ctrlKey: true })).toBe(true);
    expect(t.documents.switchToTab.mock.calls).toEqual([[second.id], [second.id]]);
  });

  it("keeps the reader read-only: Ctrl+S does nothing, Ctrl+H finds without replacing", () => {
    const t = setup();
    t.state.mode = "reader";
    t.state.editor = editor("reader");
    t.press({ code: "KeyS", key: "s", ctrlKey: true });
    expect(t.documents.saveNow).not.toHaveBeenCalled();
    t.press({ code: "KeyH", key: "h", ctrlKey: true });
    t.state.mode = "rich";
    t.press({ code: "KeyH", key: "h", ctrlKey: true });
    expect(t.findbar.show.mock.calls).toEqual([[false], [true]]);
    // Restoring needs a save to stick, and the reader never saves.
    t.state.mode = "reader";
    t.commands.run("restore-history");
    expect(t.documents.restoreLatestHistory).not.toHaveBeenCalled();
    t.state.mode = "rich";
    t.commands.run("restore-history");
    expect(t.documents.restoreLatestHistory).toHaveBeenCalledTimes(1);
  });

  it("runs shortcuts while an overlay is open, as anywhere else", () => {
    const t = setup();
    const second = createTabRecord();
    t.state.tabs.push(second);
    const overlay = document.createElement("div");
    overlay.className = "overlay";
    const input = document.createElement("input");
    overlay.append(input);
    document.body.append(overlay);
    for (const init of [
      { code: "KeyW", key: "w", ctrlKey: true },
      { code: "Tab", key: "Tab", ctrlKey: true },
      { code: "KeyT", key: "t", ctrlKey: true },
    ]) expect(t.press(init, input)).toBe(true);
    expect(t.documents.closeTabWithChecks).toHaveBeenCalledTimes(1);
    expect(t.documents.switchToTab).toHaveBeenCalledWith(second.id);
    expect(t.documents.openNewTab).toHaveBeenCalledTimes(1);
  });

  it("leaves keys of commands without a body alone and keeps them out of the palette and menu", () => {
    const t = setup();
    expect(t.press({ code: "KeyL", key: "l", ctrlKey: true, altKey: true })).toBe(false);
    expect(t.commands.has("tidy")).toBe(false);
    expect(t.commands.describe("tidy")).toBeUndefined();
    expect(t.commands.commandPaletteItems().map((i) => i.title)).not.toContain("一键整理格式");
    const tidy = vi.fn();
    const withTidy = setup(createUiState(), { tidy });
    expect(withTidy.commands.describe("tidy")).toEqual({ title: "一键整理格式", keys: "Mod+Alt+L" });
    withTidy.commands.run("tidy");
    expect(tidy).toHaveBeenCalledTimes(1);
  });

  it("ignores keys while an input method composes or with the Meta key", () => {
    const t = setup();
    t.press({ code: "KeyT", key: "t", ctrlKey: true, isComposing: true });
    t.press({ code: "KeyT", key: "t", ctrlKey: true, metaKey: true });
    expect(t.documents.openNewTab).not.toHaveBeenCalled();
    t.press({ code: "KeyT", key: "t", ctrlKey: true });
    expect(t.documents.openNewTab).toHaveBeenCalledTimes(1);
  });
});
