// The stream's client page in the system's Chromium against bin/stream_e2e_host, on loopback
// (ctest runs it in a network namespace of its own). usage: node stream_e2e.mjs HOST_BINARY, or
// node stream_e2e.mjs RUNNER... HOST_BINARY for a host run by another program (the Windows host
// under Wine).
// Prints one line per check and "N passed, N failed" at the end; exits non-zero on any failure.
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const [hostBin, ...hostArgs] = process.argv.slice(2);
const browserBin = process.env.KEZ_CHROMIUM || '/usr/bin/chromium';
// Bounds a hang only: on two loaded cores a run has taken over 110 s (ctest's own bound is 280 s).
const RUN_S = 240;
const deadline = Date.now() + RUN_S * 1000;
let passed = 0, failed = 0;

function check(name, ok, detail = '') {
  if (ok) passed++; else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
}

// The host and its JSON lines; waitFor resolves on the first line (from now on) that matches. The
// host's own bound outlasts the run's (it also ends when this script's pipe closes).
const host = spawn(hostBin, [...hostArgs, String(RUN_S + 20)], { stdio: ['pipe', 'pipe', 'inherit'] });
const events = [];
let waiters = [];
createInterface({ input: host.stdout }).on('line', (l) => {
  let e;
  try { e = JSON.parse(l); } catch { return; }
  events.push(e);
  waiters = waiters.filter((w) => !(w.pred(e) && (w.resolve(e), true)));
});
function waitFor(pred, ms = 15000, seenFrom = events.length) {
  const earlier = events.slice(seenFrom).find(pred);
  if (earlier) return Promise.resolve(earlier);
  return new Promise((resolve) => {
    const w = { pred, resolve };
    waiters.push(w);
    setTimeout(() => { waiters = waiters.filter((x) => x !== w); resolve(null); }, ms);
  });
}
const clientsNow = () => [...events].reverse().find((e) => 'clients' in e)?.clients ?? 0;
const send = (cmd) => host.stdin.write(cmd + '\n');

// Bars as the host draws them, sampled at the middle of each bar (R, G, B). The host draws them at
// 1280 x 720; a host on busy processors sends them cheaper, at 960 x 540.
const BARS = [[255, 255, 255], [255, 255, 0], [0, 255, 255], [0, 255, 0], [255, 0, 255], [255, 0, 0], [0, 0, 255], [0, 0, 0]];
async function barsOff(page) {
  return page.evaluate(() => {
    const c = document.getElementById('cv');
    const w = c.width, h = c.height;
    // (Before any picture the canvas is a blank 960 x 540, whose bars read wrong.)
    if (!((w === 1280 && h === 720) || (w === 960 && h === 540))) return [`canvas ${w}x${h}`];
    const d = c.getContext('2d').getImageData(0, h / 2, w, 1).data;
    return [...Array(8).keys()].map((i) => { const x = Math.floor((i + 0.5) * w / 8); return [d[4 * x], d[4 * x + 1], d[4 * x + 2]]; });
  }).then((got) => {
    if (typeof got[0] === 'string') return got[0];
    const bad = got.map((px, i) => px.some((v, k) => Math.abs(v - BARS[i][k]) > 8) ? `bar ${i}: ${px}` : '').filter(Boolean);
    return bad.join('; ');
  });
}
async function until(fn, ms = 10000) {
  const end = Date.now() + ms;
  let last;
  while (Date.now() < end) {
    last = await fn();
    if (last === true || last === '') return last;
    await new Promise((r) => setTimeout(r, 100));
  }
  return last;
}
const status = (page) => page.locator('#st').textContent();
// The bars come within 8 only once the encoder's rate has settled, after some pictures: a host on
// loaded cores encodes few a second, so the bound is generous (it returns on the first match).
const lastVideo = () => JSON.stringify([...events].reverse().find((e) => e.video)?.video ?? null);
const barsSettle = (page) => until(() => barsOff(page), 45000).then((off) => off === '' ? off : `${off} (video ${lastVideo()})`);

