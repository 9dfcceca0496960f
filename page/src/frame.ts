// Placeholder frame: shows the empty state once the page's code runs.
export interface FrameHandle {
  emptyState: HTMLElement;
}

export function startFrame(doc: Document): FrameHandle {
  const emptyState = doc.getElementById("empty-state");
  if (!emptyState) throw new Error("page skeleton is missing #empty-state");
  emptyState.hidden = false;
  doc.body.classList.add("empty");
  return { emptyState };
}
