#include "shell/gtk/bridge.hpp"

#include <glib.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "core/log.hpp"
#include "core/text.hpp"
#include "shell/gtk/main_loop.hpp"
#include "shell/gtk/widgets.hpp"

namespace mirvak::shell::gtk::bridge {

namespace log = core::log;

namespace {

// The isolated world of the relays. Page scripts never run in it.
constexpr const char* kWorld = "mirvak-bridge";
// The message handler, registered in kWorld only.
constexpr const char* kHandler = "shell";

// Both worlds: the event names between shim and relay, and the one way each sends a text to the
// other. One event object serves all texts, set up anew each time: making an event and its
// wrappers costs about as much as dispatching it. A text sent while that event is still being
// dispatched gets an event of its own.
constexpr const char* kWorldsCommon = R"JS(
  const doc = document;
  const CALL = 'mirvak-bridge:call', REPLY = 'mirvak-bridge:reply', EVENT = 'mirvak-bridge:event';
  const sender = (type) => {
    const shared = new CustomEvent(type);
    return (detail) => {
      if (shared.eventPhase !== Event.NONE) return doc.dispatchEvent(new CustomEvent(type, { detail }));
      shared.initCustomEvent(type, false, false, detail);
      return doc.dispatchEvent(shared);
    };
  };
  // The decimal number at d[at], which must end just before the character `end`, read without
  // making a string of it; -1 when there is none. Leaves `at` past `end`.
  let at = 0;
  const number = (d, end) => {
    let n = 0, c;
    const start = at;
    while ((c = d.charCodeAt(at) - 48) >= 0 && c <= 9) { n = n * 10 + c; at++; }
    if (at === start || at - start > 16 || n > Number.MAX_SAFE_INTEGER || d.charCodeAt(at) !== end) return -1;
    at++;
    return n;
  };
)JS";

// Main world, top frame only. window.__shell for the page; it reaches the native side only
// through the relay.
constexpr const char* kShimBody = R"JS(
  const sendCall = sender(CALL);
  const pending = new Map();
  const listeners = new Map();
  let nextCall = 1, nextListener = 1;

  // ArrayBuffers and typed arrays (also of a same-origin frame) travel as raw bytes.
  const bytesOf = (v) => {
    if (v === null || typeof v !== 'object') return null;
    if (ArrayBuffer.isView(v)) return new Uint8Array(v.buffer, v.byteOffset, v.byteLength);
    if (Object.prototype.toString.call(v) === '[object ArrayBuffer]') return new Uint8Array(v);
    return null;
  };
  const binary = (u8) => {
    let s = '';
    for (let i = 0; i < u8.length; i += 0x8000) s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    return s;
  };
  const errorText = (e) => (e && typeof e.message === 'string') ? e.message : String(e);

  // A call goes to the relay as one text that is neither escaped nor parsed again on the way:
  // 'j' (JSON arguments) or 'b' (bytes, one character each), the call's number and the name's
  // length, each ending in a space, then the name and the arguments.
  const invoke = (name, args) => new Promise((resolve, reject) => {
    let message;
    const id = nextCall++;
    try {
      if (typeof name !== 'string') throw new TypeError('the command name must be a string');
      const bytes = bytesOf(args);
      let payload;
      if (bytes) {
        payload = binary(bytes);
      } else {
        const text = JSON.stringify(args === undefined ? {} : args);
        payload = text === undefined ? 'null' : text;
      }
      message = (bytes ? 'b' : 'j') + id + ' ' + name.length + ' ' + name + payload;
    } catch (e) {
      reject(errorText(e));
      return;
    }
    pending.set(id, { resolve, reject });
    sendCall(message);
  });

  const listen = (event, handler) => {
    if (typeof handler !== 'function') return Promise.reject('the handler must be a function');
    const name = String(event);
    const id = nextListener++;
    if (!listeners.has(name)) listeners.set(name, new Map());
    listeners.get(name).set(id, handler);
    const unlisten = () => {
      const set = listeners.get(name);
      if (set && set.delete(id) && set.size === 0) listeners.delete(name);
    };
    return Promise.resolve(unlisten);
  };

