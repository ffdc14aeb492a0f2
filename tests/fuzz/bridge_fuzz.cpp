// The command bridge's reading of a page message: the nesting bound, the
// parse, the argument readers and the answer text. An accepted message must
// be bounded in depth, readable by every argument reader and answerable.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "commands/command.h"
#include "shell/bridge_message.h"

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
      (void)args.channel(key);
    }
  }
  (void)bridge_answer_text(request->args);
  return 0;
}
