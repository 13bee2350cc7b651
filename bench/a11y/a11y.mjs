// The page's accessibility, as Lighthouse and axe-core see it, in headless Debian chromium:
// English and Japanese, before a cut and after one on each IMAGE, in light and dark colours.
// Exits non-zero on any Lighthouse accessibility score below 100 or any axe violation.
//
// Usage: node bench/a11y/a11y.mjs PAGE IMAGE [IMAGE...]
//   PAGE: the built page (a path or a file:// URL); IMAGE: a disk image to cut.
//   npm ci --prefix bench/a11y installs what it runs with; CHROMIUM names another chromium.
import fs from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { pathToFileURL } from "node:url";
import { snapshot } from "lighthouse";
// Lighthouse's own puppeteer-core: the lock file keeps it the one beside lighthouse.
import puppeteer from "puppeteer-core";

const require = createRequire(import.meta.url);
const axeSource = require("axe-core").source;

const [pageArg, ...images] = process.argv.slice(2);
if (!pageArg || images.length === 0) {
  console.error("usage: node bench/a11y/a11y.mjs PAGE IMAGE [IMAGE...]");
  process.exit(2);
}
const pageUrl = /^[a-z]+:/.test(pageArg) ? pageArg : pathToFileURL(path.resolve(pageArg)).href;
for (const image of images) {
  if (!fs.existsSync(image)) { console.error(`a11y: no ${image}`); process.exit(2); }
}

const languages = { en: ["en-US", "en"], ja: ["ja-JP", "ja"] };
const started = performance.now();
const summary = [];
let failed = false;

const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM || "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--no-first-run", "--disable-background-networking",
         "--disable-component-update", "--disable-sync", "--disable-default-apps"],
});

// A fresh tab on the page in `lang`, drawn and with the tool's version shown (the WebAssembly ran).
async function open(lang) {
  const page = await browser.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  await page.evaluateOnNewDocument((langs) => {
    Object.defineProperty(navigator, "languages", { get: () => langs });
    Object.defineProperty(navigator, "language", { get: () => langs[0] });
  }, languages[lang]);
  await page.goto(pageUrl, { waitUntil: "load" });
  await page.waitForFunction(() => document.getElementById("version").textContent !== "", { timeout: 60000 });
  const shown = await page.evaluate(() => document.documentElement.lang);
  // A page left in the other language would check the same words twice and these never.
  if (shown !== lang) throw new Error(`page came up in "${shown}", not "${lang}"`);
  return { page, errors };
}

async function cut(page, image) {
  const before = await page.evaluate(() => n88cutPage.state.cuts);
  await (await page.$("#file")).uploadFile(path.resolve(image));
  await page.waitForFunction((n) => n88cutPage.state.cuts > n, { timeout: 120000 }, before);
  // What a check after this cut covers: a section left hidden goes unchecked.
  return page.evaluate(() => ["said", "disks", "files"].filter((id) => !document.getElementById(id).hidden));
}

async function dark(page) {
  await page.emulateMediaFeatures([{ name: "prefers-color-scheme", value: "dark" }]);
  const text = await page.evaluate(() => getComputedStyle(document.body).color);
  // Light text on the body tells the dark colours are the ones in use.
  const [r, g, b] = text.match(/\d+(\.\d+)?/g).map(Number);
  if (0.2126 * r + 0.7152 * g + 0.0722 * b < 128) throw new Error(`dark mode not in use: body text ${text}`);
}

async function lighthouse(page, label) {
  const result = await snapshot(page, {
    config: { extends: "lighthouse:default", settings: { onlyCategories: ["accessibility"] } },
    flags: { logLevel: "error" },
  });
  const lhr = result.lhr;
  const category = lhr.categories.accessibility;
  const score = category.score === null ? null : Math.round(category.score * 100);
  for (const ref of category.auditRefs) {
    const audit = lhr.audits[ref.id];
    if (audit.score === null || audit.score >= 1) continue;
    console.log(`  lighthouse ${label}: ${audit.id} (${audit.title})`);
    for (const item of audit.details?.items ?? []) {
      const node = item.node ?? item;
      console.log(`    ${node.selector ?? "?"}  ${node.snippet ?? ""}`);
      if (node.explanation) console.log(`      ${node.explanation.replace(/\n/g, "\n      ")}`);
    }
  }
  if (lhr.runtimeError) console.log(`  lighthouse ${label}: ${lhr.runtimeError.code} ${lhr.runtimeError.message}`);
  for (const warning of lhr.runWarnings) console.log(`  lighthouse ${label}: warning: ${warning}`);
  const line = `lighthouse accessibility ${label}: ${score ?? "no score"}`;
  console.log(line);
  summary.push(line);
  if (score !== 100) failed = true;
}

// axe goes in through CDP, which the page's Content-Security-Policy does not stop.
async function axe(page, label) {
  await page.evaluate(axeSource);
  const { violations, incomplete } = await page.evaluate(async () => {
    const r = await axe.run(document, { resultTypes: ["violations", "incomplete"] });
    const brief = (list) => list.map((v) => ({
      id: v.id, impact: v.impact, help: v.help,
      nodes: v.nodes.map((n) => ({ target: n.target.join(" "), summary: n.failureSummary })),
    }));
    return { violations: brief(r.violations), incomplete: brief(r.incomplete) };
  });
  for (const v of violations) {
    console.log(`  axe ${label}: ${v.id} [${v.impact}] ${v.help}`);
    for (const n of v.nodes) {
      console.log(`    ${n.target}`);
      if (n.summary) console.log(`      ${n.summary.replace(/\n/g, "\n      ")}`);
    }
  }
  // What axe could not decide is no failure, but worth a look by eye.
  for (const v of incomplete) {
    console.log(`  axe ${label}: to review: ${v.id} on ${v.nodes.map((n) => n.target).join(", ")}`);
  }
  const line = `axe ${label}: ${violations.length} violation${violations.length === 1 ? "" : "s"}`;
  console.log(line);
  summary.push(line);
  if (violations.length > 0) failed = true;
}

try {
  for (const lang of Object.keys(languages)) {
    for (const [i, image] of images.entries()) {
      const { page, errors } = await open(lang);
      if (i === 0) {
        await axe(page, `${lang} before-cut`);
        await lighthouse(page, `${lang} before-cut`);
      }
      const name = path.basename(image);
      const sections = await cut(page, image);
      console.log(`${lang} ${name}: cut, showing ${sections.join(", ")}`);
      await axe(page, `${lang} after-cut ${name}`);
      await lighthouse(page, `${lang} after-cut ${name}`);
      await dark(page);
      await axe(page, `${lang} after-cut ${name} dark`);
      await lighthouse(page, `${lang} after-cut ${name} dark`);
      if (errors.length) throw new Error(`page errors: ${errors.join("; ")}`);
      await page.close();
    }
  }
} catch (error) {
  console.error(`a11y: ${error.stack || error}`);
  failed = true;
  summary.push("a11y: stopped before the end");
} finally {
  await browser.close();
}

console.log("\n" + summary.join("\n"));
console.log(`a11y: ${((performance.now() - started) / 1000).toFixed(1)} s`);
process.exit(failed ? 1 : 0);
