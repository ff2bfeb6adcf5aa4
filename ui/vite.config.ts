/// <reference types="vitest/config" />
import { defineConfig } from "vite";
import react from "@vitejs/plugin-react";

// The program embeds ui/dist whole: one page, one style sheet, three script
// modules (main + shared code, MixerApp, TroubleshootApp) and the images as files.
export default defineConfig({
  plugins: [react()],
  base: "/",
  build: {
    outDir: "dist",
    emptyOutDir: true,
    assetsInlineLimit: 0,
    cssCodeSplit: false,
    modulePreload: { polyfill: false },
    rolldownOptions: {
      output: {
        // The main module carries everything the three apps share; each on-demand
        // app's module carries only its own folder. Without this, code used by
        // the mixer and troubleshoot apps alone would become a fourth module.
        codeSplitting: {
          groups: [
            { name: "MixerApp", test: /[\\/]src[\\/]mixer[\\/]/, priority: 2, includeDependenciesRecursively: false },
            {
              name: "TroubleshootApp",
              test: /[\\/]src[\\/]troubleshoot[\\/]/,
              priority: 2,
              includeDependenciesRecursively: false,
            },
            { name: "index", priority: 1, includeDependenciesRecursively: false },
          ],
        },
        entryFileNames: "assets/[name]-[hash].js",
        chunkFileNames: "assets/[name]-[hash].js",
        // The one style sheet is named after the page's module.
        assetFileNames: (info) =>
          info.names?.some((n) => n.endsWith(".css")) ? "assets/index-[hash][extname]" : "assets/[name]-[hash][extname]",
      },
    },
  },
  test: {
    environment: "jsdom",
    globals: true,
    setupFiles: ["./src/test/setup.ts"],
    css: false,
    include: ["src/**/*.test.{ts,tsx}"],
    // The suite runs beside C++ builds and end-to-end tests; jsdom renders slow down several-fold
    // under that load, so the per-test limit is generous.
    testTimeout: 30000,
  },
});
