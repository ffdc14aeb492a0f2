// The model download against a loopback HTTPS server whose certificate
// authority is made in the test.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/sha.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "core/atomic_file.h"
#include "similarity/model_store.h"
#include "similarity_test_util.h"
#include "updater/tls_server.h"

namespace tarvilo::testing {
namespace {

using similarity::DownloadSettings;
using similarity::ModelSpec;

// The failure texts the tests expect word for word. kFailedHead ends in a colon because a varying
// reason follows it, so it is compared as a prefix. A body that is too long answers kTooLarge,
// while one that is too short or has other content answers kMismatch.
const std::string kFailedHead = "モデルのダウンロードに失敗しました: ";
const std::string kCancelled = "モデルのダウンロードを中止しました";
const std::string kTooLarge = "モデルのサイズが想定と異なります";
const std::string kMismatch = "ダウンロードしたモデルの検証に失敗しました（内容が一致しません）";

// Writes each digest byte as two lowercase digits, high half first: 0xAB becomes "ab".
std::string sha256_hex(const std::string& bytes) {
  unsigned char d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (unsigned char c : d) {
    s.push_back(digits[c >> 4]);
    s.push_back(digits[c & 15]);
  }
  return s;
}

const fs::path& models_folder() { return test_models_folder(); }

// GoogleTest builds a new fixture for each test, so a test may change spec_ and settings_ freely
// before it calls download(). The models folder is on disk and outlives the fixture, which is why
// SetUp empties it.
class ModelDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    // A model left by an earlier test would count as present and keep the download from asking the
    // server. The error code keeps a missing folder from throwing.
    fs::remove_all(models_folder(), ec);
    ca_ = fixtures::temp_dir("model-download-ca") / "ca.pem";
    server_ = std::make_unique<TlsServer>(ca_);
    body_.resize(300'000);
    // Bytes that vary with the position (byte 0 is 0x00, byte 1 is 0xBB), so shifted or lost data
    // changes the digest.
    for (size_t i = 0; i < body_.size(); ++i) body_[i] = char((i * 2654435761u) >> 13);
    // Needs the running server for the address and the filled body for digest and size, so it
    // comes after both.
    spec_ = {"dinov2Small", "dinov2_small.onnx", server_->url("/model.onnx"), sha256_hex(body_), body_.size()};
    settings_.ca_file = ca_.string();
    settings_.head_timeout = std::chrono::milliseconds(5000);
    settings_.body_timeout = std::chrono::milliseconds(10000);
  }
  // Runs the task on the calling thread and returns when it ends. Both arguments are optional:
  // without sent the progress is dropped, without cancel a flag that stays false is passed. A test
  // that cancels must therefore set its flag from a second thread.
  Status download(std::vector<int>* sent = nullptr, const std::atomic<bool>* cancel = nullptr) {
    static const std::atomic<bool> never{false};
    return similarity::download_ai_model_task(
        spec_, [sent](uint8_t p) { if (sent) sent->push_back(p); }, cancel ? *cancel : never, settings_);
  }
  fs::path final_path() const { return models_folder() / "dinov2_small.onnx"; }
  // The partial file's name is the model's name plus ".part"; both paths must match the file name
  // in spec_.
  fs::path part_path() const { return models_folder() / "dinov2_small.onnx.part"; }
  // Checks the text and the partial file only; callers that care about the final file check it
  // themselves. The ASSERT leaves this helper, not the test that called it.
  void expect_failed_cleanly(const Status& s, const std::string& text_start) {
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().starts_with(text_start)) << s.error();
    EXPECT_FALSE(fs::exists(part_path()));
  }

  fs::path ca_;
  std::unique_ptr<TlsServer> server_;
  std::string body_;
  ModelSpec spec_;
  DownloadSettings settings_;
};

TEST_F(ModelDownload, VerifiedFileAppearsWithIncreasingProgressThenCountsAsPresent) {
  server_->set("/model.onnx", {200, body_, ""});
  std::vector<int> sent;
  ASSERT_TRUE(download(&sent));
  EXPECT_EQ(read_file(final_path()), body_);
  EXPECT_FALSE(fs::exists(part_path()));
  ASSERT_FALSE(sent.empty());
  EXPECT_GE(sent.front(), 1);
  EXPECT_EQ(sent.back(), 100);
  // Sorted with no equal neighbours means strictly increasing: 1, 2, 2 would fail.
  EXPECT_TRUE(std::is_sorted(sent.begin(), sent.end()) && std::adjacent_find(sent.begin(), sent.end()) == sent.end());
  EXPECT_EQ(similarity::find_downloaded_model(spec_), final_path());

  sent.clear();
  ASSERT_TRUE(download(&sent));
  EXPECT_TRUE(sent.empty());
  // Still one request after two downloads: the second call found the verified file and neither
  // fetched nor reported anything.
  EXPECT_EQ(server_->requests("/model.onnx"), 1);
}

