// The settings dialog, the overlay of every command with its keys, and the
// licence notices. Each exists at most once; opening one again replaces it.
import type { UpdateStatus, VoiceStatus } from "../bridge";
import { commandGroups } from "../commands/table";
import { keyLabel } from "../keys";
import type { PageSettings } from "../ui-state";
import { mountLayoutControls, layoutSummary, type LayoutManager } from "./layout-controls";
import { button, element, openOverlay } from "../overlay";
import { aiStateText, updateLine, voiceStateText } from "./summaries";
import { TEXT } from "./texts";
import "./settings.css";

export { siteLinks, SITE_ADDRESS, relativeTime, updateLine, aiStateText, voiceStateText } from "./summaries";
export { TEXT as SETTINGS_TEXT } from "./texts";

type ThemeChoice = "system" | "light" | "dark";

export interface ThemeControl {
  getTheme(): { setting: ThemeChoice };
  onThemeChange(listener: (info: { setting: ThemeChoice }) => void): () => void;
  setTheme(value: ThemeChoice): void;
}

export interface SettingsOptions {
  doc?: Document;
  settings: PageSettings;
  setPanel(panel: "sidebar" | "outline", on: boolean): void;
  layout?: LayoutManager;
  layoutExpanded?: boolean;
  run(id: string): void;
  theme: ThemeControl;
  version?: string;
  /** The shell's own version query. */
  appVersion?: () => Promise<string>;
  aiStatus?: () => Promise<{ hasKey?: boolean; model?: string; baseUrl?: string }>;
  voice?: { status(): Promise<Partial<VoiceStatus>> };
  update?: { status(): Promise<Partial<UpdateStatus>> };
  onClose?: () => void;
  now?: () => number;
}

function row(doc: Document, label: string, note?: string): { row: HTMLElement; side: HTMLElement; state: HTMLElement } {
  const r = element(doc, "div", "settings-row");
  const text = element(doc, "div", "settings-row-text");
  text.append(element(doc, "div", "settings-row-label", label));
  const state = element(doc, "div", "settings-row-state", note);
  text.append(state);
  const side = element(doc, "div", "settings-row-side");
  r.append(text, side);
  return { row: r, side, state };
}

function section(doc: Document, title: string, ...children: HTMLElement[]): HTMLElement {
  const s = element(doc, "section", "settings-section");
  s.append(element(doc, "h3", "", title), ...children);
  return s;
}

