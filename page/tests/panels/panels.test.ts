// The panel layout part on a bare page: toggles, the reader's own file-panel
// switch, tabs brought to the front, the mode switch widget and a failed save.
import { beforeEach, expect, test, vi } from "vitest";
import { createPanelLayout } from "../../src/panels";
import type { FrameElements } from "../../src/frame";
import { createUiState, type UiState } from "../../src/ui-state";
import { until } from "../until";

let state: UiState;
let setSetting: ReturnType<typeof vi.fn>;
let persistFailed: ReturnType<typeof vi.fn<() => void>>;
let switchMode: ReturnType<typeof vi.fn>;

function build(caret?: { refresh: (instant?: boolean) => void }) {
  document.body.innerHTML = `<main id="workspace">
    <aside id="sidebar"></aside><aside id="outline"></aside>
    <header id="topbar"><button id="toggle-sidebar"></button><button id="toggle-outline"></button>
      <div id="mode-switch"><i class="thumb"></i><button data-mode="reader"></button><button data-mode="rich"></button><button data-mode="source"></button><button data-mode="split"></button></div></header>
    <section id="content"><div id="panes"><div id="source-pane"></div><div id="rich-pane"><div id="editor"></div></div></div></section></main>`;
  const el = (id: string) => document.getElementById(id)!;
  const elements = { sidebar: el("sidebar"), outline: el("outline"), panes: el("panes"), modeSwitch: el("mode-switch"), topbar: el("topbar"), richPane: el("rich-pane"), sourcePane: el("source-pane"), editor: el("editor") } as unknown as FrameElements;
  return createPanelLayout({
    doc: document,
    state,
    elements,
    bridge: { setSetting } as never,
    components: { documents: { switchMode, rememberCurrentPosition: vi.fn() } as never, caret } as never,
    onPersistFailed: persistFailed,
  });
}

beforeEach(() => {
  state = createUiState();
  setSetting = vi.fn(async () => null);
  persistFailed = vi.fn<() => void>();
  switchMode = vi.fn(async () => undefined);
  vi.stubGlobal("innerWidth", 1400);
  vi.stubGlobal("innerHeight", 800);
});

test("toggling the outline shows it, persists it and labels its button", () => {
  const layout = build();
  layout.applyPanelClasses();
  expect(document.getElementById("outline")!.hidden).toBe(true);
  layout.toggleOutline();
  expect(state.settings.outline).toBe(true);
  expect(setSetting).toHaveBeenCalledWith("outline", true);
  const outline = document.getElementById("outline")!;
  expect(outline.hidden).toBe(false);
  expect(outline.dataset.dock).toBe("right");
  expect(document.getElementById("toggle-outline")!.getAttribute("aria-label")).toBe("收起大纲（Mod+Shift+T）");
  expect(document.body.classList.contains("outline-open")).toBe(true);
});

test("the outline lists the mounted document's headings and none while the next one is still mounting", () => {
  const layout = build();
  state.settings.outline = true;
  const headings = [{ level: 1, text: "Previous file", pos: 0 }];
  state.editor = { kind: "rich", headings: () => headings, activeHeading: () => 0 } as never;
  layout.refreshOutline();
  const outline = document.getElementById("outline")!;
  expect([...outline.querySelectorAll(".outline-item")].map((b) => b.textContent)).toEqual(["Previous file"]);
  // A new tab: the old editor is gone, the new one not there yet.
  state.editor = null;
  layout.refreshOutline();
  expect(outline.textContent).toBe("大纲");
  expect(state.headings).toEqual([]);
});

