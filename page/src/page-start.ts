// While the page starts, the first document's editor is built straight
// through. Its set-up steps otherwise each end their task, so that a click or
// a key between them is heard during a switch; at start-up nothing on the page
// can be used yet (keys are held until the document shows), and every such
// break let the engine lay out and paint a window whose document was still
// hidden, which put tens of milliseconds before the first text. The side list
// likewise measures nothing of a frame that has not been drawn yet.

let starting = false;

/** Whether the page is still opening its first document. */
export function pageStarting(): boolean {
  return starting;
}

/** The page starts: editors built until `pageStarted` go straight through. */
export function pageStarts(): void {
  starting = true;
}

/** The page is up: editors built from now on make room for input between their steps. */
export function pageStarted(): void {
  starting = false;
}
