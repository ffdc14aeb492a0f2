/*
 * Drops the inspector variables from the process environment; an inspector build leaves both
 * untouched.
 */
#include "shell/inspector.h"

#include <glib.h>

namespace tarvilo {

void close_inspector_servers(bool inspector_built, bool automation) {
  if (inspector_built) return;
  g_unsetenv(kInspectorHttpServerVariable);
  if (!automation) g_unsetenv(kInspectorServerVariable);
}

}  // namespace tarvilo
