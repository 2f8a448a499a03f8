// Loads a status page in headless Chromium over the DevTools protocol (on a
// pipe: no port, no npm packages), checks that its six gauge images load at
// their natural 150x350, saves a screenshot, and checks in the screenshot
// that each gauge's transparent margin shows the page's background colour.
//   node browser_check.js URL SCREENSHOT.png PROFILE_DIR
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const zlib = require('zlib');

const [url, screenshotPath, profileDir] = process.argv.slice(2);
const VIEWPORT = { width: 1200, height: 900 };

function fail(message) {
  console.error('FAIL: ' + message);
  process.exit(1);
}
setTimeout(() => fail('timed out'), 60000).unref();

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

// What the page shows, read inside it once everything has loaded.
const PAGE_FACTS = `JSON.stringify({
  status: performance.getEntriesByType('navigation')[0].responseStatus,
  title: document.title,
  background: getComputedStyle(document.body).backgroundColor,
  images: [...document.images].map((img) => ({
    src: img.getAttribute('src'), complete: img.complete,
    width: img.naturalWidth, height: img.naturalHeight,
    left: Math.round(img.getBoundingClientRect().left),
    top: Math.round(img.getBoundingClientRect().top),
  })),
})`;

function checkImages(facts) {
  if (facts.status !== 200) fail(`page status ${facts.status}`);
  if (facts.images.length !== 6) fail(`${facts.images.length} images, expected 6`);
  for (const img of facts.images) {
    if (!img.complete || img.width !== 150 || img.height !== 350)
      fail(`image ${img.src} not loaded at 150x350: ${JSON.stringify(img)}`);
    if (img.left < 0 || img.top < 0 || img.left + 150 > VIEWPORT.width || img.top + 350 > VIEWPORT.height)
      fail(`image ${img.src} outside the screenshot`);
  }
}

// The gauge's bottom-left corner lies outside its plot area, labels and
// caption: there only the transparent background is drawn.
function checkTransparency(facts, shot) {
  for (const img of facts.images) {
    const margin = shot.rgb(img.left + 5, img.top + 345);
    if (margin !== facts.background)
      fail(`${img.src}: margin ${margin}, page background ${facts.background}`);
    const plot = shot.rgb(img.left + 100, img.top + 150);
    if (plot === facts.background) fail(`${img.src}: plot area not drawn`);
  }
}

async function main() {
  let done = false;
  const browser = startBrowser();
  browser.on('exit', (code) => { if (!done) fail(`browser exited with ${code}`); });
  const cdp = connect(browser);
  const { targetId } = await cdp.send('Target.createTarget', { url: 'about:blank' });
  const { sessionId } = await cdp.send('Target.attachToTarget', { targetId, flatten: true });
  await cdp.send('Page.enable', {}, sessionId);
  await cdp.send('Emulation.setDeviceMetricsOverride',
    { ...VIEWPORT, deviceScaleFactor: 1, mobile: false }, sessionId);
  const loaded = cdp.once('Page.loadEventFired', sessionId);
  const navigation = await cdp.send('Page.navigate', { url }, sessionId);
  if (navigation.errorText) fail(`cannot load ${url}: ${navigation.errorText}`);
  await loaded;

  const { result } = await cdp.send('Runtime.evaluate',
    { expression: PAGE_FACTS, returnByValue: true }, sessionId);
  const facts = JSON.parse(result.value);
  const { data } = await cdp.send('Page.captureScreenshot', { format: 'png' }, sessionId);
  fs.writeFileSync(screenshotPath, Buffer.from(data, 'base64'));
  checkImages(facts);
  checkTransparency(facts, decodePng(Buffer.from(data, 'base64')));

  done = true;
  await cdp.send('Browser.close').catch(() => {});
  console.log(`ok: "${facts.title}", 6 gauges at 150x350 over ${facts.background}`);
}

main().catch((error) => fail(error.stack || String(error)));