test("while an editor opens, the outline lists the text's headings; an entry clicked then is gone to at once and once the editor is there", () => {
  const layout = build();
  state.settings.outline = true;
  state.editor = null;
  const text = "# Intro\n\n```\n# not a heading\n```\n\n## Usage\n\ntext\n\n# Intro\n\n## Usage\n";
  state.openingText = text;
  const openingJump = vi.fn(() => true);
  state.openingJump = openingJump;
  layout.refreshOutline();
  const outline = document.getElementById("outline")!;
  const items = () => [...outline.querySelectorAll<HTMLButtonElement>(".outline-item")];
  expect(items().map((b) => b.textContent)).toEqual(["Intro", "Usage", "Intro", "Usage"]);
  // The second "Usage", clicked before the editor has the document (and not rendered): marked at once, the
  // opening editor asked to go to its line's start, and gone to again once the editor is there.
  items()[3]!.click();
  expect(items()[3]!.classList.contains("active")).toBe(true);
  expect(openingJump).toHaveBeenCalledExactlyOnceWith(text.lastIndexOf("## Usage"));
  state.openingJump = null;
  const headings = ["Intro", "Usage", "Intro", "Usage"].map((text, i) => ({ level: text === "Intro" ? 1 : 2, text, pos: i * 10 }));
  const scrollToHeading = vi.fn();
  state.openingText = null;
  state.editor = { kind: "rich", headings: () => headings, activeHeading: () => 0, scrollToHeading } as never;
  layout.refreshOutline();
  expect(scrollToHeading).toHaveBeenCalledExactlyOnceWith(headings[3]);
  expect(items()[3]!.classList.contains("active")).toBe(true);
  // Later refreshes leave the place alone.
  layout.refreshOutline();
  expect(scrollToHeading).toHaveBeenCalledTimes(1);
});

test("an entry clicked while the view before is gone and the next one not yet there is gone to once that one's first screen is", () => {
  const layout = build();
  state.settings.outline = true;
  const text = "# Intro\n\ntext\n\n## Usage\n\nmore\n";
  state.editor = { kind: "source", headings: () => [{ level: 1, text: "Intro", pos: 0 }, { level: 2, text: "Usage", pos: 14 }], activeHeading: () => 0 } as never;
  layout.refreshOutline();
  const outline = document.getElementById("outline")!;
  const items = () => [...outline.querySelectorAll<HTMLButtonElement>(".outline-item")];
  // Switching: the source view is gone, the list stays, and 编辑's first screen is not there yet.
  state.editor = null;
  items()[1]!.click();
  expect(items()[1]!.classList.contains("active")).toBe(true);
  const openingJump = vi.fn(() => true);
  state.openingText = text;
  state.openingJump = openingJump;
  layout.refreshOutline();
  expect(items()[1]!.classList.contains("active")).toBe(true);
  expect(openingJump).toHaveBeenCalledExactlyOnceWith(text.indexOf("## Usage"));
  // Refreshed again while it opens: not sent there twice (the user may have scrolled on).
  layout.refreshOutline();
  expect(openingJump).toHaveBeenCalledTimes(1);
});

test("while the reader pages a long text, the outline lists the headings its worker read from the lines, however many", () => {
  const layout = build();
  state.settings.outline = true;
  state.editor = null;
  // More entries than a call takes arguments: the list is still drawn.
  state.openingHeadings = Array.from({ length: 150_000 }, (_, i) => ({ level: 2 + (i % 2), text: `H${i}`, line: i + 1 }));
  layout.refreshOutline();
  const items = document.getElementById("outline")!.querySelectorAll<HTMLButtonElement>(".outline-item");
  expect(items).toHaveLength(150_000);
  expect(items[149_999]!.textContent).toBe("H149999");
  expect(items[0]!.style.paddingLeft).toBe("8px");
  state.openingHeadings = null;
});

test("turning the file panel off while reading leaves the sidebar setting alone", () => {
  const layout = build();
  state.mode = "reader";
  state.readerSidebar = true;
  layout.setPanel("sidebar", false);
  expect(state.readerSidebar).toBe(false);
  expect(state.settings.sidebar).toBe(true);
  expect(setSetting).not.toHaveBeenCalled();
  expect(document.body.classList.contains("sidebar-hidden")).toBe(true);
});

test("with both panels tabbed on the left, toggling the hidden one brings its tab to the front", () => {
  state.settings.outline = true;
  state.settings.panelLayout = { preset: "left", arrangement: "tabs", tab: "outline" };
  const layout = build();
  layout.apply();
  expect(document.getElementById("sidebar")!.hidden).toBe(true);
  expect(document.getElementById("dock-tab-outline")!.getAttribute("aria-selected")).toBe("true");
  layout.toggleSidebar();
  expect(state.settings.sidebar).toBe(true);
  expect(layout.get().preferences.tab).toBe("sidebar");
  expect(document.getElementById("sidebar")!.hidden).toBe(false);
  expect(document.getElementById("sidebar")!.getAttribute("role")).toBe("tabpanel");
  expect(setSetting).toHaveBeenCalledWith("panelLayout", expect.objectContaining({ tab: "sidebar" }));
});

