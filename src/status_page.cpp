/*
 * Holds the status page as one constant document; what happens on it happens in the browser, in
 * the script at its end. refresh() runs once on load and then every 5 seconds, and asks for jobs,
 * history and hosts one after the other, each in its own try, so that one failing request leaves
 * the other tables up to date. The last job list stays in the script's jobs variable, which lets
 * the name filter redraw through showJobs() without a new request. fill() builds a table body
 * detached from the page and swaps it in whole, so rows of two refreshes do not mix.
 */
#include "status_page.h"

namespace statuspage {

namespace {

// Every text that comes from the jobs file or the ledger reaches the page
// through textContent, never through markup, so a job named
// <script>...</script> shows as those characters. Outcomes pick a style
// from a fixed table; nothing from the data becomes a class or attribute.
constexpr std::string_view kPage = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>tickwork status</title>
<style>
:root { --bg:#f6f7f9; --fg:#1d2330; --dim:#667085; --line:#dde1e7;
  --ok:#1a7f37; --bad:#c62828; --warn:#b26a00; --run:#1f5fbf; }
* { box-sizing: border-box; }
body { margin: 0; font: 14px/1.4 system-ui, -apple-system, "Segoe UI",
  Roboto, sans-serif; background: var(--bg); color: var(--fg); }
header { display: flex; align-items: baseline; gap: 16px; padding: 14px 24px;
  background: #1d2330; color: #fff; }
header h1 { margin: 0; font-size: 18px; font-weight: 600; }
header .meta { color: #b8c0cc; font-size: 13px; }
header .state { margin-left: auto; font-size: 13px; }
main { padding: 8px 24px 32px; }
section { margin-top: 18px; }
h2 { font-size: 15px; margin: 0 0 8px; display: flex; gap: 12px;
  align-items: baseline; }
h2 .count { color: var(--dim); font-weight: 400; font-size: 13px; }
table { width: 100%; border-collapse: collapse; background: #fff;
  border: 1px solid var(--line); }
th, td { text-align: left; padding: 5px 10px;
  border-bottom: 1px solid var(--line); white-space: nowrap; }
td.wrap { white-space: normal; word-break: break-word; max-width: 420px; }
th { background: #eef0f3; font-weight: 600; font-size: 12px;
  color: #3a4150; }
td.num { text-align: right; font-variant-numeric: tabular-nums; }
code { font: 12px ui-monospace, SFMono-Regular, Menlo, monospace; }
.badge { display: inline-block; padding: 0 7px; border-radius: 9px;
  font-size: 12px; color: #fff; background: var(--dim); }
.o-ok { background: var(--ok); } .o-failed, .o-lost { background: var(--bad); }
.o-timed-out, .o-cut-short { background: var(--warn); }
.o-running { background: var(--run); } .o-skipped { background: #8a8f99; }
.dim { color: var(--dim); }
.bad { color: var(--bad); font-weight: 600; }
input { font: inherit; padding: 3px 8px; border: 1px solid var(--line);
  border-radius: 4px; }
#error { color: var(--bad); margin-top: 10px; }
</style>
</head>
<body>
<header>
  <h1>tickwork</h1>
  <span class="meta" id="summary">loading&hellip;</span>
  <span class="state" id="updated"></span>
</header>
<main>
  <div id="error"></div>
  <section>
    <h2>Jobs <span class="count" id="job-count"></span>
      <input id="filter" type="search" placeholder="Filter by name"></h2>
    <table id="jobs">
      <thead><tr><th>Name</th><th>Schedule</th><th>Zone</th><th>Next run</th>
        <th>Last outcome</th><th>Duration</th><th>Running since</th>
        <th>Failures 24 h</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
  <section>
    <h2>Latest runs <span class="count" id="run-count"></span></h2>
    <table id="runs">
      <thead><tr><th>Job</th><th>Due</th><th>Started</th><th>Duration</th>
        <th>Outcome</th><th>Host</th><th>Error</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
  <section id="hosts-section" hidden>
    <h2>Hosts <span class="count" id="host-count"></span></h2>
    <table id="hosts">
      <thead><tr><th>Host</th><th>Pid</th><th>Started</th><th>Last seen</th>
        <th>Running</th><th>Version</th></tr></thead>
      <tbody></tbody>
    </table>
  </section>
</main>
<script>
"use strict";
const REFRESH_MS = 5000;
const MAX_ROWS = 2000;
const OUTCOME_CLASS = { "ok": "o-ok", "failed": "o-failed",
  "timed out": "o-timed-out", "cut short": "o-cut-short",
  "skipped": "o-skipped", "lost": "o-lost", "running": "o-running" };

function pad(n) { return String(n).padStart(2, "0"); }
function stamp(ms) {
  if (ms === null || ms === undefined) return "";
  const d = new Date(ms);
  return d.getFullYear() + "-" + pad(d.getMonth() + 1) + "-" +
    pad(d.getDate()) + " " + pad(d.getHours()) + ":" + pad(d.getMinutes()) +
    ":" + pad(d.getSeconds());
}
function duration(s) {
  if (s === null || s === undefined) return "";
  if (s < 0.001) return "<1 ms";
  if (s < 1) return (s * 1000).toFixed(1) + " ms";
  if (s < 60) return s.toFixed(2) + " s";
  return Math.floor(s / 60) + "m " + Math.floor(s % 60) + "s";
}
function cell(row, text, cls) {
  const td = document.createElement("td");
  td.textContent = text === null || text === undefined ? "" : String(text);
  if (cls) td.className = cls;
  row.appendChild(td);
  return td;
}
function badge(row, outcome) {
  const td = cell(row, "");
  if (!outcome) { td.textContent = "never run"; td.className = "dim"; return; }
  const span = document.createElement("span");
  span.className = "badge " + (OUTCOME_CLASS[outcome] || "");
  span.textContent = outcome;
  td.appendChild(span);
}
function fill(id, rows, make) {
  const body = document.querySelector("#" + id + " tbody");
  const fresh = document.createElement("tbody");
  for (const item of rows) {
    const row = document.createElement("tr");
    make(row, item);
    fresh.appendChild(row);
  }
  body.replaceWith(fresh);
}
async function get(path) {
  const response = await fetch(path, { cache: "no-store" });
  const body = await response.json();
  if (!response.ok) throw new Error(path + ": " + (body.error || response.status));
  return body;
}

let jobs = [];
function showJobs() {
  const filter = document.getElementById("filter").value.toLowerCase();
  const shown = jobs.filter(j => j.name.toLowerCase().includes(filter));
  document.getElementById("job-count").textContent =
    shown.length > MAX_ROWS ? "first " + MAX_ROWS + " of " + shown.length
                            : String(shown.length);
  fill("jobs", shown.slice(0, MAX_ROWS), (row, job) => {
    row.dataset.job = job.name;
    cell(row, job.name);
    cell(row, job.cron);
    cell(row, job.timezone || "local", job.timezone ? "" : "dim");
    cell(row, job.enabled ? (job.nextRun ? stamp(Date.parse(job.nextRun)) : "none")
                          : "disabled", job.enabled ? "" : "dim");
    const s = job.status;
    badge(row, s.running ? "running" : s.lastOutcome);
    cell(row, duration(s.lastDurationSeconds), "num");
    cell(row, s.running ? stamp(s.runningSinceMs) : "");
    cell(row, s.failuresLastDay, s.failuresLastDay > 0 ? "num bad" : "num");
  });
}

async function refresh() {
  const errors = [];
  try {
    const doc = await get("/api/jobs");
    jobs = doc.jobs;
    const running = jobs.filter(j => j.status.running).length;
    const failing = jobs.filter(j => j.status.lastOutcome &&
                                     j.status.lastOutcome !== "ok").length;
    document.getElementById("summary").textContent =
      jobs.length + " jobs, " + running + " running, " + failing +
      " failing" + (doc.ledger ? " \u00b7 ledger " + doc.ledger.target : "");
    showJobs();
    document.getElementById("updated").textContent =
      "updated " + stamp(doc.madeAtMs);
  } catch (e) { errors.push(e.message); }
  try {
    const doc = await get("/api/history?count=50");
    document.getElementById("run-count").textContent = String(doc.runs.length);
    fill("runs", doc.runs, (row, run) => {
      cell(row, run.job);
      cell(row, run.manual ? "--run" : stamp(run.dueSecond * 1000));
      cell(row, stamp(run.startMs));
      cell(row, duration(run.durationSeconds), "num");
      badge(row, run.outcome);
      cell(row, run.host);
      cell(row, run.error, "wrap");
    });
  } catch (e) { errors.push(e.message); }
  try {
    const doc = await get("/api/hosts");
    document.getElementById("hosts-section").hidden = doc.hosts.length === 0;
    document.getElementById("host-count").textContent = String(doc.hosts.length);
    fill("hosts", doc.hosts, (row, host) => {
      cell(row, host.host);
      cell(row, host.pid, "num");
      cell(row, stamp(host.startedMs));
      const live = host.state === "live";
      cell(row, stamp(host.lastSeenMs) + (live ? "" : " (" + host.state + ")"),
           live ? "" : "bad");
      cell(row, host.running, "num");
      cell(row, host.version);
    });
  } catch (e) {
    document.getElementById("hosts-section").hidden = true;
  }
  document.getElementById("error").textContent = errors.join("; ");
  document.body.dataset.loaded = "true";
}

document.getElementById("filter").addEventListener("input", showJobs);
refresh();
setInterval(refresh, REFRESH_MS);
</script>
</body>
</html>
)html";

}  // namespace

std::string_view html() { return kPage; }

}  // namespace statuspage
