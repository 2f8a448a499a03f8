// Loads the status pages in headless Chromium over the DevTools protocol (on
// a pipe: no port): the overview and one UPS, each at 1280 and 390 pixels
// wide (a desktop and a phone), light and dark, and an error page.  Saves a
// full-page screenshot of each, checks that nothing is wider than the
// screen, that the UPS page's six gauge images load at their natural
// 150x350, and in the screenshot that each gauge's transparent margin shows
// the colour behind it; that no request of a page fails (its icon
// included), and that the charts' text is at least 11 px and their
// on-battery shading 3:1 against the chart.  The demo's gauge page too.  With AXE_SOURCE (axe-core's axe.min.js, pinned by
// tests/html/package-lock.json) it injects axe-core into every view and
// fails on any violation.
//   node browser_check.js OVERVIEW_URL UPS_URL ERROR_URL ARTIFACT_DIR PROFILE_DIR
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const path = require('path');
const zlib = require('zlib');

const [overviewUrl, upsUrl, errorUrl, artifactDir, profileDir] = process.argv.slice(2);
const VIEWS = [];
for (const [page, url] of [['overview', overviewUrl], ['ups', upsUrl]]) {
  for (const width of [1280, 390]) {
    for (const dark of [false, true]) {
      VIEWS.push({ name: `${page}-${width}${dark ? '-dark' : ''}`, url, width, dark,
        gauges: page === 'ups', status: 200 });
    }
  }
}
VIEWS.push({ name: 'error-390-dark', url: errorUrl, width: 390, dark: true, gauges: false, status: 403 });
// The demo's static gauge page, beside the programs.
const gaugesUrl = new URL('/gauges.html', overviewUrl).href;
VIEWS.push({ name: 'gauges-390', url: gaugesUrl, width: 390, dark: false, gauges: true, status: 200 });
VIEWS.push({ name: 'gauges-1280-dark', url: gaugesUrl, width: 1280, dark: true, gauges: true, status: 200 });
const AXE = process.env.AXE_SOURCE ? fs.readFileSync(process.env.AXE_SOURCE, 'utf8') : null;
const HEIGHT = 900;

function fail(message) {
  console.error('FAIL: ' + message);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 120000).unref();

// ---- the browser and the protocol -----------------------------------------

function startBrowser() {
  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync',
    '--force-color-profile=srgb', '--hide-scrollbars', '--remote-debugging-pipe',
    '--user-data-dir=' + profileDir, 'about:blank'];
  // The sandbox needs user namespaces that root in a container lacks.
  if (process.getuid() === 0) args.push('--no-sandbox');
  // The browser reads commands on fd 3 and writes replies on fd 4.
  return spawn(process.env.CHROMIUM || 'chromium', args,
    { stdio: ['ignore', 'ignore', 'ignore', 'pipe', 'pipe'] });
}

// Messages are JSON texts, each ended by a NUL byte.
function connect(browser) {
  let nextId = 1;
  let pending = Buffer.alloc(0);
  const waiting = new Map();
  const listeners = new Set();
  browser.stdio[4].on('data', (chunk) => {
    pending = Buffer.concat([pending, chunk]);
    for (let end; (end = pending.indexOf(0)) >= 0;) {
      const message = JSON.parse(pending.subarray(0, end).toString());
      pending = pending.subarray(end + 1);
      const call = waiting.get(message.id);
      if (call) {
        waiting.delete(message.id);
        if (message.error) call.reject(new Error(JSON.stringify(message.error)));
        else call.resolve(message.result);
      } else {
        for (const listener of listeners) listener(message);
      }
    }
  });
  return {
    send(method, params = {}, sessionId = undefined) {
      const id = nextId++;
      browser.stdio[3].write(JSON.stringify({ id, method, params, sessionId }) + '\0');
      return new Promise((resolve, reject) => waiting.set(id, { resolve, reject }));
    },
    listen(listener) { listeners.add(listener); },
    unlisten(listener) { listeners.delete(listener); },
    once(method, sessionId) {
      return new Promise((resolve) => {
        const listener = (message) => {
          if (message.method !== method || message.sessionId !== sessionId) return;
          listeners.delete(listener);
          resolve(message.params);
        };
        listeners.add(listener);
      });
    },
  };
}

// ---- reading the screenshot -----------------------------------------------

