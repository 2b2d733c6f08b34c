// Loads one page of a running pelk-server in Debian's chromium and reports on it; exits 1 when the
// run itself failed.
//
//   node page_visit.js transfers URL SCREENSHOT.png
//     Loads the page twice, as a visitor who comes back, and writes JSON to stdout: the bytes the
//     first load transferred (Chromium's encoded lengths: headers and bodies as sent), each request
//     of it, and which static files the second load asked the server for again.
//   node page_visit.js no-script URL SCREENSHOT.png
//     Loads the page with scripts turned off, as some visitors browse, and writes its DOM to stdout.
"use strict";

const { chromium } = require("playwright-core");

const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-dev-shm-usage"];

async function transfers(browser, url, screenshot) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const cdp = await context.newCDPSession(page);
  await cdp.send("Network.enable");
  let requests = new Map();
  cdp.on("Network.requestWillBeSent", (event) => {
    requests.set(event.requestId, { url: event.request.url, bytes: 0, from_cache: false, finished: false });
  });
  cdp.on("Network.requestServedFromCache", (event) => {
    const request = requests.get(event.requestId);
    if (request) request.from_cache = true;
  });
  cdp.on("Network.responseReceived", (event) => {
    const request = requests.get(event.requestId);
    if (request && (event.response.fromDiskCache || event.response.fromPrefetchCache)) request.from_cache = true;
  });
  cdp.on("Network.loadingFinished", (event) => {
    const request = requests.get(event.requestId);
    if (request) { request.bytes = event.encodedDataLength; request.finished = true; }
  });

  await page.goto(url, { waitUntil: "networkidle" });
  const first = Array.from(requests.values());
  await page.screenshot({ path: screenshot, fullPage: true });
  const highlighted = await page.locator(".code-view .hljs-keyword").count();

  requests = new Map();
  await page.goto(url, { waitUntil: "networkidle" });
  const second = Array.from(requests.values());

  const report = {
    first_bytes: first.reduce((sum, request) => sum + request.bytes, 0),
    first_requests: first,
    highlighted_keywords: highlighted,
    second_static_asked: second.filter((request) => request.url.includes("/static/") && !request.from_cache)
        .map((request) => request.url),
    second_static_cached: second.filter((request) => request.url.includes("/static/") && request.from_cache)
        .map((request) => request.url),
  };
  process.stdout.write(JSON.stringify(report, null, 1) + "\n");
}

async function withoutScripts(browser, url, screenshot) {
  const context = await browser.newContext({ javaScriptEnabled: false, viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  await page.goto(url, { waitUntil: "load" });
  await page.screenshot({ path: screenshot, fullPage: true });
  process.stdout.write(await page.content());
}

async function main() {
  const [mode, url, screenshot] = process.argv.slice(2);
  const visit = { "transfers": transfers, "no-script": withoutScripts }[mode];
  if (!visit) throw new Error(`unknown mode ${mode}: transfers or no-script`);
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, timeout: 60000 });
  try {
    await visit(browser, url, screenshot);
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
