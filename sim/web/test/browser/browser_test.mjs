// The board's page in a real browser: Debian's chromium driven by playwright-core, against
// trivane-sim --web on the real image. Each test starts its own trivane-sim and waits for states
// the page shows (virtual time, the display's rows), never for a stretch of wall time.
//
// Environment: TRIVANE_SIM, TRIVANE_FIRMWARE_ELF, TRIVANE_OUT (a folder for pictures and
// figures), TRIVANE_CHROMIUM (default /usr/bin/chromium).
import { test, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import zlib from 'node:zlib';

const require = createRequire(import.meta.url);
const { chromium } = require('playwright-core');

const sim = process.env.TRIVANE_SIM;
const firmware = process.env.TRIVANE_FIRMWARE_ELF;
const out = process.env.TRIVANE_OUT || '.';
const executablePath = process.env.TRIVANE_CHROMIUM || '/usr/bin/chromium';
assert.ok(sim && firmware, 'TRIVANE_SIM and TRIVANE_FIRMWARE_ELF must be set');
fs.mkdirSync(out, { recursive: true });

// One test when TRIVANE_CASE names part of its name (as ctest runs them), else all; a name that
// matches none fails.
const only = process.env.TRIVANE_CASE;
let ran = 0;
function browserTest(name, fn) {
  test(name, { skip: only !== undefined && !name.includes(only) }, async () => {
    ++ran;
    await fn();
  });
}

// ---- trivane-sim
const running = [];
async function startSim(extra = []) {
  const proc = spawn(sim, ['--firmware', firmware, '--web', '0', ...extra], { stdio: ['ignore', 'pipe', 'pipe'] });
  const run = { proc, output: '', url: null, exited: null };
  running.push(run);
  proc.stdout.on('data', (d) => { run.output += d; });
  proc.stderr.on('data', (d) => { run.output += d; });
  const exited = new Promise((resolve) => proc.on('exit', (code) => { run.exited = code; resolve(code); }));
  run.exitedPromise = exited;
  run.url = await new Promise((resolve, reject) => {
    const look = () => {
      const m = /the board's page is at (http:\/\/[^ ]+\/)/.exec(run.output);
      if (m) {
        resolve(m[1]);
      }
    };
    proc.stdout.on('data', look);
    exited.then((code) => reject(new Error(`trivane-sim ended (${code}) before serving the page:\n${run.output}`)));
  });
  run.port = Number(new URL(run.url).port);
  return run;
}
async function stopSim(run) {
  if (run.exited === null) {
    run.proc.kill('SIGTERM');
    await run.exitedPromise;
  }
  return run.exited;
}
function rssKiB(run) {
  const status = fs.readFileSync(`/proc/${run.proc.pid}/status`, 'utf8');
  return Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
}

// The rows trivane-sim prints last for a script (its `print` command, framed).
function scriptScreen(script) {
  const file = path.join(out, 'script.txt');
  fs.writeFileSync(file, script);
  const text = execFileSync(sim, ['--firmware', firmware, '--script', file], { encoding: 'utf8' });
  const rows = [...text.matchAll(/^\|(.{20})\|$/gm)].map((m) => m[1]);
  assert.ok(rows.length >= 4, `no screen in the script's output:\n${text}`);
  return rows.slice(-4);
}

// ---- the browser
let browser = null;
async function openPage(run, viewport = { width: 1280, height: 1100 }) {
  if (!browser) {
    browser = await chromium.launch({
      executablePath,
      headless: true,
      // CI runs as root, where chromium's sandbox cannot start.
      args: process.getuid && process.getuid() === 0 ? ['--no-sandbox'] : [],
    });
  }
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  page.on('pageerror', (e) => { throw new Error(`the page threw: ${e}`); });
  await page.goto(run.url);
  await page.waitForFunction(() => window.trivane.status !== null && window.trivane.display !== null);
  return page;
}
after(async () => {
  if (only !== undefined && ran !== 1) {
    throw new Error(`TRIVANE_CASE='${only}' names ${ran} tests, not one`);
  }
  if (browser) {
    await browser.close();
  }
  for (const run of running) {
    await stopSim(run);
  }
});

const rowsOf = (page) => page.evaluate(() => window.trivane.display.rows.map((r) => String.fromCharCode(...r)));
const waitVirtual = (page, seconds) =>
  page.waitForFunction((s) => window.trivane.status.t >= s, seconds, { timeout: 60000 });
const waitRow = (page, r, text) =>
  page.waitForFunction(([row, t]) => String.fromCharCode(...window.trivane.display.rows[row]) === t,
    [r, text.padEnd(20)], { timeout: 60000 });
const setSpeed = (page, value) => page.selectOption('#speed', String(value));

// ---- PNG, as write_png writes it: 8-bit RGB, not interlaced
function decodePng(bytes) {
  assert.equal(bytes.subarray(1, 4).toString(), 'PNG');
  let width = 0;
  let height = 0;
  const idat = [];
  for (let at = 8; at < bytes.length;) {
    const length = bytes.readUInt32BE(at);
    const type = bytes.subarray(at + 4, at + 8).toString();
    const data = bytes.subarray(at + 8, at + 8 + length);
    if (type === 'IHDR') {
      width = data.readUInt32BE(0);
      height = data.readUInt32BE(4);
      assert.equal(data[8], 8, 'bit depth');
      assert.equal(data[9], 2, 'colour type RGB');
      assert.equal(data[12], 0, 'not interlaced');
    } else if (type === 'IDAT') {
      idat.push(data);
    }
    at += 12 + length;
  }
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = width * 3;
  const rgb = Buffer.alloc(stride * height);
  for (let y = 0; y < height; ++y) {
    const filter = raw[y * (stride + 1)];
    const line = raw.subarray(y * (stride + 1) + 1, (y + 1) * (stride + 1));
    for (let x = 0; x < stride; ++x) {
      const a = x >= 3 ? rgb[y * stride + x - 3] : 0;
      const b = y > 0 ? rgb[(y - 1) * stride + x] : 0;
      const c = x >= 3 && y > 0 ? rgb[(y - 1) * stride + x - 3] : 0;
      let v = line[x];
      if (filter === 1) v += a;
      else if (filter === 2) v += b;
      else if (filter === 3) v += (a + b) >> 1;
      else if (filter === 4) {
        const p = a + b - c;
        const pa = Math.abs(p - a);
        const pb = Math.abs(p - b);
        const pc = Math.abs(p - c);
        v += pa <= pb && pa <= pc ? a : pb <= pc ? b : c;
      }
      rgb[y * stride + x] = v & 0xff;
    }
  }
  return { width, height, rgb };
}

// The display canvas's pixels against /screen.png, the PNG renderer's picture of the same
// screen (the board paused, so both show one state).
async function comparePixels(page, run) {
  const canvas = await page.evaluate(() => {
    const c = document.getElementById('display');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height);
    return { width: c.width, height: c.height, rgba: Array.from(d.data) };
  });
  const png = decodePng(Buffer.from(await (await fetch(`${run.url}screen.png`)).arrayBuffer()));
  assert.equal(canvas.width, png.width);
  assert.equal(canvas.height, png.height);
  let differ = 0;
  let first = null;
  for (let i = 0; i < png.width * png.height; ++i) {
    for (let k = 0; k < 3; ++k) {
      if (canvas.rgba[i * 4 + k] !== png.rgb[i * 3 + k]) {
        if (differ++ === 0) {
          first = `x=${i % png.width} y=${Math.floor(i / png.width)}`;
        }
        break;
      }
    }
  }
  assert.equal(differ, 0, `${differ} pixels differ from the PNG renderer's, the first at ${first}`);
}