// Decodes an 8-bit RGB or RGBA PNG, not interlaced (what the browser writes).
function decodePng(png) {
  let offset = 8;
  let header = null;
  const data = [];
  while (offset < png.length) {
    const length = png.readUInt32BE(offset);
    const type = png.toString('latin1', offset + 4, offset + 8);
    const body = png.subarray(offset + 8, offset + 8 + length);
    if (type === 'IHDR') {
      header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4),
        depth: body[8], colour: body[9], interlace: body[12] };
    } else if (type === 'IDAT') {
      data.push(body);
    }
    offset += 12 + length;
  }
  if (!header || header.depth !== 8 || ![2, 6].includes(header.colour) || header.interlace)
    fail('unexpected PNG format ' + JSON.stringify(header));
  const channels = header.colour === 6 ? 4 : 3;
  const stride = header.width * channels;
  const raw = zlib.inflateSync(Buffer.concat(data));
  const pixels = Buffer.alloc(stride * header.height);
  for (let y = 0; y < header.height; y++) {
    const filter = raw[y * (stride + 1)];
    const row = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; x++) {
      const a = x >= channels ? pixels[y * stride + x - channels] : 0;
      const b = y > 0 ? pixels[(y - 1) * stride + x] : 0;
      const c = x >= channels && y > 0 ? pixels[(y - 1) * stride + x - channels] : 0;
      let predicted = 0;
      if (filter === 1) predicted = a;
      else if (filter === 2) predicted = b;
      else if (filter === 3) predicted = (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a), pb = Math.abs(p - b), pc = Math.abs(p - c);
        predicted = pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      pixels[y * stride + x] = (row[x] + predicted) & 0xff;
    }
  }
  return {
    width: header.width,
    height: header.height,
    rgb(x, y) {
      const at = y * stride + x * channels;
      return `rgb(${pixels[at]}, ${pixels[at + 1]}, ${pixels[at + 2]})`;
    },
  };
}

// ---- the checks -----------------------------------------------------------

// What the page shows, read inside it once everything has loaded.  An
// image's background is that of the nearest element behind it that has one.
const PAGE_FACTS = `(() => {
  const behind = (el) => {
    for (; el; el = el.parentElement) {
      const colour = getComputedStyle(el).backgroundColor;
      if (colour !== 'rgba(0, 0, 0, 0)' && colour !== 'transparent') return colour;
    }
    return 'rgb(255, 255, 255)';
  };
  // The rendered size of the charts' text, and the contrast of their
  // on-battery shading with the chart behind it.
  const luminance = (colour) => {
    const [r, g, b] = colour.match(/[0-9.]+/g).slice(0, 3).map((c) => {
      const v = c / 255;
      return v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r + 0.7152 * g + 0.0722 * b;
  };
  const charts = [...document.querySelectorAll('figure.chart')].map((figure) => {
    const svg = figure.querySelector('svg');
    const scale = svg.getBoundingClientRect().width / svg.viewBox.baseVal.width;
    const sizes = [...svg.querySelectorAll('text')].map((t) => parseFloat(getComputedStyle(t).fontSize) * scale);
    const probe = document.createElementNS('http://www.w3.org/2000/svg', 'rect');
    probe.setAttribute('class', 'onbatt');
    svg.appendChild(probe);
    const shading = luminance(getComputedStyle(probe).fill);
    probe.remove();
    const card = luminance(getComputedStyle(figure).backgroundColor);
    return { id: figure.querySelector('figcaption').id, smallestText: Math.min(...sizes),
      contrast: (Math.max(shading, card) + 0.05) / (Math.min(shading, card) + 0.05) };
  });
  return JSON.stringify({
    status: performance.getEntriesByType('navigation')[0].responseStatus,
    icon: document.querySelectorAll('link[rel="icon"]').length,
    charts,
    title: document.title,
    background: behind(document.body),
    scrollWidth: document.documentElement.scrollWidth,
    height: document.documentElement.scrollHeight,
    rows: document.querySelectorAll('table.fleet tbody tr').length,
    images: [...document.images].map((img) => ({
      src: img.getAttribute('src'), complete: img.complete,
      width: img.naturalWidth, height: img.naturalHeight, background: behind(img.parentElement),
      left: Math.round(img.getBoundingClientRect().left + scrollX),
      top: Math.round(img.getBoundingClientRect().top + scrollY),
    })),
  });
})()`;

function checkPage(view, facts) {
  if (facts.status !== view.status) fail(`${view.name}: page status ${facts.status}`);
  if (facts.scrollWidth > view.width)
    fail(`${view.name}: the page is ${facts.scrollWidth} px wide on a ${view.width} px screen`);
  if (view.name.startsWith('overview') && facts.rows < 1) fail(`${view.name}: no host rows in the overview`);
  if (facts.icon !== 1) fail(`${view.name}: ${facts.icon} icon links, expected 1`);
  if (view.name.startsWith('ups') && facts.charts.length !== 4) fail(`${view.name}: ${facts.charts.length} charts`);
  for (const chart of facts.charts) {
    if (chart.smallestText < 11)
      fail(`${view.name}: ${chart.id}: text ${chart.smallestText.toFixed(1)} px, less than 11`);
    if (chart.contrast < 3)
      fail(`${view.name}: ${chart.id}: on-battery shading ${chart.contrast.toFixed(2)}:1 against the chart`);
  }
}

// Requests of a view that failed or were answered with an error, the
// page's own expected status apart; resolves once the page has loaded.
function watchRequests(cdp, sessionId, view) {
  const failed = [];
  const listener = (message) => {
    if (message.sessionId !== sessionId) return;
    const { method, params } = message;
    if (method === 'Network.loadingFailed' && !params.canceled) failed.push(`${params.errorText} (${params.requestId})`);
    if (method === 'Network.responseReceived' && params.response.status >= 400 && params.response.url !== view.url)
      failed.push(`${params.response.status} ${params.response.url}`);
  };
  cdp.listen(listener);
  return { failed, stop: () => cdp.unlisten(listener) };
}

