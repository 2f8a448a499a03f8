// Loads the status pages in headless Chromium over the DevTools protocol (on
// a pipe: no port): the overview and one UPS, each at 1280 and 390 pixels
// wide (a desktop and a phone), light and dark, and an error page.  Saves a
// full-page screenshot of each, checks that nothing is wider than the
// screen, that the UPS page's six gauge images load at their natural
// 150x350, and in the screenshot that each gauge's transparent margin shows
// the colour behind it.  With AXE_SOURCE (axe-core's axe.min.js, pinned by
// tests/html/package-lock.json) it injects axe-core into every view and
// fails on any violation.
//   node browser_check.js OVERVIEW_URL UPS_URL ERROR_URL ARTIFACT_DIR PROFILE_DIR
'use strict';
const fs = require('fs');
const path = require('path');
const { fail, openBrowser, loadPage, evaluate, screenshot, decodePng, checkAccessibility } =
  require('./chromium');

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
const AXE = process.env.AXE_SOURCE ? fs.readFileSync(process.env.AXE_SOURCE, 'utf8') : null;
const HEIGHT = 900;

setTimeout(() => fail('timed out'), 120000).unref();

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
  return JSON.stringify({
    status: performance.getEntriesByType('navigation')[0].responseStatus,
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
  await loadPage(tab, view.url, view.width, HEIGHT, view.dark);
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
