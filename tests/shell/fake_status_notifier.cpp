// A stand-in StatusNotifier watcher and host for tests, as a desktop panel that shows indicators
// runs one on the session bus. It takes the items that register and writes what each shows.
// argv[1]: a file, rewritten on each change, with one line for each item that registered:
//   {Id}\t{Status}\t{IconName}\t{IconThemePath}\t{Title}\t{XAyatanaLabel}
// Status is "gone" once the item left the bus. The file appears once the watcher owns its name.
// Ends on SIGTERM.
#include <gio/gio.h>
#include <glib-unix.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

// Acts as the session bus's StatusNotifier watcher and records what each registered item shows.
// Registration calls add entries to a shared item list, and that list only ever grows. A 100 ms
// timer asks each live entry for its properties over D-Bus. Each reply rewrites that entry's
// status line, and any change rewrites the whole file. The first, empty file is written only once
// the watcher name is acquired, so a reader can treat the file's existence as readiness.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)XML";

struct Item {
  std::string service, path;
  // Empty until the first properties reply arrives; otherwise one tab-separated status line.
  std::string line;  // what it shows, as written
};

std::string g_status_file;
GDBusConnection* g_bus = nullptr;
std::vector<Item> g_items;

// Writes to a temporary file and renames it over the target, so a reader never sees a partly
// written file.
void write_status() {
  const std::string tmp = g_status_file + ".tmp";
  {
    std::ofstream out(tmp);
    for (const auto& item : g_items) out << item.line << "\n";
  }
  std::rename(tmp.c_str(), g_status_file.c_str());
}

// Returns "" when the key is absent or its value is not a string, which keeps every line at six
// fields.
std::string text_of(GVariant* props, const char* key) {
  GVariant* v = g_variant_lookup_value(props, key, G_VARIANT_TYPE_STRING);
  if (!v) return "";
  std::string out = g_variant_get_string(v, nullptr);
  g_variant_unref(v);
  return out;
}

void on_properties(GObject* source, GAsyncResult* result, gpointer data) {
  // The position in g_items is captured when the call starts; since entries are never removed, it
  // still names the same item.
  const auto index = GPOINTER_TO_SIZE(data);
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  std::string line;
  if (!reply) {
    // The item is off the bus: keep its id, mark it gone.
    g_clear_error(&error);
    const std::string& old = g_items[index].line;
    // An item that never answered has no id to keep, so nothing is written for it.
    if (old.empty()) return;
    // For example "app\tActive\tic\t\tApp\t" becomes "app\tgone\t\t\t\t": the id, "gone", then
    // four empty fields.
    line = old.substr(0, old.find('\t')) + "\tgone\t\t\t\t";
  } else {
    GVariant* props = nullptr;
    g_variant_get(reply, "(@a{sv})", &props);
    line = text_of(props, "Id") + "\t" + text_of(props, "Status") + "\t" + text_of(props, "IconName") + "\t" +
           text_of(props, "IconThemePath") + "\t" + text_of(props, "Title") + "\t" + text_of(props, "XAyatanaLabel");
    g_variant_unref(props);
    g_variant_unref(reply);
  }
  // Only a changed line triggers a rewrite, so steady polling leaves the file untouched.
  if (line != g_items[index].line) {
    g_items[index].line = line;
    write_status();
  }
}

gboolean poll_items(gpointer) {
  for (std::size_t i = 0; i < g_items.size(); ++i) {
    // Items marked gone are no longer queried.
    if (g_items[i].line.find("\tgone\t") != std::string::npos) continue;
    // With NO_AUTO_START an item that left the bus is not restarted by activation, and the call
    // fails, which marks it gone.
    g_dbus_connection_call(g_bus, g_items[i].service.c_str(), g_items[i].path.c_str(),
                           "org.freedesktop.DBus.Properties", "GetAll", g_variant_new("(s)", "org.kde.StatusNotifierItem"), G_VARIANT_TYPE("(a{sv})"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, 1000, nullptr, on_properties, GSIZE_TO_POINTER(i));
  }
  return G_SOURCE_CONTINUE;
}

void on_method(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer) {
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* arg = nullptr;
    // With "&s" the string points into parameters and is not copied or freed here.
    g_variant_get(parameters, "(&s)", &arg);
    Item item;
    // Either an object path on the caller's connection or a bus name with the default path.
    item.service = arg[0] == '/' ? sender : arg;
    item.path = arg[0] == '/' ? arg : "/StatusNotifierItem";
    g_items.push_back(item);
  }
  // Every method returns an empty reply, and host registration records nothing.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* on_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name, GError**,
                      gpointer) {
  if (g_strcmp0(name, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  if (g_strcmp0(name, "ProtocolVersion") == 0) return g_variant_new_int32(0);
  // Any other property name gets the item list, each entry being service and path joined, gone
  // items included.
  GVariantBuilder b;
  g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
  for (const auto& item : g_items) g_variant_builder_add(&b, "s", (item.service + item.path).c_str());
  return g_variant_builder_end(&b);
}

// With no set-property handler, all properties stay read-only.
const GDBusInterfaceVTable kVTable = {on_method, on_property, nullptr, {}};

}  // namespace

int main(int argc, char** argv) {
  // Without a status file path, the process exits with 2.
  if (argc < 2) return 2;
  g_status_file = argv[1];
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  // Quitting the loop lets main run its cleanup and return 0.
  g_unix_signal_add(SIGTERM, +[](gpointer l) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(l));
    return G_SOURCE_REMOVE;
  }, loop);

  GError* error = nullptr;
  g_bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!g_bus) {
    std::fprintf(stderr, "fake_status_notifier: no session bus: %s\n", error->message);
    return 1;
  }
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  g_dbus_connection_register_object(g_bus, "/StatusNotifierWatcher", node->interfaces[0], &kVTable, nullptr, nullptr,
                                    nullptr);
  g_bus_own_name_on_connection(
      g_bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, gpointer) { write_status(); }, nullptr, nullptr, nullptr);
  g_timeout_add(100, poll_items, nullptr);
  g_main_loop_run(loop);
  g_dbus_node_info_unref(node);
  g_object_unref(g_bus);
  return 0;
}
