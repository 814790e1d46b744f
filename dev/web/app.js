// The page of orvane-dev: polls the admin's JSON API ("/dev/api/...") and
// keeps the tables up to date; everything goes through api() below.
"use strict";

const $ = (id) => document.getElementById(id);

// An admin that listens beyond loopback wants its token on every call: the
// first refusal that says so asks for it, once per page; it is kept for the
// tab's life only.
const TOKEN_KEY = "orvane-dev-token";
let tokenAsked = false;

async function api(name, args) {
  for (;;) {
    const headers = { "Content-Type": "application/json" };
    const token = sessionStorage.getItem(TOKEN_KEY);
    if (token) headers["ORVANE-ACCESS-TOKEN"] = token;
    const reply = await fetch("/dev/api/" + name, {
      method: "POST",
      headers,
      body: JSON.stringify(args || {}),
    });
    const body = await reply.json();
    if (reply.status === 403 && body.tokenRequired && !tokenAsked) {
      tokenAsked = true;
      const given = window.prompt("This admin needs its access token (orvane-dev admin --token):");
      if (given) {
        sessionStorage.setItem(TOKEN_KEY, given);
        continue;
      }
    }
    return body;
  }
}

function cell(text, className) {
  const td = document.createElement("td");
  td.textContent = text;
  if (className) td.className = className;
  return td;
}

function time(ms) {
  return ms ? new Date(ms).toLocaleTimeString() : "";
}

function setRows(tbody, rows, emptyText, columns) {
  tbody.replaceChildren();
  if (rows.length === 0) {
    const tr = document.createElement("tr");
    tr.className = "empty";
    const td = cell(emptyText);
    td.colSpan = columns;
    tr.append(td);
    tbody.append(tr);
    return;
  }
  for (const row of rows) tbody.append(row);
}

// ---------------------------------------------------------------- executors

async function refreshExecutors() {
  const reply = await api("executors");
  const list = reply.executors || [];
  setRows($("executors").tBodies[0], list.map((e) => {
    const tr = document.createElement("tr");
    tr.append(cell(e.key), cell(e.address),
              cell(Math.round(e.ageMs / 1000) + " s ago (" + time(e.lastRegistered) + ")"));
    return tr;
  }), "No executor has registered yet.", 3);

  const select = $("f-executor");
  const chosen = select.value;
  // Addresses, then the keys that several executors share (for a route or
  // a broadcast).
  const keys = list.map((e) => e.key);
  const shared = [...new Set(keys.filter((k, i) => keys.indexOf(k) !== i))];
  const wanted = [""].concat(list.map((e) => e.address), shared.map((k) => "key " + k));
  const have = Array.from(select.options).map((o) => o.dataset.entry);
  if (wanted.join("\n") !== have.join("\n")) {
    select.replaceChildren();
    for (const value of wanted) {
      const option = document.createElement("option");
      option.value = value.startsWith("key ") ? value.slice(4) : value;
      option.textContent = value === "" ? "(the only one registered, or all with a route)"
                         : value.startsWith("key ") ? "every executor of " + value.slice(4) : value;
      option.dataset.entry = value;
      select.append(option);
    }
    if (Array.from(select.options).some((o) => o.value === chosen)) select.value = chosen;
  }
}

// ---------------------------------------------------------------- runs

let lastRunsJson = "";

function runRow(run) {
  const tr = document.createElement("tr");
  tr.dataset.logId = run.logId;
  let result = run.state === "running" ? "" : (run.code + " " + run.msg).trim();
  if (run.killRequested) result += run.state === "running" ? "kill asked" : " (killed)";
  const okClass = run.state === "done" ? (run.code === 200 ? " ok" : " failed") : "";
  // The runs of one broadcast have consecutive log ids, so they stand
  // together; each says which share it is and where it ran.
  const handler = run.broadcastTotal > 1
      ? run.handler + " (" + (run.broadcastIndex + 1) + " of " + run.broadcastTotal + ", " +
        run.executor + ")"
      : run.handler;
  if (run.broadcastTotal > 1) tr.className = "broadcast";
  tr.append(cell(String(run.logId)), cell(String(run.jobId)), cell(handler),
            cell(run.params, "msg"), cell(time(run.startTime)),
            cell(run.state, "state state-" + run.state + okClass), cell(result, "msg"),
            cell(time(run.endTime)));
  const actions = document.createElement("td");
  const log = document.createElement("button");
  log.type = "button";
  log.className = "secondary";
  log.textContent = "Log";
  log.setAttribute("aria-label", "Log of run " + run.logId);
  log.addEventListener("click", () => openLog(run.logId));
  actions.append(log);
  if (run.state === "running") {
    const kill = document.createElement("button");
    kill.type = "button";
    kill.className = "danger";
    kill.textContent = "Kill";
    kill.setAttribute("aria-label", "Kill job " + run.jobId);
    kill.addEventListener("click", () => killJob(run, kill));
    actions.append(kill);
  }
  tr.append(actions);
  return tr;
}

