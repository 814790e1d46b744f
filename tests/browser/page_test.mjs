// The orvane-dev page in headless Chromium, driven over the DevTools
// protocol: the demo executor is listed, a run of task.test started from the
// form turns to done with "test done", its log opens, a task.test2 run is
// killed, and a page of another origin cannot start a run on the executor.
// Ends with a screenshot of the page.
//
//   node page_test.mjs ORVANE_DEV ORVANE_DEMO SCREENSHOT.png
// Uses the fixed ports 20061 and 9998. Exits 0 when every step passed.
import { spawn } from "node:child_process";
import { mkdtempSync, rmSync } from "node:fs";
import { createServer } from "node:http";
import { tmpdir } from "node:os";
import { join } from "node:path";
import puppeteer from "puppeteer-core";

const [devPath, demoPath, screenshot] = process.argv.slice(2);
const chromium = process.env.CHROMIUM || "/usr/bin/chromium";
const pageUrl = "http://127.0.0.1:20061/";
const children = [];
let browser = null;
const profile = mkdtempSync(join(tmpdir(), "orvane-chromium-"));

function start(command, args) {
  const child = spawn(command, args, { stdio: ["ignore", "pipe", "pipe"] });
  const record = { child, output: "", exited: false };
  child.stdout.on("data", (d) => { record.output += d; });
  child.stderr.on("data", (d) => { record.output += d; });
  child.on("exit", () => { record.exited = true; });
  children.push(record);
  return record;
}

