// Loads one page of a running pelk-server twice in Debian's chromium, as a visitor who comes back:
// reports the bytes the first load transferred (Chromium's encoded lengths: headers and bodies as
// sent), each request of it, and which static files the second load asked the server for again.
// Writes the report as JSON to stdout; exits 1 when the run itself failed.
//
//   node transfer_check.js URL SCREENSHOT.png
"use strict";

const { chromium } = require("playwright-core");

const CHROMIUM_ARGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync",
  "--disable-dev-shm-usage"];

async function main() {
  const [url, screenshot] = process.argv.slice(2);
  const browser = await chromium.launch({ executablePath: "/usr/bin/chromium", args: CHROMIUM_ARGS, timeout: 60000 });
  try {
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
  } finally {
    await browser.close();
  }
}

main().catch((error) => {
  console.error(error);
  process.exit(1);
});
