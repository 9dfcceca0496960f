import { vi } from "vitest";

// A loaded machine can take seconds to load a module or run a worker, so a
// wait for a change allows far more than vitest's one-second default; it
// still ends the moment the check passes.
const PATIENCE = { timeout: 10_000, interval: 5 };

/** Retries `check` until it stops throwing (or its promise stops rejecting). */
export function until<T>(check: () => T | Promise<T>): Promise<T> {
  return vi.waitFor(check, PATIENCE);
}
