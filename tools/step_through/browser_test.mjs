// The step-through pages in a real browser (Debian's chromium, driven by
// puppeteer-core, which downloads no browser): each page opens from disk
// and sends no request; at each of the five pauses it shows the holders and
// counts of the walkthrough's table for that pause and the output of the
// reference run up to that pause; at every step where the trace prints a
// count, the value of the holder it names shows that count; each traced
// construction and destruction has a step of its own; the line just run and
// the next are marked and the news is the line just run's; the keys, the
// options and the address fragment move through the steps; at 320 px
// nothing but the code pans sideways, and the holders' values are shown at
// every width; arrows cross no label; axe-core finds no serious or critical
// violation at 1280 and 375 px; a page comparing a student's run shows both
// runs side by side at its first fault, and a correct student's page shows
// no fault, only grey notes saying why each difference is harmless; at
// 375 px and at 200 % zoom the step's news and the line just run come within
// the first screen; a page of a run that read a
// value after deleting it and died of a signal says both in words. Takes the
// screenshots that the docs show, at 1280 px, 375 px and 200 % zoom, and
// reports each page's first paint and axe-core's figures (not held to any
// figure but zero).
//
//   node browser_test.mjs OWN.html COMPARED.html CRASHED.html CORRECT.html SCREENSHOT_DIR
import assert from "node:assert/strict";
import { accessSync, constants, readFileSync, mkdirSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { after, before, describe, it } from "node:test";
import puppeteer from "puppeteer-core";

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), "..", "..");
const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const [ownPage, comparedPage, crashedPage, correctPage, shots] = process.argv.slice(2).map((p) => resolve(p));
if (!ownPage || !comparedPage || !crashedPage || !correctPage || !shots) {
  console.error("usage: node browser_test.mjs OWN.html COMPARED.html CRASHED.html CORRECT.html SCREENSHOT_DIR");
  process.exit(2);
}
const STEP_SECONDS = 30; // each wait on the browser
mkdirSync(shots, { recursive: true });

// The three ways the page is looked at: a desktop, a phone, and a desktop
// zoomed to 200 % (half the CSS pixels, each two device pixels wide).
const SIZES = [
  { name: "1280", width: 1280, height: 900, deviceScaleFactor: 1 },
  { name: "375", width: 375, height: 812, deviceScaleFactor: 1 },
  { name: "zoom200", width: 640, height: 450, deviceScaleFactor: 2 },
];
const WIDE = SIZES[0];

// --- what the trace and the walkthrough say ---------------------------------------

const reference = readFileSync(join(ROOT, "tests", "reference_run.txt"), "utf8");
const traceLines = reference.split(/\[pause [1-5]\]|\n/);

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
const printedCounts = traceLines.map(countLine).filter(Boolean);
// The trace's lines of the traced element's constructions and destructions.
const TRACED = /^(Arg ctor|Cpy ctor|Destor) -?\d+$/;
const tracedLines = traceLines.filter((l) => TRACED.test(l));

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

