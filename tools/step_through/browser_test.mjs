// The step-through pages in a real browser (Debian's chromium, driven by
// puppeteer-core, which downloads no browser): each page opens from disk
// and sends no request; at each of the five pauses it shows the holders and
// counts of the walkthrough's table for that pause and the output of the
// reference run up to that pause; at every step where the trace prints a
// count, the value of the holder it names shows that count; the keys and the
// address fragment move through the steps; a page comparing a student's run
// marks its first difference. Takes the three screenshots that the docs
// show, and reports each page's first paint (not held to any figure).
//
//   node browser_test.mjs OWN.html COMPARED.html SCREENSHOT_DIR
import assert from "node:assert/strict";
import { accessSync, constants, readFileSync, mkdirSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { after, before, describe, it } from "node:test";
import puppeteer from "puppeteer-core";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const [ownPage, comparedPage, shots] = process.argv.slice(2).map((p) => resolve(p));
if (!ownPage || !comparedPage || !shots) {
  console.error("usage: node browser_test.mjs OWN.html COMPARED.html SCREENSHOT_DIR");
  process.exit(2);
}
const STEP_SECONDS = 30; // each wait on the browser
mkdirSync(shots, { recursive: true });

// --- what the trace and the walkthrough say ---------------------------------------

const reference = readFileSync(join(ROOT, "tests", "reference_run.txt"), "utf8");

// A line of the trace that prints a count: whose it is (as the code names
// it) and the count.
function countLine(line) {
  let m;
  if ((m = /^(\w+)\.cnt: (\d+)$/.exec(line))) return { holder: m[1], count: Number(m[2]) };
  if ((m = /^(\w+) refcount: (\d+)$/.exec(line))) return { holder: m[1], count: Number(m[2]) };
  if ((m = /^refcount: (\d+)$/.exec(line))) return { holder: "cp", count: Number(m[1]) }; // cp.count()
  if ((m = /^refcount\[(\d+)\]: (\d+)$/.exec(line))) return { holder: `vcp[${m[1]}]`, count: Number(m[2]) };
  return null;
}
// A pause may stand between a banner and the count line after it.
const printedCounts = reference.split(/\[pause [1-5]\]|\n/).map(countLine).filter(Boolean);

// The walkthrough's table of who holds what under "### At pause K":
// value -> { count, holders }.
function pauseTables() {
  const text = readFileSync(join(ROOT, "docs", "walkthrough.md"), "utf8").split("\n");
  const tables = new Map();
  let pause = null;
  for (const line of text) {
    const heading = /^#+ At pause (\d)$/.exec(line);
    if (heading) { pause = Number(heading[1]); tables.set(pause, new Map()); continue; }
    if (/^#/.test(line)) { pause = null; continue; }
    if (pause === null || !line.startsWith("|")) continue;
    const cells = line.split("|").slice(1, -1).map((c) => c.trim());
    if (cells[0] === "value" || /^-+$/.test(cells[0]) || cells[0] === "(none)") continue;
    const holders = cells[2].split(",").map((h) => h.trim().replace(/`/g, "")).sort();
    tables.get(pause).set(cells[0].replace(/`/g, ""), { count: Number(cells[1]), holders });
  }
  return tables;
}

// --- the browser ---------------------------------------------------------------------

// Debian's chromium on PATH, or CHROMIUM.
function chromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || "").split(":")) {
    try { accessSync(join(dir, "chromium"), constants.X_OK); return join(dir, "chromium"); } catch { /* not here */ }
  }
  throw new Error("chromium not found (Debian: chromium), or set CHROMIUM to a browser");
}

let browser;
before(async () => {
  const args = ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update",
    "--disable-sync", "--disable-quic"];
  // Chromium refuses to start as root with its sandbox on; only root turns it off.
  if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
  browser = await puppeteer.launch({ executablePath: chromium(), headless: true, args,
    timeout: STEP_SECONDS * 1000, protocolTimeout: STEP_SECONDS * 1000 });
});
after(async () => { if (browser) await browser.close(); });

