// The viewer page: reads frames from the tool's stream, draws the coloured distance image, the
// gray image and the point view, shows the pixel under the cursor and the stream's figures, and
// sends control changes, showing what the camera reports back.
'use strict';

const $ = (id) => document.getElementById(id);
const state = { width: 0, height: 0, rays: null, latest: null, shown: 0, frame: null };

// ---- frames ----------------------------------------------------------------------------------

// One frame message: "VXF1", total length, JSON length, width | height << 16, JSON, then at
// 4-byte boundaries RGB (w*h*3), gray (w*h), distance mm (u16 w*h), amplitude (u16 w*h).
function parseFrame(buf) {
  const dv = new DataView(buf);
  const jsonLen = dv.getUint32(8, true);
  const wh = dv.getUint32(12, true);
  const w = wh & 0xffff, h = wh >>> 16, n = w * h;
  const info = JSON.parse(new TextDecoder().decode(new Uint8Array(buf, 16, jsonLen)));
  const align = (x) => (x + 3) & ~3;
  let at = align(16 + jsonLen);
  const rgb = new Uint8Array(buf, at, n * 3);
  at = align(at + n * 3);
  const gray = new Uint8Array(buf, at, n);
  at = align(at + n);
  const mm = new Uint16Array(buf, at, n);
  const amp = new Uint16Array(buf, at + 2 * n, n);
  return { w, h, info, rgb, gray, mm, amp };
}

async function stream() {
  for (;;) {
    try {
      const res = await fetch('/api/stream', { cache: 'no-store' });
      if (!res.ok) throw new Error('stream answered ' + res.status);
      const reader = res.body.getReader();
      let pending = new Uint8Array(0);
      for (;;) {
        const { value, done } = await reader.read();
        if (done) break;
        const joined = new Uint8Array(pending.length + value.length);
        joined.set(pending);
        joined.set(value, pending.length);
        pending = joined;
        // Keep only the newest complete frame; older ones are stale by now.
        while (pending.length >= 8) {
          const total = new DataView(pending.buffer, pending.byteOffset).getUint32(4, true);
          if (total < 16 || total > 64 << 20) throw new Error('bad frame message');
          if (pending.length < total) break;
          state.latest = pending.slice(0, total).buffer;
          pending = pending.slice(total);
        }
        if (state.latest) requestAnimationFrame(draw);
      }
      $('status').textContent = 'stream ended; reconnecting';
    } catch (e) {
      $('status').textContent = 'stream: ' + e.message + '; reconnecting';
    }
    await new Promise((r) => setTimeout(r, 1000));
    refreshState();
  }
}

// ---- 2-D views -------------------------------------------------------------------------------

function putImage(canvas, w, h, fill) {
  if (canvas.width !== w || canvas.height !== h) {
    canvas.width = w;
    canvas.height = h;
  }
  const ctx = canvas.getContext('2d');
  const img = ctx.createImageData(w, h);
  fill(img.data);
  ctx.putImageData(img, 0, 0);
}

function draw() {
  if (!state.latest) return;
  const f = parseFrame(state.latest);
  state.latest = null;
  state.frame = f;
  state.shown++;
  const n = f.w * f.h;
  putImage($('depth'), f.w, f.h, (d) => {
    for (let i = 0; i < n; i++) {
      d[4 * i] = f.rgb[3 * i];
      d[4 * i + 1] = f.rgb[3 * i + 1];
      d[4 * i + 2] = f.rgb[3 * i + 2];
      d[4 * i + 3] = 255;
    }
  });
  putImage($('gray'), f.w, f.h, (d) => {
    for (let i = 0; i < n; i++) {
      d[4 * i] = d[4 * i + 1] = d[4 * i + 2] = f.gray[i];
      d[4 * i + 3] = 255;
    }
  });
  const info = f.info;
  $('bar-lo').textContent = info.range[0].toFixed(2) + ' m';
  $('bar-hi').textContent = info.range[1].toFixed(2) + ' m';
  $('fps').textContent = info.fps.toFixed(1);
  $('frames').textContent = info.seq;
  $('lost').textContent = info.lost;
  $('decode-failures').textContent = info.decode_failures;
  $('capture-errors').textContent = info.capture_errors;
  $('shown').textContent = state.shown;
  $('valid').textContent = info.valid + ' of ' + n;
  $('chip-temp').textContent = info.chip_c.toFixed(1) + ' °C';
  $('illu-temp').textContent = info.illumination_c.toFixed(1) + ' °C';
  for (const [k, v] of Object.entries(info.stream)) {
    const el = $('st-' + k);
    if (el) el.textContent = v;
  }
  $('status').textContent = '';
  updateReadout();
  drawPoints(f);
  // The camera's settings as they hold once frames flow.
  if (state.shown === 1) refreshState(true);
}

