import { describe, expect, it } from "vitest";
import { firstIndexWhere, lastIndexWhere } from "../../src/editor/bisect";

describe("binary searches over ordered lists", () => {
  const values = [1, 3, 3, 5, 8];
  it.each([
    // limit -> last index with value <= limit, first index with value > limit
    [0, -1, 0],
    [1, 0, 1],
    [3, 2, 3],
    [4, 2, 3],
    [8, 4, 5],
    [9, 4, 5],
  ])("around %d", (limit, last, first) => {
    expect(lastIndexWhere(values.length, (i) => values[i]! <= limit)).toBe(last);
    expect(firstIndexWhere(values.length, (i) => values[i]! > limit)).toBe(first);
  });

  it("answer the empty list, and give up with null when the predicate cannot tell", () => {
    expect(lastIndexWhere(0, () => true)).toBe(-1);
    expect(firstIndexWhere(0, () => true)).toBe(0);
    expect(lastIndexWhere(values.length, (i) => (i === 2 ? null : values[i]! <= 3))).toBeNull();
    expect(firstIndexWhere(values.length, (i) => (i === 2 ? null : values[i]! > 3))).toBeNull();
  });
});