// Opens a page from disk; `requests` collects every request that is not
// for the page's own file.
async function open(file, fragment = "") {
  const page = await browser.newPage();
  await page.setViewport({ width: 1100, height: 900 });
  page.setDefaultTimeout(STEP_SECONDS * 1000);
  const url = pathToFileURL(file).href;
  const requests = [];
  page.on("request", (r) => { if (r.url().split("#")[0] !== url) requests.push(r.url()); });
  await page.goto(url + fragment, { waitUntil: "load" });
  return { page, requests };
}

// The first paint of a page, in milliseconds from the start of its load:
// first-contentful-paint, as the browser reports it.
async function firstPaint(page) {
  return page.evaluate(() => new Promise((done) => {
    new PerformanceObserver((list) => {
      const e = list.getEntries().find((x) => x.name === "first-contentful-paint");
      if (e) done(e.startTime);
    }).observe({ type: "paint", buffered: true });
    setTimeout(() => done(null), 5000);
  }));
}

// What the page shows now.
async function shown(page) {
  return page.evaluate(() => ({
    position: document.getElementById("position").textContent,
    line: Number(document.querySelector("#lines li.current")?.dataset.line || 0),
    hash: location.hash,
    output: document.getElementById("output").textContent,
    newOutput: document.querySelector("#output mark")?.textContent || "",
    summary: document.getElementById("summary").textContent,
    values: [...document.querySelectorAll("#values .value-box:not(.released)")].map((b) => ({
      shown: b.dataset.shown, count: Number(b.dataset.count),
      holders: b.querySelector(".holders-of").textContent.replace(/^held by /, "").split(", ").sort(),
    })),
    released: [...document.querySelectorAll("#values .value-box.released")].map((b) => b.dataset.shown),
    arrows: document.querySelectorAll("#arrow-lines path").length,
    holderBoxes: document.querySelectorAll(".holder[data-value]").length,
  }));
}

const stepOf = (position) => Number(/^Step (\d+) of/.exec(position)[1]);