test("a failed save of the layout is reported once", async () => {
  setSetting.mockRejectedValue(new Error("disk full"));
  const layout = build();
  layout.set({ sidebarWidth: 300 });
  await until(() => expect(persistFailed).toHaveBeenCalledTimes(1));
  expect(layout.get().preferences.sidebarWidth).toBe(300);
});

test("the mode switch marks the current view and switches on a click; split is source with the preview", async () => {
  const layout = build();
  state.editor = { kind: "rich", focus: vi.fn() };
  layout.refreshModeSwitch();
  const button = (mode: string) => document.querySelector<HTMLButtonElement>(`#mode-switch button[data-mode="${mode}"]`)!;
  expect(button("rich").classList.contains("on")).toBe(true);
  expect(document.querySelector<HTMLElement>("#mode-switch .thumb")!.style.transform).toBe("translateX(100%)");
  button("split").click();
  await until(() => expect(switchMode).toHaveBeenCalledWith("source", true));
  button("rich").click();
  expect(switchMode).toHaveBeenCalledTimes(1);
});

test("the file panel's button follows the file panel to the right and back", () => {
  const layout = build();
  const button = document.getElementById("toggle-sidebar")!;
  document.querySelector("#topbar")!.insertAdjacentHTML("afterbegin", '<div class="topbar-left"></div>');
  button.className = "icon-button";
  layout.set({ preset: "reverse" });
  expect(button.nextElementSibling?.id).toBe("toggle-outline");
  expect(button.classList.contains("round-button")).toBe(true);
  expect(button.classList.contains("icon-button")).toBe(false);
  layout.set({ preset: "split" });
  expect(button.parentElement?.className).toBe("topbar-left");
  expect(button.classList.contains("icon-button")).toBe(true);
});

test("a switch asked for while another one runs is passed on, not dropped, and the buttons follow", async () => {
  const layout = build();
  state.editor = { kind: "rich", focus: vi.fn() };
  let finish = () => {};
  switchMode.mockImplementationOnce(
    (target: string) =>
      new Promise<void>((resolve) => {
        finish = () => {
          state.mode = target as UiState["mode"];
          resolve();
        };
      }),
  );
  const first = layout.setMode("source");
  // The editor is being replaced: there is none for a moment, and the mode has not changed yet.
  state.editor = null;
  const second = layout.setMode("rich");
  expect(switchMode).toHaveBeenCalledTimes(2);
  expect(switchMode).toHaveBeenLastCalledWith("rich", false);
  finish();
  await Promise.all([first, second]);
  const on = [...document.querySelectorAll("#mode-switch button.on")].map((b) => (b as HTMLElement).dataset.mode);
  expect(on).toEqual(["source"]);
});

test("a click on a mode button while a tab is still opening (no editor yet) is passed on, not dropped", async () => {
  const layout = build();
  state.mode = "rich";
  state.editor = null;
  await layout.setMode("source");
  expect(switchMode).toHaveBeenCalledWith("source", false);
});

test("the drawn caret is placed again once the frame has slid to where a panel change left it", async () => {
  // The panes sit further left without the file panel; the slide runs until `slid` is called.
  vi.spyOn(HTMLElement.prototype, "getBoundingClientRect").mockImplementation(function (this: HTMLElement) {
    const left = this.id === "panes" && !document.body.classList.contains("sidebar-hidden") ? 280 : 0;
    return { left, right: left, top: 0, bottom: 0, width: 0, height: 0, x: left, y: 0, toJSON: () => ({}) } as DOMRect;
  });
  let slid!: () => void;
  const finished = new Promise<void>((resolve) => (slid = resolve));
  const animate = vi.fn(() => ({ finished, cancel: () => undefined }) as unknown as Animation);
  (HTMLElement.prototype as { animate?: unknown }).animate = animate;
  vi.stubGlobal("matchMedia", () => ({ matches: false }));
  const refresh = vi.fn();
  try {
    const layout = build({ refresh });
    layout.applyPanelClasses();
    refresh.mockClear();
    layout.setPanel("sidebar", false);
    expect(animate).toHaveBeenCalledTimes(1);
    const whileSliding = refresh.mock.calls.length;
    await Promise.resolve();
    expect(refresh).toHaveBeenCalledTimes(whileSliding);
    slid();
    await until(() => expect(refresh).toHaveBeenCalledTimes(whileSliding + 1));
    expect(refresh).toHaveBeenLastCalledWith(true);
  } finally {
    delete (HTMLElement.prototype as { animate?: unknown }).animate;
    vi.restoreAllMocks();
  }
});
