// The panel layout part of the page: places the file list and the outline,
// fills the outline, drives the mode switch, focus mode, the split preview and
// the panes' scroll handling. Built once by the page's start-up.

import type { ShellBridge } from "../bridge";
import type { ModeChoice } from "../documents/editor";
import type { HeadingEntry } from "../editor/handle";
import { report } from "../errors";
import type { FrameElements } from "../frame";
import { freeEscape, takeEscape } from "../keys";
import type { Components } from "../parts";
import type { UiState } from "../ui-state";
import { normalise, normalisedOffsets } from "../markdown/line-breaks";
import { computeLayout, normalizeLayout, widthField, MIN_WIDTH, MAX_WIDTH, type LayoutPreferences, type LayoutResult, type Panel, type Side } from "./layout";
import { createOutline } from "./outline";
import { entryNamed, headingAboveLine, headingAtOffset, lineStart, renderedHeading } from "./opening-outline";
import { sourceHeadings } from "../source/text";
import { createSplitFollower } from "./split-follow";

export const TEXT = {
  collapse: "收起",
  show: "显示",
  sidebarName: "文件列表",
  outlineName: "大纲",
  scrim: "收起侧栏",
  resizeWidth: "调整侧栏宽度",
  resizeStack: "调整文件与大纲的高度",
  dockTabs: "文件与大纲",
  dockSidebar: "文件",
  dockOutline: "大纲",
} as const;

export const PANEL_KEYS: Record<Panel, string> = { sidebar: "Mod+Shift+L", outline: "Mod+Shift+T" };
const OUTLINE_REFRESH_MS = 300;
const PREVIEW_REFRESH_MS = 250;
const REMEMBER_AFTER_SCROLL_MS = 800;
const KEY_STEP_PX = 12;
// The rich editor's own measures (its module loads with it, not with the frame): a heading jumped to lands this far
// below the pane's top, and counts as the current one while its top is at most this far below it.
const HEADING_GAP = 12;
const ACTIVE_LINE = 80;
const KEY_STEP_RATIO = 0.05;

interface DocumentsApi {
  switchMode?(target: ModeChoice, split?: boolean): Promise<unknown>;
  rememberCurrentPosition(): unknown;
}

interface EditorLike {
  kind: string;
  focus(): void;
  getPosition?(): unknown;
  setPosition?(position: unknown): void;
  headings?(): HeadingEntry[];
  activeHeading?(list: HeadingEntry[]): number;
  scrollToHeading?(heading: HeadingEntry): void;
  snapshot?(): unknown;
  matches?(snapshot: unknown): boolean;
  getMarkdownAsync?(snapshot?: unknown): Promise<string>;
  view?: { dom?: Element } | null;
}

export interface LayoutContext {
  doc: Document;
  state: UiState;
  elements: FrameElements;
  bridge: ShellBridge;
  components: Components;
  keyLabel?: (keys: string) => string;
  onPersistFailed(): void;
}

export interface PanelLayout {
  // the page's seam
  applyPanelClasses(): void;
  setFocusMode(on: boolean): void;
  // what the documents component calls
  apply(): void;
  setPanel(panel: Panel, on: boolean): void;
  refreshModeSwitch(): void;
  refreshOutline(): void;
  scheduleOutlineRefresh(): void;
  schedulePreviewRefresh(): void;
  resetPreview(): void;
  // what commands call
  /** The commands "toggle-sidebar" and "toggle-outline". */
  toggle(panel: Panel): void;
  toggleOutline(): void;
  toggleSidebar(): void;
  /** The mode switch: "split" is source with the preview beside it. */
  setMode(choice: ModeChoice): Promise<void>;
  get(): { preferences: LayoutPreferences; sidebar: boolean; outline: boolean; compact: boolean };
  subscribe(listener: (layout: LayoutResult) => void): () => void;
  set(patch: Partial<LayoutPreferences>): void;
  visibility(panel: Panel, on: boolean): void;
  dispose(): void;
}

const frameOf = (win: Window, run: () => void) => win.requestAnimationFrame(run);