// WCAG's contrast ratio of two CSS colours "rgb(r, g, b)".
function contrast(a, b) {
  const lum = (c) => {
    const [r, g, bl] = c.match(/[\d.]+/g).slice(0, 3).map((x) => Number(x) / 255)
      .map((x) => (x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4));
    return 0.2126 * r + 0.7152 * g + 0.0722 * bl;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi + 0.05) / (lo + 0.05);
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
async function open(file, fragment = "", size = WIDE) {
  const page = await browser.newPage();
  await page.setViewport(size);
  page.setDefaultTimeout(STEP_SECONDS * 1000);
  const url = pathToFileURL(file).href;
  const requests = [];
  const errors = [];
  page.on("request", (r) => { if (r.url().split("#")[0] !== url) requests.push(r.url()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  await page.goto(url + fragment, { waitUntil: "load" });
  // The pauses, the releases and the options are folded away at first.
  await page.evaluate(() => { document.getElementById("options").open = true; });
  return { page, requests, errors };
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
    line: Number(document.querySelector("#lines li.next")?.dataset.line || 0),
    ran: Number(document.querySelector("#lines li.ran")?.dataset.line || 0),
    hash: location.hash,
    output: document.getElementById("output").textContent,
    newOutput: document.querySelector("#output mark")?.textContent || "",
    live: document.getElementById("live").textContent,
    news: document.getElementById("news").textContent,
    valueText: document.getElementById("slider").getAttribute("aria-valuetext"),
    values: [...document.querySelectorAll("#values .value-box:not(.released)")].map((b) => ({
      shown: b.dataset.shown, count: Number(b.dataset.count), holders: JSON.parse(b.dataset.holders).sort(),
    })),
    released: [...document.querySelectorAll("#values .value-box.released")].map((b) => b.dataset.shown),
    arrows: document.querySelectorAll("#arrow-lines path").length,
    holderBoxes: document.querySelectorAll("#stack .holder[data-value]").length,
  }));
}

const stepOf = (position) => Number(/^Step (\d+) of/.exec(position)[1]);
const recordedRun = (page) => page.evaluate(() => JSON.parse(document.getElementById("recorded-run").textContent));

// Every step the page moves through with → from the first, as the options
// now stand: what it shows at each.
async function walk(page, each) {
  await page.keyboard.press("Home");
  let last = 0;
  for (;;) {
    const now = await shown(page);
    const n = stepOf(now.position);
    if (n === last) return;
    await each(n, now);
    last = n;
    await page.keyboard.press("ArrowRight");
  }
}

// A screenshot of the viewport, scrolled to `at` (a selector) if given.
async function shoot(page, name, size, at = null) {
  await page.setViewport(size);
  await page.evaluate((selector) => {
    // As a learner first sees it: the options folded.
    document.getElementById("options").open = false;
    window.dispatchEvent(new Event("resize"));
    // Just below the controls, which stay at the top.
    const top = selector ? document.querySelector(selector).getBoundingClientRect().top + window.scrollY : 0;
    window.scrollTo(0, selector ? top - document.querySelector("nav").offsetHeight : 0);
  }, at);
  await page.screenshot({ path: join(shots, `step-through-${name}-${size.name}.png`) });
  await page.evaluate(() => { document.getElementById("options").open = true; });
}

// axe-core's serious and critical violations, in one line each; the figures
// are reported.
async function axeViolations(page, what) {
  await page.addScriptTag({ content: readFileSync(AXE, "utf8") });
  const result = await page.evaluate(async () => {
    const r = await window.axe.run(document, { resultTypes: ["violations"] });
    return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length, help: v.help }));
  });
  const bad = result.filter((v) => v.impact === "serious" || v.impact === "critical");
  console.log(`# axe-core ${what}: ${result.length} violation${result.length === 1 ? "" : "s"}, ` +
    `${bad.length} serious or critical${result.length ? " (" + result.map((v) => `${v.id}: ${v.impact}, ${v.nodes} nodes`).join("; ") + ")" : ""}`);
  return bad.map((v) => `${v.id} (${v.impact}): ${v.help}, ${v.nodes} nodes`);
}

// Elements that stick out of the viewport's width, other than the code's
// lines inside their own scrolling box.
async function overflowing(page) {
  return page.evaluate(() => {
    const width = document.documentElement.clientWidth;
    const out = [];
    for (const e of document.querySelectorAll("body *")) {
      if (e.closest("#lines") || e.closest("svg") || e.closest(".sr-only")) continue;
      const r = e.getBoundingClientRect();
      if (r.width && r.right > width + 1) out.push(`${e.tagName.toLowerCase()}#${e.id}.${e.className}: right ${Math.round(r.right)}`);
    }
    return { scrollWidth: document.documentElement.scrollWidth, width, out: out.slice(0, 5) };
  });
}

