// The page of the desktop shell: shows the service states it receives as
// events and invokes commands by name through window.velmora.
"use strict";

const seen = [];  // every event received, for whoever drives the page
window.velmoraEvents = seen;

function show(id, value) {
  document.getElementById(id).textContent = typeof value === "string" ? value : JSON.stringify(value);
}

// The local time of day as HH:MM:SS. Formatted by hand: the locale-aware
// formatter loads the engine's date-formatting data, megabytes kept for the
// page's whole life, for one time stamp per line.
function timeOfDay(d) {
  const two = (n) => String(n).padStart(2, "0");
  return `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;
}

function logEvent(name, payload) {
  seen.push({ event: name, payload });
  const li = document.createElement("li");
  li.textContent = `${timeOfDay(new Date())} ${name} ${JSON.stringify(payload)}`;
  const list = document.getElementById("event-log");
  list.prepend(li);
  while (list.children.length > 200) list.lastChild.remove();
}

function start() {
  const bridge = window.velmora;
  if (!bridge) {
    show("answer", "没有连接到桌面外壳");
    return;
  }
  const events = ["daemon:state-changed", "daemon:error", "daemon:fatal-error", "kb:state-changed", "kb:error",
                  "kb:fatal-error", "sse:event", "notification:new", "publish:connected", "publish:event",
                  "publish:finished", "publish:error", "publish:cancelled", "publish:queue-started",
                  "update-status", "update-available", "update-error"];
  for (const name of events) bridge.listen(name, (e) => logEvent(name, e.payload));
  // The rows show the state at once: asked when the page loads, then
  // followed by events (an event that arrives first wins over the answer).
  let daemonEvent = false, kbEvent = false;
  bridge.listen("daemon:state-changed", (e) => { daemonEvent = true; show("daemon-state", e.payload); });
  bridge.listen("kb:state-changed", (e) => { kbEvent = true; show("kb-state", e.payload); });

  bridge.invoke("get_daemon_status", {}).then((s) => { if (!daemonEvent) show("daemon-state", s); }, () => {});
  bridge.invoke("kb_get_connection", {}).then(
    (c) => { if (!kbEvent) show("kb-state", { ready: c.ready, port: c.port, master_key_set: c.master_key_set }); },
    () => {});

  document.getElementById("invoke-form").addEventListener("submit", (ev) => {
    ev.preventDefault();
    const answer = document.getElementById("answer");
    let args;
    try {
      args = JSON.parse(document.getElementById("args").value || "{}");
    } catch (e) {
      answer.className = "error";
      answer.textContent = `参数不是有效的 JSON: ${e.message}`;
      return;
    }
    const name = document.getElementById("command").value.trim();
    answer.className = "";
    answer.textContent = "…";
    bridge.invoke(name, args).then(
      (v) => { answer.className = ""; answer.textContent = JSON.stringify(v, null, 2); },
      (e) => { answer.className = "error"; answer.textContent = typeof e === "string" ? e : JSON.stringify(e); });
  });
}

document.addEventListener("DOMContentLoaded", start);
