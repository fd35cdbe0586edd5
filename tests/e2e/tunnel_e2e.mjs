// The stream's public link in the system's Chromium: bin/stream_e2e_host in the tunnel mode, whose
// "cloudflared" here is a script running tests/tunnel_proxy.py (TLS on 127.0.0.1:443 with a
// certificate made now, forwarded to the server). Chromium resolves the test domain to 127.0.0.1,
// opens the link over https and must reach the server over wss:// with the link's code.
// ctest runs it in a network namespace of its own. usage: node tunnel_e2e.mjs HOST_BINARY
// Prints one line per check and "N passed, N failed" at the end; exits non-zero on any failure.
import { spawn, execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const hostBin = process.argv[2];
const browserBin = process.env.KEZ_CHROMIUM || '/usr/bin/chromium';
const proxy = join(dirname(fileURLToPath(import.meta.url)), '..', 'tunnel_proxy.py');
const python = process.env.KEZ_PYTHON3 || '/usr/bin/python3';
const SUFFIX = '.tunnel.test';
const ADDRESS = `https://abc-def${SUFFIX}`;
let passed = 0, failed = 0;

function check(name, ok, detail = '') {
  if (ok) passed++; else failed++;
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${detail ? ': ' + detail : ''}`);
}

// The certificate and the fake client.
const dir = mkdtempSync(join(tmpdir(), 'tunnel-e2e-'));
const cert = join(dir, 'cert.pem'), key = join(dir, 'key.pem');
execFileSync('openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes',
  '-days', '2', '-subj', `/CN=abc-def${SUFFIX}`, '-addext', `subjectAltName=DNS:*${SUFFIX}`,
  '-keyout', key, '-out', cert], { stdio: 'ignore' });
mkdirSync(join(dir, 'bin'));
writeFileSync(join(dir, 'bin', 'cloudflared'),
  `#!/bin/sh\n# tunnel --url URL --no-autoupdate\nexec '${python}' '${proxy}' "$3" '${cert}' '${key}' '${ADDRESS}'\n`);
chmodSync(join(dir, 'bin', 'cloudflared'), 0o755);

const env = { ...process.env, PATH: `${join(dir, 'bin')}:${process.env.PATH}`, KEZ_STREAM_TUNNEL_SUFFIX: SUFFIX };
const host = spawn(hostBin, ['90', 'tunnel'], { stdio: ['pipe', 'pipe', 'inherit'], env });
const events = [];
let waiters = [];
createInterface({ input: host.stdout }).on('line', (l) => {
  let e;
  try { e = JSON.parse(l); } catch { return; }
  events.push(e);
  waiters = waiters.filter((w) => !(w.pred(e) && (w.resolve(e), true)));
});
function waitFor(pred, ms = 20000) {
  const earlier = events.find(pred);
  if (earlier) return Promise.resolve(earlier);
  return new Promise((resolve) => {
    const w = { pred, resolve };
    waiters.push(w);
    setTimeout(() => { waiters = waiters.filter((x) => x !== w); resolve(null); }, ms);
  });
}

// The middle of the first and last colour bars (white, black) as the page draws them.
async function barsShown(page) {
  return page.evaluate(() => {
    const c = document.getElementById('cv');
    if (!c || c.width !== 1280) return false;
    const d = c.getContext('2d').getImageData(0, 360, 1280, 1).data;
    const px = (x) => [d[4 * x], d[4 * x + 1], d[4 * x + 2]];
    return px(80).every((v) => v > 240) && px(1200).every((v) => v < 16);
  });
}
async function until(fn, ms = 15000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    if (await fn()) return true;
    await new Promise((r) => setTimeout(r, 100));
  }
  return false;
}

let browser;
try {
  const local = await waitFor((e) => e.link);
  if (!local) throw new Error('the host printed no link');
  const pub = await waitFor((e) => e.public, 60000);
  const expected = `${ADDRESS}/?code=${local.code}`;
  check('the tunnel\'s link with the code', pub && pub.public === expected, JSON.stringify(pub || events.filter((e) => e.status)));
  if (!pub) throw new Error('no public link');
  browser = await chromium.launch({
    executablePath: browserBin,
    args: ['--no-sandbox', `--host-resolver-rules=MAP *${SUFFIX} 127.0.0.1`, '--autoplay-policy=no-user-gesture-required'],
  });
  // The test's own certificate: its errors are ignored; the page's origin stays https.
  const ctx = await browser.newContext({ ignoreHTTPSErrors: true });
  const page = await ctx.newPage();
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  await page.goto(pub.public);
  const joined = await until(async () => (await page.locator('#st').textContent()).startsWith('Connected as Player 2'));
  check('the page joins through the tunnel', joined, await page.locator('#st').textContent());
  const wss = sockets.find((u) => u.startsWith(`wss://abc-def${SUFFIX}/`) && u.includes(`code=${local.code}`));
  check('over wss:// with the link\'s code', !!wss, sockets.join(' '));
  check('in a secure context', await page.evaluate(() => window.isSecureContext));
  check('and shows the pictures', await until(() => barsShown(page)));
} catch (e) {
  check('run', false, String(e && e.stack || e));
} finally {
  if (browser) await browser.close().catch(() => {});
  host.stdin.write('quit\n');
  host.stdin.end();
  await new Promise((r) => { if (host.exitCode !== null) r(); else { host.on('exit', r); setTimeout(() => { host.kill(); r(); }, 5000); } });
  rmSync(dir, { recursive: true, force: true });
}
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