// axe-core in the page as loaded, with its default rules (WCAG 2 A and AA
// and its best practices); resolves to the number of rules it ran.
async function checkAccessibility(cdp, sessionId, view) {
  const injected = await cdp.send('Runtime.evaluate', { expression: AXE }, sessionId);
  if (injected.exceptionDetails) fail(`${view.name}: axe-core: ${injected.exceptionDetails.text}`);
  const { result, exceptionDetails } = await cdp.send('Runtime.evaluate', {
    expression: `axe.run(document).then((r) => JSON.stringify({
      passes: r.passes.length,
      violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => n.target.join(' ') + ': ' + n.failureSummary) })) }))`,
    awaitPromise: true, returnByValue: true }, sessionId);
  if (exceptionDetails) fail(`${view.name}: axe-core: ${JSON.stringify(exceptionDetails)}`);
  const report = JSON.parse(result.value);
  if (report.violations.length > 0)
    fail(`${view.name}: accessibility violations:\n${JSON.stringify(report.violations, null, 2)}`);
  return report.passes;
}

function checkImages(view, facts) {
  if (facts.images.length !== 6) fail(`${view.name}: ${facts.images.length} images, expected 6`);
  for (const img of facts.images) {
    if (!img.complete || img.width !== 150 || img.height !== 350)
      fail(`${view.name}: image ${img.src} not loaded at 150x350: ${JSON.stringify(img)}`);
    if (img.left < 0 || img.top < 0 || img.left + 150 > view.width || img.top + 350 > facts.height)
      fail(`${view.name}: image ${img.src} outside the page`);
  }
}

// The gauge's bottom-left corner lies outside its plot area, labels and
// caption: there only the transparent background is drawn.
function checkTransparency(view, facts, shot) {
  for (const img of facts.images) {
    const margin = shot.rgb(img.left + 5, img.top + 345);
    if (margin !== img.background)
      fail(`${view.name}: ${img.src}: margin ${margin}, background behind it ${img.background}`);
    const plot = shot.rgb(img.left + 100, img.top + 150);
    if (plot === img.background) fail(`${view.name}: ${img.src}: plot area not drawn`);
  }
}

// Loads one view and checks it; resolves to a line for the log.
async function visit(cdp, sessionId, view) {
  await cdp.send('Emulation.setDeviceMetricsOverride',
    { width: view.width, height: HEIGHT, deviceScaleFactor: 1, mobile: view.width < 600 }, sessionId);
  await cdp.send('Emulation.setEmulatedMedia',
    { features: [{ name: 'prefers-color-scheme', value: view.dark ? 'dark' : 'light' }] }, sessionId);
  const loaded = cdp.once('Page.loadEventFired', sessionId);
  const requests = watchRequests(cdp, sessionId, view);
  const navigation = await cdp.send('Page.navigate', { url: view.url }, sessionId);
  if (navigation.errorText) fail(`cannot load ${view.url}: ${navigation.errorText}`);
  await loaded;
  // A browser asks for an icon after the load when the page names none.
  await new Promise((resolve) => setTimeout(resolve, 300));
  requests.stop();
  if (requests.failed.length > 0) fail(`${view.name}: failed requests: ${requests.failed.join(', ')}`);

  const { result } = await cdp.send('Runtime.evaluate',
    { expression: PAGE_FACTS, returnByValue: true }, sessionId);
  const facts = JSON.parse(result.value);
  const { data } = await cdp.send('Page.captureScreenshot', {
    format: 'png', captureBeyondViewport: true,
    clip: { x: 0, y: 0, width: view.width, height: facts.height, scale: 1 },
  }, sessionId);
  const png = Buffer.from(data, 'base64');
  fs.writeFileSync(path.join(artifactDir, `${view.name}.png`), png);
  checkPage(view, facts);
  if (view.gauges) {
    checkImages(view, facts);
    checkTransparency(view, facts, decodePng(png));
  }
  const axe = AXE ? `, axe-core: ${await checkAccessibility(cdp, sessionId, view)} rules pass, none fail` : '';
  return `${view.name}: "${facts.title}", ${view.width}x${facts.height}` +
    (view.gauges ? ', 6 gauges at 150x350' : `, ${facts.rows} hosts`) + axe;
}

async function main() {
  let done = false;
  const browser = startBrowser();
  browser.on('exit', (code) => { if (!done) fail(`browser exited with ${code}`); });
  const cdp = connect(browser);
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  await cdp.send('Page.enable', {}, sessionId);
  await cdp.send('Network.enable', {}, sessionId);
  for (const view of VIEWS) console.log('ok: ' + await visit(cdp, sessionId, view));
  done = true;
  await cdp.send('Browser.close').catch(() => {});
}

main().catch((error) => fail(error.stack || String(error)));