async function pause(page) {
  await page.click('#pause');
  await page.waitForFunction(() => window.trivane.status.state === 'paused');
  // One more frame drawn after the pause, so the canvas shows the paused screen.
  const seen = await page.evaluate(() => window.trivane.frames);
  await page.waitForFunction((n) => window.trivane.frames > n + 1, seen);
}

browserTest('the page shows the start-up screen with the PNG renderer\'s pixels', async () => {
  const run = await startSim();
  const page = await openPage(run);
  const expected = scriptScreen('at 1s\nprint\n');
  // A quarter of real time from a fresh power-on, so the 3 s of the start-up screen last long
  // enough on a loaded machine.
  await page.evaluate(() => window.trivane.send({ type: 'speed', value: 0.25 }));
  // Virtual time only goes back at a reset: wait for it, so the rows below are the new power-on's.
  const before = await page.evaluate(() => window.trivane.status.t);
  await page.click('#reset');
  await page.waitForFunction((t) => window.trivane.status.t < t && window.trivane.status.speedAsked === 0.25, before);
  await waitRow(page, 0, expected[0]);
  await waitRow(page, 1, expected[1]);
  await pause(page);
  assert.deepEqual(await rowsOf(page), expected);
  await comparePixels(page, run);
  await page.click('#pause');  // resumes; the picture for the docs shows the board running on
  await setSpeed(page, 1);
  await waitVirtual(page, 3.3);
  await waitRow(page, 1, 'enc:0 v:32768 c:0');
  await page.fill('#line', 'hello from the page');
  await page.press('#line', 'Enter');
  await waitRow(page, 0, 'hello from the page');
  await page.waitForFunction(() => window.trivane.decoded.some((d) => d.startsWith('serial CR')), null, { timeout: 60000 });
  // The analyzer held on the line's last bytes and the display taking them, for the docs.
  await page.evaluate(() => {
    const cr = window.trivane.annotations.find((a) => a.lane === 'serial' && a.text.startsWith('CR'));
    window.trivane.holdAt(cr.end + 24000 * 3, 24000 * 5);
  });
  await page.screenshot({ path: path.join(out, 'web_page.png'), fullPage: true });
  await page.close();
  await stopSim(run);
});