  // "{id}:{1|0}{text}": the JSON reply, or the error text the call rejects with.
  doc.addEventListener(REPLY, (e) => {
    const d = e.detail;
    if (typeof d !== 'string') return;
    at = 0;
    const id = number(d, 58 /* : */);
    const p = pending.get(id);
    if (!p) return;
    pending.delete(id);
    const text = d.slice(at + 1);
    if (d.charCodeAt(at) !== 49 /* 1 */) { p.reject(text); return; }
    let value;
    try { value = JSON.parse(text); } catch (err) { p.reject('the reply is not JSON: ' + errorText(err)); return; }
    p.resolve(value);
  });

  // [event, payload JSON text]
  doc.addEventListener(EVENT, (e) => {
    let event, payload;
    try {
      const d = JSON.parse(e.detail);
      event = String(d[0]);
      payload = JSON.parse(d[1]);
    } catch (err) { return; }
    const set = listeners.get(event);
    if (!set) return;
    for (const handler of Array.from(set.values())) {
      try { handler({ event, payload }); } catch (err) { setTimeout(() => { throw err; }); }
    }
  });

  Object.defineProperty(window, '__shell', {
    value: Object.freeze({ invoke, listen }), writable: false, enumerable: false, configurable: false,
  });
)JS";

// Isolated world, top frame only. The only script that reaches the native handler; it sends the
// page's address and its document's origin with each call. The origin is the document's own
// (self.origin), not one derived from the address: a page served with a CSP sandbox has the
// front-end's address but an opaque origin ("null").
constexpr const char* kRelayBody = R"JS(
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.shell;
  if (!handler) return;
  const sendReply = sender(REPLY);
  // "{id}:{1|0}{text}": the native side's reply as it came, or an error text.
  const answer = (id, text) => sendReply(id + ':0' + text);
  // The page's address and origin, percent-encoded again only when they change.
  const encoder = () => {
    let raw, encoded;
    return (text) => (text === raw ? encoded : (encoded = encodeURIComponent(raw = text)));
  };
  const encodedUrl = encoder(), encodedOrigin = encoder();
  const errorText = (e) => (e && typeof e.message === 'string') ? e.message : String(e);

  // A call in the shim's framing, or one made by hand as the JSON text of { id, name, args } or
  // { id, name, bytes }.
  doc.addEventListener(CALL, (e) => {
    const d = e.detail;
    if (typeof d !== 'string') return;
    let id, name, bytes, payload;
    const kind = d.charCodeAt(0);
    if (kind === 106 /* j */ || kind === 98 /* b */) {
      at = 1;
      id = number(d, 32 /* space */);
      const length = id < 0 ? -1 : number(d, 32);
      const end = at + length;
      if (length < 0 || end > d.length) return;
      name = d.slice(at, end);
      payload = d.slice(end);
      bytes = kind === 98;
    } else {
      let call;
      try { call = JSON.parse(d); } catch (err) { return; }
      if (call === null || typeof call !== 'object' || !Number.isSafeInteger(call.id)) return;
      id = call.id;
      name = String(call.name);
      bytes = typeof call.bytes === 'string';
      payload = bytes ? call.bytes : call.args;
    }
    // One text, which the native side reads in one step: 'j' (JSON arguments) or 'b' (bytes),
    // the name, address and origin percent-encoded one to a line, then the arguments' JSON text or
    // the bytes in base64. A lone surrogate in the name becomes U+FFFD, as it cannot be encoded.
    let message;
    try {
      message = (bytes ? 'b' : 'j') +
        encodeURIComponent(name.toWellFormed()) + '\n' + encodedUrl(String(location.href)) + '\n' +
        encodedOrigin(String(self.origin)) + '\n' + (bytes ? btoa(payload) : String(payload));
    } catch (err) {
      answer(id, 'the call cannot be sent: ' + errorText(err));
      return;
    }
    handler.postMessage(message).then(
      (r) => {
        if (typeof r === 'string' && r.length > 0) sendReply(id + ':' + r);
        else answer(id, 'the shell gave no answer to ' + name);
      },
      (err) => answer(id, errorText(err)));
  });

  // Called by the native side in this world of the top frame.
  globalThis.__mirvakPush = (event, payload) =>
    doc.dispatchEvent(new CustomEvent(EVENT, { detail: JSON.stringify([event, payload]) }));
)JS";

