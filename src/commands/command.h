// One command request and its answer, as the dispatcher hands them to a
// handler. Handlers are plain functions: Result<Json> handler(CommandContext&).
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "commands/managed.h"
#include "commands/shell_api.h"
#include "core/json.h"
#include "core/result.h"

namespace tarvilo {

// The answer channel of one request: answers exactly once, from any thread.
// A handle dropped unanswered answers an error so no Promise hangs.
class Reply {
 public:
  using Sink = std::function<void(Result<Json>)>;
  Reply() = default;
  explicit Reply(Sink sink);
  Reply(Reply&&) noexcept;
  Reply& operator=(Reply&&) noexcept;
  Reply(const Reply&) = delete;
  Reply& operator=(const Reply&) = delete;
  ~Reply();

  void answer(Result<Json> result);
  bool answered() const { return !sink_; }

 private:
  Sink sink_;
};

// A progress channel created by the front-end; send() from any thread.
class Channel {
 public:
  Channel() = default;
  Channel(std::string window, uint64_t id, Shell* shell) : window_(std::move(window)), id_(id), shell_(shell) {}
  void send(const Json& message) const {
    if (shell_) shell_->channel_send(window_, id_, message);
  }
  uint64_t id() const { return id_; }

 private:
  std::string window_;
  uint64_t id_ = 0;
  Shell* shell_ = nullptr;
};

// Deepest nesting an argument value may have: the readers that take a value
// further (records, settings) recurse per level.
inline constexpr size_t kMaxArgumentDepth = 128;
// Whether a value nests deeper than limit; walks without recursion.
bool json_deeper_than(const Json& j, size_t limit);

// The most paths one call of a command over a whole listing may name: far
// beyond any real folder, even an archive listed with its subfolders, so
// only a runaway caller meets it, and it is refused before any work.
inline constexpr size_t kMaxPathsPerCall = 200'000;

// Typed reading of the JSON arguments; a missing key or a wrong type gives
// the invalid-argument text naming the command and the key.
class Args {
 public:
  Args(std::string_view command, const Json* object, const std::string* window, Shell* shell)
      : command_(command), object_(object), window_(window), shell_(shell) {}

  Result<std::string> string(std::string_view key) const;
  Result<std::filesystem::path> path(std::string_view key) const;
  Result<bool> boolean(std::string_view key) const;
  Result<int64_t> i64(std::string_view key) const;
  Result<uint64_t> u64(std::string_view key) const;
  Result<uint32_t> u32(std::string_view key) const;
  Result<double> number(std::string_view key) const;
  // At most `most` texts; a longer list is refused before any is copied.
  Result<std::vector<std::string>> strings(std::string_view key, size_t most = SIZE_MAX) const;
  Result<std::vector<std::filesystem::path>> paths(std::string_view key) const;
  // Any JSON value present under key (null included).
  Result<Json> value(std::string_view key) const;
  // Absent or null gives nullopt; otherwise as the plain reader.
  Result<std::optional<std::string>> optional_string(std::string_view key) const;
  Result<std::optional<bool>> optional_boolean(std::string_view key) const;
  Result<std::optional<Json>> optional_value(std::string_view key) const;
  // A front-end channel: {"__channel__": id}.
  Result<Channel> channel(std::string_view key) const;

  // The invalid-argument text for key with a reason.
  std::string invalid(std::string_view key, std::string_view reason) const;
  std::string_view command() const { return command_; }

 private:
  const Json* find(std::string_view key) const;
  std::string_view command_;
  const Json* object_;
  const std::string* window_;
  Shell* shell_;
};

struct CommandContext {
  std::string_view command;
  Args args;
  std::string window;        // label of the calling window
  ManagedStates* states;     // injected managed states
  Shell* shell;              // the application handle; never null in the app
  // The request's answer, for an in-place command that must not make the
  // window's thread wait: it may take the reply and answer later from
  // another thread (what it returns is then dropped). Null outside the
  // dispatcher and for task commands.
  Reply* reply = nullptr;

  template <class T>
  T& state() const { return states->get<T>(); }
};

}  // namespace tarvilo