browserTest('a drag on knob 1 changes its row as the same step in a script does', async () => {
  const run = await startSim();
  const page = await openPage(run);
  await setSpeed(page, 10);
  await waitVirtual(page, 3.5);
  const before = (await rowsOf(page))[2];
  // Pointer down at the knob's top, then round clockwise by a little more than two detents
  // (30 degrees each).
  const box = await page.locator('#knob-1').boundingBox();
  const cx = box.x + box.width / 2;
  const cy = box.y + box.height / 2;
  await page.mouse.move(cx, cy - 30);
  await page.mouse.down();
  for (let deg = 5; deg <= 70; deg += 5) {
    const a = (deg * Math.PI) / 180;
    await page.mouse.move(cx + 30 * Math.sin(a), cy - 30 * Math.cos(a));
  }
  await page.mouse.up();
  await page.waitForFunction(() => window.trivane.status.knobs[1].detents === 2 && window.trivane.status.knobs[1].pending === 0);
  const expected = scriptScreen('at 3.5s\nturn 1 2\nwait 100ms\nprint\n');
  await waitRow(page, 2, expected[2]);
  assert.notEqual(before, expected[2]);
  assert.equal(await page.textContent('#knob-1-count'), '2 detents');
  await page.close();
  await stopSim(run);
});

browserTest('a typed line shows on row 0', async () => {
  const run = await startSim();
  const page = await openPage(run);
  await setSpeed(page, 10);
  await waitVirtual(page, 3.2);
  await page.fill('#line', 'typed in the page');
  await page.press('#line', 'Enter');
  await waitRow(page, 0, 'typed in the page');
  assert.match(await page.textContent('#console'), /serial: 18 bytes from the page, on the line from t=/);
  await page.close();
  await stopSim(run);
});

browserTest('the analyzer shows the decoded byte of a sent character', async () => {
  const run = await startSim();
  const page = await openPage(run);
  await setSpeed(page, 10);
  await waitVirtual(page, 3.2);
  await page.fill('#line', 'A');
  await page.press('#line', 'Enter');
  await page.waitForFunction(() => window.trivane.decoded.includes("serial 'A' 0x41"));
  await page.waitForFunction(() => window.trivane.decoded.includes("display 'A'"));
  assert.match(await page.textContent('#decoded'), /serial: 'A' 0x41/);
  await page.close();
  await stopSim(run);
});