constexpr const char* kPushBody = "if (typeof __mirvakPush === 'function') __mirvakPush(event, payload);";

// One world's whole script: its body after the part both worlds share, in a strict closure.
std::string world_script(const char* body) {
  return std::string("(() => {\n  'use strict';") + kWorldsCommon + body + "})();";
}

// One pending reply to a page. Dropping it unanswered lets WebKit answer undefined, which the
// relay turns into a rejection: a page's promise never hangs.
class PendingReply {
 public:
  PendingReply(WebKitScriptMessageReply* reply, JSCContext* context)
      : reply_(webkit_script_message_reply_ref(reply)), context_(JSC_CONTEXT(g_object_ref(context))) {}
  ~PendingReply() {
    webkit_script_message_reply_unref(reply_);
    g_object_unref(context_);
  }
  PendingReply(const PendingReply&) = delete;
  PendingReply& operator=(const PendingReply&) = delete;

  // Main thread.
  void send(const Reply& r) {
    // Built once, in a buffer the bytes then own: a reply may be large.
    auto* text = new std::string();
    text->reserve(r.text.size() + 1);
    text->push_back(r.ok ? '1' : '0');
    if (core::is_valid_utf8(r.text) && r.text.find('\0') == std::string::npos)
      text->append(r.text);
    else
      text->append(valid_utf8(r.text));
    GBytes* bytes = g_bytes_new_with_free_func(text->data(), text->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, text);
    JSCValue* value = jsc_value_new_string_from_bytes(context_, bytes);
    g_bytes_unref(bytes);
    webkit_script_message_reply_return_value(reply_, value);
    g_object_unref(value);
  }

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

struct Handler {
  std::string label;
  Route route;
  std::thread::id main_thread;
};

struct Message {
  std::string name;
  std::string url;
  std::string origin;
  Payload payload;
};

Payload bytes_payload(std::string_view base64) {
  std::vector<std::uint8_t> out(base64.size() / 4 * 3 + 3);
  gint state = 0;
  guint save = 0;
  out.resize(g_base64_decode_step(base64.data(), base64.size(), out.data(), &state, &save));
  return Payload::from_bytes(std::move(out));
}

using Bytes = std::unique_ptr<GBytes, decltype(&g_bytes_unref)>;

std::string_view view_of(const Bytes& bytes) {
  gsize size = 0;
  const auto* data = bytes ? static_cast<const char*>(g_bytes_get_data(bytes.get(), &size)) : nullptr;
  return data ? std::string_view(data, size) : std::string_view();
}

// The relay's message, read as one text. An object would be copied member by member into a value
// on each side and read back one property at a time, which cost more than all the rest of a call.
Message decode(JSCValue* message) {
  if (!jsc_value_is_string(message)) throw core::Error("the bridge message is not a text");
  const Bytes raw(jsc_value_to_string_as_bytes(message), g_bytes_unref);
  std::string_view rest = view_of(raw);
  const char kind = rest.empty() ? '\0' : rest.front();
  if (kind != 'j' && kind != 'b') throw core::Error("the bridge message is of no known kind");
  rest.remove_prefix(1);
  // Percent-encoded, so a line ends at the first line break.
  auto line = [&rest]() {
    const std::size_t end = rest.find('\n');
    if (end == std::string_view::npos)
      throw core::Error("the bridge message has no command name, address or origin");
    const Bytes text(g_uri_unescape_bytes(rest.data(), static_cast<gssize>(end), nullptr, nullptr), g_bytes_unref);
    if (!text) throw core::Error("the bridge message has a line that is not percent-encoded");
    rest.remove_prefix(end + 1);
    return std::string(view_of(text));
  };
  std::string name = line();
  std::string url = line();
  std::string origin = line();
  return Message{std::move(name), std::move(url), std::move(origin),
                 kind == 'b' ? bytes_payload(rest) : Payload::from_json_text(std::string(rest))};
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply, gpointer data) {
  auto* h = static_cast<Handler*>(data);
  std::thread::id main_thread = h->main_thread;
  // The last holder may be a worker thread; WebKit's reply is released on the main thread.
  std::shared_ptr<PendingReply> pending(new PendingReply(reply, jsc_value_get_context(message)),
                                        [main_thread](PendingReply* p) {
                                          if (std::this_thread::get_id() == main_thread) {
                                            delete p;
                                            return;
                                          }
                                          post_to_main([p] { delete p; });
                                        });
  Responder responder([pending, main_thread](Reply r) {
    if (std::this_thread::get_id() == main_thread) {
      pending->send(r);
      return;
    }
    // A command answered from a worker: WebKit is spoken to on the main thread only.
    post_to_main([pending, r = std::move(r)] { pending->send(r); });
  });
  try {
    Message m = decode(message);
    // The document's own origin, as the page's security checks see it; an opaque one has none.
    // The gate also holds it against the address, so a sandboxed page never passes as its URL's.
    if (m.origin == "null") m.origin.clear();
    h->route(CommandCall{std::move(m.name), std::move(m.payload), h->label, std::move(m.url), std::move(m.origin),
                         responder});
  } catch (const std::exception& e) {
    // Exceptions never travel back into WebKit.
    log::warn(log::targets::shell, "bridge message from window {} refused: {}", h->label, core::error_text(e));
    if (!responder.answered()) responder.reject(core::error_text(e));
  }
  return TRUE;
}

}  // namespace

