// Binary searches over the editor's ordered lists (block starts, block
// elements top to bottom, headings). `holds` must be monotone over the
// indices; it may answer null when it cannot tell (an element is missing),
// which ends the search with null.

/** The last index in [0, count) where `holds` is true (true up to it, false after); -1 when none. */
export function lastIndexWhere(count: number, holds: (i: number) => boolean | null): number | null {
  let lo = 0;
  let hi = count - 1;
  let found = -1;
  while (lo <= hi) {
    const mid = (lo + hi) >> 1;
    const h = holds(mid);
    if (h === null) return null;
    if (h) {
      found = mid;
      lo = mid + 1;
    } else {
      hi = mid - 1;
    }
  }
  return found;
}

/** The first index in [0, count) where `holds` is true (false before it, true from it on); `count` when none. */
export function firstIndexWhere(count: number, holds: (i: number) => boolean | null): number | null {
  const lastFalse = lastIndexWhere(count, (i) => {
    const h = holds(i);
    return h === null ? null : !h;
  });
  return lastFalse === null ? null : lastFalse + 1;
}