function describeDistance(mm) {
  if (mm === 65300) return 'no valid value (amplitude too low)';
  if (mm === 65400) return 'saturated';
  if (mm === 65500) return 'outside the ADC limits or the calibrated range';
  return (mm / 1000).toFixed(3) + ' m';
}

let cursor = null;
function updateReadout() {
  const f = state.frame;
  if (!f || !cursor) return;
  const i = cursor.y * f.w + cursor.x;
  $('px-pos').textContent = cursor.x + ', ' + cursor.y;
  $('px-dist').textContent = describeDistance(f.mm[i]);
  $('px-amp').textContent = f.amp[i];
}

for (const id of ['depth', 'gray']) {
  $(id).addEventListener('mousemove', (e) => {
    const c = e.target, r = c.getBoundingClientRect();
    const x = Math.floor(((e.clientX - r.left) / r.width) * c.width);
    const y = Math.floor(((e.clientY - r.top) / r.height) * c.height);
    cursor = { x: Math.min(Math.max(x, 0), c.width - 1), y: Math.min(Math.max(y, 0), c.height - 1) };
    updateReadout();
  });
}

async function drawColourBar() {
  const res = await fetch('/api/colourbar');
  if (!res.ok) return;
  const rgb = new Uint8Array(await res.arrayBuffer());
  const n = rgb.length / 3;
  putImage($('colourbar'), 1, n, (d) => {
    for (let i = 0; i < n; i++) {
      const k = n - 1 - i;  // the top of the bar is the far end
      d[4 * i] = rgb[3 * k];
      d[4 * i + 1] = rgb[3 * k + 1];
      d[4 * i + 2] = rgb[3 * k + 2];
      d[4 * i + 3] = 255;
    }
  });
}

// ---- point view ------------------------------------------------------------------------------

const view = { yaw: 0.5, pitch: 0.3, dist: 4.0, target: [0, 0, 2] };
let gl = null, prog = null, posBuf = null, colBuf = null, uMvp = null;

function initGl() {
  const canvas = $('points');
  gl = canvas.getContext('webgl', { preserveDrawingBuffer: true, antialias: false });
  if (!gl) {
    $('status').textContent = 'no WebGL in this browser: the point view is off';
    return;
  }
  const vs = `attribute vec3 p; attribute vec3 c; uniform mat4 m; varying vec3 vc;
    void main() { gl_Position = m * vec4(p, 1.0); gl_PointSize = 2.0; vc = c; }`;
  const fs = `precision mediump float; varying vec3 vc;
    void main() { gl_FragColor = vec4(vc, 1.0); }`;
  const compile = (type, src) => {
    const s = gl.createShader(type);
    gl.shaderSource(s, src);
    gl.compileShader(s);
    if (!gl.getShaderParameter(s, gl.COMPILE_STATUS)) throw new Error(gl.getShaderInfoLog(s));
    return s;
  };
  prog = gl.createProgram();
  gl.attachShader(prog, compile(gl.VERTEX_SHADER, vs));
  gl.attachShader(prog, compile(gl.FRAGMENT_SHADER, fs));
  gl.linkProgram(prog);
  uMvp = gl.getUniformLocation(prog, 'm');
  posBuf = gl.createBuffer();
  colBuf = gl.createBuffer();

  let drag = null;
  canvas.addEventListener('mousedown', (e) => { drag = { x: e.clientX, y: e.clientY }; });
  window.addEventListener('mouseup', () => { drag = null; });
  window.addEventListener('mousemove', (e) => {
    if (!drag) return;
    view.yaw += (e.clientX - drag.x) * 0.01;
    view.pitch = Math.max(-1.5, Math.min(1.5, view.pitch + (e.clientY - drag.y) * 0.01));
    drag = { x: e.clientX, y: e.clientY };
    if (state.frame) drawPoints(state.frame);
  });
  canvas.addEventListener('wheel', (e) => {
    e.preventDefault();
    view.dist = Math.max(0.3, Math.min(40, view.dist * (e.deltaY > 0 ? 1.1 : 0.9)));
    if (state.frame) drawPoints(state.frame);
  }, { passive: false });
}

