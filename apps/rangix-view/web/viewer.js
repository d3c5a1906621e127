// The page of rangix-view: speaks the Foxglove WebSocket protocol to the server it came from, subscribes
// to every point-cloud and health channel, and draws each device's latest frame.
import * as THREE from "./vendor/three.module.js";
import { OrbitControls } from "./vendor/OrbitControls.js";

// The current Foxglove name first; the older one carries the same messages, for servers that know only it.
const SUBPROTOCOLS = ["foxglove.sdk.v1", "foxglove.websocket.v1"];
const MESSAGE_DATA = 0x01;

const state = { frames: 0, points: 0, colour: "height", subprotocol: "" };
window.rangixView = state; // read by the browser test

const container = document.getElementById("view");
// preserveDrawingBuffer keeps the last drawn frame readable for screenshots.
const renderer = new THREE.WebGLRenderer({ antialias: false, preserveDrawingBuffer: true });
renderer.setPixelRatio(window.devicePixelRatio);
container.appendChild(renderer.domElement);

const scene = new THREE.Scene();
scene.background = new THREE.Color(0x111111);
const camera = new THREE.PerspectiveCamera(60, 1, 0.05, 500);
camera.up.set(0, 0, 1); // the scanner's frame: x forward, z up
camera.position.set(-4, -3, 5);
const controls = new OrbitControls(camera, renderer.domElement);
controls.target.set(3, 0, 0);
controls.update();
scene.add(new THREE.AxesHelper(1));

function resize() {
  const w = container.clientWidth, h = container.clientHeight;
  renderer.setSize(w, h);
  camera.aspect = w / Math.max(h, 1);
  camera.updateProjectionMatrix();
}
window.addEventListener("resize", resize);
resize();

// One drawable per point-cloud channel, keyed by channel id.
const clouds = new Map();
function cloudFor(channelId) {
  let cloud = clouds.get(channelId);
  if (!cloud) {
    const geometry = new THREE.BufferGeometry();
    const material = new THREE.PointsMaterial({ size: 2, sizeAttenuation: false, vertexColors: true });
    cloud = { points: new THREE.Points(geometry, material), last: null };
    scene.add(cloud.points);
    clouds.set(channelId, cloud);
  }
  return cloud;
}

// Reads CDR (little-endian XCDR1): primitives aligned to their size from the end of the 4-byte
// encapsulation header.
class CdrReader {
  constructor(view) { this.view = view; this.offset = 4; }
  align(n) { const rel = this.offset - 4; this.offset += (n - (rel % n)) % n; }
  u8() { return this.view.getUint8(this.offset++); }
  u32() { this.align(4); const v = this.view.getUint32(this.offset, true); this.offset += 4; return v; }
  i32() { this.align(4); const v = this.view.getInt32(this.offset, true); this.offset += 4; return v; }
  string() {
    const n = this.u32();
    const bytes = new Uint8Array(this.view.buffer, this.view.byteOffset + this.offset, Math.max(n - 1, 0));
    this.offset += n;
    return new TextDecoder().decode(bytes);
  }
}

/// sensor_msgs/msg/PointCloud2 to positions and the float fields by name.
function decodePointCloud2(view) {
  const r = new CdrReader(view);
  r.i32(); r.u32(); r.string(); // header: stamp, frame_id
  const height = r.u32(), width = r.u32();
  const fields = {};
  const fieldCount = r.u32();
  for (let i = 0; i < fieldCount; i++) {
    const name = r.string(), offset = r.u32(), datatype = r.u8(), count = r.u32();
    fields[name] = { offset, datatype, count };
  }
  r.u8(); // is_bigendian
  const pointStep = r.u32();
  r.u32(); // row_step
  const size = r.u32();
  const start = view.byteOffset + r.offset;
  // A copy starts at offset 0, so the floats are aligned whatever the message layout.
  const data = new Float32Array(view.buffer.slice(start, start + size - (size % 4)));
  return { count: height * width, stride: pointStep / 4, fields, data };
}

/// Colour from 0..1: blue (low) through green to red (high).
function ramp(t, colour) {
  colour.setHSL((1 - Math.min(Math.max(t, 0), 1)) * 0.66, 1.0, 0.5);
}