async function until(what, test, timeoutMs = 30000) {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    const value = await test();
    if (value) return value;
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

async function cleanUp() {
  if (browser) await browser.close().catch(() => {});
  for (const { child, exited } of children) if (!exited) child.kill("SIGTERM");
  rmSync(profile, { recursive: true, force: true });
}

// The cells of the runs table's rows, as text.
function runRows(page) {
  return page.$$eval("#runs tbody tr", (rows) => rows.map((tr) =>
      Array.from(tr.cells).map((td) => td.textContent.trim())));
}
const [LOG_ID, JOB, HANDLER, , , STATE, RESULT] = [0, 1, 2, 3, 4, 5, 6];

async function main() {
  const admin = start(devPath, ["admin"]);
  await until("the admin to listen", () => admin.output.includes("page at"));
  const demo = start(demoPath, []);
  await until("the demo to register", () => demo.output.includes("执行器注册成功"));

  browser = await puppeteer.launch({
    executablePath: chromium,
    headless: true,
    pipe: true,
    userDataDir: profile,
    args: ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
           "--disable-background-networking", "--disable-component-update", "--disable-sync"],
  });
  const page = await browser.newPage();
  const pageErrors = [];
  page.on("pageerror", (e) => pageErrors.push(String(e)));
  page.on("console", (m) => { if (m.type() === "error") pageErrors.push(m.text()); });
  await page.setViewport({ width: 1366, height: 900 });
  const reply = await page.goto(pageUrl);
  if (reply.headers()["content-type"] !== "text/html; charset=utf-8") {
    throw new Error("the page came as " + reply.headers()["content-type"]);
  }
  // No other site may frame it; the policy must not stop the page's own
  // script (step 1 shows it ran).
  const csp = reply.headers()["content-security-policy"] || "";
  if (reply.headers()["x-frame-options"] !== "DENY" || !csp.includes("frame-ancestors 'none'")) {
    throw new Error("the page may be framed: " + JSON.stringify(reply.headers()));
  }
  // Until its first answer the page claims nothing about runs or executors.
  const html = await reply.text();
  if (!html.includes("Loading…") || html.includes("No run yet.")) {
    throw new Error("the page as served does not start as loading");
  }

  // 1. The demo executor is listed, and the runs table, once fetched, is empty.
  await until("the executor to be listed", () => page.$eval("#executors tbody",
      (t) => t.textContent.includes("tarvo-jobs") && t.textContent.includes("http://:9998")));
  await until("the runs table to be fetched", () => page.$eval("#runs tbody",
      (t) => t.textContent.trim() === "No run yet."));

  // 2. task.test from the form, by keyboard: type into the fields, Enter.
  await page.focus("#f-handler");
  await page.$eval("#f-handler", (e) => { e.value = ""; });
  await page.keyboard.type("task.test");
  await page.focus("#f-params");
  await page.$eval("#f-params", (e) => { e.value = ""; });
  await page.keyboard.type("a=1");
  await page.keyboard.press("Enter");
  const testRow = await until("task.test to be done", async () =>
      (await runRows(page)).find((r) => r[HANDLER] === "task.test" && r[STATE] === "done"));
  if (testRow[RESULT] !== "200 test done") throw new Error("task.test ended with " + testRow[RESULT]);

  // 3. Its log.
  await page.click(`button[aria-label="Log of run ${testRow[LOG_ID]}"]`);
  await until("the log to show", () => page.$eval("#log", (e) => e.textContent.includes("这个是自定义日志handler")));
  await until("the log to be complete", () => page.$eval("#log-info", (e) => e.textContent.includes("complete")));

  // 4. task.test2, killed with the row's button (pressed by keyboard).
  await page.focus("#f-handler");
  await page.$eval("#f-handler", (e) => { e.value = ""; });
  await page.keyboard.type("task.test2");
  await page.keyboard.press("Enter");
  const running = await until("task.test2 to run", async () =>
      (await runRows(page)).find((r) => r[HANDLER] === "task.test2" && r[STATE] === "running"));
  await until("the task to start", () => demo.output.includes("-----------TEST2-------------"));
  await page.focus(`button[aria-label="Kill job ${running[JOB]}"]`);
  await page.keyboard.press("Enter");
  await until("the kill to be acknowledged", () => page.$eval("#start-status",
      (e, job) => e.textContent.includes(`Kill of job ${job}: 200`), running[JOB]));
  // The task looks at its context every 10 s, then reports.
  const killed = await until("task.test2 to report", async () =>
      (await runRows(page)).find((r) => r[LOG_ID] === running[LOG_ID] && r[STATE] === "done"), 60000);
  if (killed[RESULT] !== "200 (killed)") throw new Error("task.test2 ended with " + killed[RESULT]);
  await until("the demo to say the task was stopped", () => demo.output.includes("tasktask.test2被手动终止"));

  // 5. A page of another origin posts a run to the executor as any page may
  // (no-cors, text/plain): the executor refuses it at the door, and nothing
  // runs.
  const elsewhere = createServer((req, res) => {
    res.writeHead(200, { "Content-Type": "text/html; charset=utf-8" });
    res.end("<!doctype html><title>elsewhere</title><p>another site</p>");
  });
  await new Promise((r) => elsewhere.listen(0, "127.0.0.1", r));
  const foreign = await browser.newPage();
  await foreign.goto(`http://127.0.0.1:${elsewhere.address().port}/`);
  const before = demo.output.length;
  await foreign.evaluate(() => fetch("http://127.0.0.1:9998/run", {
    method: "POST", mode: "no-cors", headers: { "Content-Type": "text/plain" },
    body: JSON.stringify({ jobId: 4242, executorHandler: "task.test", executorParams: "", logId: 4242 }),
  }).catch(() => {}));
  await until("the executor to refuse the page's request", () =>
      demo.output.slice(before).includes('refused POST /run with 403: Origin "http://127.0.0.1:'));
  await foreign.close();
  elsewhere.close();
  if (demo.output.slice(before).includes("req =  [")) {
    throw new Error("a page of another origin reached the run handler");
  }

  await page.screenshot({ path: screenshot, fullPage: true });
  if (pageErrors.length) throw new Error("the page logged errors: " + pageErrors.join("; "));
  console.log("page test passed; screenshot in " + screenshot);
}

const guard = setTimeout(() => {
  console.error("page test: no end after 240 s");
  cleanUp().finally(() => process.exit(1));
}, 240000);

main().then(async () => {
  clearTimeout(guard);
  await cleanUp();
  process.exit(0);
}, async (e) => {
  clearTimeout(guard);
  console.error("page test failed: " + (e && e.stack || e));
  for (const { child, output } of children) {
    console.error("---- output of " + child.spawnargs.join(" ") + "\n" + output.slice(-3000));
  }
  await cleanUp();
  process.exit(1);
});
