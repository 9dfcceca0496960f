// The outline panel: the document's headings as buttons, the one the reader
// is in marked active. Heading texts are set as text, never as markup.

import type { HeadingEntry } from "../editor/handle";

export const TEXT = { title: "大纲", empty: "文档里还没有标题。", untitled: "（空标题）" } as const;

export interface OutlinePanel {
  update(headings: HeadingEntry[], active?: number): void;
  /** Only the header: no document is mounted yet, so there is nothing to list (nor to say there is none). */
  clear(): void;
  setActive(index: number): void;
  /** The index of the entry marked, -1 when none. */
  active(): number;
}

export function createOutline(element: HTMLElement, onSelect: (heading: HeadingEntry, index: number) => void): OutlinePanel {
  const doc = element.ownerDocument;
  let items: HTMLButtonElement[] = [];
  let current = -1;

  const header = () => {
    const box = doc.createElement("div");
    box.className = "panel-header";
    const title = doc.createElement("span");
    title.className = "title";
    title.textContent = TEXT.title;
    box.append(title);
    return box;
  };

  return {
    clear() {
      items = [];
      current = -1;
      element.replaceChildren(header());
    },
    update(headings, active = -1) {
      items = [];
      if (headings.length === 0) {
        const empty = doc.createElement("div");
        empty.className = "panel-empty";
        empty.textContent = TEXT.empty;
        element.replaceChildren(header(), empty);
        current = -1;
        return;
      }
      const list = doc.createElement("div");
      list.className = "outline-list";
      // Not Math.min(...list): a long document's hundreds of thousands of headings overflow the call's arguments.
      const minLevel = headings.reduce((min, h) => Math.min(min, h.level), 6);
      headings.forEach((heading, index) => {
        const button = doc.createElement("button");
        button.type = "button";
        button.className = "outline-item";
        button.style.paddingLeft = `${8 + (heading.level - minLevel) * 14}px`;
        button.textContent = heading.text || TEXT.untitled;
        button.title = heading.text;
        button.addEventListener("click", () => onSelect(heading, index));
        items.push(button);
        list.append(button);
      });
      element.replaceChildren(header(), list);
      current = -1;
      this.setActive(active);
    },
    active: () => current,
    setActive(index) {
      if (index === current) return;
      items[current]?.classList.remove("active");
      current = index;
      const item = items[index];
      if (!item) return;
      item.classList.add("active");
      item.scrollIntoView?.({ block: "nearest" });
    },
  };
}