let browser;
try {
  check('browser present', existsSync(browserBin), browserBin);
  const first = await waitFor((e) => e.link, 15000, 0);
  if (!first) throw new Error('the host printed no link');
  browser = await chromium.launch({
    executablePath: browserBin,
    args: ['--no-sandbox', '--allow-loopback-in-peer-connection', '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required'],
  });
  const ctx = await browser.newContext();
  const open = async (url) => { const p = await ctx.newPage(); await p.goto(url); return p; };

  // The picture.
  const p1 = await open(first.link);
  const joined = await until(async () => (await status(p1)).startsWith('Connected as Player 2') || await status(p1));
  check('joins as Player 2 over its WebSocket', joined === true, String(joined));
  const off = await barsSettle(p1);
  check('the canvas shows the bars within 8 a channel', off === '', off);

  // Input: J is A, W is the left stick up.
  let from = events.length;
  await p1.bringToFront();
  await p1.keyboard.down('j');
  await p1.keyboard.down('w');
  const inp = await waitFor((e) => e.input && e.input.player === 1 && (e.input.buttons & 1) && e.input.ly === 32767, 5000, from);
  check('J and W reach the host as A and the stick up', !!inp, JSON.stringify(inp));
  // Marked before the keys go up: the release can reach the host while up() is still awaited.
  from = events.length;
  await p1.keyboard.up('j');
  await p1.keyboard.up('w');
  const rel = await waitFor((e) => e.input && e.input.player === 1 && e.input.buttons === 0 && e.input.ly === 0, 5000, from);
  check('their release too', !!rel);

  // A wrong code gets no slot.
  const bad = await open(first.link.replace(/code=\w+/, 'code=WRONG1'));
  const badSt = await until(async () => (await status(bad)).startsWith('Disconnected') || await status(bad));
  check('a wrong code is refused', badSt === true && clientsNow() === 1, `${badSt} clients=${clientsNow()}`);
  await bad.close();

  // Three more pages: the fourth browser is refused, and joins once another leaves.
  const p2 = await open(first.link);
  const p3 = await open(first.link);
  check('three browsers', !!(await waitFor((e) => e.clients === 3, 10000, 0)));
  const p4 = await open(first.link);
  const refused = await until(async () => (await status(p4)).startsWith('Disconnected') || await status(p4));
  check('a fourth is refused', refused === true && clientsNow() === 3, String(refused));
  from = events.length;
  await p2.close();
  await waitFor((e) => e.clients === 2, 10000, from);
  const p4in = await until(async () => (await status(p4)).startsWith('Connected as Player 3') || await status(p4));
  check('the fourth joins in the freed slot', p4in === true, String(p4in));
  await p3.close();
  await p4.close();

  // Sound after a click.
  await p1.click('#au');
  check('"Audio: On" after a click', (await p1.locator('#au').textContent()) === 'Audio: On');
  const heard = await until(() => p1.evaluate(() => playT > 0), 10000);
  check('audio arrives and is scheduled', heard === true);

  // A broken delta frame: the page asks for a key frame and shows the bars again. A page still
  // waiting for a key frame (none decoded yet, or its decoder just made anew) drops a delta
  // unread: the broken one goes once its decoder takes deltas.
  const keyed = await until(() => p1.evaluate(() => !waitKey && vdec.state === 'configured'), 45000);
  check('the page decodes deltas before the broken one', keyed === true);
  from = events.length;
  send('corrupt');
  const kf = await waitFor((e) => e.kf, 45000, from);
  check('a broken frame makes the page ask for a key frame', !!kf);
  const back = await barsSettle(p1);
  check('and the picture comes back', back === '', back);

  // A restarted server: the page reconnects by itself.
  from = events.length;
  send('restart');
  const down = await until(async () => (await status(p1)).startsWith('Disconnected') || await status(p1));
  check('the page sees the server go', down === true, String(down));
  const again = await until(async () => (await status(p1)).startsWith('Connected as Player 2') || await status(p1));
  const off2 = await barsSettle(p1);
  check('and reconnects with the picture', again === true && off2 === '', `${again} ${off2}`);
  if (Date.now() > deadline) check('within the time bound', false);
} catch (e) {
  check('run', false, String(e && e.stack || e));
} finally {
  if (browser) await browser.close().catch(() => {});
  send('quit');
  host.stdin.end();
  await new Promise((r) => { if (host.exitCode !== null) r(); else { host.on('exit', r); setTimeout(() => { host.kill(); r(); }, 5000); } });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
