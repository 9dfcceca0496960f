// Mounts the real rich editor under jsdom. jsdom has no layout, so the kit's
// observers are stubbed, and tests that need geometry give elements their own
// rectangles.

import { afterEach, vi } from "vitest";
import type { EditorServices } from "../../src/editor/handle";
import { endOfTextIn } from "../markdown/kit";
import { createRichEditor, type RichEditorHandle, type RichEditorOptions } from "../../src/editor/rich-editor";

class InertObserver {
  observe() {}
  unobserve() {}
  disconnect() {}
  takeRecords() {
    return [];
  }
}

export function stubBrowserApis(): void {
  if (!("IntersectionObserver" in globalThis)) vi.stubGlobal("IntersectionObserver", InertObserver);
  if (!("ResizeObserver" in globalThis)) vi.stubGlobal("ResizeObserver", InertObserver);
  const range = Range.prototype as Partial<Range>;
  range.getClientRects ??= () => [] as unknown as DOMRectList;
  range.getBoundingClientRect ??= () => new DOMRect();
  document.elementFromPoint ??= () => null;
}

export type Services = { [K in keyof EditorServices]: ReturnType<typeof vi.fn> & EditorServices[K] };

export function fakeServices(): Services {
  return {
    resolveImage: vi.fn((src: string) => src),
    uploadImage: vi.fn(async () => "img/uploaded.png"),
    pickImage: vi.fn(async () => null),
    promptCaption: vi.fn(async () => null),
    renderDiagram: vi.fn(async () => "<svg></svg>"),
    onCopy: vi.fn(),
    onOpenLink: vi.fn(),
  } as Services;
}

export interface Mounted {
  handle: RichEditorHandle;
  root: HTMLElement;
  pane: HTMLElement;
  services: Services;
  onChange: ReturnType<typeof vi.fn>;
}

export async function mountRich(content: string, extra: Partial<RichEditorOptions> = {}): Promise<Mounted> {
  stubBrowserApis();
  const pane = document.createElement("div");
  pane.className = "pane";
  const root = document.createElement("div");
  pane.append(root);
  document.body.append(pane);
  const services = fakeServices();
  const onChange = vi.fn();
  const handle = await createRichEditor({ ...services, root, content, scroller: pane, onChange, ...extra });
  return { handle, root, pane, services, onChange };
}

export async function unmount(m: Mounted): Promise<void> {
  await m.handle.destroy();
  m.pane.remove();
}

export { until } from "../until";

/**
 * Resolves once every frame and zero-delay timer the kit's views asked for so
 * far has run (list items restore the selection a frame later): frames and
 * timers run in the order they were asked for, so a check that nothing
 * happened needs no guess at how long a busy machine takes.
 */
export function afterFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
}

/** Position right after the first occurrence of `text`. */
export function endOfText({ handle }: Mounted, text: string): number {
  return endOfTextIn(handle.view.state.doc, text);
}

/** A mounting function whose editors are unmounted after each test of the calling file. */
export function mountEach(): (content: string, extra?: Partial<RichEditorOptions>) => Promise<Mounted> {
  const mounted: Mounted[] = [];
  afterEach(async () => {
    for (const m of mounted.splice(0)) await unmount(m);
  });
  return async (content, extra) => {
    const m = await mountRich(content, extra);
    mounted.push(m);
    return m;
  };
}
