// The page of the virtual board: draws what the board sends (docs/web.md) and sends the
// commands of its controls. Plain script, no build step, nothing loaded from elsewhere.
'use strict';

(() => {
  const $ = (id) => document.getElementById(id);
  // What the page knows, also for tests that wait on a state instead of a time.
  const state = {
    connected: false, hello: null, display: null, status: null, frames: 0, errors: [],
    decoded: [], log: [],
  };
  window.trivane = state;

  let ws = null;
  const send = (command) => {
    if (ws && ws.readyState === WebSocket.OPEN) {
      ws.send(JSON.stringify(command));
    }
  };
  state.send = send;  // for tests and the browser's console

  // ---- the console
  // Each line keeps the board's time and run (power-on) it was said at: a line after the time the
  // board went back to is shown as ahead, and goes when a new future drops that stretch.
  const kConsoleLines = 400;
  function say(kind, text, t, cycles, run) {
    const line = document.createElement('div');
    line.className = kind;
    line.textContent = (t !== undefined ? `t=${t.toFixed(6)} s  ` : '') + text;
    const c = $('console');
    c.appendChild(line);
    state.log.push({ kind, text, cycles, run, el: line });
    while (state.log.length > kConsoleLines) {
      c.removeChild(state.log.shift().el);
    }
    c.scrollTop = c.scrollHeight;
  }
  const isAhead = (entry, status) =>
    entry.cycles !== undefined && entry.run === status.run && entry.cycles > status.cycles;
  function markAhead(s) {
    for (const entry of state.log) {
      entry.el.classList.toggle('ahead', isAhead(entry, s));
      entry.el.title = isAhead(entry, s) ? 'after the time the board stands at: it comes again when the board runs on, unless an input starts a new future' : '';
    }
  }
  function dropFuture(m) {
    state.log = state.log.filter((entry) => {
      const gone = entry.cycles !== undefined && entry.run === m.run && entry.cycles > m.cycles;
      if (gone) {
        entry.el.remove();
      }
      return !gone;
    });
  }

  // ---- the display, drawn as the PNG renderer draws it
  function drawDisplay() {
    const h = state.hello;
    const d = state.display;
    if (!h || !d) {
      return;
    }
    const L = h.look;
    const cellW = 5 * L.dot + 4 * L.dotGap;
    const cellH = 8 * L.dot + 7 * L.dotGap;
    const origin = L.bezelWidth + L.margin;
    const width = 2 * origin + L.columns * cellW + (L.columns - 1) * L.cellGapX;
    const height = 2 * origin + L.rows * cellH + (L.rows - 1) * L.cellGapY;
    const canvas = $('display');
    if (canvas.width !== width || canvas.height !== height) {
      canvas.width = width;
      canvas.height = height;
    }
    const g = canvas.getContext('2d');
    g.fillStyle = L.bezel;
    g.fillRect(0, 0, width, height);
    g.fillStyle = L.glass;
    g.fillRect(L.bezelWidth, L.bezelWidth, width - 2 * L.bezelWidth, height - 2 * L.bezelWidth);
    for (let r = 0; r < L.rows; ++r) {
      const row = d.rows[r] || [];
      for (let c = 0; c < L.columns; ++c) {
        const code = c < row.length ? row[c] : 0x20;
        const glyph = code < 0x10 ? d.glyphs[code & 7] : h.font[code];
        const cx = origin + c * (cellW + L.cellGapX);
        const cy = origin + r * (cellH + L.cellGapY);
        for (let dy = 0; dy < 8; ++dy) {
          for (let dx = 0; dx < 5; ++dx) {
            const lit = ((glyph[dy] >> (4 - dx)) & 1) !== 0;
            g.fillStyle = lit ? L.dotOn : L.dotOff;
            g.fillRect(cx + dx * (L.dot + L.dotGap), cy + dy * (L.dot + L.dotGap), L.dot, L.dot);
          }
        }
      }
    }
  }

  // ---- the knobs
  const kDegreesPerDetent = 30;
  const knobs = [];
  function makeKnobs(stepsPerDetent) {
    const box = $('knobs');
    box.textContent = '';
    knobs.length = 0;
    const keys = [['z', 'x'], ['c', 'v'], ['b', 'n']];
    for (let k = 0; k < 3; ++k) {
      const el = document.createElement('div');
      el.className = 'knob';
      el.innerHTML = `
        <div>knob ${k}</div>
        <svg id="knob-${k}" width="96" height="96" viewBox="-48 -48 96 96" tabindex="0"
             aria-label="knob ${k}: drag, wheel or arrow keys (${keys[k][0]}/${keys[k][1]})">
          <circle class="dial" r="40" fill="#2d3236" stroke="#555" stroke-width="2"></circle>
          <line class="pointer" x1="0" y1="-8" x2="0" y2="-36" stroke="#9ccb34" stroke-width="4" stroke-linecap="round"></line>
        </svg>
        <div class="count" id="knob-${k}-count">0 detents</div>
        <label><input type="checkbox" id="knob-${k}-bounce"> bounce</label>
        <label>A <select id="knob-${k}-A"><option>free</option><option>closed</option><option>open</option></select>
               B <select id="knob-${k}-B"><option>free</option><option>closed</option><option>open</option></select></label>`;
      box.appendChild(el);
      const svg = el.querySelector('svg');
      const knob = { svg, pointer: el.querySelector('.pointer'), drag: null, shown: 0 };
      knobs.push(knob);
      const turn = (detents) => {
        if (detents !== 0) {
          send({ type: 'turn', knob: k, detents });
        }
      };
      const angleOf = (ev) => {
        const r = svg.getBoundingClientRect();
        return Math.atan2(ev.clientX - (r.left + r.width / 2), -(ev.clientY - (r.top + r.height / 2))) * 180 / Math.PI;
      };
      svg.addEventListener('pointerdown', (ev) => {
        svg.setPointerCapture(ev.pointerId);
        svg.focus();
        knob.drag = { last: angleOf(ev), total: 0, sent: 0 };
      });
      svg.addEventListener('pointermove', (ev) => {
        if (!knob.drag) {
          return;
        }
        const a = angleOf(ev);
        let d = a - knob.drag.last;
        d -= 360 * Math.round(d / 360);
        knob.drag.last = a;
        knob.drag.total += d;
        const detents = Math.trunc(knob.drag.total / kDegreesPerDetent);
        turn(detents - knob.drag.sent);
        knob.drag.sent = detents;
      });
      const end = () => { knob.drag = null; };
      svg.addEventListener('pointerup', end);
      svg.addEventListener('pointercancel', end);
      svg.addEventListener('wheel', (ev) => {
        ev.preventDefault();
        turn(ev.deltaY < 0 ? 1 : -1);
      }, { passive: false });
      svg.addEventListener('keydown', (ev) => {
        const step = { ArrowRight: 1, ArrowUp: 1, ArrowLeft: -1, ArrowDown: -1, PageUp: 10, PageDown: -10 }[ev.key];
        if (step) {
          ev.preventDefault();
          turn(step);
        }
      });
      knob.turn = turn;
      $(`knob-${k}-bounce`).addEventListener('change', (ev) => {
        send({ type: 'bounce', knob: k, on: ev.target.checked });
      });
      for (const contact of ['A', 'B']) {
        $(`knob-${k}-${contact}`).addEventListener('change', (ev) => {
          send({ type: 'stuck', knob: k, contact, state: ev.target.value });
        });
      }
    }
    // The terminal view's keys too, while no input has the focus: z/x, c/v, b/n; Shift for 10.
    document.addEventListener('keydown', (ev) => {
      if (ev.target instanceof HTMLInputElement || ev.target instanceof HTMLSelectElement || ev.ctrlKey || ev.metaKey || ev.altKey) {
        return;
      }
      for (let k = 0; k < 3; ++k) {
        const i = keys[k].indexOf(ev.key.toLowerCase());
        if (i >= 0) {
          knobs[k].turn((i === 0 ? -1 : 1) * (ev.shiftKey ? 10 : 1));
        }
      }
    });
    void stepsPerDetent;
  }

  function showKnobs(s) {
    s.knobs.forEach((k, i) => {
      const knob = knobs[i];
      if (!knob) {
        return;
      }
      const pending = k.pending ? ` (${k.pending} steps to go)` : '';
      $(`knob-${i}-count`).textContent = `${k.detents} detent${Math.abs(k.detents) === 1 ? '' : 's'}${pending}`;
      knob.pointer.setAttribute('transform', `rotate(${k.detents * kDegreesPerDetent})`);
      $(`knob-${i}-bounce`).checked = k.bounce;
      ['A', 'B'].forEach((c, j) => { $(`knob-${i}-${c}`).value = k.stuck[j]; });
    });
  }

  // ---- the serial console
  function sendText(text) {
    send({ type: 'send', text });
  }
  $('serial-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    sendText($('line').value);
    $('line').value = '';
    updateLength();
  });
  function updateLength() {
    const n = $('line').value.length;
    const limit = state.hello ? state.hello.limits.firmwareLine : 40;
    $('line-length').textContent = `${n}/${limit}`;
    $('line-length').classList.toggle('over', n > limit);
  }
  $('line').addEventListener('input', updateLength);
  $('line').addEventListener('paste', (ev) => {
    const text = ev.clipboardData.getData('text');
    if (/[\r\n]/.test(text)) {
      // Several lines: each goes with its CR, the board leaving the gap between them.
      ev.preventDefault();
      const lines = text.replace(/\r\n?/g, '\n').replace(/\n$/, '');
      sendText($('line').value + lines);
      $('line').value = '';
      updateLength();
    }
  });

  // ---- controls
  $('pause').addEventListener('click', () => {
    send({ type: state.status && state.status.state === 'paused' ? 'resume' : 'pause' });
  });
  $('reset').addEventListener('click', () => send({ type: 'reset' }));
  $('speed').addEventListener('change', (ev) => send({ type: 'speed', value: Number(ev.target.value) }));

  // ---- status
  function showStatus(s, frame) {
    state.status = s;
    $('state').textContent = s.state;
    $('state').className = s.state === 'fault' ? 'bad' : s.state === 'running' ? 'good' : 'warn';
    $('time').textContent = `t=${s.t.toFixed(3)} s`;
    const asked = s.speedAsked > 0 ? `×${s.speedAsked}` : 'as fast as it goes';
    $('speed-measured').textContent = `${s.speed === null ? '–' : '×' + s.speed.toFixed(2)} (asked ${asked})`;
    $('load').textContent = s.load === null ? '–' : `${(100 * s.load).toFixed(1)} %`;
    $('overflows').textContent = s.overflows.count ? `${s.overflows.count} (${s.overflows.characters} characters lost)` : '0';
    $('overflows').className = s.overflows.count ? 'warn' : '';
    $('misuses').textContent = String(s.misuses);
    $('misuses').className = s.misuses ? 'warn' : '';
    $('last-misuse').hidden = !s.lastMisuse;
    $('last-misuse').textContent = s.lastMisuse;
    $('frames').textContent = `${frame.framesSent} drawn, ${frame.framesDropped} dropped (page too slow)`;
    $('pause').textContent = s.state === 'paused' ? 'Resume' : 'Pause';
    const speedValue = String(s.speedAsked);
    if ([...$('speed').options].some((o) => o.value === speedValue)) {
      $('speed').value = speedValue;
    }
    if (s.fault) {
      const f = s.fault;
      let text = `HardFault at pc ${f.where}: ${f.what}`;
      if (f.registers) {
        const names = ['r0', 'r1', 'r2', 'r3', 'r4', 'r5', 'r6', 'r7', 'r8', 'r9', 'r10', 'r11', 'r12', 'sp', 'lr', 'pc', 'xpsr'];
        text += '\n' + f.registers.map((v, i) => `${names[i].padStart(4)} 0x${(v >>> 0).toString(16).padStart(8, '0')}`)
          .reduce((acc, x, i) => acc + x + (i % 4 === 3 ? '\n' : '  '), '');
      }
      $('fault').textContent = text;
    }
    $('fault').hidden = !s.fault;
    showKnobs(s);
    showHistory(s);
    markAhead(s);
  }

  // ---- time travel
  function showHistory(s) {
    const h = s.history;
    const why = !h.kept ? `No time travel: ${h.refused || 'this run keeps no history'}` : h.refused ? `Time travel: ${h.refused}` : '';
    for (const b of document.querySelectorAll('#travel-buttons button')) {
      b.disabled = why !== '';
      b.title = b.dataset.title || b.title;
      b.dataset.title = b.title;
      if (why) {
        b.title = why;
      }
    }
    $('span').classList.toggle('off', why !== '');
    $('travel-why').hidden = why === '';
    $('travel-why').textContent = why;
    if (!h.kept) {
      $('travel-span').textContent = '–';
      $('history').textContent = 'none';
      return;
    }
    const span = h.endCycles - h.startCycles;
    const at = span > 0 ? (s.cycles - h.startCycles) / span : 1;
    $('span-now').style.left = `calc(${(100 * Math.min(1, Math.max(0, at))).toFixed(2)}% - 1px)`;
    $('span-ahead').style.width = `${(100 * (1 - Math.min(1, Math.max(0, at)))).toFixed(2)}%`;
    const ahead = h.end - s.t;
    const mib = (bytes) => (bytes / (1 << 20)).toFixed(1);
    const text = `t=${h.start.toFixed(3)} s to t=${h.end.toFixed(3)} s`;
    $('history').textContent = text + (ahead > 0 ? `, ${ahead.toFixed(3)} s ahead` : '');
    $('travel-span').textContent = `history ${text}, the board at t=${s.t.toFixed(3)} s` +
      (ahead > 0 ? ` (${ahead.toFixed(3)} s ahead, ${h.inputsAhead} input${h.inputsAhead === 1 ? '' : 's'} logged there)` : ' (the end)') +
      `; ${mib(h.memory)} of ${mib(h.bound)} MiB`;
  }
  const travel = (command) => send({ type: 'travel', ...command });
  state.travel = travel;
  for (const b of document.querySelectorAll('#travel-buttons button')) {
    b.addEventListener('click', () => travel(b.dataset.to ? { to: b.dataset.to } : { by: Number(b.dataset.by) }));
  }
  $('span').addEventListener('click', (ev) => {
    const s = state.status;
    if (!s || !s.history.kept || s.history.refused) {
      return;
    }
    const r = $('span').getBoundingClientRect();
    const f = Math.min(1, Math.max(0, (ev.clientX - r.left) / r.width));
    travel({ to: s.history.start + f * (s.history.end - s.history.start) });
  });
  // The terminal view's keys, while no input has the focus: [ ] 0.1 s, { } 1 s.
  document.addEventListener('keydown', (ev) => {
    if (ev.target instanceof HTMLInputElement || ev.target instanceof HTMLSelectElement || ev.ctrlKey || ev.metaKey || ev.altKey) {
      return;
    }
    const by = { '[': -0.1, ']': 0.1, '{': -1, '}': 1 }[ev.key];
    if (by !== undefined && state.status && state.status.history.kept && !state.status.history.refused) {
      travel({ by });
    }
  });

  // ---- the logic analyzer
  // Pin changes kept in a fixed ring (times in cycles, codes pin * 2 + level), with the levels
  // just before its oldest entry.
  const kRing = 1 << 19;
  const ring = { t: new Float64Array(kRing), code: new Uint8Array(kRing), start: 0, count: 0, base: 0, end: 0, since: 0 };
  const kDecoded = 200;  // in the list shown
  const kDecodedKept = 5000;  // in window.trivane.decoded
  const annotations = [];
  const kAnnotationsKept = 4000;
  const la = { open: true, hold: null, window: 24000 * 20, cursor: null, lost: 0 };
  const lanes = [
    ['LCD_RS', 5], ['LCD_RW', 6], ['LCD_E', 4], ['LCD_DB4', 0], ['LCD_DB5', 1], ['LCD_DB6', 2], ['LCD_DB7', 3],
    ['display', 'display'], ['ENCC0', 7], ['ENCC1', 8], ['ENCC2', 9], ['ENCA', 10], ['ENCB', 11], ['knobs', 'knobs'],
    ['RX', 12], ['serial', 'serial'],
  ];

  function pushChange(t, code) {
    if (ring.count === kRing) {
      const c = ring.code[ring.start];
      const bit = 1 << (c >> 1);
      ring.base = (c & 1) ? (ring.base | bit) : (ring.base & ~bit);
      ring.since = ring.t[ring.start];
      ring.start = (ring.start + 1) % kRing;
      --ring.count;
    }
    const i = (ring.start + ring.count) % kRing;
    ring.t[i] = t;
    ring.code[i] = code;
    ++ring.count;
    const bit = 1 << (code >> 1);
    ring.end = (code & 1) ? (ring.end | bit) : (ring.end & ~bit);
  }

  function takePins(pins, now, rewound) {
    if (rewound || pins.lost > 0 || pins.skipped > 0 || state.frames === 1 || ring.count === 0) {
      // A gap (or the first frame): start from the levels the board sent.
      if (pins.lost > 0) {
        la.lost += pins.lost;
        $('la-lost').textContent = `${la.lost} changes not drawn (the page fell behind)`;
      }
      ring.start = 0;
      ring.count = 0;
      ring.base = pins.levels;
      ring.end = pins.levels;
      ring.since = pins.changes.length ? pins.from : now;
    }
    let t = pins.from;
    for (let i = 0; i < pins.changes.length; i += 2) {
      t += pins.changes[i];
      pushChange(t, pins.changes[i + 1]);
    }
  }

  function takeAnnotations(list) {
    const ol = $('decoded');
    for (const [begin, end, lane, text] of list) {
      annotations.push({ begin, end, lane, text });
      state.decoded.push(`${lane} ${text}`);
      if (text.startsWith('read ')) {
        continue;  // busy-flag polls are drawn in their lane, not listed
      }
      const li = document.createElement('li');
      li.textContent = `${(begin / state.hello.cpuHz).toFixed(6)} s  ${lane}: ${text}`;
      ol.insertBefore(li, ol.firstChild);
    }
    while (annotations.length > kAnnotationsKept) {
      annotations.shift();
    }
    while (state.decoded.length > kDecodedKept) {
      state.decoded.shift();
    }
    while (ol.childNodes.length > kDecoded) {
      ol.removeChild(ol.lastChild);
    }
  }

  // The first change after time t (binary search: the ring is in time order).
  function firstAfter(t) {
    let lo = 0;
    let hi = ring.count;
    while (lo < hi) {
      const mid = (lo + hi) >> 1;
      if (ring.t[(ring.start + mid) % kRing] <= t) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
    return lo;
  }

  // The levels at time t: those after the newest change, with the later changes undone.
  function levelsAt(t) {
    let levels = ring.end;
    for (let n = ring.count - 1, stop = firstAfter(t); n >= stop; --n) {
      levels ^= 1 << (ring.code[(ring.start + n) % kRing] >> 1);
    }
    return levels;
  }

  function formatTime(cycles) {
    return `${(cycles / (state.hello ? state.hello.cpuHz : 24e6)).toFixed(6)} s`;
  }
  function formatSpan(cycles) {
    const s = cycles / (state.hello ? state.hello.cpuHz : 24e6);
    return s >= 1 ? `${s.toFixed(2)} s` : s >= 1e-3 ? `${(s * 1e3).toFixed(2)} ms` : `${(s * 1e6).toFixed(1)} µs`;
  }

  function drawAnalyzer() {
    const canvas = $('analyzer');
    const g = canvas.getContext('2d');
    const W = canvas.width;
    const H = canvas.height;
    g.fillStyle = '#0d0f10';
    g.fillRect(0, 0, W, H);
    if (!state.status || !la.open) {
      return;
    }
    const label = 70;
    const end = la.hold !== null ? la.hold : state.status.cycles;
    const begin = Math.max(0, end - la.window);
    const x = (t) => label + ((t - begin) / (end - begin || 1)) * (W - label - 4);
    const laneH = H / lanes.length;
    $('la-window').textContent = `window ${formatSpan(la.window)} to t=${formatTime(end)}`;
    g.font = '11px monospace';
    g.textBaseline = 'middle';
    // Gray where nothing was kept.
    if (ring.since > begin) {
      g.fillStyle = '#202020';
      g.fillRect(label, 0, Math.max(0, x(ring.since) - label), H);
    }
    const laneOfPin = [];
    lanes.forEach(([name, pin], li) => {
      g.fillStyle = '#8a939b';
      g.fillText(name, 4, li * laneH + laneH / 2);
      if (typeof pin === 'number') {
        laneOfPin[pin] = li;
      }
    });
    // One pass over the changes in the window, one path for all lanes; changes that fall on
    // one pixel column draw one edge.
    const yOf = (pin, level) => laneOfPin[pin] * laneH + laneH * (level ? 0.2 : 0.8);
    const levels0 = levelsAt(begin);
    const level = [];
    const lastX = [];
    const x0 = x(Math.max(begin, ring.since));
    g.strokeStyle = '#9ccb34';
    g.beginPath();
    for (let pin = 0; pin < laneOfPin.length; ++pin) {
      if (laneOfPin[pin] !== undefined) {
        level[pin] = (levels0 >> pin) & 1;
        lastX[pin] = x0;
      }
    }
    for (let n = firstAfter(begin); n < ring.count; ++n) {
      const i = (ring.start + n) % kRing;
      const t = ring.t[i];
      if (t > end) {
        break;
      }
      const pin = ring.code[i] >> 1;
      if (laneOfPin[pin] === undefined) {
        continue;
      }
      const nx = Math.round(x(t));
      const was = level[pin];
      level[pin] = ring.code[i] & 1;
      if (nx === lastX[pin] && n > 0) {
        g.moveTo(nx, yOf(pin, 0));
        g.lineTo(nx, yOf(pin, 1));
        continue;
      }
      g.moveTo(lastX[pin], yOf(pin, was));
      g.lineTo(nx, yOf(pin, was));
      g.lineTo(nx, yOf(pin, level[pin]));
      lastX[pin] = nx;
    }
    for (let pin = 0; pin < laneOfPin.length; ++pin) {
      if (laneOfPin[pin] !== undefined) {
        g.moveTo(lastX[pin], yOf(pin, level[pin]));
        g.lineTo(x(end), yOf(pin, level[pin]));
      }
    }
    g.stroke();
    // Annotations, each under its lane.
    const laneOf = { display: 7, knobs: 13, serial: 15 };
    for (const a of annotations) {
      if (a.end < begin || a.begin > end) {
        continue;
      }
      const y0 = laneOf[a.lane] * laneH;
      const x0 = x(Math.max(a.begin, begin));
      const x1 = Math.max(x0 + 2, x(Math.min(a.end, end)));
      g.fillStyle = a.lane === 'serial' ? '#31506b' : a.lane === 'knobs' ? '#5b4a2a' : '#3b3f6b';
      g.fillRect(x0, y0 + 2, x1 - x0, laneH - 4);
      if (x1 - x0 > 24) {
        g.save();
        g.beginPath();
        g.rect(x0, y0, x1 - x0, laneH);
        g.clip();
        g.fillStyle = '#e8ecef';
        g.fillText(a.text, x0 + 3, y0 + laneH / 2);
        g.restore();
      }
    }
    if (la.cursor !== null && la.cursor >= begin && la.cursor <= end) {
      const cx = x(la.cursor);
      g.strokeStyle = '#e0b85a';
      g.beginPath();
      g.moveTo(cx, 0);
      g.lineTo(cx, H);
      g.stroke();
    }
  }

  // The board sends the changes of twice the window shown, enough to hold the view too.
  const askPins = () => send({ type: 'analyzer', on: la.open, window: Math.round(2 * la.window) });
  // Holds the view with its end at `cycles`, `span` wide (for tests and the browser's console).
  state.annotations = annotations;
  state.holdAt = (cycles, span) => {
    la.hold = cycles;
    la.window = span;
    $('la-pause').textContent = 'Follow';
    drawAnalyzer();
  };
  $('analyzer-open').addEventListener('change', (ev) => {
    la.open = ev.target.checked;
    askPins();
    drawAnalyzer();
  });
  $('la-pause').addEventListener('click', () => {
    la.hold = la.hold === null && state.status ? state.status.cycles : null;
    if (la.hold === null) {
      ring.count = 0;  // what came while held was not kept: start again from the board's levels
    }
    $('la-pause').textContent = la.hold === null ? 'Hold view' : 'Follow';
    drawAnalyzer();
  });
  const zoom = (factor) => {
    la.window = Math.min(24e6 * 10, Math.max(240, la.window * factor));
    askPins();
    drawAnalyzer();
  };
  $('zoom-in').addEventListener('click', () => zoom(0.5));
  $('zoom-out').addEventListener('click', () => zoom(2));
  $('analyzer').addEventListener('wheel', (ev) => { ev.preventDefault(); zoom(ev.deltaY < 0 ? 0.8 : 1.25); }, { passive: false });
  $('analyzer').addEventListener('click', (ev) => {
    if (!state.status) {
      return;
    }
    const canvas = $('analyzer');
    const r = canvas.getBoundingClientRect();
    const px = (ev.clientX - r.left) * (canvas.width / r.width);
    const end = la.hold !== null ? la.hold : state.status.cycles;
    const begin = Math.max(0, end - la.window);
    la.cursor = begin + ((px - 70) / (canvas.width - 74)) * (end - begin);
    const levels = levelsAt(la.cursor);
    const names = lanes.filter(([, p]) => typeof p === 'number').map(([n, p]) => `${n}=${(levels >> p) & 1}`);
    $('la-cursor').textContent = `cursor t=${formatTime(la.cursor)}  ${names.join(' ')}`;
    drawAnalyzer();
  });

  // ---- the connection
  function onMessage(text) {
    let m;
    try {
      m = JSON.parse(text);
    } catch (e) {
      say('error', `the board sent what is not JSON: ${e}`);
      return;
    }
    switch (m.type) {
      case 'hello':
        state.hello = m;
        makeKnobs(m.stepsPerDetent);
        $('session').hidden = !m.recording;
        $('line-gap').textContent = `${(m.limits.lineGap * 1000).toFixed(0)} ms`;
        askPins();
        say('info', `connected to the board (firmware ${m.firmware})`);
        break;
      case 'frame': {
        ++state.frames;
        if (m.display) {
          state.display = m.display;
        }
        if (m.rewound) {
          // The board went back in time: the trace and the decoded list start afresh from what
          // the board held up to there, which this frame brings.
          annotations.length = 0;
          state.decoded.length = 0;
          $('decoded').textContent = '';
          ring.count = 0;
          la.hold = null;
          $('la-pause').textContent = 'Hold view';
        }
        if (m.pins && la.hold === null) {
          takePins(m.pins, m.status.cycles, m.rewound);  // a held view keeps what it shows
        }
        if (m.annotations) {
          takeAnnotations(m.annotations);
        }
        showStatus(m.status, m);
        requestAnimationFrame(() => {
          if (m.display) {
            drawDisplay();
          }
          drawAnalyzer();
          send({ type: 'frame', seq: m.seq });
        });
        break;
      }
      case 'log':
        say(m.kind, m.text, m.t, m.cycles, m.run);
        if (state.status) {
          markAhead(state.status);
        }
        break;
      case 'future':
        dropFuture(m);
        break;
      case 'error':
        state.errors.push(m.error);
        say('error', `refused: ${m.error}`);
        break;
      default:
        say('error', `unknown message from the board: ${m.type}`);
    }
  }

  function connect() {
    ws = new WebSocket(`ws://${location.host}/ws`);
    ws.onopen = () => {
      state.connected = true;
      $('connection').textContent = `connected to ${location.host}`;
      $('connection').className = 'good';
    };
    ws.onmessage = (ev) => onMessage(ev.data);
    ws.onclose = () => {
      const was = state.connected;
      state.connected = false;
      $('connection').textContent = 'disconnected: the board is gone or refused the page; retrying';
      $('connection').className = 'bad';
      if (was) {
        say('error', 'the connection to the board closed');
      }
      setTimeout(connect, 2000);
    };
  }
  connect();
})();
