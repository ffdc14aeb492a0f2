// Collects the answers that requests through the dispatcher give, from
// whichever thread answers, and counts them so that a second answer to one
// request would show.
#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "commands/command_table.h"

namespace tarvilo::testing {

struct Answers {
  std::mutex m;
  std::condition_variable cv;
  std::vector<Result<Json>> got;

  Reply reply() {
    return Reply([this](Result<Json> r) {
      std::lock_guard lock(m);
      got.push_back(std::move(r));
      cv.notify_all();
    });
  }
  // False when fewer than n answers came within a time no healthy run needs.
  bool wait_for(size_t n) {
    std::unique_lock lock(m);
    return cv.wait_for(lock, std::chrono::seconds(300), [&] { return got.size() >= n; });
  }
};

// Dispatches one request (name must outlive the call, as a literal does) and
// waits for its answer.
inline Result<Json> call_command(Dispatcher& d, std::string_view name, Json args) {
  Answers answers;
  Request request{name, std::move(args), "main", answers.reply()};
  if (!dispatch_command(d, request)) return fail("not a command");
  if (!answers.wait_for(1)) return fail("no answer");
  std::lock_guard lock(answers.m);
  return answers.got[0];
}

}  // namespace tarvilo::testing