function perspective(fovy, aspect, near, far) {
  const f = 1 / Math.tan(fovy / 2), nf = 1 / (near - far);
  return [f / aspect, 0, 0, 0, 0, f, 0, 0, 0, 0, (far + near) * nf, -1, 0, 0, 2 * far * near * nf, 0];
}

function multiply(a, b) {  // column-major 4x4: a * b
  const o = new Array(16).fill(0);
  for (let c = 0; c < 4; c++)
    for (let r = 0; r < 4; r++)
      for (let k = 0; k < 4; k++) o[c * 4 + r] += a[k * 4 + r] * b[c * 4 + k];
  return o;
}

function lookAt(eye, at) {
  const up = [0, -1, 0];  // the camera's Y axis points down
  const sub = (a, b) => [a[0] - b[0], a[1] - b[1], a[2] - b[2]];
  const norm = (v) => { const l = Math.hypot(...v) || 1; return v.map((x) => x / l); };
  const cross = (a, b) => [a[1] * b[2] - a[2] * b[1], a[2] * b[0] - a[0] * b[2], a[0] * b[1] - a[1] * b[0]];
  const dot = (a, b) => a[0] * b[0] + a[1] * b[1] + a[2] * b[2];
  const z = norm(sub(eye, at)), x = norm(cross(up, z)), y = cross(z, x);
  return [x[0], y[0], z[0], 0, x[1], y[1], z[1], 0, x[2], y[2], z[2], 0,
    -dot(x, eye), -dot(y, eye), -dot(z, eye), 1];
}

function drawPoints(f) {
  if (!gl || !state.rays || state.width !== f.w || state.height !== f.h) return;
  const n = f.w * f.h, rays = state.rays;
  const pos = new Float32Array(n * 3), col = new Float32Array(n * 3);
  let k = 0;
  for (let i = 0; i < n; i++) {
    const mm = f.mm[i];
    if (mm === 0 || mm >= 60000 || f.amp[i] === 0) continue;
    const d = mm / 1000;
    pos[3 * k] = rays[3 * i] * d;
    pos[3 * k + 1] = rays[3 * i + 1] * d;
    pos[3 * k + 2] = rays[3 * i + 2] * d;
    col[3 * k] = f.rgb[3 * i] / 255;
    col[3 * k + 1] = f.rgb[3 * i + 1] / 255;
    col[3 * k + 2] = f.rgb[3 * i + 2] / 255;
    k++;
  }
  view.target = [0, 0, (f.info.range[0] + f.info.range[1]) / 2];
  const t = view.target;
  const eye = [t[0] + view.dist * Math.sin(view.yaw) * Math.cos(view.pitch),
    t[1] - view.dist * Math.sin(view.pitch),
    t[2] - view.dist * Math.cos(view.yaw) * Math.cos(view.pitch)];
  const canvas = $('points');
  const mvp = multiply(perspective(0.9, canvas.width / canvas.height, 0.05, 100), lookAt(eye, t));
  gl.viewport(0, 0, canvas.width, canvas.height);
  gl.clearColor(0.08, 0.08, 0.1, 1);
  gl.clear(gl.COLOR_BUFFER_BIT | gl.DEPTH_BUFFER_BIT);
  gl.enable(gl.DEPTH_TEST);
  gl.useProgram(prog);
  gl.uniformMatrix4fv(uMvp, false, new Float32Array(mvp));
  const bind = (buf, data, name) => {
    gl.bindBuffer(gl.ARRAY_BUFFER, buf);
    gl.bufferData(gl.ARRAY_BUFFER, data.subarray(0, 3 * k), gl.STREAM_DRAW);
    const loc = gl.getAttribLocation(prog, name);
    gl.enableVertexAttribArray(loc);
    gl.vertexAttribPointer(loc, 3, gl.FLOAT, false, 0, 0);
  };
  bind(posBuf, pos, 'p');
  bind(colBuf, col, 'c');
  gl.drawArrays(gl.POINTS, 0, k);
}

