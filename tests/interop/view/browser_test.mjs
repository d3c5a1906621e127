// Headless Chromium (Debian's, driven by puppeteer-core) opens the page of rangix-view playing the
// simulator's scene: the canvas is drawn (pixel statistics), the frame counter advances, the console
// stays free of errors (a script or style the page's Content-Security-Policy blocks would be one). The
// viewer asks for an access token, which the page takes from its own address and gives to its scripts'
// requests (as a cookie) and its WebSocket (in the query). The screenshot is kept as an artefact.
import { randomBytes } from "node:crypto";
import { createRequire } from "node:module";
import { args, fail, makeRecording, startViewer, stopViewer } from "./common.mjs";

const require = createRequire(import.meta.url);
const puppeteer = require("puppeteer-core");

const a = args();
makeRecording(a.velkasim, a.work, 5);
const token = randomBytes(16).toString("hex");
const { child, port } = await startViewer(a.viewer, a.work,
  ["--play", "Source000000.vk", "--fps", "10", "--loop", "--token", token]);
const errors = [];
let browser;
try {
  browser = await puppeteer.launch({
    executablePath: a.chromium,
    headless: true,
    // Root may not use Chromium's sandbox; WebGL runs on the software rasteriser.
    args: ["--no-sandbox", "--use-angle=swiftshader", "--enable-unsafe-swiftshader", "--window-size=1280,800"],
    defaultViewport: { width: 1280, height: 800 },
  });
  const page = await browser.newPage();
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  // protocol=P: the page offers only P, as an app that knows that one name does.
  await page.evaluateOnNewDocument((only) => {
    const Native = window.WebSocket;
    window.WebSocket = class extends Native {
      constructor(url, protocols) {
        super(url, [protocols].flat().filter((p) => p === only));
      }
    };
  }, a.protocol);
  await page.goto(`http://127.0.0.1:${port}/?token=${token}`, { waitUntil: "load" });
  await page.waitForFunction(() => window.rangixView && window.rangixView.frames >= 3, { timeout: 60000 });
  const first = Number(await page.$eval("#frames", (e) => e.textContent));
  await page.waitForFunction((n) => Number(document.getElementById("frames").textContent) > n, { timeout: 90000 }, first);
  const points = Number(await page.$eval("#points", (e) => e.textContent));
  const chosen = await page.evaluate(() => window.rangixView.subprotocol);
  if (chosen !== a.protocol) fail(`the page spoke "${chosen}", not ${a.protocol}`);
  // Let a frame be drawn, then count what the canvas shows.
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
  const stats = await page.evaluate(() => {
    const gl = document.querySelector("#view canvas");
    const c = document.createElement("canvas");
    c.width = gl.width; c.height = gl.height;
    const ctx = c.getContext("2d");
    ctx.drawImage(gl, 0, 0);
    const px = ctx.getImageData(0, 0, c.width, c.height).data;
    let lit = 0;
    const colours = new Set();
    for (let i = 0; i < px.length; i += 4) {
      const bg = px[i] === 0x11 && px[i + 1] === 0x11 && px[i + 2] === 0x11;
      if (!bg) { lit++; colours.add((px[i] << 16) | (px[i + 1] << 8) | px[i + 2]); }
    }
    return { lit, total: px.length / 4, colours: colours.size };
  });
  await page.screenshot({ path: a.screenshot });
  console.log(`${chosen}: frames ${first}+, ${points} points per frame; ${stats.lit} of ${stats.total} pixels drawn in ${stats.colours} colours; screenshot ${a.screenshot}`);
  if (points < 10000) fail(`only ${points} points per frame`);
  if (stats.lit < stats.total * 0.02) fail("the canvas is (nearly) blank");
  if (stats.colours < 20) fail(`only ${stats.colours} colours: not coloured by height`);
  if (errors.length) fail(`console errors: ${errors.join(" | ")}`);
} catch (e) {
  errors.push(String(e));
  fail(e.message);
} finally {
  if (browser) await browser.close();
  const code = await stopViewer(child);
  if (code !== 0) fail(`rangix-view exited with ${code} on SIGTERM`);
}
console.log("1 passed, 0 failed");
