// Waiting for the frame being built to be drawn, shared by the editor's steps
// that must not hold that frame back.

/** A hidden window draws no frames: the wait ends after this long all the same. */
const FRAME_WAIT_MS = 100;

/** Once the next frame has been drawn, or after `FRAME_WAIT_MS` when none is. */
export function afterFrame(win: Window): Promise<void> {
  return new Promise((resolve) => {
    const timer = win.setTimeout(resolve, FRAME_WAIT_MS);
    win.requestAnimationFrame?.(() =>
      win.setTimeout(() => {
        win.clearTimeout(timer);
        resolve();
      }, 0),
    );
  });
}
