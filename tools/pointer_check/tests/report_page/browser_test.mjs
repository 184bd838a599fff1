// The class report in a real browser (Debian's chromium, driven by
// puppeteer-core, which downloads no browser): the page opens from disk and
// sends no request; its charts are drawn; every figure it shows equals the
// one computed here from the CSV that the same check wrote (each student's
// verdict and score, each behaviour's pass rate, the histogram's counts,
// each behaviour's failing students, the near-copies); its table sorts by
// a column and back; axe-core finds no serious or critical violation at
// 1280 and 375 px. Takes the screenshots that the docs show.
//
//   node browser_test.mjs REPORT.html CLASS.csv BEHAVIOURS.json SCREENSHOT_DIR
//
// BEHAVIOURS.json: {"behaviours": [names in order], "total": points}.
import assert from "node:assert/strict";
import { accessSync, constants, mkdirSync, readFileSync } from "node:fs";
import { createRequire } from "node:module";
import { join, resolve } from "node:path";
import { pathToFileURL } from "node:url";
import { after, before, describe, it } from "node:test";
import puppeteer from "puppeteer-core";

const AXE = createRequire(import.meta.url).resolve("axe-core/axe.min.js");
const [reportPath, csvPath, behavioursPath, shots] = process.argv.slice(2).map((p) => resolve(p));
if (!reportPath || !csvPath || !behavioursPath || !shots) {
  console.error("usage: node browser_test.mjs REPORT.html CLASS.csv BEHAVIOURS.json SCREENSHOT_DIR");
  process.exit(2);
}
const STEP_SECONDS = 30; // each wait on the browser
mkdirSync(shots, { recursive: true });
const SIZES = [
  { name: "1280", width: 1280, height: 900, deviceScaleFactor: 1 },
  { name: "375", width: 375, height: 812, deviceScaleFactor: 1 },
];

// --- what the CSV says -------------------------------------------------------------

// RFC 4180, as Python's csv module writes it: quoted fields, quotes doubled.
function parseCsv(text) {
  const rows = [];
  let row = [], field = "", quoted = false;
  for (let i = 0; i < text.length; i++) {
    const c = text[i];
    if (quoted) {
      if (c === '"' && text[i + 1] === '"') { field += '"'; i++; }
      else if (c === '"') quoted = false;
      else field += c;
    } else if (c === '"') quoted = true;
    else if (c === ",") { row.push(field); field = ""; }
    else if (c === "\n" || c === "\r") {
      if (c === "\r" && text[i + 1] === "\n") i++;
      row.push(field); rows.push(row); row = []; field = "";
    } else field += c;
  }
  if (field || row.length) { row.push(field); rows.push(row); }
  return rows;
}
// A cell as the page shows it: the CSV quotes a cell that a spreadsheet would
// take for a formula with a leading apostrophe.
const plain = (cell) => (/^'[=+\-@\t\r]/.test(cell) ? cell.slice(1) : cell);

const [header, ...body] = parseCsv(readFileSync(csvPath, "utf8"));
const col = (name) => { const i = header.indexOf(name); assert.ok(i >= 0, `the CSV has no column ${name}`); return i; };
const { behaviours, total } = JSON.parse(readFileSync(behavioursPath, "utf8"));
const listed = (cell) => cell.split(", ").map((s) => s.trim()).filter(Boolean);
const csvStudents = body.map((r) => ({
  student: plain(r[col("student")]),
  verdict: r[col("verdict")],
  score: r[col("score")] === "" ? null : Number(r[col("score")]),
  outOf: Number(r[col("out of")]),
  failing: listed(r[col("does not hold")]),
  unjudged: listed(r[col("not judged")]),
  similar: r[col("similar to")],
}));
// A behaviour holds for a student whose header was judged and for whom the
// CSV names it neither as failing nor as not judged.
const JUDGED = new Set(["PASS", "FAIL", "INCOMPLETE"]);
const holds = (s, b) => JUDGED.has(s.verdict) && !s.failing.includes(b) && !s.unjudged.includes(b);
// The histogram's bins, as the page's notes say: a whole point each up to a
// total of 30, a score in [k, k + 1); else ten bins of a tenth of the total.
function binCounts() {
  const scored = csvStudents.filter((s) => s.score !== null).map((s) => s.score);
  if (total <= 30) {
    const counts = Array(Math.floor(total) + 1).fill(0);
    for (const x of scored) counts[Math.floor(x)]++;
    return counts;
  }
  const counts = Array(10).fill(0);
  for (const x of scored) counts[Math.min(9, Math.floor((x * 10) / total))]++;
  return counts;
}
// The near-copies: each "name (NN %)" of a row's cell is a pair.
function csvPairs() {
  const pairs = new Set();
  for (const s of csvStudents) {
    if (!s.similar || s.similar === "not measured") continue;
    for (const item of s.similar.split("; ")) {
      const m = /^(.*) \((\d+) %\)$/.exec(item);
      assert.ok(m, `a similar-to item that is not "name (NN %)": ${item}`);
      pairs.add(JSON.stringify([...[s.student, m[1]].sort(), Number(m[2])]));
    }
  }
  return [...pairs].sort();
}

// --- the browser ---------------------------------------------------------------------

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
  if (process.getuid && process.getuid() === 0) args.unshift("--no-sandbox");
  browser = await puppeteer.launch({ executablePath: chromium(), headless: true, args,
    timeout: STEP_SECONDS * 1000, protocolTimeout: STEP_SECONDS * 1000 });
});
after(async () => { if (browser) await browser.close(); });

