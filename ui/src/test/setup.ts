import "@testing-library/jest-dom/vitest";
import { cleanup, configure } from "@testing-library/react";
import { afterEach } from "vitest";

// findBy and waitFor wait longer than their 1 s default: the suite shares the machine
// with builds and end-to-end runs, and a slow first render is not a failure.
configure({ asyncUtilTimeout: 5000 });

afterEach(() => {
  cleanup();
});
