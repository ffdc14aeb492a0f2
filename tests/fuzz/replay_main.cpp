// The driver every fuzz target links when it is not built for a real fuzzing
// engine: it replays the files given on the command line (folders are walked)
// and then runs a fixed, seeded mutation pass over them, so every test run
// throws a few thousand damaged inputs at each parser in seconds and finds the
// same inputs every time.
//
//   <target>_fuzz [--mutations N] [--seed S] [--max-size B] <file or folder>...
//
// TARVILO_FUZZ_MUTATIONS and TARVILO_FUZZ_SEED in the environment override the
// counts the test registration gives, for a longer local run. When a mutated
// input ends the process (a sanitizer report, a signal), it is written to
// "fuzz-crash-<n>.bin" in the current folder first, ready to be replayed or
// committed as a seed (a replayed file is already on disk). With
// --mutations 0 and one file this is the plain one-input program an AFL++
// campaign runs (`target --mutations 0 @@`).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
// Optional in a target, as with libFuzzer.
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);
// Present only in sanitizer builds: called just before a report ends the run.
extern "C" __attribute__((weak)) void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// The input being run, for the crash handlers (plain pointers: a handler may
// only use what is safe in a signal).
const uint8_t* g_current = nullptr;  // set only for mutated inputs
size_t g_current_size = 0;
uint64_t g_current_index = 0;
bool g_saved = false;

void save_current_input() {
  if (g_saved || !g_current) return;
  g_saved = true;
  char name[64];
  int n = std::snprintf(name, sizeof name, "fuzz-crash-%llu.bin", static_cast<unsigned long long>(g_current_index));
  int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd >= 0) {
    size_t done = 0;
    while (done < g_current_size) {
      ssize_t w = ::write(fd, g_current + done, g_current_size - done);
      if (w <= 0) break;
      done += static_cast<size_t>(w);
    }
    ::close(fd);
    static const char msg[] = "fuzz driver: the input that failed was saved as ";
    [[maybe_unused]] auto a = ::write(2, msg, sizeof msg - 1);
    [[maybe_unused]] auto b = ::write(2, name, static_cast<size_t>(n));
    [[maybe_unused]] auto c = ::write(2, "\n", 1);
  }
}

