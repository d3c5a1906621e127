// Reads LAS files with loaders.gl and checks them against the .bin frames of the same recording:
// node check_las.mjs LAS_DIR BIN_DIR SCALE [VERSION]
// VERSION 1.4 (the default) reads with the LAS 1.4 loader (LAZRsLoader), 1.2 with the package's default
// loader (LASLoader), which reads versions up to 1.3 only.
// Every NNNN.las must hold the points of NNNN.bin, each coordinate within half of SCALE (the rounding
// to the LAS grid) plus the float's own rounding, and the intensity as round(intensity * 65535).
import { readFileSync, readdirSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join } from "node:path";
import { pathToFileURL } from "node:url";
import { parse } from "@loaders.gl/core";
import { LASLoader, LAZRsLoader } from "@loaders.gl/las";

// The LAS 1.4 decoder is WebAssembly that the loader fetches from a file: URL, which node's fetch does not
// serve; compiled here from the same file, the loader finds it ready.
const lasDist = dirname(createRequire(import.meta.url).resolve("@loaders.gl/las"));
const wasmDir = join(lasDist, "libs", "laz-rs-wasm");
const { initSync } = await import(pathToFileURL(join(wasmDir, "laz_rs_wasm.js")).href);
initSync({ module: readFileSync(join(wasmDir, "laz_rs_wasm_bg.wasm")) });

const [lasDir, binDir, scaleText, version = "1.4"] = process.argv.slice(2);
const loader = version === "1.2" ? LASLoader : LAZRsLoader;
const pointFormat = version === "1.2" ? 3 : 6;
const scale = Number(scaleText);
const failures = [];
const check = (ok, what) => {
  if (!ok) failures.push(what);
};

const lasFiles = readdirSync(lasDir).filter((n) => n.endsWith(".las")).sort();
const binFiles = readdirSync(binDir).filter((n) => n.endsWith(".bin")).sort();
check(lasFiles.length === binFiles.length, `${lasFiles.length} LAS files, ${binFiles.length} frames`);
check(lasFiles.length > 0, "no LAS file");
let worst = 0;
for (const name of lasFiles) {
  const bytes = readFileSync(join(lasDir, name));
  const mesh = await parse(bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength), loader, {
    worker: false,
    las: { fp64: true },
  });
  const header = mesh.loaderData;
  // The default loader's header leaves the version out (it reads only files up to 1.3); the file's own
  // bytes 24 and 25 tell it.
  const read = header.versionAsString ?? `${bytes[24]}.${bytes[25]}`;
  check(read === version, `${name}: version ${read}`);
  check(header.pointsFormatId === pointFormat, `${name}: point format ${header.pointsFormatId}`);
  const bin = readFileSync(join(binDir, name.replace(/\.las$/, ".bin")));
  const points = new Float32Array(bin.buffer, bin.byteOffset, bin.byteLength / 4);
  const count = points.length / 4;
  check(mesh.header.vertexCount === count, `${name}: ${mesh.header.vertexCount} points, .bin has ${count}`);
  const positions = mesh.attributes.POSITION.value;
  const intensities = mesh.attributes.intensity.value;
  for (let i = 0; i < Math.min(count, mesh.header.vertexCount); i++) {
    for (let axis = 0; axis < 3; axis++) {
      const ours = points[i * 4 + axis];
      const error = Math.abs(positions[i * 3 + axis] - ours);
      worst = Math.max(worst, error);
      if (error > scale / 2 + Math.abs(ours) * 1e-12 + 1e-9) {
        check(false, `${name}: point ${i} axis ${axis}: ${positions[i * 3 + axis]} for ${ours}`);
      }
    }
    const expected = Math.round(Math.min(Math.max(points[i * 4 + 3], 0), 1) * 65535);
    if (intensities[i] !== expected) check(false, `${name}: point ${i} intensity ${intensities[i]} for ${expected}`);
  }
  for (let axis = 0; axis < 3; axis++) {
    check(header.mins[axis] <= header.maxs[axis] || count === 0, `${name}: bounds of axis ${axis}`);
  }
}
if (failures.length > 0) {
  console.error(failures.slice(0, 20).join("\n"));
  process.exit(1);
}
console.log(`${lasDir}: ${lasFiles.length} LAS ${version} files equal ${binDir} within ${scale / 2} m (worst ${worst})`);