TEST_F(ModelDownload, WrongSizesAndDigestFailAndLeaveNothing) {
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {
      {body_ + "x", kTooLarge},
      {body_.substr(1), kMismatch},
      {std::string(body_.size(), 'z'), kMismatch},
  };
  // Against a spec of 300,000 bytes the bodies have 300,001, 299,999 and 300,000 bytes. The last
  // has the right size, so only its digest gives it away.
  for (const auto& c : cases) {
    server_->set("/model.onnx", {200, c.body, ""});
    expect_failed_cleanly(download(), c.text);
    EXPECT_FALSE(fs::exists(final_path()));
  }
}

TEST_F(ModelDownload, ErrorStatusRedirectLimitAndPlainHttpHopsFail) {
  expect_failed_cleanly(download(), kFailedHead);  // nothing set: 404
  // Ten hops are followed, eleven are not.
  for (int i = 0; i < 11; ++i)
    server_->set("/r" + std::to_string(i), {302, "", server_->url(i == 10 ? "/model.onnx" : "/r" + std::to_string(i + 1))});
  server_->set("/model.onnx", {200, body_, ""});
  // From /r0 the chain passes /r0 to /r10, eleven redirects. Starting at /r1 below leaves ten.
  spec_.url = server_->url("/r0");
  expect_failed_cleanly(download(), kFailedHead);
  EXPECT_FALSE(fs::exists(final_path()));
  spec_.url = server_->url("/r1");
  EXPECT_TRUE(download());
  // With the verified file still there, the next download would succeed without a request and
  // never meet the plain hop.
  fs::remove(final_path());
  server_->set("/plain", {302, "", "http://127.0.0.1:1/model.onnx"});
  spec_.url = server_->url("/plain");
  expect_failed_cleanly(download(), kFailedHead);
}

TEST_F(ModelDownload, ServerCertificatesAreCheckedAgainstTheStore) {
  server_->set("/model.onnx", {200, body_, ""});
  settings_.ca_file.clear();  // the system's store does not know the test's authority
  expect_failed_cleanly(download(), kFailedHead);
}

TEST_F(ModelDownload, StallsEndByTimeOutOrCancel) {
  TlsServer::Answer late_head{200, body_, ""};
  late_head.pause_ms = 3000;
  late_head.pause_before_head = true;
  server_->set("/model.onnx", late_head);
  // Shorter than the server's 3000 ms pause before the head, so the wait for the head must give up
  // first.
  settings_.head_timeout = std::chrono::milliseconds(500);
  expect_failed_cleanly(download(), kFailedHead);

  server_ = std::make_unique<TlsServer>(ca_);
  // The address belongs to one server, so it is taken again whenever server_ is replaced.
  spec_.url = server_->url("/model.onnx");
  TlsServer::Answer stalled_body{200, body_, ""};
  stalled_body.pause_ms = 3000;
  stalled_body.pause_after = 100'000;
  server_->set("/model.onnx", stalled_body);
  // Again below the 3000 ms stall, which now falls inside the body after the head has arrived in
  // time.
  settings_.body_timeout = std::chrono::milliseconds(1000);
  expect_failed_cleanly(download(), kFailedHead);

  // A stall longer than any run, under limits longer still: only the cancel
  // can end this download, so answering "cancelled" shows it was heard
  // during the stall.
  server_ = std::make_unique<TlsServer>(ca_);
  spec_.url = server_->url("/model.onnx");
  stalled_body.pause_ms = 600'000;
  server_->set("/model.onnx", stalled_body);
  settings_.body_timeout = std::chrono::milliseconds(1'200'000);
  std::atomic<bool> cancel{false};
  std::vector<int> sent;
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  Status s = download(&sent, &cancel);
  // Joined before anything else, as the thread writes to the local cancel flag and destroying a
  // joinable thread ends the program.
  canceller.join();
  expect_failed_cleanly(s, kCancelled);
  // Progress was reported, so the cancel came after part of the body had arrived, not before the
  // transfer began.
  EXPECT_FALSE(sent.empty());
}

