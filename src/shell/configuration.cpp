#include "shell/configuration.h"

#ifndef TARVILO_MAKER_HOST
#define TARVILO_MAKER_HOST "tarvilo.invalid"
#endif
#ifndef TARVILO_UPDATE_PUBKEY
// No signing key is supplied to development builds: every package is refused.
#define TARVILO_UPDATE_PUBKEY ""
#endif

namespace tarvilo {

std::string maker_host() { return TARVILO_MAKER_HOST; }

AppConfiguration build_static_configuration() {
  AppConfiguration c;
  c.product_name = "Tarvilo";
  c.version = "0.3.1";
  c.identifier = "dev.local.lenscradle";
  c.windows.push_back(WindowDefinition{"main", "/index.html", "Tarvilo", 1400, 900, 800, 600});
  // The four front-end windows share one broad set; what reaches outside the
  // application (the web, a relaunch, an update) belongs to "main" alone. The
  // manual is in neither set.
  c.permissions.push_back(PermissionSet{
      "shared",
      {"main", "compare", "contact-sheet", "settings"},
      {"app", "event", "image", "menu", "path", "resources", "tray", "webview", "window", "dialog"},
      {}});
  c.permissions.push_back(PermissionSet{
      "main-only", {"main"}, {"opener", "process", "updater"}, {"https://" + maker_host() + "/*"}});
  c.updater.endpoints = {"https://" + maker_host() + "/updates/stable.json"};
  c.updater.public_key = TARVILO_UPDATE_PUBKEY;
  c.updater.install_mode = "passive";
  return c;
}

}  // namespace tarvilo
