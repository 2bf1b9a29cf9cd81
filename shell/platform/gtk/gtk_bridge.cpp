// The bridge between the pages and the shell: a script injected into our
// own pages posts invocations as script messages, and answers and events go
// back as evaluated script.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "shell/models/json/json_writer.hpp"
#include "shell/platform/gtk/gtk_app_impl.hpp"
#include "velmora/common/diag.hpp"
#include "velmora/common/encoding.hpp"

namespace velmora::shell::platform {

namespace {

// The script's messageHandlers.velmora and the signal name in make_content spell this same name,
// so the three must change together.
constexpr const char* kHandler = "velmora";

// The page-side bridge, injected into the top frame of our own pages only.
// The nonce stays in the closure: a frame of another origin cannot send.
std::string bridge_script(const std::string& nonce) {
  // invoke() files its promise in `pending` under a rising id, and reply() removes and settles it;
  // an unknown id is ignored. Binary arguments travel as base64 in `raw`, others in `args`.
  // toBase64 works in pieces of 0x8000 bytes because apply() turns each byte into an argument and
  // engines limit their number: 100000 bytes take four pieces. event() walks a copy of the
  // listener set, so handlers may add or remove listeners meanwhile, and one that throws does not
  // stop the rest.
  return R"JS((function () {
  if (window.velmora) return;
  const nonce = ")JS" +
         nonce + R"JS(";
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  const post = (m) => window.webkit.messageHandlers.velmora.postMessage(JSON.stringify(m));
  const toBase64 = (bytes) => {
    let s = "";
    for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(s);
  };
  function invoke(cmd, args) {
    return new Promise((resolve, reject) => {
      const id = next++;
      pending.set(id, { resolve, reject });
      const m = { nonce, id, cmd: String(cmd) };
      if (args instanceof ArrayBuffer) m.raw = toBase64(new Uint8Array(args));
      else if (ArrayBuffer.isView(args)) m.raw = toBase64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
      else m.args = args === undefined ? {} : args;
      try { post(m); } catch (e) { pending.delete(id); reject(String(e)); }
    });
  }
  function listen(event, handler) {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(handler);
    return () => listeners.get(name).delete(handler);
  }
  Object.defineProperty(window, "__velmora_ipc", { value: Object.freeze({
    reply(id, ok, value) {
      const p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      (ok ? p.resolve : p.reject)(value);
    },
    event(name, payload) {
      const set = listeners.get(name);
      if (!set) return;
      for (const h of Array.from(set)) {
        try { h({ event: name, payload }); } catch (e) { console.error(e); }
      }
    },
  }) });
  Object.defineProperty(window, "velmora", { value: Object.freeze({ invoke, listen }) });
  document.addEventListener("DOMContentLoaded", () => post({ nonce, ready: true }));
})();)JS";
}

// One content manager per view, so that a message names its sender.
struct Sender {
  // The signal reports the content manager but no view, so the handler finds the window through
  // this label.
  GtkApp::Impl* impl;
  std::string label;
};

}  // namespace

void GtkApp::Impl::eval(WebKitWebView* view, const std::string& script) {
  webkit_web_view_evaluate_javascript(view, script.data(), static_cast<gssize>(script.size()), nullptr, nullptr,
                                      nullptr, nullptr, nullptr);
}

void GtkApp::Impl::on_message(WebKitWebView* view, const std::string& text) {
  std::string label = label_of(view);
  const char* uri = webkit_web_view_get_uri(view);
  if (label.empty() || !uri || !std::string_view(uri).starts_with(kPageOrigin)) return;
  // With exceptions off, bad text gives a discarded value, which is_object() below turns away.
  auto m = nlohmann::json::parse(text, nullptr, false);
  if (!m.is_object() || m.value("nonce", std::string()) != nonce) return;
  // The ready note carries no id or command, so it must be handled before those are required.
  if (m.contains("ready")) {
    trace_startup(label + " DOMContentLoaded");
    return;
  }
  auto id = m.find("id");
  auto cmd = m.find("cmd");
  if (id == m.end() || !id->is_number_integer() || cmd == m.end() || !cmd->is_string()) return;
  Invocation inv;
  inv.command = cmd->get<std::string>();
  inv.window = label;
  if (auto raw = m.find("raw"); raw != m.end() && raw->is_string()) {
    inv.payload.is_raw = true;
    auto bytes = base64_decode(raw->get<std::string>());
    if (bytes) inv.payload.raw = std::move(*bytes);
  } else if (auto args = m.find("args"); args != m.end()) {
    inv.payload.json = *args;
  }
  long long call_id = id->get<long long>();
  // Holds the label and not the view, because the window may be gone when the answer comes; the
  // lookup is made on the main thread, and without a window the answer is dropped.
  inv.reply = Reply([this, label, call_id](bool ok, std::string value) {
    // `value` goes in unquoted, so it must already be JSON text: id 7, true and {"a":1} give
    // reply(7, true, {"a":1}). The leading test makes the script do nothing on a page without the
    // bridge.
    std::string script = fmt::format("window.__velmora_ipc && window.__velmora_ipc.reply({}, {}, {});", call_id, ok,
                                     value);
    post([this, label, script = std::move(script)] {
      if (GtkWin* w = windows.find(label)) eval(w->view, script);
    });
  });
  self->deliver(inv);
}

WebKitUserContentManager* GtkApp::Impl::make_content(const std::string& label) {
  WebKitUserContentManager* ucm = webkit_user_content_manager_new();
  const gchar* allow[] = {"velmora://app/*", nullptr};
  // Injection at document start puts window.velmora in place before the page's own scripts run.
  WebKitUserScript* script = webkit_user_script_new(bridge_script(nonce).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
  webkit_user_content_manager_add_script(ucm, script);
  webkit_user_script_unref(script);
  webkit_user_content_manager_register_script_message_handler(ucm, kHandler);
  // The connection owns the Sender and deletes it when the handler is disconnected, at the latest
  // with the content manager.
  g_signal_connect_data(
      ucm, "script-message-received::velmora",
      G_CALLBACK(+[](WebKitUserContentManager*, WebKitJavascriptResult* r, gpointer p) {
        auto* sender = static_cast<Sender*>(p);
        JSCValue* v = webkit_javascript_result_get_js_value(r);
        // The bridge posts JSON.stringify text, so another type is not one of its messages.
        if (!jsc_value_is_string(v)) return;
        gchar* text = jsc_value_to_string(v);
        std::string t = text ? text : "";
        g_free(text);
        if (GtkWin* w = sender->impl->windows.find(sender->label)) sender->impl->on_message(w->view, t);
      }),
      new Sender{this, label}, [](gpointer p, GClosure*) { delete static_cast<Sender*>(p); }, GConnectFlags(0));
  return ucm;
}

expected<void, std::string> GtkApp::emit(std::string_view event, std::string payload_json) {
  // The event name is quoted here, but the payload is inserted as it stands and must be valid
  // JSON.
  std::string script = fmt::format("window.__velmora_ipc && window.__velmora_ipc.event({}, {});", json::quote(event),
                                   payload_json);
  // The windows are listed when the closure runs, not when emit() is called, so one built in
  // between gets the event too. Success therefore means queued, not received.
  impl_->post([this, script = std::move(script)] {
    for (auto& [label, w] : impl_->windows.all()) impl_->eval(w.view, script);
  });
  return {};
}

}  // namespace velmora::shell::platform
