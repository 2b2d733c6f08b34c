// Drives Debian's chromium over the pages of a running pelk-server: every page in every colour
// scheme and width of the plan gets axe-core's rules, the non-text contrast probes of
// page_probes.js, and a full-page screenshot. Writes report.json beside the screenshots; the
// caller judges the findings. Exits 0 when the run completed, 1 when the run itself failed.
//
//   node accessibility_check.js PLAN.json
//
// The plan: { base_url, artifacts_dir, pages: [{ name, path, must_contain: [selector], early_focus }],
//             schemes: ["light", "dark"], widths: [1280, 390], page_timeout_ms, focus_stops,
//             parallel: how many scheme and width views run at once }
"use strict";

const fs = require("fs");
const path = require("path");
const { staleModules } = require("./installed_modules.js");

const stale = staleModules();
if (stale.length > 0) {
  console.error(`tests/browser/node_modules is missing or stale: run scripts/install-deps.sh test\n  ${stale.join("\n  ")}`);
  process.exit(1);
}

const { chromium } = require("playwright-core");
const contrast = require("./contrast.js");

const CHROMIUM = "/usr/bin/chromium";
const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-dev-shm-usage"];
const AXE_SCRIPT = require.resolve("axe-core/axe.min.js");
const CONTRAST_SCRIPT = path.join(__dirname, "contrast.js");
const PROBES_SCRIPT = path.join(__dirname, "page_probes.js");

// The contrast arithmetic is what the findings rest on: check it against known ratios first.
function checkContrastArithmetic() {
  const table = [
    ["#000000", "#ffffff", 21.0],
    ["#777777", "#ffffff", 4.48],
    ["#767676", "#ffffff", 4.54],
    ["#595959", "#ffffff", 7.0],
    ["#f6f7f9", "#f6f7f9", 1.0],
  ];
  for (const [first, second, expected] of table) {
    const got = contrast.ratio(contrast.parseColor(first), contrast.parseColor(second));
    if (Math.abs(got - expected) > 0.01) {
      throw new Error(`contrast of ${first} on ${second} computed as ${got.toFixed(3)}, expected ${expected}`);
    }
  }
  const parsed = [
    ["rgb(18, 20, 24)", [18, 20, 24, 1]],
    ["rgba(16, 24, 40, 0.5)", [16, 24, 40, 0.5]],
    ["color(srgb 1 0 0.5 / 0.25)", [255, 0, 127.5, 0.25]],
  ];
  for (const [text, expected] of parsed) {
    const got = contrast.parseColor(text);
    if (!got || got.some((value, i) => Math.abs(value - expected[i]) > 1e-9)) {
      throw new Error(`colour ${text} parsed as ${JSON.stringify(got)}`);
    }
  }
}

function withTimeout(promise, milliseconds, what) {
  let timer;
  const timeout = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(`${what} took longer than ${milliseconds} ms`)), milliseconds);
  });
  return Promise.race([promise, timeout]).finally(() => clearTimeout(timer));
}

