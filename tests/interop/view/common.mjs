// Shared by the viewer's interop tests: a recording made by the simulator, and rangix-view serving it.
import { spawn, execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";

/// Arguments given by CTest as NAME=VALUE.
export function args() {
  const out = {};
  for (const a of process.argv.slice(2)) {
    const i = a.indexOf("=");
    out[a.slice(0, i)] = a.slice(i + 1);
  }
  return out;
}

export function fail(message) {
  console.error(`FAIL: ${message}`);
  process.exit(1);
}

/// A fresh folder holding the simulator's recording (Source000000.vk) and its config folder.
export function makeRecording(velkasim, dir, frames) {
  fs.rmSync(dir, { recursive: true, force: true });
  fs.mkdirSync(dir, { recursive: true });
  execFileSync(velkasim, ["record", "--out", dir, "--frames", String(frames)], { stdio: "inherit" });
  return path.join(dir, "Source000000.vk");
}

/// Starts rangix-view in `cwd` (where its config folder is) on a free port; resolves with the process
/// and the port once it says it serves.
export function startViewer(program, cwd, extraArgs) {
  return new Promise((resolve, reject) => {
    const child = spawn(program, ["--port", "0", ...extraArgs], { cwd, stdio: ["ignore", "pipe", "inherit"] });
    // Whatever way the test ends, the viewer ends with it.
    process.on("exit", () => child.kill("SIGKILL"));
    let out = "";
    const timer = setTimeout(() => reject(new Error("rangix-view did not start")), 30000);
    child.stdout.on("data", (chunk) => {
      out += chunk;
      const m = out.match(/serving http:\/\/[^:]+:(\d+)\//);
      if (m) {
        clearTimeout(timer);
        resolve({ child, port: Number(m[1]) });
      }
    });
    child.on("exit", (code) => reject(new Error(`rangix-view exited with ${code}: ${out}`)));
  });
}

/// Stops rangix-view with SIGTERM; resolves with its exit code.
export function stopViewer(child) {
  return new Promise((resolve) => {
    child.removeAllListeners("exit");
    child.on("exit", (code) => resolve(code));
    child.kill("SIGTERM");
  });
}