// A terminal program on the pty sets its own rate: the analyzer decodes RX at that rate, as the
// peer sends it, not at the board's default 115,200 8N1.
browserTest('analyzer decodes at the rate the pty is set to', async () => {
  const run = await startSim(['--serial', 'pty']);
  const pty = /serial port on (\/dev\/pts\/\d+)/.exec(run.output)[1];
  const page = await openPage(run);
  await setSpeed(page, 10);
  await waitVirtual(page, 3.2);
  execFileSync('stty', ['-F', pty, '9600', 'cstopb', 'raw', '-echo']);
  fs.writeFileSync(pty, 'A');
  await page.waitForFunction(() => window.trivane.decoded.includes("serial 'A' 0x41"), null, { timeout: 60000 });
  assert.match(run.output, /serial: 1 byte from .* at 9600 bit\/s 8N2/);
  assert.doesNotMatch(await page.textContent('#decoded'), /framing error/);
  await page.close();
  await stopSim(run);
});

browserTest('pause stops virtual time and resume goes on', async () => {
  const run = await startSim();
  const page = await openPage(run);
  await setSpeed(page, 10);
  await waitVirtual(page, 1);
  await pause(page);
  const t0 = await page.evaluate(() => window.trivane.status.cycles);
  const frames = await page.evaluate(() => window.trivane.frames);
  await page.waitForFunction((n) => window.trivane.frames >= n + 5, frames);
  assert.equal(await page.evaluate(() => window.trivane.status.cycles), t0, 'virtual time moved while paused');
  await page.click('#pause');
  await page.waitForFunction((t) => window.trivane.status.cycles > t, t0);
  assert.equal(await page.evaluate(() => window.trivane.status.state), 'running');
  await waitRow(page, 1, 'enc:0 v:32768 c:0');
  await page.close();
  await stopSim(run);
});

browserTest('reset shows the start-up screen again', async () => {
  const run = await startSim();
  const page = await openPage(run);
  await setSpeed(page, 10);
  await waitRow(page, 1, 'enc:0 v:32768 c:0');
  // A quarter of real time, so the 3 s of the start-up screen last long enough to be seen on a
  // loaded machine.
  await page.evaluate(() => window.trivane.send({ type: 'speed', value: 0.25 }));
  await page.click('#reset');
  const start = scriptScreen('at 1s\nprint\n');
  await waitRow(page, 1, start[1]);
  assert.ok(await page.evaluate(() => window.trivane.status.t < 3), 'virtual time began again at the reset');
  assert.equal((await rowsOf(page))[0], start[0]);
  await setSpeed(page, 10);
  await waitRow(page, 1, 'enc:0 v:32768 c:0');  // and the board runs on from there
  await page.close();
  await stopSim(run);
});

// Clicks a time travel button and waits for the board to say where it went.
async function travelClick(page, id) {
  const told = await page.evaluate(() => window.trivane.log.filter((l) => l.text.startsWith('time travel: t=')).length);
  await page.click(id);
  await page.waitForFunction((n) => window.trivane.status.state === 'paused' &&
    window.trivane.log.filter((l) => l.text.startsWith('time travel: t=')).length > n, told, { timeout: 60000 });
  // Two more frames after it, so the canvas, knobs and trace show that time.
  const seen = await page.evaluate(() => window.trivane.frames);
  await page.waitForFunction((n) => window.trivane.frames > n + 1, seen, { timeout: 60000 });
}
// Back a second at a time until the board stands before virtual time `cycles`.
async function backBefore(page, cycles) {
  for (let i = 0; i < 20; ++i) {
    if (await page.evaluate((c) => window.trivane.status.cycles < c, cycles)) {
      return;
    }
    await travelClick(page, '#travel-back-1');
  }
  assert.fail(`never back before ${cycles}`);
}

