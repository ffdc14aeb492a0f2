// Shared pieces of the Nikon tests: the real helper folder of the build,
// running a program as a process with extra environment, fixtures on disk,
// and reading renders back.
#pragma once
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "fixtures/nikon_raw.h"
#include "imaging/codecs/codecs.h"
#include "tests/support/temp_dir.h"

// Supplies paths into the built kit folder, a way to run a program and capture what it prints, and
// helpers that write raw fixtures and measure finished pictures. A render is read by read_png,
// which passes the file's bytes to the decoder, and mean_of then averages a part of the image.
// Most failures come back as plain values a test can compare, such as exit code -1, size 0 or
// empty text, but read_png throws. The environ declaration stays outside the namespace so that it
// names the C library's variable.
extern char** environ;

namespace tarvilo::testing {

inline std::filesystem::path real_sdk_dir() { return TARVILO_NIKON_SDK_DIR; }
inline std::filesystem::path real_helper() { return real_sdk_dir() / "SdkRunner.app/Contents/MacOS/sdkrunner"; }
inline std::filesystem::path real_profile() { return real_sdk_dir() / "Profiles/NKsRGB.icm"; }

struct ProcessResult {
  // Stays -1 when the pipes or the process could not be made, and is also the answer for a child
  // ended by a signal; a normal exit gives 0 to 255.
  int exit_code = -1;
  std::string out, err;
};

// Runs program with args; env entries are added to (or replace) the
// inherited environment.
inline ProcessResult run_process(const std::filesystem::path& program, const std::vector<std::string>& args,
                                 const std::map<std::string, std::string>& env = {}) {
  std::vector<std::string> env_text;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // Leaves out inherited names that env sets, so that the child does not see the same variable
    // twice with different values.
    if (!env.count(name)) env_text.push_back(entry);
  }
  for (const auto& [k, v] : env) env_text.push_back(k + "=" + v);
  // Pointers are taken only once env_text is complete: a later push_back could move the strings
  // and leave them dangling. The same holds for argv below.
  std::vector<char*> envp;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_text{program.string()};
  argv_text.insert(argv_text.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  int out[2], err[2];
  if (pipe(out) != 0 || pipe(err) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_adddup2(&fa, err[1], 2);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  posix_spawn_file_actions_addclose(&fa, err[0]);
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  // The parent must drop its write ends, or the reads below would never meet end of file and the
  // loop would not finish.
  close(out[1]);
  close(err[1]);
  ProcessResult r;
  if (rc != 0) {
    close(out[0]);
    close(err[0]);
    return r;
  }
  int fds[2] = {out[0], err[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  char buf[8192];
  // Both pipes are drained together. Reading one to its end first could hang, with the child
  // blocked on the other one once it is full.
  while (fds[0] >= 0 || fds[1] >= 0) {
    // poll skips negative descriptors and reports no events for them, so a stream set to -1 drops
    // out while the other goes on.
    pollfd p[2] = {{fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}};
    if (poll(p, 2, -1) < 0) break;
    for (int i = 0; i < 2; ++i) {
      // Any event counts, not just POLLIN, because a closed pipe may report only POLLHUP and still
      // has to be read to see its end.
      if (fds[i] < 0 || !p[i].revents) continue;
      const ssize_t n = read(fds[i], buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, size_t(n));
      } else {
        close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  int status = 0;
  waitpid(pid, &status, 0);
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

inline std::filesystem::path write_nikon_raw(const std::filesystem::path& path, const fixtures::NikonRawSpec& spec) {
  fixtures::write_file(path, fixtures::make_nikon_raw(spec));
  return path;
}

inline size_t file_size(const std::filesystem::path& p) {
  std::error_code ec;
  auto n = std::filesystem::file_size(p, ec);
  return ec ? 0 : size_t(n);
}

inline std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline codecs::Image read_png(const std::filesystem::path& p) {
  const std::string bytes = read_text(p);
  auto img = codecs::decode_png(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
  if (!img) throw std::runtime_error(img.error());
  return std::move(*img);
}

// Mean of each channel over a rectangle given in fractions of the picture.
struct Mean {
  double r = 0, g = 0, b = 0;
  double luma() const { return (r + g + b) / 3; }
};
inline Mean mean_of(const codecs::Image& img, double x0, double y0, double x1, double y1) {
  Mean m;
  size_t n = 0;
  const size_t bps = img.bytes_per_sample();
  for (uint32_t y = uint32_t(y0 * img.height); y < uint32_t(y1 * img.height); ++y)
    for (uint32_t x = uint32_t(x0 * img.width); x < uint32_t(x1 * img.width); ++x) {
      // Counts samples, not bytes. The cast makes the product size_t, so large pictures do not
      // overflow 32 bits.
      const size_t i = (size_t(y) * img.width + x) * img.channels;
      double c[3];
      // Sixteen-bit samples are brought to the 8-bit scale, 65535 / 257 being 255, so means of
      // both depths compare. The image needs at least three channels.
      for (int k = 0; k < 3; ++k)
        c[k] = bps == 2 ? img.samples16()[i + k] / 257.0 : img.pixels[i + k];
      m.r += c[0], m.g += c[1], m.b += c[2];
      ++n;
    }
  // A rectangle that covers no pixel leaves the means at 0 instead of dividing by zero.
  if (n) m.r /= n, m.g /= n, m.b /= n;
  return m;
}

}  // namespace tarvilo::testing