function draw(cloud) {
  const { count, stride, fields, data } = cloud.last;
  const ox = fields.x.offset / 4, oy = fields.y.offset / 4, oz = fields.z.offset / 4;
  const oi = fields.intensity ? fields.intensity.offset / 4 : -1;
  const positions = new Float32Array(count * 3);
  const colours = new Float32Array(count * 3);
  let zmin = Infinity, zmax = -Infinity;
  for (let i = 0; i < count; i++) {
    const z = data[i * stride + oz];
    if (z < zmin) zmin = z;
    if (z > zmax) zmax = z;
  }
  const span = zmax > zmin ? zmax - zmin : 1;
  const c = new THREE.Color();
  for (let i = 0; i < count; i++) {
    const b = i * stride;
    positions[i * 3] = data[b + ox];
    positions[i * 3 + 1] = data[b + oy];
    positions[i * 3 + 2] = data[b + oz];
    const t = state.colour === "intensity" && oi >= 0 ? data[b + oi] : (data[b + oz] - zmin) / span;
    ramp(t, c);
    colours[i * 3] = c.r; colours[i * 3 + 1] = c.g; colours[i * 3 + 2] = c.b;
  }
  const geometry = cloud.points.geometry;
  geometry.setAttribute("position", new THREE.BufferAttribute(positions, 3));
  geometry.setAttribute("color", new THREE.BufferAttribute(colours, 3));
  geometry.computeBoundingSphere();
}

for (const input of document.querySelectorAll("input[name=colour]")) {
  input.addEventListener("change", () => {
    state.colour = input.value;
    for (const cloud of clouds.values()) if (cloud.last) draw(cloud);
  });
}

const text = (id, value) => { document.getElementById(id).textContent = String(value); };
const subscriptions = new Map(); // subscription id -> { channel, kind }
const health = new Map(); // device -> latest health

function showHealth() {
  let lost = 0, lostTotal = 0, skipped = 0;
  const lines = [];
  for (const [device, h] of health) {
    lost += h.packets_lost; lostTotal += h.packets_lost_total; skipped += h.client_frames_dropped ?? 0;
    const c = h.counters;
    lines.push(`${device}: ${h.frames} frames` +
      (c ? `, kernel drops ${c.kernel_drops}, queue drops ${c.packets_discarded}` : ""));
  }
  const problems = [...health.values()].filter((h) => h.error).map((h) => `${h.device}: ${h.error}`);
  document.getElementById("error").textContent = problems.join("\n");
  text("lost", lost);
  text("lost-total", lostTotal);
  text("skipped", skipped);
  document.getElementById("devices").textContent = lines.join("\n");
}

// A viewer open to the network asks for its access token: the page got it in its own address and
// passes it on in the WebSocket's.
const token = new URLSearchParams(location.search).get("token");
const socketUrl = `${location.protocol === "https:" ? "wss" : "ws"}://${location.host}/` +
  (token ? `?token=${encodeURIComponent(token)}` : "");

function connect() {
  const connection = document.getElementById("connection");
  const ws = new WebSocket(socketUrl, SUBPROTOCOLS);
  ws.binaryType = "arraybuffer";
  ws.onopen = () => {
    state.subprotocol = ws.protocol;
    connection.textContent = "connected";
    connection.className = "";
  };
  ws.onclose = () => {
    connection.textContent = "disconnected, retrying…";
    connection.className = "bad";
    subscriptions.clear();
    setTimeout(connect, 2000);
  };
  ws.onmessage = (event) => {
    if (typeof event.data === "string") {
      const message = JSON.parse(event.data);
      if (message.op === "serverInfo") connection.textContent = `connected to ${message.name}`;
      if (message.op === "advertise") {
        const wanted = [];
        for (const channel of message.channels) {
          const kind = channel.schemaName === "sensor_msgs/msg/PointCloud2" && channel.encoding === "cdr" ? "points"
            : channel.encoding === "json" && channel.topic.endsWith("/health") ? "health" : null;
          if (!kind) continue;
          const id = subscriptions.size + 1;
          subscriptions.set(id, { channel, kind });
          wanted.push({ id, channelId: channel.id });
        }
        ws.send(JSON.stringify({ op: "subscribe", subscriptions: wanted }));
      }
      return;
    }
    const view = new DataView(event.data);
    if (view.byteLength < 13 || view.getUint8(0) !== MESSAGE_DATA) return;
    const subscription = subscriptions.get(view.getUint32(1, true));
    if (!subscription) return;
    const payload = new DataView(event.data, 13);
    if (subscription.kind === "points") {
      const cloud = cloudFor(subscription.channel.id);
      cloud.last = decodePointCloud2(payload);
      draw(cloud);
      state.frames += 1;
      state.points = cloud.last.count;
      text("frames", state.frames);
      text("points", state.points);
    } else {
      const h = JSON.parse(new TextDecoder().decode(new Uint8Array(event.data, 13)));
      health.set(h.device, h);
      showHealth();
    }
  };
}

function animate() {
  requestAnimationFrame(animate);
  controls.update();
  renderer.render(scene, camera);
}
connect();
animate();