browserTest('going back before a turn shows the board as it was and a turn there starts a new future', async () => {
  const run = await startSim();
  const page = await openPage(run);
  await setSpeed(page, 10);
  // Well past the start-up screen, so that a second back from just after the turn is too.
  await waitVirtual(page, 5);
  await waitRow(page, 1, 'enc:0 v:32768 c:0');
  const before = (await rowsOf(page))[1];
  const turnAt = await page.evaluate(() => window.trivane.status.cycles);
  await page.keyboard.press('x');  // knob 0, one detent clockwise
  await page.waitForFunction(() => window.trivane.status.knobs[0].detents === 1 && window.trivane.status.knobs[0].pending === 0, null, { timeout: 60000 });
  await page.waitForFunction((b) => String.fromCharCode(...window.trivane.display.rows[1]) !== b, before, { timeout: 60000 });
  const turned = (await rowsOf(page))[1];
  await page.waitForFunction(() => window.trivane.decoded.some((d) => d.startsWith('knobs knob 0 cw')), null, { timeout: 60000 });
  const t = await page.evaluate(() => window.trivane.status.t);
  await waitVirtual(page, t + 1.5);

  // Back before the turn: the screen, the knob and the trace as they were then.
  await backBefore(page, turnAt);
  assert.equal((await rowsOf(page))[1], before);
  assert.equal(await page.textContent('#knob-0-count'), '0 detents');
  await comparePixels(page, run);
  const back = await page.evaluate(() => {
    const s = window.trivane.status;
    return {
      s,
      later: window.trivane.annotations.filter((a) => a.end >= s.cycles).length,
      turn: window.trivane.decoded.some((d) => d.startsWith('knobs knob 0 ')),
    };
  });
  assert.equal(back.s.state, 'paused');
  assert.ok(back.s.history.inputsAhead >= 4, `the turn's steps lie ahead: ${back.s.history.inputsAhead}`);
  assert.ok(back.s.history.endCycles > back.s.cycles);
  assert.equal(back.later, 0, 'annotations of a time not reached yet');
  assert.equal(back.turn, false, 'the trace shows the turn not made yet');
  assert.match(await page.textContent('#travel-span'), /ahead/);
  await page.screenshot({ path: path.join(out, 'rewind_page.png'), fullPage: true });

  // Forward to the end: the turn again, as the same run.
  await travelClick(page, '#travel-end');
  assert.equal((await rowsOf(page))[1], turned);
  assert.equal(await page.textContent('#knob-0-count'), '1 detent');
  assert.equal(await page.evaluate(() => window.trivane.status.history.inputsAhead), 0);
  await comparePixels(page, run);

  // Back before it again and a turn the other way: a new future, without the old turn.
  await backBefore(page, turnAt);
  assert.equal((await rowsOf(page))[1], before);
  await page.keyboard.press('z');
  await page.click('#pause');  // resume
  await page.waitForFunction((b) => String.fromCharCode(...window.trivane.display.rows[1]) !== b, before, { timeout: 60000 });
  const other = (await rowsOf(page))[1];
  assert.notEqual(other, turned);
  assert.equal(await page.textContent('#knob-0-count'), '-1 detent');
  const t2 = await page.evaluate(() => window.trivane.status.t);
  await waitVirtual(page, t2 + 2.5);
  assert.equal((await rowsOf(page))[1], other, 'the old turn came back');
  assert.ok(await page.evaluate(() => window.trivane.log.some((l) => /starts a new future/.test(l.text))));
  await travelClick(page, '#travel-end');
  assert.equal((await rowsOf(page))[1], other);
  assert.equal(await page.textContent('#knob-0-count'), '-1 detent');
  await page.close();
  await stopSim(run);
});

