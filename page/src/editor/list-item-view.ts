// The editor kit's list items, drawn without a component framework. The
// kit's own view mounts an app per item, about 1.5 ms each in the desktop
// engine on a document's first screen: a README's first forty items held its
// first frame back by 60–70 ms. The build hands the kit this module in its
// place; the elements, classes and behaviour are the kit's: the marker from
// the configured `renderLabel`, a task item's marker toggling it, the node
// selection drawn on the item.
//
// The kit's view also put the caret back, one frame after an item was made,
// where it was when the item was made: its content went into place only
// as the app mounted. Here it is in place from the start, so there is
// nothing to put back.
import DOMPurify from "dompurify";
import type { NodeViewConstructor } from "@milkdown/kit/prose/view";
import type { MilkdownPlugin } from "@milkdown/kit/ctx";
import { listItemSchema } from "@milkdown/kit/preset/commonmark";
import { $ctx, $view } from "@milkdown/kit/utils";

interface RenderLabelProps {
  label: string;
  listType: string;
  readonly?: boolean;
  checked?: boolean | null;
}

export interface ListItemBlockConfig {
  renderLabel: (props: RenderLabelProps) => string;
}

export const defaultListItemBlockConfig: ListItemBlockConfig = {
  renderLabel: ({ label, listType, checked }) => (checked == null ? (listType === "bullet" ? "⦿" : label) : checked ? "☑" : "□"),
};

export const listItemBlockConfig = $ctx(defaultListItemBlockConfig, "listItemBlockConfigCtx");

/** Markup the markers were given, cleaned once: the same few icons come back for every item. */
const cleaned = new Map<string, string>();

/** Shows `icon` in `el`: text as text, markup cleaned as the kit cleans it. */
function showIcon(el: HTMLElement, icon: string): void {
  const text = icon.trim();
  if (!/[<&]/.test(text)) {
    el.textContent = text;
    return;
  }
  let html = cleaned.get(text);
  if (html === undefined) {
    html = DOMPurify.sanitize(text);
    if (cleaned.size < 64) cleaned.set(text, html);
  }
  el.innerHTML = html;
}

function labelClass(checked: boolean | null, listType: string): string {
  if (checked == null) return listType === "bullet" ? "bullet" : "ordered";
  return checked ? "checked" : "unchecked";
}

export const listItemBlockView = $view(listItemSchema.node, (ctx): NodeViewConstructor => {
  return (initialNode, view, getPos) => {
    const doc = view.dom.ownerDocument;
    const dom = doc.createElement("div");
    dom.className = "milkdown-list-item-block";
    const item = doc.createElement("li");
    item.className = "list-item";
    const wrapper = doc.createElement("div");
    wrapper.className = "label-wrapper";
    wrapper.setAttribute("contenteditable", "false");
    const icon = doc.createElement("span");
    wrapper.append(icon);
    const children = doc.createElement("div");
    children.className = "children";
    const contentDOM = doc.createElement("div");
    contentDOM.setAttribute("data-content-dom", "true");
    contentDOM.classList.add("content-dom");
    children.append(contentDOM);
    item.append(wrapper, children);
    dom.append(item);

    const config = ctx.get(listItemBlockConfig.key);
    let node = initialNode;
    let shown = "";
    const draw = () => {
      const readonly = !view.editable;
      const { label, listType, checked } = node.attrs as { label: string; listType: string; checked: boolean | null };
      const className = `milkdown-icon label${readonly ? " readonly" : ""} ${labelClass(checked, listType)}`;
      if (icon.className !== className) icon.className = className;
      const markup = config.renderLabel({ label, listType, checked, readonly });
      if (markup !== shown) {
        shown = markup;
        showIcon(icon, markup);
      }
    };
    draw();

    // A task item's marker ticks it; any other marker leaves the press to the page (a selection may start there).
    const onPress = (event: PointerEvent) => {
      const checked = (node.attrs as { checked: boolean | null }).checked;
      if (checked == null) return;
      event.stopPropagation();
      event.preventDefault();
      if (!view.editable) return;
      const pos = getPos();
      if (pos == null) return;
      if (!view.hasFocus()) view.focus();
      view.dispatch(view.state.tr.setNodeAttribute(pos, "checked", !checked));
    };
    wrapper.addEventListener("pointerdown", onPress);

    return {
      dom,
      contentDOM,
      update: (updated) => {
        if (updated.type !== initialNode.type) return false;
        if (updated.sameMarkup(node) && updated.content.eq(node.content)) return true;
        node = updated;
        draw();
        return true;
      },
      ignoreMutation: (mutation) => {
        if ((mutation.type as string) === "selection") return false;
        if (contentDOM === mutation.target && mutation.type === "attributes") return true;
        return !contentDOM.contains(mutation.target);
      },
      selectNode: () => {
        dom.classList.add("selected");
        item.classList.add("ProseMirror-selectednode");
      },
      deselectNode: () => {
        dom.classList.remove("selected");
        item.classList.remove("ProseMirror-selectednode");
      },
      destroy: () => {
        wrapper.removeEventListener("pointerdown", onPress);
        dom.remove();
        contentDOM.remove();
      },
    };
  };
});

export const listItemBlockComponent: MilkdownPlugin[] = [listItemBlockConfig, listItemBlockView];