async function open(size = SIZES[0]) {
  const page = await browser.newPage();
  await page.setViewport(size);
  page.setDefaultTimeout(STEP_SECONDS * 1000);
  const url = pathToFileURL(reportPath).href;
  const requests = [];
  const errors = [];
  page.on("request", (r) => { if (r.url().split("#")[0] !== url) requests.push(r.url()); });
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") errors.push(m.text()); });
  await page.goto(url, { waitUntil: "load" });
  await page.waitForSelector("body[data-drawn=yes]");
  return { page, requests, errors };
}

const tableRows = (page) => page.$$eval("#students tbody tr", (rows) => rows.map((tr) => {
  const cell = (c) => tr.querySelector(`[data-column="${c}"]`).textContent;
  return { student: cell("student"), verdict: cell("verdict"), score: cell("score"), outOf: cell("out of") };
}));

describe("the class report", () => {
  it("opens from disk, draws itself and sends no request", async () => {
    const { page, requests, errors } = await open();
    assert.deepEqual(requests, []);
    assert.deepEqual(errors, []);
    const drawn = await page.evaluate(() => ({
      bars: [...document.querySelectorAll("#rates g.rate rect.bar")].map((r) => r.getBBox().width),
      tracks: [...document.querySelectorAll("#rates g.rate rect.track")].map((r) => r.getBBox().width),
      bins: [...document.querySelectorAll("#histogram g.bin rect.bar")].map((r) => r.getBBox().height),
      shown: [...document.querySelectorAll("svg")].every((s) => s.getBoundingClientRect().height > 50),
    }));
    assert.ok(drawn.shown, "a chart is not on the page");
    assert.equal(drawn.bars.length, behaviours.length);
    behaviours.forEach((b, i) => {
      const want = csvStudents.filter((s) => holds(s, b)).length / csvStudents.length;
      assert.ok(Math.abs(drawn.bars[i] / drawn.tracks[i] - want) < 1e-6, `${b}'s bar is not its pass rate`);
    });
    const counts = binCounts();
    const most = Math.max(...counts);
    drawn.bins.forEach((h, k) => assert.ok(Math.abs(h / Math.max(...drawn.bins) - counts[k] / most) < 1e-6,
                                          `bin ${k}'s height`));
    await page.close();
  });

  it("shows each student's verdict and score as the CSV does", async () => {
    const { page } = await open();
    const rows = await tableRows(page);
    assert.deepEqual(rows.map((r) => r.student).sort(), csvStudents.map((s) => s.student).sort());
    for (const s of csvStudents) {
      const r = rows.find((x) => x.student === s.student);
      assert.equal(r.verdict, s.verdict, s.student);
      assert.equal(r.score === "" ? null : Number(r.score), s.score, s.student);
      assert.equal(Number(r.outOf), s.outOf, s.student);
      assert.equal(s.outOf, total);
    }
    await page.close();
  });

  it("gives each behaviour's pass rate, the histogram and the failing students as the CSV's", async () => {
    const { page } = await open();
    const shown = await page.evaluate(() => ({
      rates: [...document.querySelectorAll("#rates g.rate")].map((g) => ({
        behaviour: g.dataset.behaviour, holding: Number(g.dataset.holding), students: Number(g.dataset.students),
        label: g.querySelectorAll("text")[1].textContent })),
      bins: [...document.querySelectorAll("#histogram g.bin")].map((g) => Number(g.dataset.count)),
      failing: Object.fromEntries([...document.querySelectorAll("#failing section")].map((s) => [
        s.dataset.behaviour, [...s.querySelectorAll("li[data-student]")].map((li) => ({
          student: li.dataset.student, reason: li.querySelector(".reason").textContent }))])),
    }));
    assert.deepEqual(shown.rates.map((r) => r.behaviour), behaviours);
    for (const r of shown.rates) {
      const holding = csvStudents.filter((s) => holds(s, r.behaviour)).length;
      assert.equal(r.holding, holding, r.behaviour);
      assert.equal(r.students, csvStudents.length);
      assert.equal(r.label, `${holding} of ${csvStudents.length} (${Math.round((100 * holding) / csvStudents.length)} %)`);
    }
    assert.deepEqual(shown.bins, binCounts());
    for (const b of behaviours) {
      const want = csvStudents.filter((s) => !holds(s, b)).map((s) => s.student).sort();
      assert.deepEqual(shown.failing[b].map((f) => f.student).sort(), want, b);
      for (const f of shown.failing[b]) assert.ok(f.reason.length > 0, `${f.student} has no reason under ${b}`);
    }
    await page.close();
  });

  it("lists the near-copies of the CSV", async () => {
    const { page } = await open();
    const pairs = await page.$$eval("#similar tr.pair", (rows) => rows.map((tr) => {
      const [a, b, share] = [...tr.cells].map((c) => c.textContent);
      return [a, b, Number(share.replace(" %", ""))];
    }));
    const fromPage = [...new Set(pairs.map(([a, b, p]) => JSON.stringify([...[a, b].sort(), p])))].sort();
    assert.deepEqual(fromPage, csvPairs());
    await page.close();
  });

  it("sorts its table by a column, and back", async () => {
    const { page } = await open();
    await page.click('#students th button[data-column="score"]');
    let scores = (await tableRows(page)).map((r) => (r.score === "" ? -1 : Number(r.score)));
    assert.deepEqual(scores, [...scores].sort((a, b) => a - b));
    assert.equal(await page.$eval('#students th:nth-child(3)', (th) => th.getAttribute("aria-sort")), "ascending");
    await page.click('#students th button[data-column="score"]');
    scores = (await tableRows(page)).map((r) => (r.score === "" ? -1 : Number(r.score)));
    assert.deepEqual(scores, [...scores].sort((a, b) => b - a));
    assert.equal(await page.$eval('#students th:nth-child(3)', (th) => th.getAttribute("aria-sort")), "descending");
    await page.click('#students th button[data-column="student"]');
    const names = (await tableRows(page)).map((r) => r.student.toLowerCase());
    assert.deepEqual(names, [...names].sort((a, b) => (a < b ? -1 : a > b ? 1 : 0)));
    await page.close();
  });

  for (const size of SIZES) {
    it(`has no serious or critical violation at ${size.name} px, and is shown`, async () => {
      const { page } = await open(size);
      await page.addScriptTag({ path: AXE });
      const found = await page.evaluate(async () => {
        const r = await window.axe.run(document, { resultTypes: ["violations"] });
        return r.violations.map((v) => ({ id: v.id, impact: v.impact, nodes: v.nodes.length }));
      });
      console.log(`axe-core at ${size.name} px: ${JSON.stringify(found)}`);
      assert.deepEqual(found.filter((v) => v.impact === "serious" || v.impact === "critical"), []);
      await page.screenshot({ path: join(shots, `class-report-${size.name}.png`), fullPage: true });
      await page.close();
    });
  }
});
