// The program embeds dist/ whole and expects exactly: the page, one style sheet,
// the main module plus the two on-demand app modules, and image files.
// A fourth script module (e.g. code shared only by the two on-demand apps)
// would break that, so the build fails loudly instead.
import { readdirSync, statSync } from "node:fs";
import { join, relative } from "node:path";

const dist = new URL("../dist/", import.meta.url).pathname;
const files = [];
(function walk(dir) {
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) walk(p);
    else files.push(relative(dist, p));
  }
})(dist);

const problems = [];
const count = (re) => files.filter((f) => re.test(f)).length;
const expect = (label, re, n) => {
  const c = count(re);
  if (c !== n) problems.push(`${label}: expected ${n}, found ${c}`);
};
expect("page", /^index\.html$/, 1);
expect("style sheet", /^assets\/index-[\w-]+\.css$/, 1);
expect("main module", /^assets\/index-[\w-]+\.js$/, 1);
expect("mixer module", /^assets\/MixerApp-[\w-]+\.js$/, 1);
expect("troubleshoot module", /^assets\/TroubleshootApp-[\w-]+\.js$/, 1);
expect("script modules in all", /\.js$/, 3);
expect("style sheets in all", /\.css$/, 1);
const stray = files.filter((f) => f !== "index.html" && !/^assets\/[\w-]+\.(js|css|png|svg)$/.test(f));
if (stray.length) problems.push(`unexpected files: ${stray.join(", ")}`);

if (problems.length) {
  console.error(`dist/ does not have the layout the program embeds:\n  ${problems.join("\n  ")}\nfiles: ${files.join(", ")}`);
  process.exit(1);
}
console.log(`dist/ layout ok (${files.length} files)`);