async function loadRays() {
  const res = await fetch('/api/rays', { cache: 'no-store' });
  if (!res.ok) return false;
  const buf = await res.arrayBuffer();
  const wh = new DataView(buf).getUint32(0, true);
  state.width = wh & 0xffff;
  state.height = wh >>> 16;
  state.rays = new Float32Array(buf, 4);
  return true;
}

// ---- controls --------------------------------------------------------------------------------

function showControls(s) {
  const c = s.controls;
  $('camera').textContent = s.product + ' at ' + s.camera;
  const sel = $('modulation');
  if (sel.options.length !== s.frequencies_khz.length) {
    sel.innerHTML = '';
    s.frequencies_khz.forEach((khz, i) => {
      const o = document.createElement('option');
      o.value = i;
      o.textContent = (khz / 1000).toFixed(3) + ' MHz';
      sel.appendChild(o);
    });
  }
  for (const [name, text] of [['integration_time', c.integration_time + ' µs'],
    ['modulation', (c.modulation_khz / 1000).toFixed(3) + ' MHz'],
    ['min_amplitude', String(c.min_amplitude)], ['undistort', c.undistort ? 'on' : 'off']]) {
    $('rb-' + name).textContent = 'camera: ' + text;
  }
  return c;
}

async function refreshState(setInputs) {
  try {
    const res = await fetch('/api/state', { cache: 'no-store' });
    const s = await res.json();
    const c = showControls(s);
    if (setInputs) {
      $('integration_time').value = c.integration_time;
      $('modulation').value = c.modulation;
      $('min_amplitude').value = c.min_amplitude;
      $('undistort').checked = !!c.undistort;
    }
    if (s.failure) $('status').textContent = s.failure;
    return s;
  } catch (e) {
    $('status').textContent = 'the tool does not answer';
    return null;
  }
}

async function sendControl(name) {
  const input = $(name);
  const value = input.type === 'checkbox' ? (input.checked ? '1' : '0') : input.value;
  $('control-error').textContent = '';
  const res = await fetch('/api/control', {
    method: 'POST',
    headers: { 'X-Vxtof-Control': '1', 'Content-Type': 'application/x-www-form-urlencoded' },
    body: encodeURIComponent(name) + '=' + encodeURIComponent(value),
  });
  const s = await res.json();
  if (!res.ok) {
    $('control-error').textContent = s.error || 'refused';
    return null;
  }
  return showControls(s);
}

for (const b of document.querySelectorAll('button[data-control]')) {
  b.addEventListener('click', () => sendControl(b.dataset.control));
}

// ---- start -----------------------------------------------------------------------------------

async function start() {
  initGl();
  drawColourBar();
  await refreshState(true);
  stream();
  // The lens rays need the first frame's size; ask until the tool has one.
  while (!(await loadRays())) await new Promise((r) => setTimeout(r, 300));
  if (state.frame) drawPoints(state.frame);
}

start();