void install(WebKitUserContentManager* manager, std::string window_label, Route route) {
  auto* h = new Handler{std::move(window_label), std::move(route), std::this_thread::get_id()};
  g_signal_connect_data(manager, "script-message-with-reply-received::shell", G_CALLBACK(on_message), h,
                        [](gpointer p, GClosure*) { delete static_cast<Handler*>(p); }, GConnectFlags(0));
  if (!webkit_user_content_manager_register_script_message_handler_with_reply(manager, kHandler, kWorld))
    log::error(log::targets::shell, "the page bridge could not register its message handler");

  // Top frame only: a sub-frame given a relay would reach the handler with its own calls.
  static const std::string relay_script = world_script(kRelayBody);
  static const std::string shim_script = world_script(kShimBody);
  WebKitUserScript* relay = webkit_user_script_new_for_world(relay_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kWorld,
                                                             nullptr, nullptr);
  WebKitUserScript* shim = webkit_user_script_new(shim_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                  WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, relay);
  webkit_user_content_manager_add_script(manager, shim);
  webkit_user_script_unref(relay);
  webkit_user_script_unref(shim);
}

void push_event(WebKitWebView* view, const std::string& event, const std::string& payload_json) {
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE_VARDICT);
  g_variant_builder_add(&b, "{sv}", "event", g_variant_new_string(event.c_str()));
  g_variant_builder_add(&b, "{sv}", "payload", g_variant_new_string(payload_json.c_str()));
  webkit_web_view_call_async_javascript_function(view, kPushBody, -1, g_variant_builder_end(&b), kWorld, nullptr,
                                                 nullptr, nullptr, nullptr);
}

}  // namespace mirvak::shell::gtk::bridge