async function checkPage(page, plan, entry, scheme, width) {
  const run = { page: entry.name, path: entry.path, scheme, width, violations: [], fields: [], focus: [], missing: [],
    timings: {} };
  let mark = Date.now();
  const lap = (name) => { const now = Date.now(); run.timings[name] = now - mark; mark = now; };
  const response = await page.goto(plan.base_url + entry.path, { waitUntil: "load", timeout: plan.page_timeout_ms });
  run.status = response ? response.status() : 0;
  run.missing = await page.evaluate(
      (selectors) => selectors.filter((selector) => document.querySelector(selector) === null), entry.must_contain || []);
  lap("load");

  await page.addScriptTag({ path: AXE_SCRIPT });
  const axe = await withTimeout(
      page.evaluate(() => window.axe.run(document, { resultTypes: ["violations"] })),
      plan.page_timeout_ms, "axe-core");
  run.violations = axe.violations.map((violation) => ({
    id: violation.id,
    impact: violation.impact,
    help: violation.help,
    targets: violation.nodes.map((node) => node.target.join(" ")),
  }));
  lap("axe");

  run.screenshot = path.join(plan.artifacts_dir, `${entry.name}-${scheme}-${width}.png`);
  await page.screenshot({ path: run.screenshot, fullPage: true, timeout: plan.page_timeout_ms });
  lap("screenshot");

  await page.addScriptTag({ path: CONTRAST_SCRIPT });
  await page.addScriptTag({ path: PROBES_SCRIPT });
  run.fields = await page.evaluate(() => window.pelkProbes.fieldBorders());
  run.search_landmarks = await page.evaluate(() => window.pelkProbes.searchLandmarks());
  run.broken_images = await page.evaluate(() => window.pelkProbes.brokenImages());
  // How far the page is wider than the window (a long word, query or URL that does not wrap).
  run.overflow = await page.evaluate(() => document.documentElement.scrollWidth - document.documentElement.clientWidth);
  // Where the element that must come early sits, from the page's top, and at which Tab press it
  // takes the focus.
  run.early_top = null;
  run.early_focus_stop = null;
  if (entry.early_focus) {
    run.early_top = await page.evaluate((selector) => {
      const element = document.querySelector(selector);
      return element ? element.getBoundingClientRect().top + window.scrollY : null;
    }, entry.early_focus);
  }

  // Focus moves by the keyboard, so :focus-visible styles apply as a keyboard user sees them.
  const seen = new Set();
  for (let stop = 0; stop < plan.focus_stops; ++stop) {
    await page.keyboard.press("Tab");
    const ring = await page.evaluate(() => window.pelkProbes.focusRing());
    if (!ring || seen.has(ring.target)) break;  // back at the start: every stop was visited
    seen.add(ring.target);
    run.focus.push(ring);
    if (entry.early_focus && run.early_focus_stop === null &&
        await page.evaluate((selector) => document.activeElement.matches(selector), entry.early_focus)) {
      run.early_focus_stop = stop + 1;
    }
  }
  lap("focus");
  return run;
}

async function main() {
  const planFile = process.argv[2];
  if (!planFile) throw new Error("usage: node accessibility_check.js PLAN.json");
  const plan = JSON.parse(fs.readFileSync(planFile, "utf8"));
  checkContrastArithmetic();
  fs.mkdirSync(plan.artifacts_dir, { recursive: true });

  const started = Date.now();
  const browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, timeout: 60000 });
  const report = { browser: browser.version(), axe: require("axe-core/package.json").version, runs: [] };
  // Each scheme and width is a browser context of its own; `parallel` of them run at once.
  const views = [];
  for (const scheme of plan.schemes) for (const width of plan.widths) views.push({ scheme, width });
  const results = [];
  async function checkView(index) {
    const { scheme, width } = views[index];
    // The checker's scripts are injected inline, which the pages' Content-Security-Policy refuses
    // (rightly); the policy itself is checked by the browser test, not here.
    const context = await browser.newContext({
      colorScheme: scheme, viewport: { width, height: 900 }, reducedMotion: "reduce", bypassCSP: true,
    });
    const page = await context.newPage();
    const runs = [];
    for (const entry of plan.pages) {
      let run;
      try {
        run = await checkPage(page, plan, entry, scheme, width);
      } catch (error) {
        run = { page: entry.name, path: entry.path, scheme, width, error: String(error.message || error) };
      }
      runs.push(run);
      const serious = (run.violations || []).filter((v) => v.impact === "serious" || v.impact === "critical");
      console.log(`${entry.path} ${scheme} ${width}: ` + (run.error ? `error: ${run.error}`
          : `${run.violations.length} axe violations (${serious.length} serious or critical)`));
    }
    await context.close();
    results[index] = runs;
  }
  try {
    let next = 0;
    const worker = async () => { while (next < views.length) await checkView(next++); };
    await Promise.all(Array.from({ length: Math.max(1, plan.parallel || 1) }, worker));
  } finally {
    await browser.close();
  }
  report.runs = results.flat();
  report.elapsed_ms = Date.now() - started;
  fs.writeFileSync(path.join(plan.artifacts_dir, "report.json"), JSON.stringify(report, null, 2));
  console.log(`checked ${report.runs.length} page views in ${report.elapsed_ms} ms; screenshots in ${plan.artifacts_dir}`);
}

main().catch((error) => {
  console.error(error && error.stack ? error.stack : String(error));
  process.exit(1);
});
