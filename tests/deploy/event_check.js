// A power event played by scripted status services, recorded by the real
// recorder and watched in headless Chromium: five UPS hosts on line, a
// self-test on one, a power cut that puts three on battery, one of them to
// low battery while another's host goes silent, that host answering again
// still on battery, then mains back.  At every step the pages are loaded at
// 1280, 390 and 320 px, light and dark: nothing is wider than the screen,
// axe-core finds nothing, the overview's order and each host's JSON state
// are those of the step, and a screenshot of each view is kept.  At the
// end the records are checked against the database: the outages and the
// test, the outage that went on through the silence, and the charge
// chart's "Lowest" against the lowest charge the database holds.
//   node event_check.js ADDRESSES WEB_ADDRESS:PORT BUILD_DIR SAMPLE_DIR WORK_DIR ARTIFACT_DIR
// ADDRESSES: five loopback addresses for the hosts, comma-separated.
'use strict';
const { execFileSync, spawn } = require('child_process');
const fs = require('fs');
const http = require('http');
const net = require('net');
const path = require('path');
const { fail, openBrowser, loadPage, evaluate, screenshot, checkAccessibility } = require('./chromium');

const [addressList, web, buildDir, sampleDir, workDir, artifactDir] = process.argv.slice(2);
const ADDRESSES = addressList.split(',');
const AXE = process.env.AXE_SOURCE ? fs.readFileSync(process.env.AXE_SOURCE, 'utf8') : null;
const DATABASE = path.join(workDir, 'history.db');
const VIEWS = [
  { width: 1280, dark: false }, { width: 1280, dark: true },
  { width: 390, dark: false }, { width: 390, dark: true }, { width: 320, dark: false },
];
// The pages' states, worst first; a host's place in the overview is its
// state's, then its place on the list.
const STATE_ORDER = ['low_battery', 'lost_on_battery', 'comm_lost', 'overload', 'on_battery', 'self_test',
  'unreachable', 'bad_reply', 'replace_battery', 'stale', 'unknown', 'on_line'];
const RANK = (token) => (token === 'bad_reply' ? STATE_ORDER.indexOf('unreachable') : STATE_ORDER.indexOf(token));

setTimeout(() => fail('timed out'), 280000).unref();
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// ---- the UPS hosts ----------------------------------------------------------

// What each host's daemon says now; silent: its host does not answer.
const hosts = ADDRESSES.map((address, i) => ({
  address, description: ['Rack A', 'Rack B', 'Lab', 'Office', 'Spare'][i],
  status: 'ONLINE', charge: 100, runtime: 41.5, since: 0, selftest: 'NO',
  lastxfer: 'Automatic or explicit self test', silent: false,
}));
const [rackA, rackB, lab, office, spare] = hosts;

// The sample report with the host's words and readings, dated now (UTC).
const SAMPLE = fs.readFileSync(path.join(sampleDir, 'status.txt'), 'utf8');
function reportOf(host) {
  const now = Math.floor(Date.now() / 1000);
  const date = new Date(now * 1000).toISOString().replace('T', ' ').slice(0, 19) + ' +0000';
  const values = {
    DATE: date, STATUS: host.status, BCHARGE: `${host.charge.toFixed(1)} Percent`,
    TIMELEFT: `${host.runtime.toFixed(1)} Minutes`, SELFTEST: host.selftest, LASTXFER: host.lastxfer,
    LINEV: host.since ? '0.0 Volts' : '229.6 Volts',
  };
  let text = '';
  for (const line of SAMPLE.split('\n')) {
    const key = line.slice(0, 8).trim();
    if (!line || key === 'STATFLAG') continue;
    text += key in values ? `${line.slice(0, 11)}${values[key]}\n` : `${line}\n`;
  }
  if (host.since) text += `TONBATT  : ${now - host.since} Seconds\n`;
  return text;
}
const EVENTS = fs.readFileSync(path.join(sampleDir, 'events.txt'), 'utf8');

// A record: its length in two bytes, big-endian, then the bytes.
function record(text) {
  const body = Buffer.from(text);
  const head = Buffer.alloc(2);
  head.writeUInt16BE(body.length);
  return Buffer.concat([head, body]);
}

