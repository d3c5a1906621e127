// A Foxglove client (the npm @foxglove/ws-protocol, on the ws package) connects to rangix-view playing a
// recording, subscribes to the point cloud, and decodes the frames with the ROS 2 CDR reader: every
// frame's points are byte for byte those cloudconv decodes from the same recording into .bin files.
// subprotocols=A,B is the list the client offers; protocol=P the one the server must choose from it.
import { createRequire } from "node:module";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { args, fail, makeRecording, startViewer, stopViewer } from "./common.mjs";

const require = createRequire(import.meta.url);
const { FoxgloveClient } = require("@foxglove/ws-protocol");
const { WebSocket } = require("ws");
const { parse } = require("@foxglove/rosmsg");
const { MessageReader } = require("@foxglove/rosmsg2-serialization");

const a = args();
const work = a.work;
makeRecording(a.velkasim, work, 3);
execFileSync(a.cloudconv, ["-s", "Source000000.vk", "-f", "bin", "-o", "bins"], { cwd: work, stdio: "inherit" });
const binFiles = [];
(function walk(dir) {
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) walk(p);
    else if (p.endsWith(".bin")) binFiles.push(p);
  }
})(path.join(work, "bins"));
// The recording ends with the first packets of one more frame, which cloudconv writes as well but a
// playback, delivering completed frames only, does not.
binFiles.sort();
const frames = 3;
if (binFiles.length < frames) fail(`cloudconv wrote ${binFiles.length} .bin files, expected at least ${frames}`);
const expected = binFiles.map((f) => fs.readFileSync(f));

const { child, port } = await startViewer(a.viewer, work, ["--play", "Source000000.vk", "--fps", "20", "--loop"]);
const seen = new Set();
let received = 0;
try {
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`only ${seen.size} of ${frames} frames seen in 60 s`)), 60000);
    const ws = new WebSocket(`ws://127.0.0.1:${port}`, a.subprotocols.split(","));
    ws.on("open", () => {
      if (ws.protocol !== a.protocol) reject(new Error(`the server chose "${ws.protocol}", not ${a.protocol}`));
    });
    const client = new FoxgloveClient({ ws });
    const readers = new Map();
    client.on("error", (e) => reject(e));
    client.on("advertise", (channels) => {
      for (const channel of channels) {
        if (channel.topic !== "/rangix/playback/points") continue;
        if (channel.schemaEncoding !== "ros2msg" || channel.encoding !== "cdr") reject(new Error("unexpected encoding"));
        readers.set(client.subscribe(channel.id), new MessageReader(parse(channel.schema, { ros2: true })));
      }
    });
    client.on("message", (event) => {
      try {
        onFrame(event);
      } catch (e) {
        reject(e);
      }
    });
    const onFrame = ({ subscriptionId, timestamp, data }) => {
      const reader = readers.get(subscriptionId);
      if (!reader) return;
      const msg = reader.readMessage(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
      const names = msg.fields.map((f) => `${f.name}@${f.offset}`).join(",");
      if (names !== "x@0,y@4,z@8,intensity@12" || msg.point_step !== 16) reject(new Error(`fields ${names}`));
      if (msg.width * msg.height * 16 !== msg.data.length) reject(new Error("width does not match the data"));
      const stamp = BigInt(msg.header.stamp.sec) * 1000000000n + BigInt(msg.header.stamp.nanosec ?? msg.header.stamp.nsec);
      if (stamp !== timestamp) reject(new Error(`log time ${timestamp} differs from the header stamp ${stamp}`));
      const index = expected.findIndex((bin) => Buffer.compare(bin, Buffer.from(msg.data)) === 0);
      if (index < 0) reject(new Error(`a frame of ${msg.width} points matches none of cloudconv's frames`));
      received++;
      seen.add(index);
      if ([...Array(frames).keys()].every((i) => seen.has(i))) {
        clearTimeout(timer);
        client.close();
        resolve();
      }
    };
  });
} catch (e) {
  await stopViewer(child);
  fail(e.message);
}
const code = await stopViewer(child);
if (code !== 0) fail(`rangix-view exited with ${code} on SIGTERM`);
console.log(`${a.protocol}: ${received} frames received; all ${frames} frames equal cloudconv's (${expected.map((b) => b.length / 16).join(", ")} points)`);
console.log("1 passed, 0 failed");
