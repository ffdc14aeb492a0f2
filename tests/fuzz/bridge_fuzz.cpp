// The command bridge's reading of a page message: the nesting bound, the
// parse, the argument readers, the answer text, and the checks of what a page
// asks the shell for (a context menu, a window's page, a web address). An
// accepted message must be bounded in depth, readable by every argument
// reader and answerable; an accepted address is one clean address that
// normalises to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "shell/bridge_message.h"
#include "shell/configuration.h"
#include "shell/web_address.h"

namespace {

void check_address(std::string_view text) {
  auto address = tarvilo::normalised_web_address(text);
  if (!address) return;
  for (unsigned char c : *address)
    if (c <= ' ' || c >= 0x7F) std::abort();
  auto again = tarvilo::normalised_web_address(*address);
  if (!again || *again != *address) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarvilo;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto request = parse_bridge_request(text);
  if (!request) {
    (void)bridge_answer_text(fail(request.error()));
    return 0;
  }
  if (json_deeper_than(request->args, kMaxMessageDepth)) std::abort();
  (void)clipped_for_message(request->cmd);
  (void)is_native_only_event(request->cmd);
  check_address(request->cmd);
  (void)check_popup_menu(request->args);
  static const AppConfiguration config = build_static_configuration();
  std::string window = "main";
  Args args(request->cmd, &request->args, &window, nullptr);
  if (request->args.is_object()) {
    for (const auto& [key, value] : request->args.items()) {
      (void)args.value(key);
      (void)args.optional_value(key);
      (void)args.string(key);
      (void)args.path(key);
      (void)args.u64(key);
      (void)args.number(key);
      (void)args.strings(key);
      (void)args.strings(key, 2);
      (void)args.channel(key);
      if (value.is_string()) {
        check_address(value.get_ref<const std::string&>());
        (void)page_window_url(config, key, value.get_ref<const std::string&>());
      }
      (void)check_popup_menu(value);
    }
  }
  (void)bridge_answer_text(request->args);
  return 0;
}
