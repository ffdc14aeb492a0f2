// The icon built into the program decodes to the 512 x 512 RGBA picture the
// windows show.
#include <gtest/gtest.h>

#include "shell/gtk_shell.h"

namespace tarvilo {
namespace {

TEST(WindowIcon, DecodesTo512By512WithAlpha) {
  GdkPixbuf* icon = decode_window_icon();
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(icon), 512);
  EXPECT_EQ(gdk_pixbuf_get_height(icon), 512);
  EXPECT_EQ(gdk_pixbuf_get_n_channels(icon), 4);
  EXPECT_TRUE(gdk_pixbuf_get_has_alpha(icon));
  EXPECT_EQ(gdk_pixbuf_get_bits_per_sample(icon), 8);
  // Transparent corners around an opaque tile.
  const guchar* px = gdk_pixbuf_get_pixels(icon);
  const int stride = gdk_pixbuf_get_rowstride(icon);
  EXPECT_EQ(px[3], 0);
  EXPECT_EQ(px[256 * stride + 256 * 4 + 3], 255);
  g_object_unref(icon);
}

}  // namespace
}  // namespace tarvilo
