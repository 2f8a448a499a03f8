// Loads the status pages in headless Chromium (chromium.js drives it): the
// overview and one UPS, each at 1280 and 390 pixels wide (a desktop and a
// phone), light and dark, an error page, and the demo's gauge page.  Saves
// a full-page screenshot of each, checks that nothing is wider than the
// screen, that the UPS page's six gauge images load at their natural
// 150x350, and in the screenshot that each gauge's transparent margin shows
// the colour behind it; that no request of a page fails (its icon
// included), and that the charts' text is at least 11 px and their
// on-battery shading 3:1 against the chart.  With AXE_SOURCE (axe-core's
// axe.min.js, pinned by tests/html/package-lock.json) it injects axe-core
// into every view and fails on any violation.  With the batteries page and
// a UPS page with a Battery section, those too, at both widths, light and
// dark: a row for every battery, the health chart beside the four others.
//   node browser_check.js OVERVIEW_URL UPS_URL ERROR_URL ARTIFACT_DIR PROFILE_DIR
//                         [BATTERIES_URL BATTERY_UPS_URL]
'use strict';
const fs = require('fs');
const path = require('path');
const { fail, openBrowser, loadPage, evaluate, screenshot, decodePng, checkAccessibility } =
  require('./chromium');

const [overviewUrl, upsUrl, errorUrl, artifactDir, profileDir, batteriesUrl, batteryUpsUrl] = process.argv.slice(2);
const VIEWS = [];
const PAGES = [['overview', overviewUrl], ['ups', upsUrl]];
if (batteriesUrl) PAGES.push(['batteries', batteriesUrl], ['battery-ups', batteryUpsUrl]);
for (const [page, url] of PAGES) {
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

setTimeout(() => fail('timed out'), 200000).unref();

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
  if (view.name.startsWith('batteries') && facts.rows !== 7) fail(`${view.name}: ${facts.rows} batteries, expected 7`);
  if (facts.icon !== 1) fail(`${view.name}: ${facts.icon} icon links, expected 1`);
  // The four history charts; a UPS page's Battery section adds its health chart.
  const history = facts.charts.filter((chart) => chart.id !== 'chart-health').length;
  const health = facts.charts.length - history;
  if ((view.name.startsWith('ups') || view.name.startsWith('battery-ups')) && history !== 4)
    fail(`${view.name}: ${history} history charts`);
  if (view.name.startsWith('battery-ups') && health !== 1) fail(`${view.name}: no health chart`);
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
async function visit(tab, view) {
  const requests = watchRequests(tab.cdp, tab.sessionId, view);
  await loadPage(tab, view.url, view.width, HEIGHT, view.dark);
  // A browser asks for an icon after the load when the page names none.
  await new Promise((resolve) => setTimeout(resolve, 300));
  requests.stop();
  if (requests.failed.length > 0) fail(`${view.name}: failed requests: ${requests.failed.join(', ')}`);

  const facts = JSON.parse(await evaluate(tab, PAGE_FACTS));
  const png = await screenshot(tab, view.width, facts.height);
  fs.writeFileSync(path.join(artifactDir, `${view.name}.png`), png);
  checkPage(view, facts);
  if (view.gauges) {
    checkImages(view, facts);
    checkTransparency(view, facts, decodePng(png));
  }
  const axe = AXE ? `, axe-core: ${await checkAccessibility(tab, AXE, view.name)} rules pass, none fail` : '';
  return `${view.name}: "${facts.title}", ${view.width}x${facts.height}` +
    (view.gauges ? ', 6 gauges at 150x350' : `, ${facts.rows} hosts`) + axe;
}

async function main() {
  const tab = await openBrowser(profileDir);
  for (const view of VIEWS) console.log('ok: ' + await visit(tab, view));
  await tab.close();
}

main().catch((error) => fail(error.stack || String(error)));