// A port whose connects never complete: a listening socket whose accept
// queue is full (one connection made and never accepted), so the kernel drops
// further handshakes and the client waits in its connect.
class UnansweredPort {
 public:
  // Binds to port 0 so the kernel picks a free one, then reads it back with getsockname. If any
  // step fails port_ ends as 0, which hangs() answers with false.
  UnansweredPort() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(listener_, 0) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    filler_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(filler_, reinterpret_cast<sockaddr*>(&a), len) != 0) port_ = 0;
  }
  ~UnansweredPort() {
    ::close(filler_);
    ::close(listener_);
  }
  // Whether a connect there really hangs (it does on Linux; checked, not assumed).
  bool hangs() const {
    if (!port_) return false;
    const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port_);
    (void)::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    pollfd p{probe, POLLOUT, 0};
    // The non-blocking connect returns at once and poll waits up to 300 ms for its outcome. Zero
    // means no outcome yet; a completed or refused connect wakes poll and gives false.
    const bool pending = ::poll(&p, 1, 300) == 0;
    ::close(probe);
    return pending;
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/model.onnx"; }

 private:
  int listener_ = -1;
  int filler_ = -1;
  uint16_t port_ = 0;
};

TEST_F(ModelDownload, ConnectThatNeverCompletesEndsByTimeOutOrCancel) {
  UnansweredPort port;
  ASSERT_TRUE(port.hangs());
  spec_.url = port.url();
  // The other limits are far beyond any run: only the connect limit can end
  // the first download, only the cancel the second (its connect limit would
  // answer a failure, not "cancelled").
  settings_.head_timeout = std::chrono::milliseconds(1'200'000);
  settings_.body_timeout = std::chrono::milliseconds(1'200'000);
  settings_.connect_timeout = std::chrono::milliseconds(400);
  const auto start = std::chrono::steady_clock::now();
  expect_failed_cleanly(download(), kFailedHead);
  // Shows the download waited for its 400 ms limit instead of failing at once; 50 ms are left as
  // tolerance.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(350));

  settings_.connect_timeout = std::chrono::milliseconds(1'200'000);
  std::atomic<bool> cancel{false};
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel = true;
  });
  Status s = download(nullptr, &cancel);
  canceller.join();
  expect_failed_cleanly(s, kCancelled);
}

TEST_F(ModelDownload, DamagedFileOfTheRightSizeIsDownloadedAgain) {
  fs::create_directories(models_folder());
  // The right 300,000 bytes in size but all of value 7, so only the digest check can find the
  // damage.
  fixtures::write_file(final_path(), Bytes(body_.size(), 7));
  EXPECT_TRUE(similarity::find_downloaded_model(spec_));  // the size alone says present
  server_->set("/model.onnx", {200, body_, ""});
  ASSERT_TRUE(download());
  EXPECT_EQ(server_->requests("/model.onnx"), 1);
  EXPECT_EQ(read_file(final_path()), body_);
}

// Without a digest (the default build) the exact size decides: the file
// comes in, a damaged file of the right size already there counts as
// present, and one byte more or less is refused with the size texts.
TEST_F(ModelDownload, WithoutADigestTheExactSizeDecides) {
  spec_.sha256.clear();
  server_->set("/model.onnx", {200, body_, ""});
  std::vector<int> sent;
  ASSERT_TRUE(download(&sent));
  EXPECT_EQ(read_file(final_path()), body_);
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back(), 100);
  fixtures::write_file(final_path(), Bytes(body_.size(), 7));
  ASSERT_TRUE(download());
  // The count stays at 1: with no digest to compare, the damaged file was accepted and nothing was
  // fetched.
  EXPECT_EQ(server_->requests("/model.onnx"), 1);
  // Otherwise the file would count as present and none of the bodies below would be requested.
  fs::remove(final_path());
  struct Case {
    std::string body;
    std::string text;
  } cases[] = {{body_ + "x", kTooLarge}, {body_.substr(1), kMismatch}, {"", kMismatch}};
  for (const auto& c : cases) {
    server_->set("/model.onnx", {200, c.body, ""});
    expect_failed_cleanly(download(), c.text);
    EXPECT_FALSE(fs::exists(final_path()));
  }
}

TEST_F(ModelDownload, BuildWithoutAddressOrSizeRefusesAndOffSizesCountAsAbsent) {
  ModelSpec addressless = spec_, sizeless = spec_;
  addressless.url.clear();
  sizeless.size = 0;
  for (const ModelSpec& s : {addressless, sizeless}) {
    auto r = similarity::download_ai_model_task(s, nullptr, std::atomic<bool>{false}, settings_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().starts_with(kFailedHead)) << r.error();
  }
  // Both specs are refused before any connection, even the sizeless one whose address works.
  EXPECT_EQ(server_->requests("/model.onnx"), 0);
  fs::create_directories(models_folder());
  // One byte short, 299,999 instead of 300,000, is enough to count as absent.
  fixtures::write_file(final_path(), Bytes(body_.size() - 1, 7));
  EXPECT_FALSE(similarity::find_downloaded_model(spec_));
  EXPECT_EQ(similarity::dinov2_small_spec().file_name, "dinov2_small.onnx");
}

}  // namespace
}  // namespace tarvilo::testing