// Arrows that pass over a label: each arrow's box against every holder,
// value box, frame heading and variable name, other than the two it joins.
async function arrowsOverLabels(page) {
  return page.evaluate(() => {
    const labels = [...document.querySelectorAll("#stack .holder, #stack .label, #stack h3, #values .value-box, #values-box h2, #tracers")];
    const bad = [];
    for (const path of document.querySelectorAll("#arrow-lines path")) {
      const a = path.getBoundingClientRect();
      const from = document.getElementById(path.dataset.holder);
      for (const l of labels) {
        if (l === from || l.contains(from)) continue;
        const b = l.getBoundingClientRect();
        const inset = l.classList.contains("value-box") ? 3 : 1; // an arrow's head touches its value's edge
        if (a.left < b.right - inset && a.right > b.left + inset && a.top < b.bottom - 1 && a.bottom > b.top + 1) {
          bad.push(`${path.dataset.holder} over ${l.className || l.tagName} "${l.textContent.slice(0, 30)}"`);
        }
      }
    }
    return bad;
  });
}

describe("the page of this project's own run", () => {
  let page;
  let requests;
  let errors;
  let run;
  before(async () => {
    ({ page, requests, errors } = await open(ownPage));
    run = await recordedRun(page);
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
      await page.setViewport(WIDE);
      await page.click(`#pauses button.pause:nth-of-type(${k})`);
      const now = await shown(page);
      const seen = new Map(now.values.map((v) => [v.shown, { count: v.count, holders: v.holders }]));
      assert.deepEqual(seen, tables.get(k), `pause ${k}: the holders and counts shown`);
      assert.equal(now.output, pieces.slice(0, k).join(""), `pause ${k}: the output so far`);
      assert.match(now.live, new RegExp(`pause ${k}\\b`));
      assert.equal(now.arrows, now.holderBoxes, `pause ${k}: an arrow from each holder to its value`);
      assert.deepEqual(await arrowsOverLabels(page), [], `pause ${k}: arrows over labels`);
      for (const size of SIZES) await shoot(page, `pause-${k}`, size, size === WIDE ? null : "#view");
      await page.setViewport(WIDE);
    }
  });

  it("shows, at every step where the trace prints a count, that count on the holder's value", async () => {
    const seen = [];
    await walk(page, async (n, now) => {
      if (/inside a line/.test(now.position)) return; // a line step's news holds its whole line's
      for (const line of now.newOutput.split("\n")) {
        const read = countLine(line);
        if (!read) continue;
        const value = now.values.find((v) => v.holders.includes(read.holder));
        assert.ok(value, `step ${n}: the trace prints "${line}" but no value is held by ${read.holder}`);
        assert.equal(value.count, read.count, `step ${n}: "${line}", but ${read.holder}'s value shows ${value.count}`);
        seen.push(read);
      }
    });
    assert.deepEqual(seen, printedCounts, "every count the trace prints was shown, in order");
  });

  it("has a step of its own, inside its line, for each traced construction and destruction", async () => {
    const seen = [];
    await walk(page, async (n, now) => {
      if (!/inside a line/.test(now.position)) return;
      const lines = now.newOutput.split("\n").filter((l) => TRACED.test(l));
      assert.ok(lines.length <= 1, `step ${n} shows ${lines.length} traced lines at once: ${lines}`);
      seen.push(...lines);
    });
    assert.deepEqual(seen, tracedLines, "each of the trace's constructions and destructions, in order");
  });

  it("marks the line just run and the next, and ties the news to the line just run", async () => {
    // After `cp3 = cp2` the next line is the one below; the assignment
    // released cp3's value, Tracer 0, without a release message.
    const assignment = run.source.findIndex((t) => t.trim().startsWith("cp3 = cp2;")) + 1;
    const n = run.steps.findIndex((s) => s.line === assignment + 1 && !s.did) + 1;
    await page.evaluate((k) => { location.hash = "#step-" + k; }, n);
    await page.waitForFunction((k) => document.getElementById("position").textContent.startsWith(`Step ${k} of`), {}, n);
    const now = await shown(page);
    assert.equal(now.ran, assignment, "the line just run is the assignment");
    assert.equal(now.line, assignment + 1, "the next line is the one after it");
    assert.match(now.news, new RegExp(`^Line ${assignment} \`cp3 = cp2;\` ran`));
    for (const text of [`Step ${n} of ${run.steps.length}`, `\`${run.source[assignment].trim()}\``, "Tracer 0 was released silently"]) {
      assert.ok(now.live.includes(text), `the live text says "${text}": ${now.live}`);
    }
    assert.match(now.valueText, new RegExp(`^Step ${n} of ${run.steps.length}, line ${assignment + 1}`));
  });

  it("steps inside push_back: each temporary and each copy as the vector grows", async () => {
    await page.evaluate(() => { document.getElementById("show-fine").checked = true; });
    // A copy across into the new storage, from one of the elements.
    const n = run.steps.findIndex((s, k) => s.did && s.did.what === "copied" && (s.inside || "").includes("push_back") &&
      s.holders.some((h) => h.id === s.did.holder && h.kind === "new storage") &&
      run.steps[k - 1].holders.some((h) => h.id === s.did.from && h.kind === "element")) + 1;
    assert.ok(n > 0, "no copy into the vector's new storage while it grows");
    await page.evaluate((k) => { location.hash = "#step-" + k; }, n);
    await page.waitForFunction((k) => document.getElementById("position").textContent.startsWith(`Step ${k} of`), {}, n);
    const now = await shown(page);
    assert.match(now.news, /The new element vcp\[\d+\] \(in the vector's new storage\) was made as a copy of vcp\[\d\]/);
    assert.match(now.news, /"test": count (\d+) → (\d+)\./);
    const [, a, b] = /"test": count (\d+) → (\d+)\./.exec(now.news);
    assert.equal(Number(b), Number(a) + 1, "a copy raises the count by one");
    assert.equal(now.arrows, now.holderBoxes, "an arrow from each holder, the vector's new storage's too");
    assert.deepEqual(await arrowsOverLabels(page), [], "arrows over labels");
    for (const size of SIZES) await shoot(page, "push-back", size, size === WIDE ? null : "#view");
    await page.setViewport(WIDE);
  });

  it("folds the steps inside a line and steps over the print helpers, as the learner chooses", async () => {
    for (const [fine, helpers] of [[false, true], [true, false]]) {
      await page.evaluate((f, h) => {
        document.getElementById("show-fine").checked = f;
        document.getElementById("over-helpers").checked = h;
        document.getElementById("show-fine").dispatchEvent(new Event("change"));
      }, fine, helpers);
      let inside = 0, inHelpers = 0;
      await walk(page, async (n, now) => {
        if (/inside a line/.test(now.position)) inside++;
        const s = run.steps[n - 1];
        const fn = s.stack.length ? s.stack[s.stack.length - 1].function : "";
        if (["print_line", "print_element_count"].includes(fn) && !s.event) inHelpers++;
      });
      assert.equal(inside > 0, fine, `steps inside a line shown: ${fine}`);
      assert.equal(inHelpers > 0, !helpers, `steps in the print helpers shown: ${!helpers}`);
    }
    await page.evaluate(() => {
      document.getElementById("show-fine").checked = true;
      document.getElementById("over-helpers").checked = true;
      document.getElementById("show-fine").dispatchEvent(new Event("change"));
    });
  });

  it("moves with the keys and names the step in the address; in the code the arrows scroll", async () => {
    await page.keyboard.press("Home");
    assert.equal(stepOf((await shown(page)).position), 1);
    await page.keyboard.press("ArrowRight");
    const second = await shown(page);
    assert.ok(stepOf(second.position) > 1);
    assert.equal(second.hash, `#step-${stepOf(second.position)}`);
    await page.keyboard.press("End");
    assert.equal(stepOf((await shown(page)).position), run.steps.length);
    await page.keyboard.press("ArrowLeft");
    const now = await shown(page);
    assert.ok(stepOf(now.position) < run.steps.length);
    assert.equal(now.hash, `#step-${stepOf(now.position)}`);
    await page.focus("#code");
    await page.keyboard.press("ArrowLeft");
    assert.equal(stepOf((await shown(page)).position), stepOf(now.position), "← in the code does not step");
    // A checkbox just toggled keeps the arrows stepping.
    await page.click("#show-fine");
    await page.click("#show-fine");
    await page.keyboard.press("ArrowLeft");
    assert.ok(stepOf((await shown(page)).position) < stepOf(now.position), "← after a checkbox was toggled steps");
    await page.focus("#next");
  });

  it("marks First and Previous disabled at the first step, Next and Last at the last, and skips to the step", async () => {
    const disabled = () => page.evaluate(() => ["first", "prev", "next", "last"].filter((id) => document.getElementById(id).getAttribute("aria-disabled") === "true"));
    await page.keyboard.press("Home");
    assert.deepEqual(await disabled(), ["first", "prev"]);
    await page.keyboard.press("End");
    assert.deepEqual(await disabled(), ["next", "last"]);
    const now = await shown(page);
    assert.ok(now.ran > 0, "at the end, the line that ran last is marked");
    await page.keyboard.press("ArrowLeft");
    assert.deepEqual(await disabled(), []);
    assert.equal(await page.$eval("a.skip", (a) => a.getAttribute("href")), "#step");
  });

  it("moves with its buttons and its slider, and says each step in its live region", async () => {
    await page.click("#first");
    assert.equal(stepOf((await shown(page)).position), 1);
    await page.click("#next");
    const next = stepOf((await shown(page)).position);
    assert.ok(next > 1);
    await page.click("#prev");
    assert.equal(stepOf((await shown(page)).position), 1);
    await page.click("#last");
    assert.equal(stepOf((await shown(page)).position), run.steps.length);
    const target = run.steps.findIndex((s, k) => k >= 39 && !s.did && !s.event && s.stack.length && s.stack[s.stack.length - 1].function === "main") + 1;
    await page.evaluate((k) => {
      const slider = document.getElementById("slider");
      slider.value = String(k);
      slider.dispatchEvent(new Event("input"));
    }, target);
    const now = await shown(page);
    assert.equal(stepOf(now.position), target);
    assert.equal(await page.$eval("#live", (e) => e.getAttribute("aria-live")), "polite");
    const line = run.steps[target - 1].line;
    assert.ok(now.live.startsWith(`Step ${target} of ${run.steps.length}. Next: line ${line} \`${run.source[line - 1].trim()}\``), now.live);
  });

  it("opens at the step its address names, and follows a change of it", async () => {
    const { page: linked, requests: linkedRequests } = await open(ownPage, "#step-37");
    let now = await shown(linked);
    assert.equal(stepOf(now.position), 37);
    assert.equal(now.line, run.steps[36].line, "the marked source line is step 37's");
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
    }
    // The values made in the run, each released once: 99, 0, "test", the
    // fill value's empty string, 6, 5.
    assert.deepEqual([...lettingGo].sort(), ["\"\"", "\"test\"", "0", "5", "6", "99"]);
  });

  it("fits 320 px with nothing but the code panning sideways, and says each holder's value at every width", async () => {
    await page.click("#pauses button.pause:nth-of-type(3)");
    for (const size of [{ width: 320, height: 700, deviceScaleFactor: 1 }, ...SIZES]) {
      await page.setViewport(size);
      await page.evaluate(() => window.dispatchEvent(new Event("resize")));
      const fit = await overflowing(page);
      assert.ok(fit.scrollWidth <= fit.width, `at ${size.width} px the page is ${fit.scrollWidth} px wide: ${fit.out.join("; ")}`);
      const facts = await page.evaluate(() => {
        const boxes = [...document.querySelectorAll("#stack .holder[data-value]")];
        const arrows = document.querySelectorAll("#arrow-lines path").length;
        const written = boxes.filter((b) => getComputedStyle(b.querySelector(".to")).display !== "none" && b.querySelector(".to").textContent.startsWith("\u2192 "));
        return { boxes: boxes.length, arrows, written: written.length };
      });
      assert.ok(facts.boxes > 0);
      assert.ok(facts.arrows === facts.boxes || facts.written === facts.boxes,
        `at ${size.width} px: ${facts.boxes} holders, ${facts.arrows} arrows, ${facts.written} with their value written`);
      if (size === WIDE) {
        const code = await page.$eval("#code", (c) => ({ scroll: c.scrollWidth, client: c.clientWidth }));
        assert.ok(code.scroll <= code.client, `at 1280 px the code's longest line needs ${code.scroll} px of ${code.client}`);
      }
      const nav = await page.$eval("nav", (n) => ({ position: getComputedStyle(n).position }));
      assert.equal(nav.position, "sticky", "the controls stay in reach");
    }
    await page.setViewport(WIDE);
  });

  it("has targets of at least 24 px and borders of at least 3:1", async () => {
    const controls = await page.$$eval("button, input", (all) => all.filter((e) => e.offsetParent !== null).map((e) => {
      const r = e.getBoundingClientRect();
      const style = getComputedStyle(e);
      return { id: e.id || e.textContent.trim(), width: r.width, height: r.height, border: style.borderTopColor, borderWidth: style.borderTopWidth, type: e.type };
    }));
    for (const c of controls) {
      assert.ok(c.width >= 24 && c.height >= 24, `${c.id}: ${c.width}×${c.height} px`);
      if (c.type !== "range" && c.type !== "checkbox" && c.borderWidth !== "0px") {
        assert.ok(contrast(c.border, "rgb(255, 255, 255)") >= 3, `${c.id}: border ${c.border} is ${contrast(c.border, "rgb(255, 255, 255)").toFixed(2)}:1`);
      }
    }
  });

  it("has no serious or critical axe-core violation at 1280 and 375 px", async () => {
    for (const size of SIZES.slice(0, 2)) {
      const { page: fresh } = await open(ownPage, "#step-77", size);
      assert.deepEqual(await axeViolations(fresh, `this project's page at ${size.width} px`), []);
      await fresh.close();
    }
  });

  it("sends no request and throws no error", () => {
    assert.deepEqual(requests, []);
    assert.deepEqual(errors, []);
  });
});