// Going back gives the board the line settings of that time: a pty line after it goes at the
// rate the terminal program set, as before.
browserTest('after going back the pty goes on at the rate it is set to', async () => {
  const run = await startSim(['--serial', 'pty']);
  const pty = /serial port on (\/dev\/pts\/\d+)/.exec(run.output)[1];
  const page = await openPage(run);
  await setSpeed(page, 10);
  await waitVirtual(page, 3.2);
  execFileSync('stty', ['-F', pty, '9600', 'cstopb', 'raw', '-echo']);
  fs.writeFileSync(pty, 'A');
  await page.waitForFunction(() => window.trivane.decoded.includes("serial 'A' 0x41"), null, { timeout: 60000 });
  // Back to 50 ms before the 'A', where the board's line is at 115,200 8N1 again.
  const begin = await page.evaluate(() => window.trivane.annotations.find((a) => a.text === "'A' 0x41").begin);
  const before = await page.evaluate(() => window.trivane.status.cycles);
  await page.evaluate((s) => window.trivane.travel({ to: s }), begin / 24e6 - 0.05);
  await page.waitForFunction((c) => window.trivane.status.state === 'paused' && window.trivane.status.cycles < c, before);
  const seen = await page.evaluate(() => window.trivane.frames);
  await page.waitForFunction((n) => window.trivane.frames > n + 1, seen, { timeout: 60000 });
  assert.equal(await page.evaluate(() => window.trivane.decoded.includes("serial 'A' 0x41")), false);
  fs.writeFileSync(pty, 'B');
  await page.click('#pause');  // resume
  await page.waitForFunction(() => window.trivane.decoded.includes("serial 'B' 0x42"), null, { timeout: 60000 });
  assert.doesNotMatch(await page.textContent('#decoded'), /framing error/);
  await page.close();
  await stopSim(run);
});

browserTest('without a history the time travel controls are off and say why', async () => {
  const run = await startSim(['--history', '0']);
  const page = await openPage(run);
  await page.waitForFunction(() => window.trivane.status.history.refused !== '', null, { timeout: 60000 });
  assert.equal(await page.evaluate(() => window.trivane.status.history.kept), false);
  assert.ok(await page.isDisabled('#travel-back-1'));
  assert.match(await page.textContent('#travel-why'), /no history \(--history 0\)/);
  // A travel command all the same is refused with the reason.
  await page.evaluate(() => window.trivane.send({ type: 'travel', by: -1 }));
  await page.waitForFunction(() => window.trivane.errors.some((e) => e.startsWith('travel: ')), null, { timeout: 60000 });
  assert.match(await page.evaluate(() => window.trivane.errors.join('\n')), /travel: this run keeps no history \(--history 0\)/);
  await page.close();
  await stopSim(run);
});

browserTest('a WebSocket from another origin is refused', async () => {
  const run = await startSim();
  const own = await openPage(run);
  // A page of another site (another origin: another port) that tries to drive the board.
  const other = http.createServer((req, res) => {
    res.setHeader('Content-Type', 'text/html');
    res.end(`<!doctype html><script>
      window.result = 'pending';
      const ws = new WebSocket('ws://127.0.0.1:${run.port}/ws');
      ws.onopen = () => { window.result = 'opened'; ws.send(JSON.stringify({ type: 'reset' })); };
      ws.onerror = () => { if (window.result === 'pending') window.result = 'refused'; };
    </script>`);
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  const origin = `http://127.0.0.1:${other.address().port}`;
  const context = await browser.newContext();
  const evil = await context.newPage();
  await evil.goto(`${origin}/`);
  await evil.waitForFunction(() => window.result !== 'pending');
  assert.equal(await evil.evaluate(() => window.result), 'refused');
  // The same upgrade by hand, to see the answer.
  const answer = await new Promise((resolve, reject) => {
    const req = http.request({
      host: '127.0.0.1', port: run.port, path: '/ws',
      headers: {
        Connection: 'Upgrade', Upgrade: 'websocket', 'Sec-WebSocket-Version': '13',
        'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==', Origin: origin,
      },
    });
    req.on('response', (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body }));
    });
    req.on('upgrade', () => reject(new Error('upgraded')));
    req.on('error', reject);
    req.end();
  });
  assert.equal(answer.status, 403);
  fs.writeFileSync(path.join(out, 'cross_origin.txt'),
    `Origin ${origin} -> HTTP ${answer.status}: ${answer.body}` +
    `trivane-sim said: ${run.output.split('\n').filter((l) => l.includes('refused')).join('\n')}\n`);
  console.log(`cross-origin upgrade: HTTP ${answer.status}: ${answer.body.trim()}`);
  assert.match(run.output, new RegExp(`refused a WebSocket from Origin '${origin}'`));
  // The board's own page still runs, and nothing was reset.
  const t = await own.evaluate(() => window.trivane.status.cycles);
  await own.waitForFunction((c) => window.trivane.status.cycles > c, t);
  assert.ok(await own.evaluate(() => window.trivane.log.every((l) => !l.text.startsWith('reset'))));
  other.close();
  await evil.close();
  await own.close();
  await stopSim(run);
});

