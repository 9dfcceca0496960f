// Where the two side panels (the file list and the outline) go: which side,
// how wide, stacked or tabbed when they share a side, and when a narrow
// window turns them into a drawer. `computeLayout` is a pure function of the
// preferences and the window; the manager applies its result to the page.

export type Panel = "sidebar" | "outline";
export type Side = "left" | "right";
export type Preset = "split" | "reverse" | "left" | "right";

export interface LayoutPreferences {
  preset: Preset;
  arrangement: "stack" | "tabs";
  order: "sidebar-first" | "outline-first";
  tab: Panel;
  sidebarWidth: number;
  outlineWidth: number;
  sharedWidth: number;
  ratio: number;
}

export const PRESETS: readonly { id: Preset; label: string; description: string }[] = [
  { id: "split", label: "左右分栏", description: "文件左，大纲右" },
  { id: "reverse", label: "反向分栏", description: "大纲左，文件右" },
  { id: "left", label: "集中在左", description: "文件与大纲都在左" },
  { id: "right", label: "集中在右", description: "文件与大纲都在右" },
];

export const MIN_WIDTH = 176;
export const MAX_WIDTH = 420;
const CONTENT_ROOM = 420;
/** The split view's two panes side by side each want the room one pane has. */
const SPLIT_CONTENT_ROOM = 2 * CONTENT_ROOM;

export const DEFAULTS: LayoutPreferences = {
  preset: "split",
  arrangement: "stack",
  order: "sidebar-first",
  tab: "sidebar",
  sidebarWidth: 260,
  outlineWidth: 232,
  sharedWidth: 260,
  ratio: 0.56,
};

const pick = <T extends string>(value: unknown, allowed: readonly T[], fallback: T): T =>
  allowed.includes(value as T) ? (value as T) : fallback;
const clampNumber = (value: unknown, min: number, max: number, fallback: number) =>
  typeof value === "number" && Number.isFinite(value) ? Math.min(max, Math.max(min, value)) : fallback;

/** Anything that is not a plain object counts as {}; every field falls back to its default. */
export function normalizeLayout(value: unknown): LayoutPreferences {
  const v = (value && typeof value === "object" && !Array.isArray(value) ? value : {}) as Record<string, unknown>;
  return {
    preset: pick(v.preset, ["split", "reverse", "left", "right"], DEFAULTS.preset),
    arrangement: pick(v.arrangement, ["stack", "tabs"], DEFAULTS.arrangement),
    order: pick(v.order, ["sidebar-first", "outline-first"], DEFAULTS.order),
    tab: pick(v.tab, ["sidebar", "outline"], DEFAULTS.tab),
    sidebarWidth: clampNumber(v.sidebarWidth, MIN_WIDTH, MAX_WIDTH, DEFAULTS.sidebarWidth),
    outlineWidth: clampNumber(v.outlineWidth, MIN_WIDTH, MAX_WIDTH, DEFAULTS.outlineWidth),
    sharedWidth: clampNumber(v.sharedWidth, MIN_WIDTH, MAX_WIDTH, DEFAULTS.sharedWidth),
    ratio: clampNumber(v.ratio, 0.25, 0.75, DEFAULTS.ratio),
  };
}

export const sideOf = (panel: Panel, preset: Preset): Side =>
  panel === "sidebar"
    ? preset === "reverse" || preset === "right"
      ? "right"
      : "left"
    : preset === "reverse" || preset === "left"
      ? "left"
      : "right";

export interface Box {
  x: number;
  y: number;
  width: number;
  height: number;
  visible: boolean;
  side: Side;
}

export interface LayoutInput {
  preferences: unknown;
  on: Record<Panel, boolean>;
  width: number;
  height: number;
  inset?: number;
  header?: number;
  focus?: boolean;
  drawer?: Panel | null;
  /** The split view is shown: the content needs room for two panes. */
  split?: boolean;
}

export interface LayoutResult {
  preferences: LayoutPreferences;
  sides: Record<Panel, Side>;
  groups: Record<Side, Panel[]>;
  compact: boolean;
  content: { left: number; right: number };
  boxes: Record<Panel, Box>;
  widths: Partial<Record<Side, number>>;
  tabs: { x: number; y: number; width: number; height: number } | null;
  divider: { x: number; y: number; width: number; height: number; first: Panel; room: number; top: number } | null;
  grips: Partial<Record<Side, { x: number; y: number; width: number; height: number }>>;
}