// Answers each request record ("status" or "events") with one record and
// the end record; a silent host's connections are refused.
function serveHost(host) {
  return new Promise((resolve, reject) => {
    const server = net.createServer((socket) => {
      let pending = Buffer.alloc(0);
      socket.on('error', () => {});
      socket.on('data', (chunk) => {
        pending = Buffer.concat([pending, chunk]);
        while (pending.length >= 2 && pending.length >= 2 + pending.readUInt16BE(0)) {
          const command = pending.subarray(2, 2 + pending.readUInt16BE(0)).toString();
          pending = pending.subarray(2 + pending.readUInt16BE(0));
          socket.write(Buffer.concat([record(command === 'events' ? EVENTS : reportOf(host)), record('')]));
        }
      });
    });
    host.listen = () => new Promise((done) => server.listen(7000, host.address, done));
    host.close = () => new Promise((done) => server.close(done));
    server.on('error', reject);
    host.listen().then(resolve);
  });
}

async function goSilent(host) {
  host.silent = true;
  await host.close();
}

async function answerAgain(host) {
  host.silent = false;
  await host.listen();
}

function onBattery(host, charge, runtime) {
  host.status = 'ONBATT';
  host.charge = charge;
  host.runtime = runtime;
  host.lastxfer = 'Low line voltage';
  if (!host.since) host.since = Math.floor(Date.now() / 1000);
}

function onLine(host) {
  host.status = 'ONLINE';
  host.since = 0;
}

// ---- the web server ---------------------------------------------------------

// The CGI programs as a web server runs them: the query in QUERY_STRING,
// the header block of their output turned into the response's.
function runCgi(request, response) {
  const url = new URL(request.url, `http://${web}`);
  const name = url.pathname.match(/^\/cgi-bin\/(status|gauge)\.cgi$/);
  if (!name) {
    response.writeHead(404, { 'Content-Type': 'text/plain' });
    response.end('not found\n');
    return;
  }
  const program = path.join(buildDir, 'cgi-bin', `${name[1]}.cgi`);
  const env = {
    PATH: process.env.PATH, TZ: process.env.TZ || 'UTC', REQUEST_METHOD: 'GET', SCRIPT_NAME: url.pathname,
    QUERY_STRING: url.search.slice(1), OHMSENTRY_CONFDIR: workDir, OHMSENTRY_DATABASE: DATABASE,
  };
  const child = spawn(program, [], { env, stdio: ['ignore', 'pipe', 'inherit'] });
  const out = [];
  child.stdout.on('data', (chunk) => out.push(chunk));
  child.on('close', () => {
    const all = Buffer.concat(out);
    const end = all.indexOf('\n\n');
    const headers = {};
    let status = 200;
    for (const line of all.subarray(0, end).toString().split('\n')) {
      const [field, ...rest] = line.split(': ');
      if (field.toLowerCase() === 'status') status = parseInt(rest.join(': '), 10);
      else headers[field] = rest.join(': ');
    }
    response.writeHead(status, headers);
    response.end(all.subarray(end + 2));
  });
}

function serveWeb() {
  const [address, port] = web.split(':');
  const server = http.createServer(runCgi);
  return new Promise((resolve) => server.listen(Number(port), address, () => resolve(server)));
}

function getJson(query) {
  return new Promise((resolve, reject) => {
    http.get(`http://${web}/cgi-bin/status.cgi?${query}`, (response) => {
      let body = '';
      response.on('data', (chunk) => { body += chunk; });
      response.on('end', () => {
        try { resolve(JSON.parse(body)); } catch (error) { reject(new Error(`${query}: ${body}`)); }
      });
    }).on('error', reject);
  });
}

// ---- the checks -------------------------------------------------------------

// Waits until the overview, from the recorder, gives every host its state.
async function awaitStates(step, tokens) {
  let got = [];
  for (let tries = 0; tries < 100; tries++) {
    const overview = await getJson('format=json');
    got = overview.ups.map((ups) => `${ups.state}/${ups.source}`);
    if (tokens.every((token, i) => got[i] === `${token}/recorder`)) return overview;
    await sleep(300);
  }
  fail(`${step}: states ${got.join(' ')}, expected ${tokens.join(' ')} from the recorder`);
}

// What a view shows that the checks need, read inside the page.  A word
// (between blanks and hyphens, where a line may end) is broken when its
// letters lie on more than one line.
const PAGE_FACTS = `JSON.stringify({
  brokenWords: (() => {
    const broken = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let node; (node = walker.nextNode()) && broken.length < 5;) {
      if (node.parentElement.closest('svg, style, title')) continue;
      for (const word of node.data.matchAll(/[^\\s\\-\u2013\u2014]+/g)) {
        const range = document.createRange();
        range.setStart(node, word.index);
        range.setEnd(node, word.index + word[0].length);
        const tops = new Set([...range.getClientRects()].map((r) => Math.round(r.top)));
        if (tops.size > 1) broken.push(word[0]);
      }
    }
    return broken;
  })(),
  status: performance.getEntriesByType('navigation')[0].responseStatus,
  scrollWidth: document.documentElement.scrollWidth,
  innerWidth: window.innerWidth,
  height: document.documentElement.scrollHeight,
  rows: [...document.querySelectorAll('table.fleet tbody tr')].map((tr) =>
    ({ id: tr.id, status: tr.querySelector('td[data-label=Status]').textContent })),
  chargeText: (document.getElementById('chart-charge-text') || {}).textContent || '',
})`;