browserTest('a flood of messages leaves the program\'s memory bounded', async () => {
  // The history holds its own bound (--history, 256 MiB by default, filled in a few hundred
  // virtual seconds at x100): a small one here, so the figures are the page's.
  const run = await startSim(['--speed', '100', '--history', '8']);
  const page = await openPage(run);
  await waitVirtual(page, 5);
  const before = rssKiB(run);
  // From the board's own page (the only origin it takes): malformed, oversized and valid
  // commands as fast as the socket takes them, without reading a reply.
  const sent = await page.evaluate(async () => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    await new Promise((resolve) => { ws.onopen = resolve; });
    const kinds = [
      'not json', '{"type":"explode"}', '{"type":"turn","knob":9,"detents":1}',
      JSON.stringify({ type: 'send', text: 'x'.repeat(81) }),
      '{"type":"turn","knob":0,"detents":100}', '{"type":"send","text":"flood"}',
      '{"type":"frame","seq":999999}', '{"type":"analyzer","on":true}',
    ];
    let n = 0;
    for (let round = 0; round < 25000; ++round) {
      ws.send(kinds[round % kinds.length]);
      ++n;
      if (ws.bufferedAmount > 1 << 20) {
        await new Promise((resolve) => setTimeout(resolve, 1));
      }
    }
    return n;
  });
  // Then an oversized message, which closes that connection only.
  await page.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onopen = () => ws.send('x'.repeat(9000));
    ws.onclose = (e) => { window.closedWith = e.code; resolve(); };
  }));
  // 1009 (too big) where the page read the close frame; 1006 where the reset of the connection
  // with the rest of the message unread came first.
  assert.ok([1009, 1006].includes(await page.evaluate(() => window.closedWith)));
  // The board and its page go on.
  const t = await page.evaluate(() => window.trivane.status.t);
  await waitVirtual(page, t + 5);
  const flooded = rssKiB(run);
  // ×100 with the analyzer open: memory and frames over 500 s of virtual time (5 s of wall
  // time where the host keeps up).
  const read = () => page.evaluate(() => ({
    frames: window.trivane.frames, t: window.trivane.status.t, text: document.getElementById('frames').textContent,
  }));
  const a = await read();
  const wall0 = Date.now();
  await page.waitForFunction((s) => window.trivane.status.t >= s, a.t + 500, { timeout: 120000 });
  const wall = (Date.now() - wall0) / 1000;
  const b = await read();
  const lost = await page.textContent('#la-lost');
  const after = rssKiB(run);
  const figures = `flood: ${sent} messages; resident memory ${before} KiB before, ${flooded} KiB after the flood, ` +
    `${after} KiB after ${(b.t - a.t).toFixed(0)} more virtual seconds at x100 with the analyzer open\n` +
    `x100, analyzer open: ${b.frames - a.frames} frames drawn in ${wall.toFixed(1)} s of wall time ` +
    `(${((b.frames - a.frames) / wall).toFixed(1)} a second, ${((b.t - a.t) / wall).toFixed(1)}x real time); ` +
    `page in all: ${b.text}; ${lost || 'no pin changes lost'}\n`;
  fs.writeFileSync(path.join(out, 'figures.txt'), figures);
  console.log(figures);
  // Bounded: the rings, queues and limits are fixed; what is left is the allocator's slack.
  assert.ok(after - before < 64 * 1024, `resident memory grew by ${after - before} KiB`);
  await page.close();
  assert.equal(await stopSim(run), 0);
});
