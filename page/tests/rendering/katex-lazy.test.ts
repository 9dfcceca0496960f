import { describe, expect, it } from "vitest";

describe("KaTeX loaded on the first formula", () => {
  it("shows a formula's TeX until KaTeX is in, then draws it in place, leaving an element redrawn meanwhile alone", async () => {
    const lazy = await import("../../src/rendering/katex-lazy");
    expect(lazy.katexNow()).toBeNull();
    const first = document.createElement("span");
    const redrawn = document.createElement("span");
    lazy.default.render("x^2", first, { throwOnError: false });
    lazy.default.render("a+b", redrawn, { throwOnError: false });
    expect(first.textContent).toBe("x^2");
    // The element now shows other text (the kit drew it again): it is not drawn over with the old formula.
    redrawn.textContent = "other";
    expect(lazy.default.renderToString("a<b", {})).toBe('<code class="math-pending">a&#60;b</code>');

    await lazy.loadKatex();
    expect(first.querySelector(".katex")).not.toBeNull();
    expect(redrawn.textContent).toBe("other");
    expect(lazy.default.renderToString("x^2", { displayMode: true })).toContain('class="katex-display"');
  });
});
