// Headless Chromium over the DevTools protocol on a pipe (no port), for the
// browser tests: starting it, loading a page at a size and colour scheme,
// a full-page screenshot and reading it back, and axe-core in the page.
'use strict';
const { spawn } = require('child_process');
const zlib = require('zlib');

function fail(message) {
  console.error('FAIL: ' + message);
  process.exit(1);
}

// ---- the browser and the protocol -----------------------------------------

function startBrowser(profileDir) {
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
    // Every event, until unlisten.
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

// The browser with one tab; resolves to { cdp, sessionId, close() }.  The
// test fails when the browser ends before close(), which resolves once it
// has ended (and so no longer writes to its profile).
async function openBrowser(profileDir) {
  let done = false;
  const browser = startBrowser(profileDir);
  const ended = new Promise((resolve) => browser.on('exit', resolve));
  browser.on('exit', (code) => { if (!done) fail(`browser exited with ${code}`); });
  const cdp = connect(browser);
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  await cdp.send('Page.enable', {}, sessionId);
  // Requests and their answers are events too, for a test to watch.
  await cdp.send('Network.enable', {}, sessionId);
  return {
    cdp, sessionId,
    async close() {
      done = true;
      await cdp.send('Browser.close').catch(() => {});
      await ended;
    },
  };
}

// Loads url at width x height CSS pixels (a phone below 600), light or dark,
// and waits for its load event.
async function loadPage(tab, url, width, height, dark) {
  const { cdp, sessionId } = tab;
  await cdp.send('Emulation.setDeviceMetricsOverride',
    { width, height, deviceScaleFactor: 1, mobile: width < 600 }, sessionId);
  await cdp.send('Emulation.setEmulatedMedia',
    { features: [{ name: 'prefers-color-scheme', value: dark ? 'dark' : 'light' }] }, sessionId);
  const loaded = cdp.once('Page.loadEventFired', sessionId);
  const navigation = await cdp.send('Page.navigate', { url }, sessionId);
  if (navigation.errorText) fail(`cannot load ${url}: ${navigation.errorText}`);
  await loaded;
}

// The value of a JavaScript expression in the page (JSON-able).
async function evaluate(tab, expression) {
  const { result, exceptionDetails } = await tab.cdp.send('Runtime.evaluate',
    { expression, returnByValue: true, awaitPromise: true }, tab.sessionId);
  if (exceptionDetails) fail(`in the page: ${JSON.stringify(exceptionDetails)}`);
  return result.value;
}

// A PNG of the whole page, width wide and height high.
async function screenshot(tab, width, height) {
  const { data } = await tab.cdp.send('Page.captureScreenshot', {
    format: 'png', captureBeyondViewport: true,
    clip: { x: 0, y: 0, width, height, scale: 1 },
  }, tab.sessionId);
  return Buffer.from(data, 'base64');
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

// ---- accessibility --------------------------------------------------------

// axe-core (the source of axe.min.js) in the page as loaded, with its
// default rules (WCAG 2 A and AA and its best practices); fails on any
// violation, else resolves to the number of rules that passed.
async function checkAccessibility(tab, axeSource, name) {
  const { cdp, sessionId } = tab;
  const injected = await cdp.send('Runtime.evaluate', { expression: axeSource }, sessionId);
  if (injected.exceptionDetails) fail(`${name}: axe-core: ${injected.exceptionDetails.text}`);
  const report = JSON.parse(await evaluate(tab, `axe.run(document).then((r) => JSON.stringify({
      passes: r.passes.length,
      violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
        nodes: v.nodes.map((n) => n.target.join(' ') + ': ' + n.failureSummary) })) }))`));
  if (report.violations.length > 0)
    fail(`${name}: accessibility violations:\n${JSON.stringify(report.violations, null, 2)}`);
  return report.passes;
}

module.exports = { fail, openBrowser, loadPage, evaluate, screenshot, decodePng, checkAccessibility };