describe("the page of a faulty student's run, compared with this project's", () => {
  let page;
  let requests;
  let errors;
  before(async () => { ({ page, requests, errors } = await open(comparedPage)); });

  it("marks the first step that differs and shows both runs there side by side", async () => {
    const banner = await page.$eval("#difference", (d) => (d.hidden ? "" : d.textContent));
    const m = /First fault, against (.+): step (\d+)\. Line \d+ writes other output/.exec(banner);
    assert.ok(m, `no first fault is marked: "${banner}"`);
    await page.click("#go-difference");
    const now = await shown(page);
    assert.equal(stepOf(now.position), Number(m[2]));
    const table = await page.$$eval("#other tbody tr", (rows) => rows.map((r) => ({
      what: r.querySelector("th").textContent, differs: r.classList.contains("differs"),
      ours: r.querySelectorAll("td")[0].textContent, theirs: r.querySelectorAll("td")[1].textContent,
    })));
    // This header's assignment releases the old value through its copy's
    // destructor, which writes the release message that this project's
    // assignment does not.
    const output = table.find((r) => r.what === "the whole line's output");
    assert.ok(output && output.differs, `the new output is marked as differing: ${JSON.stringify(table)}`);
    assert.ok(output.ours.includes("Destructing counted pointer") && !output.theirs.includes("Destructing counted pointer"), JSON.stringify(output));
    for (const r of table) assert.equal(r.differs, r.ours !== r.theirs, `${r.what}: marked ${r.differs}, "${r.ours}" beside "${r.theirs}"`);
    const paint = await firstPaint(page);
    console.log(`# first paint of ${comparedPage}: ${paint === null ? "not reported" : paint.toFixed(0) + " ms"}, ` +
      `${Math.round(readFileSync(comparedPage).length / 1024)} KB`);
    for (const size of SIZES) await shoot(page, "difference", size, "#other");
    await page.setViewport(WIDE);
  });

  it("leads with the step's news and the line just run on a phone and at 200 % zoom", async () => {
    const step = await page.evaluate(() => JSON.parse(document.getElementById("comparison").textContent)["first fault"].step);
    for (const size of [{ ...SIZES[1], height: 740 }, SIZES[2]]) {
      const { page: fresh } = await open(comparedPage, `#step-${step + 1}`, size);
      await fresh.evaluate(() => { document.getElementById("options").open = false; window.scrollTo(0, 0); });
      const where = await fresh.evaluate(() => ({
        news: document.getElementById("news").getBoundingClientRect().bottom,
        ran: document.querySelector("#lines li.ran, #lines li.next").getBoundingClientRect().bottom,
      }));
      assert.ok(where.news <= size.height, `at ${size.width} px the news ends ${Math.round(where.news)} px down`);
      assert.ok(where.ran <= size.height, `at ${size.width} px the line just run ends ${Math.round(where.ran)} px down`);
      await fresh.close();
    }
  });

  it("names a frame outside the driver for what it is", async () => {
    const n = await page.evaluate(() => {
      const r = JSON.parse(document.getElementById("recorded-run").textContent);
      return r.steps.findIndex((s) => s.holders.some((h) => h.kind === "local")) + 1;
    });
    assert.ok(n > 0, "no holder local to the student's member");
    await page.evaluate((k) => { location.hash = "#step-" + k; }, n);
    await page.waitForFunction((k) => document.getElementById("position").textContent.startsWith(`Step ${k} of`), {}, n);
    const frames = await page.$$eval("#stack .frame.call h3", (h) => h.map((x) => x.textContent));
    assert.ok(frames.some((t) => t.includes("inside your `operator=`")), `frames: ${frames}`);
    assert.match(await page.$eval("#live", (e) => e.textContent), /copy \(a local of your `operator=`\)/);
  });

  it("has no serious or critical axe-core violation at 1280 and 375 px", async () => {
    const step = await page.evaluate(() => JSON.parse(document.getElementById("comparison").textContent)["first fault"].step);
    for (const size of SIZES.slice(0, 2)) {
      const { page: fresh } = await open(comparedPage, `#step-${step}`, size);
      assert.deepEqual(await axeViolations(fresh, `the compared page at ${size.width} px`), []);
      await fresh.close();
    }
  });

  it("sends no request and throws no error", () => {
    assert.deepEqual(requests, []);
    assert.deepEqual(errors, []);
  });
});