describe("the page of this project's own run", () => {
  let page;
  let requests;
  let total;
  before(async () => {
    ({ page, requests } = await open(ownPage));
    total = await page.evaluate(() => JSON.parse(document.getElementById("recorded-run").textContent).steps.length);
  });

  it("paints from disk quickly enough to report", async () => {
    const paint = await firstPaint(page);
    assert.notEqual(paint, null, "the browser reported no first contentful paint");
    console.log(`# first paint of ${ownPage}: ${paint.toFixed(0)} ms, ${Math.round(readFileSync(ownPage).length / 1024)} KB`);
  });

  it("shows at each pause the walkthrough's holders and counts and the output up to it", async () => {
    const tables = pauseTables();
    assert.equal(tables.size, 5, "the walkthrough has a table for each of the five pauses");
    const pieces = reference.split(/\[pause [1-5]\]/);
    assert.equal(await page.$$eval("#pauses button.pause", (b) => b.length), 5);
    for (let k = 1; k <= 5; k++) {
      await page.click(`#pauses button.pause:nth-of-type(${k})`);
      const now = await shown(page);
      const table = tables.get(k);
      const seen = new Map(now.values.map((v) => [v.shown, { count: v.count, holders: v.holders }]));
      assert.deepEqual(seen, table, `pause ${k}: the holders and counts shown`);
      assert.equal(now.output, pieces.slice(0, k).join(""), `pause ${k}: the output so far`);
      assert.match(now.summary, new RegExp(`pause ${k}\\b`));
      assert.equal(now.arrows, now.holderBoxes, `pause ${k}: an arrow from each holder to its value`);
      if (k === 3) await page.screenshot({ path: join(shots, "step-through-pause-3.png") });
    }
  });

  it("shows, at every step where the trace prints a count, that count on the holder's value", async () => {
    await page.keyboard.press("Home");
    const seen = [];
    for (let n = 1; n <= total; n++) {
      const now = await shown(page);
      assert.equal(stepOf(now.position), n);
      for (const line of now.newOutput.split("\n")) {
        const read = countLine(line);
        if (!read) continue;
        const value = now.values.find((v) => v.holders.includes(read.holder));
        assert.ok(value, `step ${n}: the trace prints "${line}" but no value is held by ${read.holder}`);
        assert.equal(value.count, read.count, `step ${n}: "${line}", but ${read.holder}'s value shows ${value.count}`);
        seen.push(read);
      }
      await page.keyboard.press("ArrowRight");
    }
    assert.deepEqual(seen, printedCounts, "every count the trace prints was shown, in order");
  });

  it("moves with the keys and names the step in the address", async () => {
    await page.keyboard.press("Home");
    assert.equal(stepOf((await shown(page)).position), 1);
    await page.keyboard.press("ArrowRight");
    assert.equal((await shown(page)).hash, "#step-2");
    await page.keyboard.press("End");
    assert.equal(stepOf((await shown(page)).position), total);
    await page.keyboard.press("ArrowLeft");
    const now = await shown(page);
    assert.equal(stepOf(now.position), total - 1);
    assert.equal(now.hash, `#step-${total - 1}`);
  });

  it("moves with its buttons and its slider, and says each step in its live region", async () => {
    await page.click("#first");
    assert.equal(stepOf((await shown(page)).position), 1);
    await page.click("#next");
    assert.equal(stepOf((await shown(page)).position), 2);
    await page.click("#prev");
    assert.equal(stepOf((await shown(page)).position), 1);
    await page.click("#last");
    assert.equal(stepOf((await shown(page)).position), total);
    await page.evaluate(() => {
      const slider = document.getElementById("slider");
      slider.value = "40";
      slider.dispatchEvent(new Event("input"));
    });
    const now = await shown(page);
    assert.equal(stepOf(now.position), 40);
    assert.equal(await page.$eval("#summary", (e) => e.getAttribute("aria-live")), "polite");
    assert.match(now.summary, /^Line \d+ in /);
  });

  it("opens at the step its address names, and follows a change of it", async () => {
    const { page: linked, requests: linkedRequests } = await open(ownPage, "#step-37");
    const line = await linked.evaluate(() => JSON.parse(document.getElementById("recorded-run").textContent).steps[36].line);
    let now = await shown(linked);
    assert.equal(stepOf(now.position), 37);
    assert.equal(now.line, line, "the marked source line is step 37's");
    await linked.evaluate(() => { location.hash = "#step-5"; });
    await linked.waitForFunction(() => document.getElementById("position").textContent.startsWith("Step 5 of"));
    now = await shown(linked);
    assert.equal(stepOf(now.position), 5);
    assert.deepEqual(linkedRequests, []);
    await linked.close();
  });

  it("shows each release as the step at which the value's box goes", async () => {
    const buttons = await page.$$("#releases button.release");
    assert.ok(buttons.length > 0, "no release to jump to");
    const lettingGo = [];
    for (let k = 0; k < buttons.length; k++) {
      await page.click(`#releases button.release:nth-of-type(${k + 1})`);
      const now = await shown(page);
      assert.ok(now.released.length > 0, `release ${k + 1}: no released box shown`);
      for (const v of now.released) assert.ok(!now.values.some((w) => w.shown === v), `${v} is still held`);
      lettingGo.push(...now.released);
      if (now.released.includes("0")) await page.screenshot({ path: join(shots, "step-through-release.png") });
    }
    // The values made in the run, each released once: 99, 0, "test", the
    // fill value's empty string, 6, 5.
    assert.deepEqual([...lettingGo].sort(), ["\"\"", "\"test\"", "0", "5", "6", "99"]);
  });

  it("sends no request", () => { assert.deepEqual(requests, []); });
});

describe("the page of a faulty student's run, compared with this project's", () => {
  let page;
  let requests;
  before(async () => { ({ page, requests } = await open(comparedPage)); });

  it("marks the first step that differs and shows the other run there", async () => {
    const banner = await page.$eval("#difference", (d) => (d.hidden ? "" : d.textContent));
    const m = /First difference from (.+): step (\d+) \(/.exec(banner);
    assert.ok(m, `no first difference is marked: "${banner}"`);
    await page.click("#go-difference");
    const now = await shown(page);
    assert.equal(stepOf(now.position), Number(m[2]));
    const other = await page.$eval("#other", (o) => (o.hidden ? "" : o.textContent));
    assert.match(other, /at this step/);
    const paint = await firstPaint(page);
    console.log(`# first paint of ${comparedPage}: ${paint === null ? "not reported" : paint.toFixed(0) + " ms"}, ` +
      `${Math.round(readFileSync(comparedPage).length / 1024)} KB`);
    await page.screenshot({ path: join(shots, "step-through-difference.png") });
  });

  it("sends no request", () => { assert.deepEqual(requests, []); });
});