async function refreshRuns() {
  const reply = await api("runs", { limit: 100 });
  const runs = reply.runs || [];
  const json = JSON.stringify(runs);
  if (json === lastRunsJson) return;  // keeps keyboard focus when nothing changed
  lastRunsJson = json;
  const focused = document.activeElement && document.activeElement.getAttribute("aria-label");
  setRows($("runs").tBodies[0], runs.map(runRow), "No run yet.", 9);
  if (focused) {
    const again = Array.from($("runs").querySelectorAll("button"))
                       .find((b) => b.getAttribute("aria-label") === focused);
    if (again) again.focus();
  }
}

async function killJob(run, button) {
  button.disabled = true;
  const reply = await api("kill", { jobId: run.jobId, executor: run.executor });
  $("start-status").textContent = "Kill of job " + run.jobId + ": " + reply.code +
                                  (reply.msg ? " " + reply.msg : "");
  refreshRuns();
}

$("start").addEventListener("submit", async (event) => {
  event.preventDefault();
  const status = $("start-status");
  const args = {
    executor: $("f-executor").value,
    handler: $("f-handler").value.trim(),
    params: $("f-params").value,
    strategy: $("f-strategy").value,
    timeout: Number($("f-timeout").value) || 0,
  };
  const route = $("f-route").value;
  if (route === "broadcast") args.broadcast = true;
  else if (route !== "") args.route = route;
  const job = $("f-job").value.trim();
  if (job !== "") args.jobId = Number(job);
  status.className = "";
  status.textContent = "Starting…";
  const reply = await api("run", args);
  if (reply.code !== 200) {
    status.className = "error";
    status.textContent = reply.msg;
    return;
  }
  const run = reply.run;
  if (reply.runs) {
    const refused = reply.runs.filter((r) => r.state === "refused").length;
    status.className = refused ? "error" : "";
    status.textContent = "Broadcast to " + reply.runs.length + " executors: runs " +
        reply.runs.map((r) => r.logId).join(", ") + (refused ? " (" + refused + " refused)" : "") + ".";
    refreshRuns();
    return;
  }
  status.className = run.state === "refused" ? "error" : "";
  status.textContent = run.state === "refused"
      ? "Run " + run.logId + " refused: " + run.code + " " + run.msg
      : "Run " + run.logId + " started (job " + run.jobId + ").";
  refreshRuns();
});

// ---------------------------------------------------------------- log

let logView = null;  // { logId, next, done }

async function openLog(logId) {
  logView = { logId, next: 1, done: false };
  $("log-section").hidden = false;
  $("log").textContent = "";
  $("log-info").textContent = "Run " + logId + ": reading…";
  await pollLog();
  $("log").focus();
}

async function pollLog() {
  const view = logView;
  if (!view || view.done) return;
  const runs = (await api("runs", { logId: view.logId })).runs || [];
  const finished = runs.length === 0 || runs[0].state !== "running";
  const page = await api("log", { logId: view.logId, fromLineNum: view.next });
  if (view !== logView) return;
  if (page.code !== 200) {
    $("log-info").textContent = "Run " + view.logId + ": the log could not be read: " + page.msg;
    view.done = finished;
    return;
  }
  const content = page.content;
  if (content.logContent) {
    const pre = $("log");
    const text = pre.textContent;
    pre.textContent = text + (text && !text.endsWith("\n") ? "\n" : "") + content.logContent;
    pre.scrollTop = pre.scrollHeight;
  }
  view.next = content.toLineNum + 1;
  view.done = finished && content.isEnd;
  $("log-info").textContent = "Run " + view.logId + ": lines 1 to " + content.toLineNum +
                              (view.done ? ", complete." : ", still growing…");
}

$("log-close").addEventListener("click", () => {
  logView = null;
  $("log-section").hidden = true;
});

// ---------------------------------------------------------------- polling

async function tick() {
  try {
    await Promise.all([refreshExecutors(), refreshRuns(), pollLog()]);
  } catch (e) {
    $("start-status").className = "error";
    $("start-status").textContent = "The admin does not answer: " + e;
  }
  setTimeout(tick, 1000);
}
tick();
