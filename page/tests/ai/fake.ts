// A fake shell for the AI features: every rewrite waits until the test
// answers it, and chunk events go to whoever listens, as the shell sends them.
import { vi } from "vitest";
import type { AiStatus } from "../../src/bridge";
import { createProposalBar } from "../../src/ai/bar";
import { setAiEnv } from "../../src/ai/env";
import { createAiStore, defaultStatus, type AiStore } from "../../src/ai/store";

export interface PendingRewrite {
  text: string;
  instruction: string;
  id: string | null;
  light: boolean;
  resolve(answer: string): void;
  reject(error: string): void;
  /** Sends a chunk event with the text so far. */
  chunk(sofar: string): void;
}

export function fakeAi(status: Partial<AiStatus> = {}) {
  const rewrites: PendingRewrite[] = [];
  const listeners = new Set<(payload: unknown) => void>();
  const toast = vi.fn();
  const cancelled: string[] = [];
  let current: AiStatus = { ...defaultStatus(), mode: "direct", direct: true, hasKey: true, ...status };
  const bridge = {
    aiStatus: vi.fn(async () => current),
    aiConfigure: vi.fn(async (changes: Partial<AiStatus>) => (current = { ...current, ...changes } as AiStatus)),
    aiTest: vi.fn(async () => "ok"),
    aiModels: vi.fn(async () => [] as string[]),
    aiComplete: vi.fn(async () => ""),
    aiCancel: vi.fn(async (id: string) => {
      cancelled.push(id);
      return null;
    }),
    aiRewrite: vi.fn(
      (text: string, instruction: string, id?: string | null, light?: boolean) =>
        new Promise<string>((resolve, reject) => {
          rewrites.push({
            text,
            instruction,
            id: id ?? null,
            light: light === true,
            resolve,
            reject,
            chunk: (sofar) => {
              for (const l of [...listeners]) l({ id: `doc-0:${id}`, delta: "", text: sofar });
            },
          });
        }),
    ),
    on: vi.fn(async <T,>(_event: string, handler: (payload: T) => void) => {
      const l = handler as (payload: unknown) => void;
      listeners.add(l);
      return () => listeners.delete(l);
    }),
  };
  const store: AiStore = createAiStore({ bridge: bridge as never, windowLabel: async () => "doc-0" });
  const bar = createProposalBar(document);
  setAiEnv({ store, toast, bar });
  return { bridge, store, rewrites, toast, cancelled, bar, listeners };
}

/** Waits until `check` holds, letting promises and frames run. */
export async function until(check: () => boolean, what = "condition", ms = 3000): Promise<void> {
  const end = Date.now() + ms;
  while (!check()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 5));
  }
}
