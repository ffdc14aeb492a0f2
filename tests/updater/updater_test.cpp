/*
 * Tests the updater from its parts up to a whole update. The first tests take signatures,
 * versions, manifests and archives one by one, feeding them good input and input that has to be
 * refused. The UpdateFlow tests then run check, download and install against the local TLS server
 * and a small installed tree, with shell scripts standing as the program. The last ones cover
 * finding the install root and swapping trees when a rename fails. Refusals are checked by their
 * result and by what is left on disk.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "signing.h"
#include "tests/support/temp_dir.h"
#include "tls_server.h"
#include "updater/minisign.h"
#include "updater/tarball.h"
#include "updater/updater.h"
#include "updater/version.h"

namespace tarvilo {
namespace {

namespace fs = std::filesystem;
using namespace tarvilo::updater;
using testing::TarEntry;
using testing::TestKey;

// Makes missing parent folders and replaces an existing file. The stream is a temporary, so it is
// flushed and closed when the statement ends and the file can be read at once.
void write_file(const fs::path& p, const std::string& bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << bytes;
}
// A file that can't be opened reads as an empty string, so a comparison with expected text fails
// rather than throws.
std::string read_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(Minisign, VerifiesOnlyTheSignedBytesWithTheRightKey) {
  TestKey key, other;
  const std::string data = "package bytes";
  auto pk = parse_public_key(key.public_key_setting());
  ASSERT_TRUE(pk) << pk.error();
  // The comment line has 40 characters, 16 hex digits and a line end, 57 in all; the 42 key bytes
  // make 56 base64 characters and a line end, again 57. Base64 of these 114 bytes is 152 long.
  EXPECT_EQ(key.public_key_setting().size(), 152u);  // the shape of the build setting
  struct Case {
    const char* what;
    std::string signature;
    std::string data;
    bool verifies;
  } cases[] = {
      {"prehashed", key.sign(data, true), data, true},
      {"plain", key.sign(data, false), data, true},
      {"changed data", key.sign(data), data + "!", false},
      {"other key", other.sign(data), data, false},
  };
  // Each signature here is well formed and must parse, so a refusal can only come from the
  // verification.
  for (const auto& c : cases) {
    auto sig = parse_signature(c.signature);
    ASSERT_TRUE(sig) << c.what;
    EXPECT_EQ(verify_signature(*pk, *sig, c.data).has_value(), c.verifies) << c.what;
  }
  // A changed trusted comment breaks the global signature.
  auto text = base64_decode(key.sign(data)).value();
  // Turns 1700000000 into 11700000000 and leaves both signatures alone. The package signature
  // still fits the data, so only the one over the comment can fail. The text goes to the parser
  // without being base64-encoded again.
  auto at = text.find("timestamp:1700000000");
  text.replace(at, 10, "timestamp:");
  text.insert(at + 10, "1");
  auto forged = parse_signature(text);
  ASSERT_TRUE(forged);
  EXPECT_FALSE(verify_signature(*pk, *forged, data));
  EXPECT_FALSE(parse_signature("bm90IGEgc2lnbmF0dXJl"));
  EXPECT_FALSE(parse_public_key(""));
}

TEST(Minisign, AgreesWithTheMinisignTool) {
  if (std::system("command -v minisign >/dev/null 2>&1") != 0) GTEST_SKIP() << "minisign is not installed";
  testing::ScratchDir s;
  auto run = [&](const std::string& cmd) { return std::system(("cd " + s.path.string() + " && " + cmd).c_str()); };
  // -W makes a key without a password, so the tool doesn't prompt during the run.
  ASSERT_EQ(run("minisign -G -W -p key.pub -s key.sec >/dev/null 2>&1"), 0);
  write_file(s.path / "pkg.tar.gz", "bytes of a package");
  ASSERT_EQ(run("minisign -S -s key.sec -m pkg.tar.gz -t 'file:pkg.tar.gz' </dev/null >/dev/null 2>&1"), 0);
  // The tool writes plain text files, while the build setting and the manifest hold base64 of such
  // text, hence the extra encoding.
  auto pk = parse_public_key(base64_encode(read_file_text(s.path / "key.pub")));
  ASSERT_TRUE(pk) << pk.error();
  auto sig = parse_signature(base64_encode(read_file_text(s.path / "pkg.tar.gz.minisig")));
  ASSERT_TRUE(sig) << sig.error();
  EXPECT_TRUE(verify_file_signature(*pk, *sig, s.path / "pkg.tar.gz"));
  // The same path with other contents: the signature is bound to the bytes, not to the file name.
  write_file(s.path / "pkg.tar.gz", "bytes of another package");
  EXPECT_FALSE(verify_file_signature(*pk, *sig, s.path / "pkg.tar.gz"));
}

TEST(Version, ThreeNumbersOnly) {
  EXPECT_EQ(parse_version("0.3.1").value(), (Version{0, 3, 1}));
  // Parts compare as numbers. As plain text 0.10.0 would sort before 0.3.9.
  EXPECT_LT(parse_version("0.3.9").value(), parse_version("0.10.0").value());
  // Too few or too many parts, a prefix, a suffix, an empty part, letters and a leading space are
  // errors, not versions read in part.
  for (const char* bad : {"1.2", "v1.2.3", "1.2.3-beta", "1..3", "", "1.2.3.4", "a.b.c", " 1.2.3"})
    EXPECT_FALSE(parse_version(bad)) << bad;
}

// The installed version is 0.3.1, so the 0.4.0 offered in the flow tests counts as newer.
UpdaterConfig config_for(const TestKey& key) {
  UpdaterConfig c;
  c.public_key = key.public_key_setting();
  c.current_version = "0.3.1";
  return c;
}

// The signature goes in as given, so tests can put in one that is wrong or empty.
std::string manifest(const std::string& version, const std::string& url, const std::string& signature) {
  return Json{{"version", version},
              {"notes", "notes"},
              {"pub_date", "2026-12-01T00:00:00Z"},
              {"platforms", {{"linux-x86_64", {{"url", url}, {"signature", signature}}}}}}
      .dump();
}

TEST(Manifest, OffersOnlyNewerVersionsForThisPlatform) {
  TestKey key;
  auto c = config_for(key);
  // "sig" is no valid signature, yet the offer is made: reading a manifest doesn't verify
  // anything, that comes with the download.
  auto offer = offer_from_manifest(c, manifest("0.4.0", "https://x/p.tar.gz", "sig"));
  // There are two levels: the outer result says whether the manifest could be used, the inner one
  // whether it holds something newer.
  ASSERT_TRUE(offer && *offer);
  EXPECT_EQ((*offer)->version, "0.4.0");
  EXPECT_EQ((*offer)->url, "https://x/p.tar.gz");
  // An equal or older version is a success without an offer. value() would throw if it were an
  // error.
  for (const char* v : {"0.3.1", "0.3.0", "0.0.9"}) EXPECT_FALSE(offer_from_manifest(c, manifest(v, "u", "s")).value());
  EXPECT_FALSE(offer_from_manifest(c, manifest("1.2", "u", "s")));
  // A newer version without an entry for this platform is an error, not an empty offer.
  EXPECT_FALSE(offer_from_manifest(c, R"({"version":"9.9.9","platforms":{"darwin-aarch64":{}}})"));
  EXPECT_FALSE(offer_from_manifest(c, "not json"));
}

TEST(Tarball, UnpacksATreeWithModesAndInnerLinks) {
  testing::ScratchDir s;
  // The folders share/tarvilo and lib have no entries of their own, so unpacking has to create
  // them. The link climbs from lib to the root and down into share, which stays inside the tree.
  write_file(s.path / "p.tar.gz", testing::tar_gz({
                                      {"./", '5', "", 0755},
                                      {"./bin/", '5', "", 0755},
                                      {"./bin/tarvilo", '0', "#!/bin/sh\n", 0755},
                                      {"./share/tarvilo/VERSION", '0', "0.4.0", 0644},
                                      {"./lib/libx.so", '2', "../share/tarvilo/VERSION", 0777},
                                  }));
  ASSERT_TRUE(extract_tar_gz(s.path / "p.tar.gz", s.path / "out"));
  EXPECT_EQ(read_file_text(s.path / "out/share/tarvilo/VERSION"), "0.4.0");
  EXPECT_TRUE((fs::status(s.path / "out/bin/tarvilo").permissions() & fs::perms::owner_exec) != fs::perms::none);
  // The link has to stay a link with its target text unchanged, not become a copy of the file.
  EXPECT_EQ(fs::read_symlink(s.path / "out/lib/libx.so"), "../share/tarvilo/VERSION");
}

TEST(Tarball, RefusesEntriesThatLeaveTheFolder) {
  // Both dot-dot names would land beside "out": a/../../evil goes down one folder and up two. In
  // "through a link" the target "." is inside the tree, but writing lnk/x through the link is
  // refused all the same.
  struct Case {
    const char* what;
    std::vector<TarEntry> entries;
  } cases[] = {
      {"dot-dot", {{"../evil", '0', "x"}}},
      {"inner dot-dot", {{"a/../../evil", '0', "x"}}},
      {"absolute", {{"/tmp/evil", '0', "x"}}},
      {"link out", {{"lnk", '2', "../../etc"}}},
      {"absolute link", {{"lnk", '2', "/etc"}}},
      {"through a link", {{"lnk", '2', "."}, {"lnk/x", '0', "x"}}},
      {"device", {{"dev", '3', ""}}},
  };
  for (const auto& c : cases) {
    testing::ScratchDir s;
    write_file(s.path / "p.tar.gz", testing::tar_gz(c.entries));
    EXPECT_FALSE(extract_tar_gz(s.path / "p.tar.gz", s.path / "out")) << c.what;
    // The error alone isn't enough: nothing may have been written outside before the refusal
    // either.
    EXPECT_FALSE(fs::exists(s.path / "evil")) << c.what;
    EXPECT_FALSE(fs::exists(s.path.parent_path() / "evil")) << c.what;
  }
  testing::ScratchDir s;
  std::string whole = testing::tar_gz({{"big", '0', std::string(5000, 'b')}});
  // Half of the compressed bytes gives a gzip stream that breaks off early.
  write_file(s.path / "cut.tar.gz", whole.substr(0, whole.size() / 2));
  EXPECT_FALSE(extract_tar_gz(s.path / "cut.tar.gz", s.path / "out"));
  // The first 1024 bytes are the header and the one padded data block, so just the two zero end
  // blocks are lost. The gzip stream is complete, which leaves the missing end mark as the reason
  // to refuse.
  write_file(s.path / "noend.tar.gz", testing::gzip(testing::tar_bytes({{"f", '0', "x"}}).substr(0, 1024)));
  EXPECT_FALSE(extract_tar_gz(s.path / "noend.tar.gz", s.path / "out2"));
}

// An installed tree and a server offering 0.4.0 of it.
struct UpdateFlow : ::testing::Test {
  // The order of these members matters: the server writes ca.pem into the folder, and config reads
  // key. Destruction runs backwards, so the server stops before the folder goes.
  testing::ScratchDir s;
  testing::TlsServer server{s.path / "ca.pem"};
  TestKey key;
  UpdaterConfig config = config_for(key);
  fs::path root = s.path / "opt" / "tarvilo";
  // The packaged script writes the VERSION found beside it and its arguments to the file named by
  // its first argument. This shows which tree was started, and with what.
  std::string package = testing::tar_gz({
      {"bin/tarvilo", '0', "#!/bin/sh\necho \"$(cat \"$(dirname \"$0\")/../share/tarvilo/VERSION\") $*\" > \"$1\"\n", 0755},
      {"share/tarvilo/VERSION", '0', "0.4.0", 0644},
  });

  UpdateFlow() {
    write_file(root / "bin" / "tarvilo", "#!/bin/sh\necho old > \"$1\"\n");
    fs::permissions(root / "bin" / "tarvilo", fs::perms::owner_all);
    write_file(root / "share" / "tarvilo" / "VERSION", "0.3.1");
    // Set here because the address holds the port, known once the server is up.
    config.endpoints = {server.url("/updates/stable.json")};
    config.http.ca_file = (s.path / "ca.pem").string();
    server.set("/pkg.tar.gz", {200, package, ""});
  }
  // Has to run before check_for_update; until then the manifest path answers 404.
  void offer(const std::string& signature) {
    server.set("/updates/stable.json", {200, manifest("0.4.0", server.url("/pkg.tar.gz"), signature), ""});
  }
};

TEST_F(UpdateFlow, GoodSignatureDownloadsInstallsAndRelaunches) {
  offer(key.sign(package));
  auto found = check_for_update(config);
  ASSERT_TRUE(found) << found.error();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->version, "0.4.0");

  // The size is optional in the callback. If none were reported, the empty value would compare
  // unequal to the package size and the test would fail.
  std::optional<uint64_t> total;
  uint64_t received = 0;
  int started = 0;
  DownloadEvents events{[&](std::optional<uint64_t> n) {
                          ++started;
                          total = n;
                        },
                        [&](uint64_t chunk) { received += chunk; }};
  auto pkg = download_update(config, **found, s.path / "downloads", events);
  ASSERT_TRUE(pkg) << pkg.error();
  // The start is reported once, while the chunks may come in any number and have to add up to the
  // package.
  EXPECT_EQ(started, 1);
  EXPECT_EQ(total, package.size());
  EXPECT_EQ(received, package.size());

  // Install and relaunch in a child: exec replaces the process.
  const fs::path marker = s.path / "relaunched";
  // The child has no copy of the server thread, so it leaves through _exit, which skips the
  // destructors and their join.
  pid_t pid = ::fork();
  if (pid == 0) {
    // Exit code 3 means the install failed and 4 that relaunch came back. Code 0 comes from the
    // new script, which has taken the child's place by then.
    if (!install_update(config, **found, *pkg, root)) ::_exit(3);
    (void)relaunch(root / "bin" / "tarvilo", {marker.string()});
    ::_exit(4);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(read_file_text(root / "share" / "tarvilo" / "VERSION"), "0.4.0");
  // The script writes its version, a space and its argument. The old one would have written "old".
  EXPECT_EQ(read_file_text(marker), "0.4.0 " + marker.string() + "\n");
  // Nothing of the swap is left beside the tree.
  for (auto& e : fs::directory_iterator(root.parent_path())) EXPECT_EQ(e.path().filename(), "tarvilo");
}

TEST_F(UpdateFlow, BadOrMissingSignatureInstallsNothing) {
  TestKey stranger;
  struct Case {
    const char* what;
    std::string signature;
  } cases[] = {
      {"signed by another key", stranger.sign(package)},
      {"signature of other bytes", key.sign(package + "x")},
      {"no signature", ""},
      {"garbage", "Z2FyYmFnZQ=="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    offer(c.signature);
    // The check still finds the offer in each case, because the signature is first looked at when
    // downloading.
    auto found = check_for_update(config);
    ASSERT_TRUE(found && *found);
    auto pkg = download_update(config, **found, s.path / "downloads", {});
    EXPECT_FALSE(pkg);
    // A download folder may have been made, but no unverified package may stay in it.
    EXPECT_TRUE(!fs::exists(s.path / "downloads") || fs::is_empty(s.path / "downloads"));
    // Even with the bytes at hand, install refuses before unpacking.
    write_file(s.path / "manual.tar.gz", package);
    EXPECT_FALSE(install_update(config, **found, s.path / "manual.tar.gz", root));
    EXPECT_EQ(read_file_text(root / "share" / "tarvilo" / "VERSION"), "0.3.1");
    for (auto& e : fs::directory_iterator(root.parent_path())) EXPECT_EQ(e.path().filename(), "tarvilo");
  }
}

TEST_F(UpdateFlow, NothingNewerAndTransportFailures) {
  server.set("/updates/stable.json", {200, manifest("0.3.1", server.url("/pkg.tar.gz"), "s"), ""});
  auto none = check_for_update(config);
  ASSERT_TRUE(none) << none.error();
  // The same version as the installed one is a success with nothing to offer.
  EXPECT_FALSE(*none);

  UpdaterConfig untrusted = config;
  // The CA file doesn't exist, so there is nothing to trust the server by and the check has to
  // fail.
  untrusted.http.ca_file = (s.path / "missing-ca.pem").string();
  EXPECT_FALSE(check_for_update(untrusted));  // a server the CA did not certify is not asked further

  UpdaterConfig plain = config;
  plain.endpoints = {"http://127.0.0.1:1/updates/stable.json"};
  auto refused = check_for_update(plain);
  ASSERT_FALSE(refused);
  // The error has to name https, which tells a refusal of the scheme from a plain failure to
  // connect.
  EXPECT_NE(refused.error().find("https"), std::string::npos);

  server.set("/updates/stable.json", {302, "", "http://127.0.0.1:1/x"});
  EXPECT_FALSE(check_for_update(config));  // no redirect to plain http

  // A status of 500 is an error and not taken as "no update".
  server.set("/updates/stable.json", {500, "oops", ""});
  EXPECT_FALSE(check_for_update(config));
}

TEST_F(UpdateFlow, NoConfiguredKeyRefusesEveryPackage) {
  offer(key.sign(package));
  // Cleared after signing, so the package and its signature are good and only the key setting is
  // missing. The check itself works without a key.
  config.public_key = "";
  auto found = check_for_update(config);
  ASSERT_TRUE(found && *found);
  auto pkg = download_update(config, **found, s.path / "downloads", {});
  ASSERT_FALSE(pkg);
  EXPECT_EQ(pkg.error(), "no update-signing public key is configured");
  EXPECT_EQ(server.requests("/pkg.tar.gz"), 0);  // not even downloaded
}

TEST(InstallRoot, IsTheFolderAboveBin) {
  // The root is two levels above the program, and a path whose parent isn't bin gives an error.
  EXPECT_EQ(install_root_of("/opt/tarvilo/bin/tarvilo").value(), "/opt/tarvilo");
  EXPECT_FALSE(install_root_of("/opt/tarvilo"));
}

// Once the exchange has put the new tree in place, a failure to move the old
// tree aside must not turn the install into a failure: the old tree is
// removed where it lies and nothing is left beside the new one.
TEST(SwapInTree, OldTreeThatCannotBeMovedStillAnswersSuccess) {
  for (const bool rename_fails : {false, true}) {
    SCOPED_TRACE(rename_fails ? "moving the old tree fails" : "moving the old tree works");
    testing::ScratchDir s;
    const fs::path root = s.path / "tarvilo", fresh = s.path / ".tarvilo.update-x", old = s.path / ".tarvilo.old-x";
    write_file(root / "share" / "VERSION", "0.3.0");
    write_file(fresh / "share" / "VERSION", "0.4.0");
    int attempts = 0;
    // Stands in for rename. In the failing round it reports an error with errno set, as rename
    // would, and moves nothing, so swap_in_tree has to deal with the old tree where it lies.
    auto move_aside = [&](const char* from, const char* to) {
      ++attempts;
      if (!rename_fails) return ::rename(from, to);
      errno = EACCES;
      return -1;
    };
    Status done = swap_in_tree(fresh, root, old, move_aside);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(read_file_text(root / "share" / "VERSION"), "0.4.0");
    std::vector<std::string> left;
    // The listing includes names that begin with a dot, so a leftover .tarvilo.update-x or
    // .tarvilo.old-x would show up.
    for (auto& e : fs::directory_iterator(s.path)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"tarvilo"});
    // The move may be tried once or not at all, but a failed one is not repeated.
    EXPECT_LE(attempts, 1);
  }
}

}  // namespace
}  // namespace tarvilo