describe("the page of a student's run that reads a value after deleting it, and dies of it", () => {
  let page;
  let requests;
  let errors;
  let run;
  before(async () => {
    ({ page, requests, errors } = await open(crashedPage));
    run = await recordedRun(page);
  });

  it("marks the value read after its deletion as such", async () => {
    const n = run.steps.findIndex((s) => s.values.some((v) => v.deleted)) + 1;
    assert.ok(n > 0, "no value is read after its deletion in this run");
    await page.evaluate((k) => { location.hash = "#step-" + k; }, n);
    await page.waitForFunction((k) => document.getElementById("position").textContent.startsWith(`Step ${k} of`), {}, n);
    const box = await page.$eval("#values .value-box.deleted", (b) => b.textContent);
    assert.match(box, /Deleted: this was destroyed before/);
    assert.match(await page.$eval("#live", (e) => e.textContent), /\(deleted: read after it was destroyed\)/);
    await shoot(page, "deleted", WIDE);
  });

  it("names the signal it died of in words", async () => {
    const notes = await page.$eval("#notes", (e) => e.textContent);
    const names = { 6: "SIGABRT", 11: "SIGSEGV" };
    assert.ok(run["exit signal"] in names, `it died of signal ${run["exit signal"]}`);
    assert.match(notes, new RegExp(`killed by ${names[run["exit signal"]]}: \\w+`), notes);
    const n = run.steps.findIndex((s) => (s.event || "").startsWith("signal ")) + 1;
    assert.ok(n > 0, "where it was when the signal came is no step");
    await page.evaluate((k) => { location.hash = "#step-" + k; }, n);
    await page.waitForFunction((k) => document.getElementById("position").textContent.startsWith(`Step ${k} of`), {}, n);
    assert.match(await page.$eval("#live", (e) => e.textContent), new RegExp(`stopped on ${names[run["exit signal"]]}: \\w+`));
  });

  it("sends no request and throws no error", () => {
    assert.deepEqual(requests, []);
    assert.deepEqual(errors, []);
  });
});

