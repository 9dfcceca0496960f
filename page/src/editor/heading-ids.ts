// Heading ids (anchors for the outline, links and export). Every non-blank
// heading gets the slug of its text; repeated slugs get "-#2", "-#3" and so on
// in document order. Ids are not part of the Markdown, so writing them is
// never an edit of the file: it stays out of the undo history.
//
// Many ids change at once when a heading is inserted before a run of equal
// ones. Setting them one attribute step at a time costs a copy of the whole
// top-level list per step, so past a threshold all ids are written by one
// step. That step is attribute-only and maps no positions, unlike replacing
// the stretch of blocks, which would make undo drop the user's own earlier
// edits inside it and collapse anything anchored there.

import type { Node, Schema } from "@milkdown/kit/prose/model";
import { Fragment } from "@milkdown/kit/prose/model";
import { Plugin, PluginKey, type EditorState, type Transaction } from "@milkdown/kit/prose/state";
import { Step, StepMap, StepResult, Transform, type Mappable } from "@milkdown/kit/prose/transform";
import type { EditorView } from "@milkdown/kit/prose/view";
import { changedRange, headingIn } from "./changed-range";
import { POSITIONS_UNCHANGED } from "./lazy-controller";

export const HEADING_ID_KEY = new PluginKey("TOLVA_HEADING_ID");

/** More changed ids than this are written by one step. */
export const IN_PLACE_LIMIT = 50;

export type Slugger = (heading: Node) => string;

/** The kit's default slug: lower-cased, trimmed, white-space runs as one hyphen. */
export const defaultSlug: Slugger = (node) => node.textContent.toLowerCase().trim().replace(/\s+/g, "-");

export interface IdChange {
  pos: number;
  id: string;
}

/**
 * Headings whose id differs from the one this pass computes, in document
 * order. `seen` counts the slugs met so far; passing the same map for
 * consecutive runs of blocks numbers them as one document.
 */
export function headingIdChanges(doc: Node, slug: Slugger = defaultSlug, seen = new Map<string, number>()): IdChange[] {
  const changes: IdChange[] = [];
  doc.descendants((node, pos) => {
    if (node.type.name !== "heading") return !node.isTextblock;
    if (node.textContent.trim() === "") return false;
    let id = slug(node);
    const n = (seen.get(id) ?? 0) + 1;
    seen.set(id, n);
    if (n > 1) id += `-#${n}`;
    if (node.attrs["id"] !== id) changes.push({ pos, id });
    return false;
  });
  return changes;
}

/** Rebuilds `node` (content starting at `start`) with new ids for the headings in `changes[i..]` inside it. */
function rebuild(node: Node, start: number, changes: readonly IdChange[], cursor: { i: number }): Fragment {
  const children: Node[] = [];
  node.forEach((child, offset) => {
    const pos = start + offset;
    const end = pos + child.nodeSize;
    const change = changes[cursor.i];
    if (!change || change.pos >= end) {
      children.push(child);
    } else if (change.pos === pos) {
      cursor.i++;
      children.push(child.type.create({ ...child.attrs, id: change.id }, child.content, child.marks));
    } else {
      children.push(child.copy(rebuild(child, pos + 1, changes, cursor)));
    }
  });
  return Fragment.fromArray(children);
}

/** Sets many heading ids in one step that maps no positions, so history, selections and anchors stay intact. */
export class HeadingIdsStep extends Step {
  constructor(readonly changes: readonly IdChange[]) {
    super();
  }

  apply(doc: Node): StepResult {
    for (const { pos } of this.changes) {
      if (doc.nodeAt(pos)?.type.name !== "heading") return StepResult.fail("No heading at heading id step's position");
    }
    const sorted = [...this.changes].sort((a, b) => a.pos - b.pos);
    const cursor = { i: 0 };
    return StepResult.ok(doc.copy(rebuild(doc, 0, sorted, cursor)));
  }

  getMap(): StepMap {
    return StepMap.empty;
  }

  invert(doc: Node): Step {
    return new HeadingIdsStep(this.changes.map(({ pos }) => ({ pos, id: String(doc.nodeAt(pos)?.attrs["id"] ?? "") })));
  }

  map(mapping: Mappable): Step | null {
    const changes: IdChange[] = [];
    for (const { pos, id } of this.changes) {
      const mapped = mapping.mapResult(pos, 1);
      if (!mapped.deletedAfter) changes.push({ pos: mapped.pos, id });
    }
    return changes.length > 0 ? new HeadingIdsStep(changes) : null;
  }

  toJSON(): unknown {
    return { stepType: "tolvaHeadingIds", changes: this.changes };
  }

  static fromJSON(_schema: Schema, json: { changes?: unknown }): HeadingIdsStep {
    if (!Array.isArray(json.changes)) throw new RangeError("Invalid input for HeadingIdsStep.fromJSON");
    return new HeadingIdsStep(json.changes as IdChange[]);
  }
}

try {
  Step.jsonID("tolvaHeadingIds", HeadingIdsStep);
} catch {
  // Already registered by an earlier evaluation of this module (module
  // reloads in tests); step ids are global to the kit.
}

/** Adds the id changes to a transform: attribute steps when few, one heading-id step when many. */
export function writeHeadingIds(tr: Transform, changes: readonly IdChange[]): void {
  if (changes.length <= IN_PLACE_LIMIT) {
    for (const { pos, id } of changes) tr.setNodeAttribute(pos, "id", id);
  } else {
    tr.step(new HeadingIdsStep(changes));
  }
}

/** A document with every heading id assigned, for building an editor's first state without a transaction; `seen` as for `headingIdChanges`. */
export function withHeadingIds(doc: Node, slug: Slugger = defaultSlug, seen?: Map<string, number>): Node {
  const changes = headingIdChanges(doc, slug, seen);
  if (changes.length === 0) return doc;
  const tr = new Transform(doc);
  tr.step(new HeadingIdsStep(changes));
  return tr.doc;
}

/** The transaction that brings every heading id up to date, or null when all are. */
export function headingIdTransaction(state: EditorState, slug: Slugger = defaultSlug): Transaction | null {
  const changes = headingIdChanges(state.doc, slug);
  if (changes.length === 0) return null;
  const tr = state.tr;
  writeHeadingIds(tr, changes);
  tr.setMeta("addToHistory", false).setMeta(HEADING_ID_KEY, true);
  if (changes.length > IN_PLACE_LIMIT) tr.setMeta(POSITIONS_UNCHANGED, true);
  return tr;
}

/**
 * Keeps heading ids current: once when the view is created and after every
 * update that touched a heading (in the old or the new document). While
 * `paused` is true, document changes are not looked at (the editor is putting
 * in a document whose ids are already set).
 */
export function headingIdPlugin(slug: () => Slugger = () => defaultSlug, paused: () => boolean = () => false): Plugin {
  const update = (view: EditorView) => {
    if (view.composing || paused()) return;
    const tr = headingIdTransaction(view.state, slug());
    if (tr) view.dispatch(tr);
  };
  return new Plugin({
    key: HEADING_ID_KEY,
    view(view) {
      update(view);
      return {
        update(view, prevState) {
          const prev = prevState.doc;
          const next = view.state.doc;
          if (prev === next || next.eq(prev)) return;
          const range = changedRange(prev, next);
          if (!range) return;
          if (headingIn(next, range.from, range.to) || headingIn(prev, range.prevFrom, range.prevTo)) update(view);
        },
      };
    },
  });
}