// Every view of url: no sideways scroll, no accessibility violation, a
// screenshot; resolves to the facts of the first view.
async function checkViews(tab, step, page, url) {
  let first = null;
  for (const view of VIEWS) {
    const name = `event-${step}-${page}-${view.width}${view.dark ? '-dark' : ''}`;
    await loadPage(tab, url, view.width, 900, view.dark);
    const facts = JSON.parse(await evaluate(tab, PAGE_FACTS));
    fs.writeFileSync(path.join(artifactDir, `${name}.png`), await screenshot(tab, view.width, facts.height));
    if (facts.status !== 200 && facts.status !== 503) fail(`${name}: page status ${facts.status}`);
    // A phone zooms out to show a page wider than its screen, which widens
    // the window's own width with it: the screen's width is the measure.
    if (facts.scrollWidth > view.width || facts.innerWidth > view.width)
      fail(`${name}: the page is ${facts.scrollWidth} px wide on a ${view.width} px screen`);
    if (facts.brokenWords.length > 0) fail(`${name}: words broken across lines: ${facts.brokenWords.join(' ')}`);
    if (AXE) await checkAccessibility(tab, AXE, name);
    first = first || facts;
  }
  return first;
}

// The overview's rows worst first, list order within a state.
function checkOrder(step, facts, tokens) {
  const expected = tokens.map((token, i) => ({ token, i }))
    .sort((a, b) => RANK(a.token) - RANK(b.token) || a.i - b.i).map((h) => `ups-${h.i + 1}`);
  const got = facts.rows.map((row) => row.id);
  if (got.join() !== expected.join()) fail(`${step}: overview order ${got.join()}, expected ${expected.join()}`);
}

function statusText(facts, host) {
  const row = facts.rows.find((r) => r.id === `ups-${hosts.indexOf(host) + 1}`);
  return row ? row.status : '';
}

function hostQuery(host) {
  return `host=${encodeURIComponent(host.address)}`;
}

// One step of the event: what it does, then the checks of its pages.
async function step(tab, name, tokens, pages, hold = 2000) {
  const overview = await awaitStates(name, tokens);
  // Let the recorder write a few more cycles of the step.
  await sleep(hold);
  const base = `http://${web}/cgi-bin/status.cgi`;
  const facts = await checkViews(tab, name, 'overview', base);
  checkOrder(name, facts, tokens);
  for (const host of pages)
    await checkViews(tab, name, host.description.replace(' ', '-').toLowerCase(), `${base}?${hostQuery(host)}`);
  console.log(`ok: ${name}: ${tokens.join(' ')}`);
  return { overview, facts };
}

// The database's lowest charge of host, as the chart's text writes it.
function databaseLowestCharge(host) {
  return execFileSync('sqlite3', ['-readonly', DATABASE,
    `SELECT printf('%.1f', min(s.charge) / 100.0) FROM samples s JOIN hosts h ON h.id = s.host
     WHERE h.name = '${host.address}'`]).toString().trim();
}

async function finalRecords(tab) {
  const a = await getJson(`${hostQuery(rackA)}&format=json`);
  if (a.outages.length !== 1 || a.outages[0].ended !== 'line' || a.outages[0].lowest_charge_percent !== 9)
    fail(`Rack A: outages ${JSON.stringify(a.outages)}, expected one to 9 % ended on line`);
  const b = await getJson(`${hostQuery(rackB)}&format=json`);
  if (b.outages.length !== 1 || b.outages[0].ended !== 'line')
    fail(`Rack B: outages ${JSON.stringify(b.outages)}, expected one ended on line`);
  // The self-test is a test, not an outage.
  const d = await getJson(`${hostQuery(office)}&format=json`);
  if (d.outages.length !== 0) fail(`Office: outages ${JSON.stringify(d.outages)}, expected none`);
  if (!Array.isArray(d.tests) || d.tests.length !== 1 || !JSON.stringify(d.tests[0]).includes('"OK"'))
    fail(`Office: tests ${JSON.stringify(d.tests)}, expected one that passed`);
  const e = await getJson(`${hostQuery(spare)}&format=json`);
  if (e.outages.length !== 0) fail(`Spare: outages ${JSON.stringify(e.outages)}, expected none`);

  // The chart's "Lowest" at the default range is the lowest charge recorded.
  await loadPage(tab, `http://${web}/cgi-bin/status.cgi?${hostQuery(rackA)}`, 1280, 900, false);
  const facts = JSON.parse(await evaluate(tab, PAGE_FACTS));
  const lowest = databaseLowestCharge(rackA);
  // The chart keeps a number and its unit together with a no-break space.
  if (!facts.chargeText.startsWith(`Lowest ${lowest}\u00a0%`))
    fail(`Rack A: the charge chart says "${facts.chargeText}", the database's lowest is ${lowest} %`);
  return a;
}

