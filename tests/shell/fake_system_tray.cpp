// A stand-in system tray for tests: an XEmbed tray manager, as a desktop panel runs one. It
// holds the display's tray selection and embeds every icon that asks to dock.
// argv[1]: a file holding the number of icons embedded now, rewritten on each change; it
// appears once the tray holds the selection. Ends on SIGTERM.
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <gtk/gtkx.h>

#include <cstdio>
#include <fstream>
#include <string>

namespace {

constexpr long kRequestDock = 0;

std::string g_status_file;
int g_embedded = 0;
Atom g_opcode = None;
GtkWidget* g_box = nullptr;

void write_status() {
  const std::string tmp = g_status_file + ".tmp";
  std::ofstream(tmp) << g_embedded << "\n";
  std::rename(tmp.c_str(), g_status_file.c_str());
}

GdkFilterReturn on_xevent(GdkXEvent* native, GdkEvent*, gpointer) {
  auto* xe = static_cast<XEvent*>(native);
  if (xe->type != ClientMessage || xe->xclient.message_type != g_opcode) return GDK_FILTER_CONTINUE;
  if (xe->xclient.data.l[1] != kRequestDock) return GDK_FILTER_REMOVE;
  GtkWidget* socket = gtk_socket_new();
  gtk_widget_set_size_request(socket, 24, 24);
  g_signal_connect(socket, "plug-added", G_CALLBACK(+[](GtkSocket*, gpointer) {
                     ++g_embedded;
                     write_status();
                   }),
                   nullptr);
  g_signal_connect(socket, "plug-removed", G_CALLBACK(+[](GtkSocket*, gpointer) -> gboolean {
                     --g_embedded;
                     write_status();
                     return FALSE;  // the socket goes with its icon
                   }),
                   nullptr);
  gtk_box_pack_start(GTK_BOX(g_box), socket, FALSE, FALSE, 0);
  gtk_widget_show(socket);
  gtk_socket_add_id(GTK_SOCKET(socket), static_cast<Window>(xe->xclient.data.l[2]));
  return GDK_FILTER_REMOVE;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fake_system_tray STATUS-FILE\n");
    return 2;
  }
  g_status_file = argv[1];
  gtk_init(&argc, &argv);
  GdkDisplay* display = gdk_display_get_default();
  if (!GDK_IS_X11_DISPLAY(display)) return 3;
  Display* x = GDK_DISPLAY_XDISPLAY(display);

  GtkWidget* panel = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(panel), "fake system tray");
  g_box = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
  gtk_container_add(GTK_CONTAINER(panel), g_box);
  gtk_widget_show_all(panel);
  GdkWindow* owner = gtk_widget_get_window(panel);

  const int screen = gdk_x11_screen_get_screen_number(gdk_display_get_default_screen(display));
  const std::string selection_name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  const Atom selection = gdk_x11_get_xatom_by_name_for_display(display, selection_name.c_str());
  g_opcode = gdk_x11_get_xatom_by_name_for_display(display, "_NET_SYSTEM_TRAY_OPCODE");
  const Time now = gdk_x11_get_server_time(owner);
  XSetSelectionOwner(x, selection, GDK_WINDOW_XID(owner), now);
  if (XGetSelectionOwner(x, selection) != GDK_WINDOW_XID(owner)) {
    std::fprintf(stderr, "fake_system_tray: another tray holds %s\n", selection_name.c_str());
    return 4;
  }
  gdk_window_add_filter(owner, on_xevent, nullptr);

  // Icons already waiting learn of the new tray from this announcement.
  const Window root = GDK_WINDOW_XID(gdk_screen_get_root_window(gdk_display_get_default_screen(display)));
  XClientMessageEvent manager{};
  manager.type = ClientMessage;
  manager.window = root;
  manager.message_type = gdk_x11_get_xatom_by_name_for_display(display, "MANAGER");
  manager.format = 32;
  manager.data.l[0] = static_cast<long>(now);
  manager.data.l[1] = static_cast<long>(selection);
  manager.data.l[2] = static_cast<long>(GDK_WINDOW_XID(owner));
  XSendEvent(x, root, False, StructureNotifyMask, reinterpret_cast<XEvent*>(&manager));
  XFlush(x);

  write_status();
  gtk_main();
}