void on_signal(int sig) {
  save_current_input();
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

void run_one(const Bytes& input, uint64_t index, bool mutated) {
  // An exact-size heap copy, so a read one byte past the end is caught by
  // AddressSanitizer instead of landing in a vector's spare capacity.
  std::unique_ptr<uint8_t[]> copy(new uint8_t[input.size() + (input.empty() ? 1 : 0)]);
  if (!input.empty()) std::memcpy(copy.get(), input.data(), input.size());
  g_current = mutated ? copy.get() : nullptr;
  g_current_size = input.size();
  g_current_index = index;
  LLVMFuzzerTestOneInput(copy.get(), input.size());
  g_current = nullptr;
}

Bytes read_bytes(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Every regular file named or found under a named folder, in a fixed order.
std::vector<fs::path> collect(const std::vector<std::string>& args) {
  std::vector<fs::path> files;
  for (const auto& a : args) {
    std::error_code ec;
    if (fs::is_directory(a, ec)) {
      for (auto it = fs::recursive_directory_iterator(a, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec))
        if (it->is_regular_file(ec)) files.push_back(it->path());
    } else if (fs::is_regular_file(a, ec)) {
      files.push_back(a);
    } else {
      std::fprintf(stderr, "fuzz driver: %s is neither a file nor a folder\n", a.c_str());
      std::exit(2);
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The damage a parser meets in the wild: flipped bits, cut files, inserted
// and removed runs, duplicated chunks, and length or offset fields set to the
// values that break arithmetic.
class Mutator {
 public:
  Mutator(uint64_t seed, const std::vector<Bytes>& corpus) : rng_(seed), corpus_(corpus) {}

  Bytes mutate(Bytes b, size_t max_size) {
    int rounds = 1 + static_cast<int>(below(4));
    for (int r = 0; r < rounds; ++r) step(b);
    if (b.size() > max_size) b.resize(max_size);
    return b;
  }

 private:
  uint64_t below(uint64_t n) { return n == 0 ? 0 : rng_() % n; }
  // Positions near the start are where headers live: favour them half the time.
  size_t position(size_t size) {
    if (size == 0) return 0;
    if (below(2) == 0) return static_cast<size_t>(below(std::min<size_t>(size, 64)));
    return static_cast<size_t>(below(size));
  }

  void put_number(Bytes& b, size_t width) {
    static const uint32_t values[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0xFFFF, 0x10000,
                                      0x7FFFFFFF, 0x80000000u, 0xFFFFFFFFu, 0xFFFFFFFEu, 8, 12, 512};
    if (b.size() < width) return;
    size_t at = position(b.size() - width + 1);
    uint32_t v = values[below(std::size(values))];
    bool big = below(2) == 0;
    for (size_t i = 0; i < width; ++i) {
      size_t shift = 8 * (big ? width - 1 - i : i);
      b[at + i] = static_cast<uint8_t>(v >> shift);
    }
  }

  // The word around a random position (a run of letters, digits and number
  // punctuation) replaced by a token that sits at a reader's edges, or the
  // token inserted when the position is not in a word: keeps text formats
  // well-formed often enough for the readers behind the syntax to be reached.
  void replace_word(Bytes& b) {
    static const char* tokens[] = {
        "0", "-0", "1", "-1", "2", "5", "6", "8", "9", "90", "-90", "255", "256", "65535", "65536",
        "2147483647", "-2147483648", "4294967295", "4294967296", "9223372036854775807",
        "-9223372036854775808", "18446744073709551615", "18446744073709551616", "1e38", "3.5e38",
        "1e-46", "1e999", "-1e999", "0.5", "-0.0", "1.0000001", "null", "true", "false", "\"\"",
        "\"\\u0000\"", "\"\\ud800\"", "[]", "{}", "[null]", "{\"\":0}", "NaN", "0.0.1",
        "&amp;", "&#0;", "&#x110000;", "&bogus;", "<![CDATA[", "]]>", "<!--", "-->", "xmlns:", "rdf:",
        "rdf:Description", "rdf:li", "xmp:Rating", "/>", "</", "\xC3", "\xF0\x9F\x98", "\xED\xA0\x80",
    };
    const char* t = tokens[below(std::size(tokens))];
    Bytes token(t, t + std::strlen(t));
    auto is_word = [](uint8_t c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-' ||
             c == '+';
    };
    size_t at = static_cast<size_t>(below(b.size() + 1));
    size_t begin = at, end = at;
    while (begin > 0 && is_word(b[begin - 1])) --begin;
    while (end < b.size() && is_word(b[end])) ++end;
    b.erase(b.begin() + static_cast<ptrdiff_t>(begin), b.begin() + static_cast<ptrdiff_t>(end));
    b.insert(b.begin() + static_cast<ptrdiff_t>(begin), token.begin(), token.end());
  }

  void step(Bytes& b) {
    switch (below(13)) {
      case 0:  // flip one bit
        if (!b.empty()) b[position(b.size())] ^= static_cast<uint8_t>(1u << below(8));
        break;
      case 1:  // set one byte
        if (!b.empty()) b[position(b.size())] = static_cast<uint8_t>(rng_());
        break;
      case 2:  // cut the end off
        if (!b.empty()) b.resize(static_cast<size_t>(below(b.size())));
        break;
      case 3: {  // insert random bytes
        size_t at = static_cast<size_t>(below(b.size() + 1));
        size_t n = 1 + static_cast<size_t>(below(16));
        Bytes run(n);
        for (auto& c : run) c = static_cast<uint8_t>(rng_());
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), run.begin(), run.end());
        break;
      }
      case 4: {  // remove a run
        if (b.empty()) break;
        size_t at = static_cast<size_t>(below(b.size()));
        size_t n = 1 + static_cast<size_t>(below(std::min<size_t>(b.size() - at, 64)));
        b.erase(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
        break;
      }
      case 5: {  // duplicate a chunk in place
        if (b.empty()) break;
        size_t at = static_cast<size_t>(below(b.size()));
        size_t n = 1 + static_cast<size_t>(below(std::min<size_t>(b.size() - at, 256)));
        Bytes chunk(b.begin() + static_cast<ptrdiff_t>(at), b.begin() + static_cast<ptrdiff_t>(at + n));
        b.insert(b.begin() + static_cast<ptrdiff_t>(at), chunk.begin(), chunk.end());
        break;
      }
      case 6:
        put_number(b, 2);
        break;
      case 7:
        put_number(b, 4);
        break;
      case 9: {  // splice: this input's head, another seed's tail
        const Bytes& other = corpus_[static_cast<size_t>(below(corpus_.size()))];
        size_t keep = static_cast<size_t>(below(b.size() + 1));
        size_t from = static_cast<size_t>(below(other.size() + 1));
        b.resize(keep);
        b.insert(b.end(), other.begin() + static_cast<ptrdiff_t>(from), other.end());
        break;
      }
      case 10:
      case 11:
        replace_word(b);
        break;
      default: {  // an ASCII character that matters to text formats
        static const char specials[] = "\"\\{}[]<>&;:,.-+eE0123456789\n\t /=?!'";
        if (!b.empty()) b[position(b.size())] = static_cast<uint8_t>(specials[below(sizeof specials - 1)]);
        break;
      }
    }
  }

  std::mt19937_64 rng_;
  const std::vector<Bytes>& corpus_;
};

uint64_t env_number(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

}  // namespace

int main(int argc, char** argv) {
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);
  uint64_t mutations = 2000;
  uint64_t seed = 1;
  size_t max_size = 4 << 20;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    auto number = [&](const char* flag) -> uint64_t {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "fuzz driver: %s needs a number\n", flag);
        std::exit(2);
      }
      return std::strtoull(argv[++i], nullptr, 10);
    };
    if (a == "--mutations") mutations = number("--mutations");
    else if (a == "--seed") seed = number("--seed");
    else if (a == "--max-size") max_size = static_cast<size_t>(number("--max-size"));
    else inputs.emplace_back(a);
  }
  mutations = env_number("TARVILO_FUZZ_MUTATIONS", mutations);
  seed = env_number("TARVILO_FUZZ_SEED", seed);

  std::signal(SIGSEGV, on_signal);
  std::signal(SIGBUS, on_signal);
  std::signal(SIGFPE, on_signal);
  std::signal(SIGILL, on_signal);
  std::signal(SIGABRT, on_signal);
  if (__sanitizer_set_death_callback) __sanitizer_set_death_callback(save_current_input);

  std::vector<Bytes> corpus;
  for (const auto& f : collect(inputs)) {
    Bytes b = read_bytes(f);
    if (b.size() > max_size) b.resize(max_size);
    corpus.push_back(std::move(b));
  }
  uint64_t index = 0;
  for (const auto& b : corpus) run_one(b, index++, false);
  if (mutations > 0) {
    run_one({}, index++, true);  // the empty input counts as the first mutation
    Mutator m(seed, corpus);
    for (uint64_t k = 0; k < mutations && !corpus.empty(); ++k)
      run_one(m.mutate(corpus[k % corpus.size()], max_size), index++, true);
  }
  std::printf("fuzz driver: %zu seed inputs, %llu mutated inputs, no failure\n", corpus.size(),
              static_cast<unsigned long long>(corpus.empty() ? 0 : mutations));
  return 0;
}