async function main() {
  fs.writeFileSync(path.join(workDir, 'hosts.conf'),
    hosts.map((h) => `MONITOR ${h.address} "${h.description}"\n`).join(''));
  for (const host of hosts) await serveHost(host);
  await serveWeb();
  // Polls every 2 s: a step is seen in a few seconds, and a machine busy
  // with other tests does not make the database look stale.
  const recorder = spawn(path.join(buildDir, 'bin', 'ohmsentry-recorder'),
    ['--confdir', workDir, '--database', DATABASE, '--interval', '2'],
    { stdio: ['ignore', 'inherit', fs.openSync(path.join(workDir, 'recorder.log'), 'a')] });
  recorder.on('exit', (code) => fail(`the recorder ended with ${code}`));
  const tab = await openBrowser(path.join(workDir, 'profile'));

  await step(tab, 'calm', ['on_line', 'on_line', 'on_line', 'on_line', 'on_line'], [rackA]);

  // A scheduled self-test: a few seconds on battery.
  office.status = 'ONBATT';
  office.selftest = 'IP';
  office.since = Math.floor(Date.now() / 1000);
  await step(tab, 'selftest', ['on_line', 'on_line', 'on_line', 'self_test', 'on_line'], [office]);
  onLine(office);
  office.selftest = 'OK';

  // The power cut.
  onBattery(rackA, 60, 18.0);
  onBattery(rackB, 80, 30.0);
  onBattery(lab, 84, 31.2);
  const cut = await step(tab, 'cut', ['on_battery', 'on_battery', 'on_battery', 'on_line', 'on_line'], [rackA]);
  const labSince = cut.overview.ups[2].on_battery_since;

  // Rack A runs low; the lab's host goes silent, long enough to count as lost.
  onBattery(rackA, 9, 3.4);
  rackA.status = 'ONBATT LOWBATT';
  await goSilent(lab);
  const low = await step(tab, 'silent', ['low_battery', 'on_battery', 'lost_on_battery', 'on_line', 'on_line'],
    [rackA, lab], 3000);
  const silentText = statusText(low.facts, lab);
  const said = silentText.match(
    /Unreachable — on battery since (\d\d:\d\d), last seen (\d\d:\d\d) · 84 % · 31\.2 min left at (\d\d:\d\d)/);
  if (!said || said[2] !== said[3]) fail(`Lab, silent: "${silentText}"`);
  if (low.overview.ups[2].on_battery_since !== labSince)
    fail(`Lab, silent: on_battery_since ${low.overview.ups[2].on_battery_since}, since the cut ${labSince}`);

  // The lab answers again, still on battery: the same outage goes on.
  onBattery(lab, 70, 25.0);
  await answerAgain(lab);
  const back = await step(tab, 'answers', ['low_battery', 'on_battery', 'on_battery', 'on_line', 'on_line'],
    [lab]);
  if (back.overview.ups[2].on_battery_since !== labSince)
    fail(`Lab, answering again: on_battery_since ${back.overview.ups[2].on_battery_since}, since the cut ${labSince}`);

  // Mains back.
  for (const host of [rackA, rackB, lab]) onLine(host);
  await step(tab, 'mains', ['on_line', 'on_line', 'on_line', 'on_line', 'on_line'], [rackA, lab, office]);
  const a = await finalRecords(tab);
  const l = await getJson(`${hostQuery(lab)}&format=json`);
  if (l.outages.length !== 1 || l.outages[0].ended !== 'line' || l.outages[0].start !== labSince)
    fail(`Lab: outages ${JSON.stringify(l.outages)}, expected one from ${labSince} ended on line`);
  console.log(`ok: records: Rack A's outage to ${a.outages[0].lowest_charge_percent} %, the lab's one outage ` +
    `from ${labSince}, the office's test`);

  recorder.removeAllListeners('exit');
  recorder.kill('SIGTERM');
  await tab.close();
  process.exit(0);
}

main().catch((error) => fail(error.stack || String(error)));
