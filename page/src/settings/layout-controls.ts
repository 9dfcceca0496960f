// The panel layout controls of the settings dialog: the four presets with a
// small picture each, the same-side arrangement, the stacking order and,
// when asked for, the two visibility boxes. They follow the layout manager.
import { PRESETS, type LayoutPreferences, type Panel } from "../panels/layout";
import { button, element } from "../overlay";
import { TEXT } from "./texts";

export interface LayoutManager {
  get(): { preferences: LayoutPreferences; sidebar: boolean; outline: boolean };
  subscribe(listener: (layout: unknown) => void): () => void;
  set(patch: Partial<LayoutPreferences>): void;
  visibility(panel: Panel, on: boolean): void;
}

/** The layout row's state text: the preset, then how the panels share a side or where they are. */
export function layoutSummary(p: LayoutPreferences): string {
  const preset = PRESETS.find((x) => x.id === p.preset) ?? PRESETS[0]!;
  const detail =
    p.preset === "left" || p.preset === "right" ? (p.arrangement === "tabs" ? TEXT.layoutTabs : TEXT.layoutStack) : preset.description;
  return `${preset.label} · ${detail}`;
}

function picture(doc: Document, preset: string): HTMLElement {
  const pic = element(doc, "span", `layout-picture layout-picture-${preset}`);
  pic.setAttribute("aria-hidden", "true");
  const cell = (text: string) => element(doc, "span", "layout-cell", text);
  const stack = () => {
    const s = element(doc, "span", "layout-cell-stack");
    s.append(cell(TEXT.cellFiles), cell(TEXT.cellOutline));
    return s;
  };
  if (preset === "split") pic.append(cell(TEXT.cellFiles), cell(TEXT.cellBody), cell(TEXT.cellOutline));
  else if (preset === "reverse") pic.append(cell(TEXT.cellOutline), cell(TEXT.cellBody), cell(TEXT.cellFiles));
  else if (preset === "left") pic.append(stack(), cell(TEXT.cellBody));
  else pic.append(cell(TEXT.cellBody), stack());
  return pic;
}

export function mountLayoutControls(root: HTMLElement, layout: LayoutManager, options: { visibility?: boolean } = {}): () => void {
  const doc = root.ownerDocument;
  root.classList.add("panel-layout-controls");
  root.replaceChildren();

  const presets = element(doc, "div", "layout-presets");
  const presetButtons = PRESETS.map((p) => {
    const b = button(doc, "layout-preset", "", () => layout.set({ preset: p.id }));
    b.dataset.layout = p.id;
    const label = element(doc, "b", "", p.label);
    b.append(picture(doc, p.id), label, element(doc, "span", "layout-preset-note", p.description));
    presets.append(b);
    return b;
  });

  const same = element(doc, "div", "layout-same");
  const arrangements = (["stack", "tabs"] as const).map((a) => {
    const b = button(doc, "layout-choice", a === "stack" ? TEXT.layoutStack : TEXT.layoutTabs, () => layout.set({ arrangement: a }));
    b.dataset.arrangement = a;
    return b;
  });
  same.append(element(doc, "span", "layout-label", TEXT.layoutSame), ...arrangements);

  const order = element(doc, "div", "layout-order");
  const orderText = element(doc, "span", "layout-label");
  const swap = button(doc, "text-button layout-swap", TEXT.swapOrder, () => {
    const p = layout.get().preferences;
    layout.set({ order: p.order === "sidebar-first" ? "outline-first" : "sidebar-first" });
  });
  order.append(orderText, swap);

  const boxes: [Panel, HTMLInputElement][] = [];
  const visibility = element(doc, "div", "layout-visibility");
  if (options.visibility !== false) {
    for (const panel of ["sidebar", "outline"] as const) {
      const label = element(doc, "label", "check-row");
      const box = element(doc, "input");
      box.type = "checkbox";
      box.dataset.visible = panel;
      box.addEventListener("change", () => layout.visibility(panel, box.checked));
      label.append(box, doc.createTextNode(panel === "sidebar" ? TEXT.sidebar : TEXT.outline));
      visibility.append(label);
      boxes.push([panel, box]);
    }
  }
  root.append(presets, same, order);
  if (boxes.length) root.append(visibility);
  root.append(element(doc, "p", "layout-note", TEXT.layoutNote));

  const refresh = () => {
    const { preferences: p, ...shown } = layout.get();
    for (const b of presetButtons) b.setAttribute("aria-pressed", String(b.dataset.layout === p.preset));
    const sameSide = p.preset === "left" || p.preset === "right";
    same.hidden = !sameSide;
    for (const b of arrangements) b.setAttribute("aria-pressed", String(b.dataset.arrangement === p.arrangement));
    order.hidden = !sameSide || p.arrangement !== "stack";
    orderText.textContent = p.order === "sidebar-first" ? TEXT.orderSidebarFirst : TEXT.orderOutlineFirst;
    for (const [panel, box] of boxes) box.checked = shown[panel];
  };
  refresh();
  return layout.subscribe(refresh);
}
