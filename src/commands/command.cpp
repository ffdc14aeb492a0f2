/*
 * Carries a request's answer back to its caller and reads its JSON arguments into C++ types. A
 * Reply holds the sink until the first answer empties it, and an unanswered one reports an error
 * when destroyed or overwritten. The Args readers share one path: find the key, check the JSON
 * type, check the range where one applies, then return a copy or an error text built by invalid().
 * Args only points at the request's JSON and window label, so both must outlive it.
 */
#include "commands/command.h"

#include <cmath>
#include <limits>

#include "core/paths.h"

namespace tarvilo {

Reply::Reply(Sink sink) : sink_(std::move(sink)) {}
// A moved-from std::function may still hold its target, so the source is cleared by hand;
// otherwise its destructor could answer the same request a second time.
Reply::Reply(Reply&& o) noexcept : sink_(std::move(o.sink_)) { o.sink_ = nullptr; }
Reply& Reply::operator=(Reply&& o) noexcept {
  if (this != &o) {
    // The handle being overwritten may still owe an answer, so that request is settled before its
    // sink is replaced.
    if (sink_) sink_(fail("request dropped without an answer"));
    sink_ = std::move(o.sink_);
    o.sink_ = nullptr;
  }
  return *this;
}
Reply::~Reply() {
  if (sink_) sink_(fail("request dropped without an answer"));
}

void Reply::answer(Result<Json> result) {
  if (!sink_) return;
  // The sink is emptied before it is called, so a nested or later answer() finds nothing to call.
  // The check and the move take no lock: only one thread at a time may use a handle.
  auto sink = std::move(sink_);
  sink_ = nullptr;
  sink(std::move(result));
}

std::string Args::invalid(std::string_view key, std::string_view reason) const {
  return "invalid args `" + std::string(key) + "` for command `" + std::string(command_) + "`: " + std::string(reason);
}

// Null means the key is absent or the arguments are not an object. A key holding JSON null still
// gives a pointer, which is how value() can return null while the optional readers test for it
// themselves.
const Json* Args::find(std::string_view key) const {
  if (!object_ || !object_->is_object()) return nullptr;
  auto it = object_->find(key);
  return it == object_->end() ? nullptr : &*it;
}

namespace {
const char* type_word(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return "a boolean";
    case Json::value_t::string: return "a string";
    case Json::value_t::array: return "a sequence";
    case Json::value_t::object: return "a map";
    case Json::value_t::number_float: return "a floating point number";
    // Signed and unsigned integers are separate JSON kinds; both land here.
    default: return "an integer";
  }
}
}  // namespace

// Declares j in the calling reader and returns from that reader when the key is missing. It
// expands to several statements, so it can't be the body of an unbraced if.
#define ARG_OR_MISSING(key)                                                   \
  const Json* j = find(key);                                                  \
  if (!j) return fail(invalid(key, "command " + std::string(command_) + " missing required key " + std::string(key)))

Result<std::string> Args::string(std::string_view key) const {
  ARG_OR_MISSING(key);
  if (!j->is_string()) return fail(invalid(key, std::string("invalid type: ") + type_word(*j) + ", expected a string"));
  return j->get<std::string>();
}

Result<std::filesystem::path> Args::path(std::string_view key) const {
  auto s = string(key);
  if (!s) return fail(s.error());
  auto p = path_from_arg(*s);
  if (!p) return fail(invalid(key, p.error()));
  return *p;
}

Result<bool> Args::boolean(std::string_view key) const {
  ARG_OR_MISSING(key);
  if (!j->is_boolean()) return fail(invalid(key, std::string("invalid type: ") + type_word(*j) + ", expected a boolean"));
  return j->get<bool>();
}

Result<int64_t> Args::i64(std::string_view key) const {
  ARG_OR_MISSING(key);
  // Unsigned must be tested first, because is_number_integer() is also true for it:
  // 9223372036854775808 would otherwise be read as a negative number instead of being refused.
  if (j->is_number_unsigned()) {
    auto v = j->get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
      return fail(invalid(key, "invalid value: integer `" + std::to_string(v) + "`, expected i64"));
    return static_cast<int64_t>(v);
  }
  if (j->is_number_integer()) return j->get<int64_t>();
  return fail(invalid(key, std::string("invalid type: ") + type_word(*j) + ", expected i64"));
}

Result<uint64_t> Args::u64(std::string_view key) const {
  ARG_OR_MISSING(key);
  if (j->is_number_unsigned()) return j->get<uint64_t>();
  // A non-negative number can also be stored as signed, for instance when the JSON was built in
  // code; 5 is accepted either way, while -5 falls through to the range error.
  if (j->is_number_integer() && j->get<int64_t>() >= 0) return static_cast<uint64_t>(j->get<int64_t>());
  if (j->is_number_integer())
    return fail(invalid(key, "invalid value: integer `" + std::to_string(j->get<int64_t>()) + "`, expected u64"));
  return fail(invalid(key, std::string("invalid type: ") + type_word(*j) + ", expected u64"));
}