/** The width field a side's size is stored in. */
export function widthField(preferences: LayoutPreferences, first: Panel): "sharedWidth" | "sidebarWidth" | "outlineWidth" {
  if (preferences.preset === "left" || preferences.preset === "right") return "sharedWidth";
  return first === "sidebar" ? "sidebarWidth" : "outlineWidth";
}

export function computeLayout(input: LayoutInput): LayoutResult {
  const p = normalizeLayout(input.preferences);
  const inset = input.inset ?? 8;
  const header = input.header ?? 44;
  const W = input.width;
  const H = input.height;
  const sides: Record<Panel, Side> = { sidebar: sideOf("sidebar", p.preset), outline: sideOf("outline", p.preset) };
  const hidden = (side: Side): Box => ({ x: inset, y: header, width: 0, height: 0, visible: false, side });
  const boxes: Record<Panel, Box> = { sidebar: hidden(sides.sidebar), outline: hidden(sides.outline) };
  const groups: Record<Side, Panel[]> = { left: [], right: [] };
  if (!input.focus) {
    for (const panel of ["sidebar", "outline"] as const) if (input.on[panel]) groups[sides[panel]].push(panel);
  }
  const used = (["left", "right"] as const).filter((side) => groups[side].length > 0);
  const sideWidth = (side: Side) => p[widthField(p, groups[side][0]!)];
  const room = Math.max(0, W - (input.split ? SPLIT_CONTENT_ROOM : CONTENT_ROOM) - used.length * 2 * inset);
  const compact = used.length > 0 && room < used.length * MIN_WIDTH;
  const top = Math.min(H, header);
  const v = Math.max(0, H - top - inset);
  const result: LayoutResult = {
    preferences: p,
    sides,
    groups,
    compact,
    content: { left: 0, right: 0 },
    boxes,
    widths: {},
    tabs: null,
    divider: null,
    grips: {},
  };

  if (compact) {
    const drawer = input.drawer;
    if (drawer && groups[sides[drawer]].includes(drawer)) {
      const side = sides[drawer];
      const width = Math.max(0, Math.min(W - 2 * inset, sideWidth(side)));
      boxes[drawer] = { x: side === "left" ? inset : W - inset - width, y: top, width, height: v, visible: true, side };
    }
    return result;
  }

  const totalWidth = used.reduce((sum, side) => sum + sideWidth(side), 0);
  const spare = Math.max(1, totalWidth - used.length * MIN_WIDTH);
  for (const side of used) {
    const wanted = sideWidth(side);
    const w = totalWidth <= room ? wanted : MIN_WIDTH + ((wanted - MIN_WIDTH) * Math.max(0, room - used.length * MIN_WIDTH)) / spare;
    result.widths[side] = w;
    result.content[side] = w + 2 * inset;
    const x = side === "left" ? inset : W - inset - w;
    result.grips[side] = { x: side === "left" ? x + w : x - inset, y: top, width: inset, height: v };
    const group = groups[side];
    if (group.length === 1) {
      boxes[group[0]!] = { x, y: top, width: w, height: v, visible: true, side };
    } else if (p.arrangement === "tabs") {
      const strip = Math.min(34, v);
      result.tabs = { x, y: top, width: w, height: strip };
      for (const panel of group) {
        boxes[panel] = { x, y: top + strip + 4, width: w, height: Math.max(0, v - strip - 4), visible: panel === p.tab, side };
      }
    } else {
      const t = Math.min(10, v);
      const r = v - t;
      const first: Panel = p.order === "sidebar-first" ? "sidebar" : "outline";
      const second: Panel = first === "sidebar" ? "outline" : "sidebar";
      const s = first === "sidebar" ? r * p.ratio : r * (1 - p.ratio);
      boxes[first] = { x, y: top, width: w, height: s, visible: true, side };
      result.divider = { x, y: top + s, width: w, height: t, first, room: r, top };
      boxes[second] = { x, y: top + s + t, width: w, height: r - s, visible: true, side };
    }
  }
  return result;
}
