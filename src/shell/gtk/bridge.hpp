#pragma once

// The page bridge of a web view: window.__shell in the top frame, the native message handler
// that turns a page's call into a CommandCall, and the push of events to the page.
//
// Shape: a relay runs in an isolated script world of the top frame and is the only script that
// can reach the native handler (the handler is registered in that world alone). The page's shim,
// in the main world of the top frame, talks to the relay through DOM events carrying texts.
// Neither is injected into sub-frames: a cross-origin frame finds no window.__shell, no
// window.webkit, and the top document closed to it, so it reaches nothing. A same-origin frame
// can use its parent's window.__shell; its calls are then the top page's. The relay sends the
// top page's address and origin with each call, read in its own world where page scripts cannot
// tamper with them, and hands each call to the native side as one text. Replies and event
// payloads travel as JSON text and are parsed by the shim, so member order is kept.

#include <functional>
#include <string>

#include "shell/command.hpp"

typedef struct _WebKitUserContentManager WebKitUserContentManager;
typedef struct _WebKitWebView WebKitWebView;

namespace mirvak::shell::gtk::bridge {

// Every call of a page goes here, on the main thread; the call must be answered once.
using Route = std::function<void(CommandCall)>;

// Adds the scripts and the message handler to a web view's content manager, before the view
// loads anything. Main thread. Replies answered from another thread are sent from the main
// thread.
void install(WebKitUserContentManager* manager, std::string window_label, Route route);

// Delivers an event to the listeners of the view's top page; dropped when the page has no bridge
// (yet). Main thread; the texts must be UTF-8.
void push_event(WebKitWebView* view, const std::string& event, const std::string& payload_json);

}  // namespace mirvak::shell::gtk::bridge
