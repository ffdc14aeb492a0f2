// The application's icon, drawn for Tarvilo (icons/make_icons.py): built into
// the program and given to GTK as the icon of every window that names none of
// its own, so the main window and the ones the pages open all show it.
#include <cstdio>

#include "shell/gtk_shell.h"

// The PNG's bytes, pulled in by the assembler.
asm(".section .rodata\n.balign 16\n.globl tarvilo_window_icon\n.hidden tarvilo_window_icon\ntarvilo_window_icon:\n"
    ".incbin \"" TARVILO_WINDOW_ICON_PNG "\"\n"
    ".globl tarvilo_window_icon_end\n.hidden tarvilo_window_icon_end\ntarvilo_window_icon_end:\n.byte 0\n.previous");
extern "C" const unsigned char tarvilo_window_icon[];
extern "C" const unsigned char tarvilo_window_icon_end[];

namespace tarvilo {

GdkPixbuf* decode_window_icon() {
  GInputStream* in = g_memory_input_stream_new_from_data(
      tarvilo_window_icon, static_cast<gssize>(tarvilo_window_icon_end - tarvilo_window_icon), nullptr);
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, &error);
  g_object_unref(in);
  if (error) {
    std::fprintf(stderr, "the window icon could not be decoded: %s\n", error->message);
    g_error_free(error);
  }
  return icon;
}

// Smaller sizes first: GDK writes the list into one X property and drops the
// sizes after the first that would not fit in a request (the 512-pixel
// picture alone does not), so the window manager gets every size that fits.
void set_default_window_icon() {
  GdkPixbuf* icon = decode_window_icon();
  if (!icon) return;
  GList* sizes = nullptr;
  for (int side : {16, 24, 32, 48, 64, 128, 256}) {
    sizes = g_list_append(sizes, gdk_pixbuf_scale_simple(icon, side, side, GDK_INTERP_BILINEAR));
  }
  sizes = g_list_append(sizes, icon);
  gtk_window_set_default_icon_list(sizes);
  g_list_free_full(sizes, g_object_unref);
}

}  // namespace tarvilo