export function openSettings(options: SettingsOptions): () => void {
  const doc = options.doc ?? document;
  const win = doc.defaultView ?? window;
  const now = options.now ?? Date.now;
  const unsubscribes: (() => void)[] = [];
  const frame = openOverlay({
    doc,
    kind: "settings-overlay",
    panelClass: "settings-panel",
    label: TEXT.settings,
    onClose: options.onClose,
    cleanup: () => unsubscribes.splice(0).forEach((u) => u()),
  });
  const { panel, close } = frame;
  const runAfterClose = (id: string) => () => {
    close();
    options.run(id);
  };
  const body = element(doc, "div", "settings-body");
  panel.append(body);

  // Appearance.
  const themeRow = row(doc, TEXT.theme, TEXT.themeNote);
  const choice = element(doc, "div", "segmented theme-choice");
  choice.setAttribute("role", "tablist");
  const thumb = element(doc, "span", "segmented-thumb");
  choice.append(thumb);
  const themeButtons = TEXT.themes.map(([value, label]) => {
    const b = button(doc, "segmented-button", label, () => options.theme.setTheme(value));
    b.dataset.theme = value;
    b.setAttribute("role", "tab");
    choice.append(b);
    return b;
  });
  const showTheme = (setting: ThemeChoice) => {
    const index = Math.max(0, themeButtons.findIndex((b) => b.dataset.theme === setting));
    themeButtons.forEach((b, i) => {
      b.classList.toggle("on", i === index);
      b.setAttribute("aria-selected", String(i === index));
    });
    thumb.style.transform = `translateX(${index * 100}%)`;
  };
  showTheme(options.theme.getTheme().setting);
  unsubscribes.push(options.theme.onThemeChange((info) => showTheme(info.setting)));
  themeRow.side.append(choice);
  body.append(section(doc, TEXT.appearance, themeRow.row));

  // Interface: layout and the two panels.
  const iface: HTMLElement[] = [];
  const layout = options.layout;
  let layoutRow: ReturnType<typeof row> | null = null;
  let toggle: HTMLButtonElement | null = null;
  if (layout) {
    layoutRow = row(doc, TEXT.panelLayout, layoutSummary(layout.get().preferences));
    const area = element(doc, "div", "settings-layout-area");
    const setOpen = (on: boolean) => {
      area.hidden = !on;
      toggle!.textContent = on ? TEXT.collapseLayout : TEXT.expandLayout;
      toggle!.setAttribute("aria-expanded", String(on));
    };
    toggle = button(doc, "text-button settings-layout-toggle", TEXT.expandLayout, () => setOpen(area.hidden));
    layoutRow.side.append(toggle);
    unsubscribes.push(mountLayoutControls(area, layout, { visibility: false }));
    setOpen(options.layoutExpanded === true);
    iface.push(layoutRow.row, area);
  }
  const boxes = (["sidebar", "outline"] as const).map((name) => {
    const label = element(doc, "label", "settings-check");
    const box = element(doc, "input");
    box.type = "checkbox";
    box.name = name;
    box.checked = options.settings[name] === true;
    box.addEventListener("change", () => options.setPanel(name, box.checked));
    const key = element(doc, "kbd", "", keyLabel(name === "sidebar" ? "Mod+Shift+L" : "Mod+Shift+T"));
    label.append(box, element(doc, "span", "", name === "sidebar" ? TEXT.sidebar : TEXT.outline), key);
    iface.push(label);
    return [name, box] as const;
  });
  if (layout) {
    unsubscribes.push(
      layout.subscribe(() => {
        const now = layout.get();
        for (const [name, box] of boxes) box.checked = now[name];
        layoutRow!.state.textContent = layoutSummary(now.preferences);
      }),
    );
  }
  body.append(section(doc, TEXT.interface, ...iface));

  // Writing: the AI summary; its own dialog lives with the AI component.
  const ai = row(doc, TEXT.aiAssistant, TEXT.loading);
  ai.side.append(button(doc, "text-button", TEXT.aiSettings, runAfterClose("ai-settings")));
  body.append(section(doc, TEXT.writing, ai.row));
  options.aiStatus?.().then(
    (s) => (ai.state.textContent = aiStateText(s ?? {})),
    () => (ai.state.textContent = ""),
  );

  if (options.voice) {
    const voice = row(doc, TEXT.voiceInput, TEXT.loading);
    voice.side.append(button(doc, "text-button", TEXT.voiceSettings, runAfterClose("voice-settings")));
    body.append(section(doc, TEXT.voice, voice.row));
    options.voice.status().then(
      (s) => (voice.state.textContent = voiceStateText(s ?? {})),
      () => (voice.state.textContent = ""),
    );
  }

  // About.
  const about = element(doc, "div", "settings-about");
  const name = element(doc, "div", "settings-product");
  const version = element(doc, "span", "settings-version", "…");
  name.append(element(doc, "b", "", TEXT.product), doc.createTextNode(" "), version);
  const updateState = element(doc, "div", "settings-update-state");
  const actions = element(doc, "div", "settings-about-actions");
  actions.append(
    button(doc, "text-button", TEXT.checkUpdate, runAfterClose("check-update")),
    button(doc, "text-button", TEXT.changelog, runAfterClose("changelog")),
    button(doc, "text-button", TEXT.licenses, runAfterClose("licenses")),
  );
  about.append(name, element(doc, "div", "settings-tagline", TEXT.tagline), updateState, actions);
  body.append(section(doc, TEXT.about, about));
  const showVersion = (v: unknown) => (version.textContent = typeof v === "string" && v.trim() ? v : TEXT.noVersion);
  if (options.version) showVersion(options.version);
  else if (options.appVersion) options.appVersion().then(showVersion, () => showVersion(""));
  else showVersion("");
  options.update?.status().then(
    (s) => (updateState.textContent = updateLine(s, now())),
    () => (updateState.textContent = ""),
  );

  if (options.layoutExpanded && layoutRow && toggle) {
    const t = toggle;
    const r = layoutRow.row;
    win.requestAnimationFrame(() => {
      if (!frame.isOpen()) return;
      r.scrollIntoView?.({ block: "nearest" });
      t.focus({ preventScroll: true });
    });
  }
  return close;
}