Result<uint32_t> Args::u32(std::string_view key) const {
  auto v = u64(key);
  if (!v) return fail(v.error());
  // 4294967295 passes and 4294967296 is refused, rather than being cut to 0 by the cast.
  if (*v > std::numeric_limits<uint32_t>::max())
    return fail(invalid(key, "invalid value: integer `" + std::to_string(*v) + "`, expected u32"));
  return static_cast<uint32_t>(*v);
}

Result<double> Args::number(std::string_view key) const {
  ARG_OR_MISSING(key);
  // Integers are accepted too; those beyond 2^53 may be rounded by the conversion to double.
  if (!j->is_number()) return fail(invalid(key, std::string("invalid type: ") + type_word(*j) + ", expected f64"));
  return j->get<double>();
}

Result<std::vector<std::string>> Args::strings(std::string_view key, size_t most) const {
  ARG_OR_MISSING(key);
  if (!j->is_array()) return fail(invalid(key, std::string("invalid type: ") + type_word(*j) + ", expected a sequence"));
  if (j->size() > most)
    return fail(invalid(key, std::to_string(j->size()) + " entries, at most " + std::to_string(most) +
                                 " in one call"));
  std::vector<std::string> out;
  out.reserve(j->size());
  for (const auto& e : *j) {
    if (!e.is_string()) return fail(invalid(key, std::string("invalid type: ") + type_word(e) + ", expected a string"));
    out.push_back(e.get<std::string>());
  }
  return out;
}

Result<std::vector<std::filesystem::path>> Args::paths(std::string_view key) const {
  // Uses the default limit of strings(), so the list length is not bounded here. One unusable path
  // fails the whole list.
  auto list = strings(key);
  if (!list) return fail(list.error());
  std::vector<std::filesystem::path> out;
  out.reserve(list->size());
  for (auto& s : *list) {
    auto p = path_from_arg(s);
    if (!p) return fail(invalid(key, p.error()));
    out.push_back(std::move(*p));
  }
  return out;
}

bool json_deeper_than(const Json& j, size_t limit) {
  // A scalar has depth 0 and a container 1 more than its parent. For [[1]] the outer array is
  // pushed with 1 and the inner with 2, so limit 1 gives true and limit 2 gives false.
  std::vector<std::pair<const Json*, size_t>> stack{{&j, j.is_structured() ? 1 : 0}};
  while (!stack.empty()) {
    auto [v, depth] = stack.back();
    stack.pop_back();
    if (depth > limit) return true;
    if (!v->is_structured()) continue;
    for (const auto& child : *v)
      if (child.is_structured()) stack.emplace_back(&child, depth + 1);
  }
  return false;
}

static std::string too_deep() { return "nested deeper than " + std::to_string(kMaxArgumentDepth) + " levels"; }

Result<Json> Args::value(std::string_view key) const {
  ARG_OR_MISSING(key);
  // Checked before the copy below, since copying a JSON value itself recurses level by level.
  if (json_deeper_than(*j, kMaxArgumentDepth)) return fail(invalid(key, too_deep()));
  return *j;
}

Result<std::optional<std::string>> Args::optional_string(std::string_view key) const {
  const Json* j = find(key);
  // Only absence and null count as "not given"; a value of the wrong type is still an error from
  // the plain reader.
  if (!j || j->is_null()) return std::optional<std::string>{};
  auto s = string(key);
  if (!s) return fail(s.error());
  return std::optional<std::string>(std::move(*s));
}

Result<std::optional<bool>> Args::optional_boolean(std::string_view key) const {
  const Json* j = find(key);
  if (!j || j->is_null()) return std::optional<bool>{};
  auto b = boolean(key);
  if (!b) return fail(b.error());
  return std::optional<bool>(*b);
}

Result<std::optional<Json>> Args::optional_value(std::string_view key) const {
  const Json* j = find(key);
  if (!j || j->is_null()) return std::optional<Json>{};
  if (json_deeper_than(*j, kMaxArgumentDepth)) return fail(invalid(key, too_deep()));
  return std::optional<Json>(*j);
}

Result<Channel> Args::channel(std::string_view key) const {
  ARG_OR_MISSING(key);
  auto it = j->is_object() ? j->find("__channel__") : j->end();
  // The object test comes first, so the iterator is compared and read only for objects. An id
  // above the int64 maximum turns negative in get<int64_t>() and is refused as well.
  if (!j->is_object() || it == j->end() || !it->is_number_integer() || it->get<int64_t>() < 0)
    return fail(invalid(key, "expected a channel"));
  // The label is copied, so the channel can outlive the request, but the shell is kept as a bare
  // pointer and must live longer than the channel.
  return Channel(window_ ? *window_ : std::string(), static_cast<uint64_t>(it->get<int64_t>()), shell_);
}

#undef ARG_OR_MISSING

}  // namespace tarvilo
