import { describe, expect, it } from "vitest";
import { readFileSync } from "node:fs";
import { resolve } from "node:path";
import { BRIDGE_COMMANDS } from "../src/bridge";

// The shell's dispatcher table is the other side of the bridge.
const table = readFileSync(resolve(__dirname, "../../shell/src/dispatch/dispatch.cpp"), "utf8");
const shellCommands = [...table.matchAll(/\{"([a-z_]+)", Runs::(?:Main|Async)/g)].map((m) => m[1]);

describe("bridge and dispatcher", () => {
  it("send exactly the commands the shell knows, all but test_report", () => {
    expect(shellCommands).toHaveLength(68);
    expect([...BRIDGE_COMMANDS].sort()).toEqual(shellCommands.filter((n) => n !== "test_report").sort());
  });
});