export function openHelp(options: { doc?: Document; run(id: string): void; onClose?: () => void }): () => void {
  const doc = options.doc ?? document;
  const { panel, close } = openOverlay({ doc, kind: "help-overlay", panelClass: "help-panel", label: TEXT.help, onClose: options.onClose });
  const body = element(doc, "div", "help-body");
  body.append(element(doc, "p", "help-lead", TEXT.helpLead.join("")));
  for (const { group, commands } of commandGroups()) {
    const s = element(doc, "section", "help-group");
    s.append(element(doc, "h3", "", group));
    for (const command of commands) {
      const b = button(doc, "help-row", "", () => {
        close();
        options.run(command.id);
      });
      b.dataset.command = command.id;
      b.append(element(doc, "span", "help-title", command.title), element(doc, "kbd", "help-keys", keyLabel(command.keys)));
      s.append(b);
    }
    body.append(s);
  }
  panel.append(body);
  return close;
}

/** About this many characters per piece of the licences text. */
export const NOTICE_PIECE_CHARS = 16_384;
/** Time spent adding pieces before the page gets a turn. */
const FILL_SLICE_MS = 8;
/** Height of one line of the licences text (12px/1.5). */
const NOTICE_LINE_PX = 18;

/** The text cut at line ends into pieces of about `size` characters. */
export function noticePieces(text: string, size = NOTICE_PIECE_CHARS): string[] {
  const pieces: string[] = [];
  let from = 0;
  while (from < text.length) {
    let to = Math.min(text.length, from + size);
    if (to < text.length) {
      const nl = text.indexOf("\n", to);
      to = nl < 0 ? text.length : nl + 1;
    }
    pieces.push(text.slice(from, to));
    from = to;
  }
  return pieces;
}

export function openLicenses(options: { doc?: Document; onClose?: () => void; load?: () => Promise<string> }): () => void {
  const doc = options.doc ?? document;
  const win = doc.defaultView ?? window;
  const frame = openOverlay({ doc, kind: "licenses-overlay", panelClass: "licenses-panel", label: TEXT.licenses, onClose: options.onClose });
  const lead = element(doc, "p", "licenses-lead", TEXT.licensesLead);
  lead.append(element(doc, "code", "", TEXT.licensesFile), doc.createTextNode("。"));
  const text = element(doc, "pre", "licenses-text", TEXT.loading);
  text.tabIndex = 0;
  frame.panel.append(lead, text);

  // Nearly two megabytes set as one text would be laid out in one go, and the
  // window would not answer for seconds. The text goes in piece by piece
  // between the page's other work; a piece out of view is not laid out.
  const show = (notices: string) => {
    const pieces = noticePieces(notices);
    text.replaceChildren();
    text.setAttribute("aria-busy", "true");
    let next = 0;
    const fill = () => {
      if (!frame.isOpen()) return;
      const start = win.performance.now();
      do {
        const piece = pieces[next++]!;
        const span = element(doc, "span", "licenses-piece", piece);
        const lines = piece.split("\n").length;
        span.style.setProperty("contain-intrinsic-block-size", `auto ${lines * NOTICE_LINE_PX}px`);
        text.append(span);
      } while (next < pieces.length && win.performance.now() - start < FILL_SLICE_MS);
      if (next < pieces.length) win.setTimeout(fill, 0);
      else text.removeAttribute("aria-busy");
    };
    if (pieces.length === 0) text.removeAttribute("aria-busy");
    else fill();
  };
  const load = options.load ?? (() => import("virtual:notices").then((m) => m.default));
  load().then(
    (notices) => {
      if (frame.isOpen()) show(notices);
    },
    () => {
      if (frame.isOpen()) text.textContent = TEXT.licensesFailed;
    },
  );
  return frame.close;
}
