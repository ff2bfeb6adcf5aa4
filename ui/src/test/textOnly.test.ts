// Texts from files and the back end (names, paths, messages, log lines) are
// always rendered as text. No screen may hand markup to the page.
import { describe, expect, it } from "vitest";

const files = import.meta.glob<string>(["../**/*.{ts,tsx}", "!../**/*.test.{ts,tsx}"], {
  query: "?raw",
  import: "default",
  eager: true,
});

describe("rendering back-end text", () => {
  it("reads the sources", () => {
    expect(Object.keys(files)).toContain("../app/MainApp.tsx");
  });

  it("no source hands markup to the page", () => {
    const markup = /dangerouslySetInnerHTML|\.innerHTML\s*=|\.outerHTML\s*=|insertAdjacentHTML|document\.write\(/;
    const offenders = Object.entries(files)
      .filter(([, text]) => markup.test(text))
      .map(([name]) => name);
    expect(offenders).toEqual([]);
  });
});