export function createPanelLayout(ctx: LayoutContext): PanelLayout {
  const { doc, state, elements, bridge } = ctx;
  const win = doc.defaultView ?? window;
  const documents = () => ctx.components.documents as (DocumentsApi & object) | undefined;
  const editor = () => state.editor as EditorLike | null;
  const listeners = new Set<(layout: LayoutResult) => void>();
  const disposers: (() => void)[] = [];
  let drawer: Panel | null = null;
  let last: LayoutResult | null = null;
  let dragging = false;

  // An entry clicked while the editor is still opening (the list read from the text): the editor goes there
  // once it has the document, to the heading of that text, counted as often.
  // `sent`: the opening editor was sent there already. One clicked while the view before has gone and the next
  // one's first screen is not there yet (the list stays over a switch) is sent once that screen is.
  let pendingHeading: { text: string; nth: number; sent: boolean } | null = null;
  const outline = createOutline(elements.outline, (heading, index) => {
    const e = editor();
    if (e?.scrollToHeading) {
      pendingHeading = null;
      e.scrollToHeading(heading);
      return;
    }
    const list = state.headings as HeadingEntry[];
    const nth = list.slice(0, index).filter((h) => h.text === heading.text).length;
    pendingHeading = { text: heading.text, nth, sent: state.openingText !== null };
    outline.setActive(index);
    goWhileOpening(heading);
  });

  /** While the rich editor opens: to `heading` at once when its first screens have it rendered (the caret follows
   * with the editor), else that heading's neighbourhood goes in first, when it can; the rest goes in around it. */
  function goWhileOpening(heading: HeadingEntry) {
    const text = state.openingText;
    if (text === null) return;
    const shown = renderedHeading(elements.editor, heading.text);
    const line = (heading as { line?: unknown }).line;
    if (shown) {
      const pane = elements.richPane;
      pane.scrollTop += shown.getBoundingClientRect().top - pane.getBoundingClientRect().top - HEADING_GAP;
    } else if (typeof line === "number") state.openingJump?.(lineStart(text, line));
  }

  /** While the editor opens: the entry of the heading its first screens show above the line, when one is rendered. */
  function openingActive(headings: HeadingEntry[], current: number): number {
    const line = elements.richPane.getBoundingClientRect().top + ACTIVE_LINE;
    const el = headingAboveLine(elements.editor, line);
    const named = el ? entryNamed(headings, el.textContent ?? "", current) : -1;
    return named >= 0 ? named : current;
  }

  // ---- editor position around layout changes -------------------------------------------------

  function capture(): () => void {
    const e = editor();
    const position = e?.getPosition?.();
    return () => {
      if (!e || position == null) return;
      frameOf(win, () => {
        if (editor() === e) e.setPosition?.(position);
      });
    };
  }

  const persist = (key: string, value: unknown) =>
    bridge.setSetting(key, value).catch((e: unknown) => {
      report(`set_setting ${key} failed`)(e);
      ctx.onPersistFailed();
    });

  const preferences = () => normalizeLayout(state.settings.panelLayout);
  const panelOn = (panel: Panel) =>
    panel === "sidebar" ? (state.mode === "reader" ? state.readerSidebar : state.settings.sidebar !== false) : state.settings.outline === true;

  // ---- the controls the layout places ------------------------------------------------------

  const scrim = doc.createElement("button");
  scrim.type = "button";
  scrim.className = "drawer-scrim";
  scrim.setAttribute("aria-label", TEXT.scrim);
  scrim.hidden = true;
  const grips: Record<Side, HTMLElement> = { left: makeGrip("left"), right: makeGrip("right") };
  const divider = doc.createElement("div");
  divider.className = "panel-divider";
  divider.setAttribute("role", "separator");
  divider.setAttribute("aria-orientation", "horizontal");
  divider.setAttribute("aria-label", TEXT.resizeStack);
  divider.setAttribute("aria-valuemin", "25");
  divider.setAttribute("aria-valuemax", "75");
  divider.tabIndex = 0;
  divider.hidden = true;
  const dockTabs = doc.createElement("div");
  dockTabs.className = "dock-tabs";
  dockTabs.setAttribute("role", "tablist");
  dockTabs.setAttribute("aria-label", TEXT.dockTabs);
  dockTabs.hidden = true;
  const dockTab = (panel: Panel, label: string) => {
    const tab = doc.createElement("button");
    tab.type = "button";
    tab.id = `dock-tab-${panel}`;
    tab.setAttribute("role", "tab");
    tab.textContent = label;
    tab.addEventListener("click", () => set({ tab: panel }));
    return tab;
  };
  dockTabs.append(dockTab("sidebar", TEXT.dockSidebar), dockTab("outline", TEXT.dockOutline));
  dockTabs.addEventListener("keydown", (e) => {
    const choice: Panel | null =
      e.key === "ArrowLeft" || e.key === "ArrowRight"
        ? preferences().tab === "sidebar"
          ? "outline"
          : "sidebar"
        : e.key === "Home"
          ? "sidebar"
          : e.key === "End"
            ? "outline"
            : null;
    if (!choice) return;
    e.preventDefault();
    set({ tab: choice });
    doc.getElementById(`dock-tab-${choice}`)?.focus();
  });
  const workspace = elements.panes.closest("main") ?? doc.body;
  workspace.append(scrim, grips.left, grips.right, divider, dockTabs);

  function makeGrip(side: Side): HTMLElement {
    const grip = doc.createElement("div");
    grip.className = `panel-grip ${side}`;
    grip.setAttribute("role", "separator");
    grip.setAttribute("aria-orientation", "vertical");
    grip.setAttribute("aria-label", TEXT.resizeWidth);
    grip.setAttribute("aria-valuemin", String(MIN_WIDTH));
    grip.setAttribute("aria-valuemax", String(MAX_WIDTH));
    grip.tabIndex = 0;
    grip.hidden = true;
    return grip;
  }

  function sideField(side: Side) {
    const p = preferences();
    const first = last?.groups[side][0] ?? (side === "left" ? "sidebar" : "outline");
    return widthField(p, first);
  }

  for (const side of ["left", "right"] as const) {
    const grip = grips[side];
    let restore: (() => void) | null = null;
    grip.addEventListener("pointerdown", (e) => {
      if (e.button !== 0) return;
      grip.setPointerCapture?.(e.pointerId);
      dragging = true;
      restore = capture();
    });
    grip.addEventListener("pointermove", (e) => {
      if (!dragging || !restore) return;
      const width = side === "left" ? e.clientX - 8 : win.innerWidth - e.clientX - 8;
      state.settings.panelLayout = normalizeLayout({ ...preferences(), [sideField(side)]: width });
      apply();
    });
    const release = () => {
      if (!restore) return;
      dragging = false;
      void persist("panelLayout", preferences());
      restore();
      restore = null;
    };
    grip.addEventListener("pointerup", release);
    grip.addEventListener("pointercancel", release);
    grip.addEventListener("lostpointercapture", release);
    grip.addEventListener("keydown", (e) => {
      if (e.key !== "ArrowLeft" && e.key !== "ArrowRight") return;
      e.preventDefault();
      const wider = (e.key === "ArrowRight") === (side === "left");
      const field = sideField(side);
      set({ [field]: preferences()[field] + (wider ? KEY_STEP_PX : -KEY_STEP_PX) });
    });
  }
  divider.addEventListener("keydown", (e) => {
    if (e.key !== "ArrowUp" && e.key !== "ArrowDown" || !last?.divider) return;
    e.preventDefault();
    const up = e.key === "ArrowUp";
    // The divider moves in the pointing direction: up shrinks the first panel.
    const sign = last.divider.first === "sidebar" ? (up ? -1 : 1) : up ? 1 : -1;
    set({ ratio: preferences().ratio + sign * KEY_STEP_RATIO });
  });
  scrim.addEventListener("click", () => {
    const restore = capture();
    drawer = null;
    apply();
    restore();
  });

  // ---- applying -------------------------------------------------------------------------

  const cssNumber = (name: string, fallback: number) => {
    const value = parseFloat(win.getComputedStyle(doc.documentElement).getPropertyValue(name));
    return Number.isFinite(value) ? value : fallback;
  };

  function apply() {
    const result = computeLayout({
      preferences: state.settings.panelLayout,
      on: { sidebar: panelOn("sidebar"), outline: panelOn("outline") },
      width: win.innerWidth,
      height: win.innerHeight,
      inset: cssNumber("--inset", 8),
      header: cssNumber("--topbar-h", 44),
      focus: doc.body.classList.contains("focus"),
      drawer,
      split: state.mode === "source" && state.split,
    });
    if (result.sides.sidebar !== last?.sides.sidebar) placeSidebarToggle(result.sides.sidebar);
    last = result;
    doc.body.classList.toggle("panels-compact", result.compact);
    // On the root, so that what floats outside the workspace (toasts, the tidy hint) keeps clear of the panels too.
    const host = doc.documentElement;
    host.style.setProperty("--layout-content-left", `${result.content.left}px`);
    host.style.setProperty("--layout-content-right", `${result.content.right}px`);
    for (const panel of ["sidebar", "outline"] as const) {
      const el = elements[panel];
      const box = result.boxes[panel];
      el.hidden = !box.visible;
      el.inert = !box.visible;
      el.dataset.dock = box.side;
      if (result.tabs) {
        el.setAttribute("role", "tabpanel");
        el.setAttribute("aria-labelledby", `dock-tab-${panel}`);
      } else {
        el.removeAttribute("role");
        el.removeAttribute("aria-labelledby");
      }
      if (box.visible) {
        Object.assign(el.style, { position: "absolute", left: `${box.x}px`, top: `${box.y}px`, width: `${box.width}px`, height: `${box.height}px` });
      }
      const button = doc.getElementById(`toggle-${panel}`);
      if (button) {
        button.classList.toggle("on", box.visible);
        button.setAttribute("aria-pressed", String(box.visible));
        const label = `${box.visible ? TEXT.collapse : TEXT.show}${panel === "sidebar" ? TEXT.sidebarName : TEXT.outlineName}（${ctx.keyLabel?.(PANEL_KEYS[panel]) ?? PANEL_KEYS[panel]}）`;
        button.setAttribute("aria-label", label);
        button.title = label;
      }
    }
    dockTabs.hidden = !result.tabs;
    if (result.tabs) {
      const t = result.tabs;
      Object.assign(dockTabs.style, { position: "absolute", left: `${t.x}px`, top: `${t.y}px`, width: `${t.width}px`, height: `${t.height}px` });
      for (const tab of dockTabs.querySelectorAll("button")) {
        tab.setAttribute("aria-selected", String(tab.id === `dock-tab-${result.preferences.tab}`));
      }
    }
    scrim.hidden = !(result.compact && (result.boxes.sidebar.visible || result.boxes.outline.visible));
    doc.body.classList.toggle("drawer-open", !scrim.hidden);
    for (const side of ["left", "right"] as const) {
      const grip = grips[side];
      const box = result.grips[side];
      grip.hidden = !box;
      if (box) {
        Object.assign(grip.style, { left: `${box.x}px`, top: `${box.y}px`, width: `${box.width}px`, height: `${box.height}px` });
        grip.setAttribute("aria-valuenow", String(Math.round(result.widths[side] ?? 0)));
      }
    }
    divider.hidden = !result.divider;
    if (result.divider) {
      const d = result.divider;
      Object.assign(divider.style, { left: `${d.x}px`, top: `${d.y}px`, width: `${d.width}px`, height: `${d.height}px` });
      divider.setAttribute("aria-valuenow", String(Math.round(result.preferences.ratio * 100)));
    }
    for (const listener of listeners) listener(result);
  }

  /** The file panel's button sits on the side of the file panel. */
  function placeSidebarToggle(side: Side) {
    const button = doc.getElementById("toggle-sidebar");
    const outlineButton = doc.getElementById("toggle-outline");
    const left = doc.querySelector(".topbar-left");
    if (!button) return;
    if (side === "right" && outlineButton) {
      outlineButton.before(button);
      button.classList.replace("icon-button", "round-button");
    } else if (side === "left" && left) {
      left.prepend(button);
      button.classList.replace("round-button", "icon-button");
    }
  }

  function set(patch: Partial<LayoutPreferences>) {
    const restore = capture();
    state.settings.panelLayout = normalizeLayout({ ...preferences(), ...patch });
    apply();
    void persist("panelLayout", state.settings.panelLayout);
    restore();
  }

  /** Slides the frame's parts from where they were to where the change puts them. */
  function animateFrameChange(change: () => void) {
    const moving = [elements.panes, elements.modeSwitch, doc.querySelector(".topbar-left"), doc.querySelector("#topbar .actions")].filter(
      (el): el is HTMLElement => el instanceof HTMLElement,
    );
    const before = moving.map((el) => el.getBoundingClientRect().left);
    for (const el of moving) for (const a of el.getAnimations?.() ?? []) a.cancel();
    change();
    if (win.matchMedia?.("(prefers-reduced-motion: reduce)").matches) return;
    const style = win.getComputedStyle(doc.documentElement);
    const duration = parseFloat(style.getPropertyValue("--t-small")) * (style.getPropertyValue("--t-small").includes("ms") ? 1 : 1000) || 200;
    const easing = style.getPropertyValue("--ease").trim() || "ease";
    const sliding: Promise<unknown>[] = [];
    moving.forEach((el, i) => {
      const dx = before[i]! - el.getBoundingClientRect().left;
      if (Math.abs(dx) <= 0.5) return;
      const animation = el.animate?.([{ transform: `translateX(${dx}px)` }, { transform: "translateX(0)" }], { duration, easing });
      if (animation) sliding.push(animation.finished);
    });
    // The drawn caret was placed while the editor was still sliding; it goes where the text came to rest.
    if (sliding.length > 0) void Promise.allSettled(sliding).then(() => refreshCaret());
  }

  function refreshCaret() {
    (ctx.components.caret as { refresh?: (instant?: boolean) => void } | undefined)?.refresh?.(true);
  }

  function applyPanelClasses() {
    const sidebarOff = state.mode === "reader" ? !state.readerSidebar : state.settings.sidebar === false;
    doc.body.classList.toggle("sidebar-hidden", sidebarOff);
    doc.body.classList.toggle("outline-open", state.settings.outline === true);
    apply();
    refreshCaret();
  }

  function setPanel(panel: Panel, on: boolean) {
    const restore = capture();
    if (panel === "sidebar" && state.mode === "reader") {
      state.readerSidebar = on;
    } else {
      state.settings[panel] = on;
      void persist(panel, on);
    }
    animateFrameChange(applyPanelClasses);
    if (panel === "outline" && on) refreshOutline();
    restore();
  }

  function toggle(panel: Panel) {
    if (last?.compact) {
      const restore = capture();
      if (drawer === panel) drawer = null;
      else {
        if (!panelOn(panel)) {
          if (panel === "sidebar" && state.mode === "reader") state.readerSidebar = true;
          else {
            state.settings[panel] = true;
            void persist(panel, true);
          }
          applyPanelClasses();
        }
        drawer = panel;
      }
      apply();
      if (panel === "outline" && drawer === "outline") refreshOutline();
      restore();
      return;
    }
    const p = preferences();
    const onSide = last?.groups[last.sides[panel]] ?? [];
    if (panelOn(panel) && p.arrangement === "tabs" && onSide.length === 2 && p.tab !== panel) {
      set({ tab: panel });
      return;
    }
    setPanel(panel, !panelOn(panel));
  }

  function setFocusMode(on: boolean) {
    state.focus = on;
    animateFrameChange(() => {
      doc.body.classList.toggle("focus", on);
      doc.body.classList.remove("reveal-topbar");
      apply();
    });
    editor()?.focus();
  }

  // ---- mode switch ---------------------------------------------------------------------------

  const modeButtons = () => [...elements.modeSwitch.querySelectorAll<HTMLButtonElement>("button[data-mode]")];
  const currentChoice = (): ModeChoice => (state.split ? "split" : state.mode);

  function refreshModeSwitch() {
    const buttons = modeButtons();
    let index = buttons.findIndex((b) => b.dataset.mode === currentChoice());
    if (index < 0) index = 0;
    buttons.forEach((b, i) => {
      b.classList.toggle("on", i === index);
      b.setAttribute("aria-selected", String(i === index));
    });
    const thumb = elements.modeSwitch.querySelector<HTMLElement>(".thumb");
    if (thumb) thumb.style.transform = `translateX(${index * 100}%)`;
  }

  /** Switches asked for and not yet done. */
  let switching = 0;

  async function setMode(choice: ModeChoice) {
    // While a switch is under way, or a tab or a document is still opening
    // (no editor yet), the editor is being replaced and the mode may be about
    // to change: a request then joins the documents' queue and is judged
    // there once the one before has finished, never dropped here.
    if (switching === 0 && state.editor && choice === currentChoice()) return;
    const switcher = documents()?.switchMode;
    if (!switcher) return;
    const target = choice === "split" ? "source" : choice;
    switching++;
    try {
      await switcher(target, choice === "split");
    } finally {
      switching--;
      refreshModeSwitch();
      applyPanelClasses();
      refreshOutline();
      if (state.split) follower.schedule();
    }
  }

  const onModeClick = (e: MouseEvent) => {
    const button = (e.target as Element | null)?.closest?.("button[data-mode]") as HTMLButtonElement | null;
    if (!button) return;
    const choice = button.dataset.mode as ModeChoice;
    setMode(choice).catch(report("switching the mode failed"));
  };
  elements.modeSwitch.addEventListener("click", onModeClick);
  disposers.push(() => elements.modeSwitch.removeEventListener("click", onModeClick));

  // ---- outline --------------------------------------------------------------------------------

  function refreshOutline() {
    if (state.settings.outline !== true) return;
    const e = editor();
    if (!e?.headings) {
      if (state.openingText !== null || state.openingHeadings !== null) {
        // Still opening: the headings as the text has them, until the editor has the document.
        const headings: HeadingEntry[] = state.openingHeadings ?? sourceHeadings(state.openingText!);
        state.headings = headings;
        // Marked from the place the editor opened at, as the editor will once it has the document.
        // (The reader's early list comes without the text; the reader marks its own place once it pages.)
        const at = state.openingText !== null ? headingAtOffset(headings, state.openingText, state.openingAt) : -1;
        const pending = pendingHeading;
        const wanted = pending ? headings.filter((h) => h.text === pending.text)[pending.nth] : undefined;
        outline.update(headings, wanted ? headings.indexOf(wanted) : openingActive(headings, at));
        if (wanted && pending && !pending.sent && state.openingText !== null) {
          pending.sent = true;
          goWhileOpening(wanted);
        }
        return;
      }
      // Between two documents: the one that is going away no longer has its headings shown.
      state.headings = [];
      pendingHeading = null;
      outline.clear();
      return;
    }
    const headings = e.headings();
    state.headings = headings;
    const pending = pendingHeading;
    pendingHeading = null;
    const wanted = pending ? headings.filter((h) => h.text === pending.text)[pending.nth] : undefined;
    if (wanted && e.scrollToHeading) {
      outline.update(headings, headings.indexOf(wanted));
      e.scrollToHeading(wanted);
      return;
    }
    outline.update(headings, headings.length > 0 ? (e.activeHeading?.(headings) ?? -1) : -1);
  }

  let outlineTimer: ReturnType<typeof setTimeout> | undefined;
  function scheduleOutlineRefresh() {
    if (state.settings.outline !== true) return;
    clearTimeout(outlineTimer);
    outlineTimer = setTimeout(refreshOutline, OUTLINE_REFRESH_MS);
  }

  // ---- split preview ---------------------------------------------------------------------------

  // The file's text with plain line breaks, made once per text (the follower asks again after every change).
  let plainRaw: { raw: string; plain: string } | null = null;
  const follower = createSplitFollower({
    sourcePane: elements.sourcePane,
    previewPane: elements.richPane,
    source: () => {
      const e = editor();
      return state.split && e?.kind === "source" ? ((e.view ?? null) as never) : null;
    },
    preview: () => (state.split ? (((state.preview as EditorLike | null)?.view ?? null) as never) : null),
    knownOffsets: (text) => {
      const preview = state.preview as { blockOffsets?(text: string): number[] | null } | null;
      const own = preview?.blockOffsets?.(text);
      if (own) return own;
      // The preview opened with the file's own text, CRLF line breaks and all, which the source view shows as LF.
      const raw = state.doc.raw;
      if (!raw.includes("\r")) return null;
      if (plainRaw?.raw !== raw) plainRaw = { raw, plain: normalise(raw) };
      if (plainRaw.plain !== text) return null;
      const offsets = preview?.blockOffsets?.(raw);
      return offsets ? normalisedOffsets(raw, offsets) : null;
    },
  });
  disposers.push(() => follower.stop());
  // The caret moved by a click or a key without the source pane scrolling: the preview shows its block.
  const onCaretMoved = () => {
    if (state.split) follower.schedule();
  };
  for (const type of ["keyup", "pointerup"] as const) {
    elements.sourcePane.addEventListener(type, onCaretMoved, { passive: true });
    disposers.push(() => elements.sourcePane.removeEventListener(type, onCaretMoved));
  }

  let previewTimer: ReturnType<typeof setTimeout> | undefined;
  let previewApplied: string | null = null;
  function schedulePreviewRefresh() {
    if (!state.preview) return;
    const e = editor();
    const snapshot = e?.snapshot?.();
    clearTimeout(previewTimer);
    previewTimer = setTimeout(() => {
      const current = editor();
      if (!current || current !== e || !current.getMarkdownAsync) return;
      current
        .getMarkdownAsync(snapshot)
        .then((text) => {
          if (editor() !== e || !e.matches?.(snapshot) || text === previewApplied) return;
          const preview = state.preview as { setMarkdown?: (text: string) => void } | null;
          if (!preview?.setMarkdown) return;
          previewApplied = text;
          preview.setMarkdown(text);
          // The new text is laid out by the next frame; the preview goes back where the source is.
          follower.schedule();
        })
        .catch(report("the split preview failed"));
    }, PREVIEW_REFRESH_MS);
  }
  function resetPreview() {
    clearTimeout(previewTimer);
    previewApplied = null;
  }

  // ---- pane scrolling --------------------------------------------------------------------------

  let scrollFrame = 0;
  let rememberTimer: ReturnType<typeof setTimeout> | undefined;
  const onPaneScroll = (event: Event) => {
    const pane = event.currentTarget as HTMLElement;
    if (!scrollFrame) {
      scrollFrame = frameOf(win, () => {
        scrollFrame = 0;
        const e = editor();
        if (state.settings.outline === true && e?.activeHeading && Array.isArray(state.headings)) {
          outline.setActive(e.activeHeading(state.headings as HeadingEntry[]));
        } else if (state.settings.outline === true && !e && state.openingText !== null) {
          outline.setActive(openingActive(state.headings as HeadingEntry[], outline.active()));
        }
        if (state.split && pane === elements.sourcePane) follower.follow();
      });
    }
    clearTimeout(rememberTimer);
    rememberTimer = setTimeout(() => void documents()?.rememberCurrentPosition(), REMEMBER_AFTER_SCROLL_MS);
  };
  for (const pane of [elements.richPane, elements.sourcePane]) {
    pane.addEventListener("scroll", onPaneScroll, { passive: true });
    disposers.push(() => pane.removeEventListener("scroll", onPaneScroll));
  }

  // ---- window ------------------------------------------------------------------------------------

  const onResize = () => {
    if (!dragging) apply();
  };
  const onKey = (e: KeyboardEvent) => {
    if (drawer && last?.compact && freeEscape(e)) {
      takeEscape(e);
      drawer = null;
      apply();
    }
  };
  const onMove = (e: MouseEvent) => {
    if (!state.focus) return;
    const overTop = e.clientY < 48 || (e.target instanceof Node && elements.topbar.contains(e.target));
    doc.body.classList.toggle("reveal-topbar", overTop);
  };
  win.addEventListener("resize", onResize);
  doc.addEventListener("keydown", onKey);
  doc.addEventListener("mousemove", onMove);
  disposers.push(
    () => win.removeEventListener("resize", onResize),
    () => doc.removeEventListener("keydown", onKey),
    () => doc.removeEventListener("mousemove", onMove),
  );

  return {
    applyPanelClasses,
    setFocusMode,
    apply,
    setPanel: (panel, on) => setPanel(panel, on),
    refreshModeSwitch,
    refreshOutline,
    scheduleOutlineRefresh,
    schedulePreviewRefresh,
    resetPreview,
    toggle,
    toggleOutline: () => toggle("outline"),
    toggleSidebar: () => toggle("sidebar"),
    setMode,
    get: () => ({
      preferences: preferences(),
      sidebar: last?.boxes.sidebar.visible ?? false,
      outline: last?.boxes.outline.visible ?? false,
      compact: last?.compact ?? false,
    }),
    subscribe(listener) {
      listeners.add(listener);
      if (last) listener(last);
      return () => listeners.delete(listener);
    },
    set,
    visibility: (panel, on) => setPanel(panel, on),
    dispose() {
      for (const d of disposers.splice(0)) d();
      clearTimeout(outlineTimer);
      clearTimeout(previewTimer);
      clearTimeout(rememberTimer);
      scrim.remove();
      grips.left.remove();
      grips.right.remove();
      divider.remove();
      dockTabs.remove();
    },
  };
}

/** The factory for the page's `layout` seam. */
export function panelLayoutPart(options: { keyLabel?: (keys: string) => string } = {}) {
  return (context: Omit<LayoutContext, "keyLabel">): PanelLayout => createPanelLayout({ ...context, ...options });
}