describe("the page of a correct student's run, with move operations", () => {
  let page;
  let requests;
  let errors;
  before(async () => { ({ page, requests, errors } = await open(correctPage)); });

  it("shows no fault, and says at each harmless difference why it is harmless", async () => {
    const banner = await page.$eval("#difference", (d) => ({ text: d.textContent, red: !d.classList.contains("none") }));
    assert.match(banner.text, /^No fault found, against /);
    assert.equal(banner.red, false, "no red banner for a correct header");
    assert.equal(await page.$eval("#difference-tick", (t) => t.hidden), true, "no fault marked on the slider");
    const notes = await page.$$eval("#difference li", (li) => li.map((x) => x.textContent));
    assert.ok(notes.length > 0, "its moves differ harmlessly from this project's copies");
    await page.evaluate(() => { document.querySelector("#difference details").open = true; });
    await page.click("#difference li button");
    const harmless = await page.$eval("#harmless", (h) => (h.hidden ? "" : h.textContent));
    assert.match(harmless, /^A harmless difference from .+: /);
    for (const size of SIZES) await shoot(page, "harmless", size, size === WIDE ? null : "#view");
    await page.setViewport(WIDE);
  });

  it("shows a holder moved from as empty, in the learner's words", async () => {
    const n = await page.evaluate(() => JSON.parse(document.getElementById("recorded-run").textContent).steps
      .findIndex((s) => s.holders.some((h) => h.empty === "moved from")) + 1);
    assert.ok(n > 0, "no holder moved from");
    await page.evaluate((k) => { location.hash = "#step-" + k; }, n);
    await page.waitForFunction((k) => document.getElementById("position").textContent.startsWith(`Step ${k} of`), {}, n);
    const text = await page.evaluate(() => document.body.innerText);
    assert.match(text, /\(empty: moved from\)/);
    assert.doesNotMatch(text, /Cannot access memory|<error|SIGSEGV/);
  });

  it("has no serious or critical axe-core violation at 1280 and 375 px", async () => {
    for (const size of SIZES.slice(0, 2)) {
      const { page: fresh } = await open(correctPage, "#step-88", size);
      assert.deepEqual(await axeViolations(fresh, `the correct student's page at ${size.width} px`), []);
      await fresh.close();
    }
  });

  it("sends no request and throws no error", () => {
    assert.deepEqual(requests, []);
    assert.deepEqual(errors, []);
  });
});
