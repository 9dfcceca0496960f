// A private virtual display for the benchmarks that drive the desktop engine.

import { spawn } from "node:child_process";

/** Starts Xvfb on a free display (of `size`, "WxH"); answers its name and a stop function. */
export function startDisplay(size = "1600x1000") {
  const xvfb = spawn("Xvfb", ["-displayfd", "3", "-screen", "0", `${size}x24`, "-nolisten", "tcp", "-noreset"], { stdio: ["ignore", "ignore", "ignore", "pipe"] });
  return new Promise((resolve, reject) => {
    let text = "";
    xvfb.stdio[3].on("data", (d) => {
      text += d;
      if (text.includes("\n")) resolve({ display: `:${text.trim()}`, stop: () => xvfb.kill("SIGTERM") });
    });
    xvfb.on("exit", () => reject(new Error("Xvfb ended")));
  });
}
