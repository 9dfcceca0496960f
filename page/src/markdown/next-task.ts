// A dependency-free yield to the event loop, shared by the slicing code of the
// editors, the reader and its worker.

/**
 * Resolves in a new task. A message rather than a zero timer: browsers clamp
 * nested timers to 4 ms, which over the hundreds of slices of a long text adds
 * up to seconds of idling.
 */
export function nextTask(): Promise<void> {
  if (typeof MessageChannel !== "function") return new Promise<void>((resolve) => setTimeout(resolve, 0));
  return new Promise<void>((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => {
      channel.port1.close();
      resolve();
    };
    channel.port2.postMessage(null);
  });
}
