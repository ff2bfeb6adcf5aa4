import type { Config } from "tailwindcss";

// The utility vocabulary the components use. Colours come from the palette
// variables in src/styles/index.css (bg-[var(--bg-card)] and the like), so the
// classes follow the theme.
export default {
  content: ["./index.html", "./src/**/*.{ts,tsx}"],
  theme: {
    extend: {
      fontFamily: {
        sans: ["-apple-system", "BlinkMacSystemFont", "Segoe UI", "Roboto", "sans-serif"],
        mono: ["JetBrains Mono", "Menlo", "Monaco", "Consolas", "monospace"],
      },
    },
  },
  plugins: [],
} satisfies Config;
