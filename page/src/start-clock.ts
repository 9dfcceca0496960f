// Where the page's start goes, on the shell's start clock: the shell sets
// window.__tolvaStartClock (the wall clock at its exec, in ms) only when asked
// to print its clocks, and the page then prints its own steps to the console.
// Imported first, so that its mark is the start of the modules' evaluation.

const PREFIX = "tolva:start:";

export function startMark(name: string): void {
  performance.mark(PREFIX + name);
}

startMark("modules evaluating");

declare global {
  interface Window {
    __tolvaStartClock?: number;
  }
}

/** Prints the page's steps once the frame after `name` has been painted. */
export function printStartClock(name: string, win: Window = window): void {
  const exec = win.__tolvaStartClock;
  if (typeof exec !== "number") return;
  win.requestAnimationFrame(() =>
    win.setTimeout(() => {
      startMark(`${name}, next frame`);
      const since = (t: number) => (performance.timeOrigin + t - exec).toFixed(1);
      const nav = performance.getEntriesByType("navigation")[0] as PerformanceNavigationTiming | undefined;
      const steps: [string, number][] = [];
      if (nav)
        for (const key of ["fetchStart", "responseEnd", "domInteractive", "domContentLoadedEventStart", "domContentLoadedEventEnd", "loadEventEnd"] as const)
          if (nav[key] > 0) steps.push([`navigation ${key}`, nav[key]]);
      for (const p of performance.getEntriesByType("paint")) steps.push([p.name, p.startTime]);
      // The editor's own marks too (its view made, its first blocks shown).
      for (const m of performance.getEntriesByType("mark")) if (m.name.startsWith("tolva:")) steps.push([m.name.replace(PREFIX, "").replace("tolva:", "editor "), m.startTime]);
      steps.sort((a, b) => a[1] - b[1]);
      for (const [what, t] of steps) console.info(`start-clock ${since(t).padStart(7)} page: ${what}`);
    }),
  );
}
