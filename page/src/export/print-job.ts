// The print job guard and how the end of a print is known. Kept apart from
// the print layout, which pulls in the export builders and loads on first use.

export const PRINT_ROOT_ID = "print-root";
export const PRINTING_CLASS = "printing";

export const PRINT_TEXT = {
  nothing: "没有排出可打印的页面",
  // GTK's print dialog calls its PDF entry "打印到文件" ("Print to File").
  hint: "在系统打印面板中选择“打印到文件”",
} as const;

export type PrintPlatform = "linux" | "macos" | "windows";
export type PrintSignal = "command" | "print-finished" | "afterprint";

export function printEndSignal(platform: PrintPlatform): PrintSignal {
  return platform === "linux" ? "command" : platform === "macos" ? "print-finished" : "afterprint";
}

export function platformOf(userAgent: string): PrintPlatform {
  return userAgent.includes("Mac") ? "macos" : userAgent.includes("Linux") ? "linux" : "windows";
}

type Unsubscribe = () => void;

export interface RunPrintHooks {
  start(): unknown;
  listenAfterprint(callback: () => void): Unsubscribe;
  listenFinished(callback: (success: boolean) => void): Unsubscribe | Promise<Unsubscribe>;
}

/** Starts printing and settles when the platform says it has ended. */
export function runPrint(platform: PrintPlatform, hooks: RunPrintHooks): Promise<"finished" | "cancelled"> {
  const signal = printEndSignal(platform);
  if (signal === "command") return Promise.resolve(hooks.start()).then(() => "finished" as const);
  return new Promise((resolve, reject) => {
    let settled = false;
    let unsubscribe: Unsubscribe | null = null;
    const finish = (outcome: "finished" | "cancelled" | Error) => {
      if (settled) return;
      settled = true;
      unsubscribe?.();
      if (outcome instanceof Error) reject(outcome);
      else resolve(outcome);
    };
    void (async () => {
      try {
        const subscription =
          signal === "afterprint"
            ? hooks.listenAfterprint(() => finish("finished"))
            : await hooks.listenFinished((success) => finish(success ? "finished" : "cancelled"));
        if (settled) {
          subscription();
          return;
        }
        unsubscribe = subscription;
        await hooks.start();
      } catch (e) {
        finish(e instanceof Error ? e : new Error(String(e)));
      }
    })();
  });
}

/** Lets one print run at a time. */
export class PrintJob {
  #active = false;

  get active(): boolean {
    return this.#active;
  }

  /** false without starting `task` while a job runs; true once `task` has finished. */
  async run(task: () => Promise<unknown>): Promise<boolean> {
    if (this.#active) return false;
    this.#active = true;
    try {
      await task();
      return true;
    } finally {
      this.#active = false;
    }
  }
}

