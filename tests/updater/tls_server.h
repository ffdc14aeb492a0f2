// A loopback HTTPS server for the updater tests: a CA and a server
// certificate for 127.0.0.1 are made fresh in every run (nothing is
// downloaded or stored), and each path answers fixed bytes.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace tarvilo::testing {

// Answers HTTPS requests from a table of fixed answers, on one background thread that takes one
// connection at a time. The constructor makes the certificates, writes the CA to ca_file for the
// client to trust, and listens on a free port that url() puts into addresses. Tests fill the table
// with set and read the counters with requests, sharing both with the thread under mutex_. The
// destructor stops and joins the thread before it frees the TLS objects the thread uses.
class TlsServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
    std::string location;  // for redirects
    // A slow server: waits pause_ms before the head, or after pause_after
    // bytes of the body.
    int pause_ms = 0;
    // When set, this wins over pause_after.
    bool pause_before_head = false;
    size_t pause_after = 0;
  };

  explicit TlsServer(const std::filesystem::path& ca_file) {
    // A client that gives up mid-answer must not end the test process.
    std::signal(SIGPIPE, SIG_IGN);
    ca_key_ = EVP_EC_gen("P-256");
    // With no issuer the certificate names itself as issuer and is signed with its own key; the
    // server certificate below is signed with the same CA key.
    ca_ = make_cert(ca_key_, "Tarvilo Test CA", nullptr, ca_key_, true);
    key_ = EVP_EC_gen("P-256");
    cert_ = make_cert(key_, "127.0.0.1", ca_, ca_key_, false);
    FILE* f = std::fopen(ca_file.c_str(), "w");
    PEM_write_X509(f, ca_);
    std::fclose(f);

    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert_);
    SSL_CTX_use_PrivateKey(ctx_, key_);

    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // The port stays 0, so the kernel picks a free one and getsockname reads it back. Test runs
    // side by side don't collide.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(listen_fd_, 16);
    // Started last, since serve() uses the socket and ctx_ at once.
    thread_ = std::thread([this] { serve(); });
  }
  ~TlsServer() {
    // Set before the socket is shut down: when accept then fails, serve() sees the flag and
    // returns instead of trying again. It also cuts a running pause short.
    stopping_ = true;
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
    SSL_CTX_free(ctx_);
    X509_free(cert_);
    X509_free(ca_);
    EVP_PKEY_free(key_);
    EVP_PKEY_free(ca_key_);
  }

  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  void set(const std::string& path, Answer answer) {
    std::lock_guard lock(mutex_);
    routes_[path] = std::move(answer);
  }
  // Counts requests whose head arrived whole, also those answered 404. A path never asked for
  // gives 0.
  int requests(const std::string& path) {
    std::lock_guard lock(mutex_);
    return hits_[path];
  }

 private:
  static X509* make_cert(EVP_PKEY* key, const char* cn, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
    X509* x = X509_new();
    // The field counts from zero, so 2 means X.509 version 3, which extensions need.
    X509_set_version(x, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x), ca ? 1 : 2);
    // Valid from an hour ago, which allows for small clock differences, until a day from now.
    X509_gmtime_adj(X509_getm_notBefore(x), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x), 86400);
    X509_set_pubkey(x, key);
    X509_NAME* name = X509_get_subject_name(x);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer) : name);
    X509V3_CTX v3;
    X509V3_set_ctx(&v3, issuer ? issuer : x, x, nullptr, nullptr, 0);
    auto add = [&](int nid, const char* value) {
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
      // X509_add_ext stores a copy, so the extension made here is freed right after.
      X509_add_ext(x, ext, -1);
      X509_EXTENSION_free(ext);
    };
    if (ca) {
      add(NID_basic_constraints, "critical,CA:TRUE");
      add(NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
      add(NID_basic_constraints, "CA:FALSE");
      // Clients check an address in a URL against the IP entries here, and url() uses 127.0.0.1.
      add(NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost");
      add(NID_ext_key_usage, "serverAuth");
    }
    // Signing comes last because the signature covers the fields and extensions set above.
    X509_sign(x, issuer_key, EVP_sha256());
    return x;
  }

  void serve() {
    while (!stopping_) {
      int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) {
        if (stopping_) return;
        continue;
      }
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, fd);
      // A client that rejects the certificate ends the handshake here, so its request is neither
      // counted nor answered.
      if (SSL_accept(ssl) == 1) answer(ssl);
      SSL_shutdown(ssl);
      SSL_free(ssl);
      ::close(fd);
    }
  }

  void answer(SSL* ssl) {
    std::string request;
    char buf[4096];
    // Reads up to the blank line that ends the head. A request body is not looked at.
    while (request.find("\r\n\r\n") == std::string::npos) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      request.append(buf, static_cast<size_t>(n));
    }
    // In "GET /pkg.tar.gz HTTP/1.1" the spaces are at 3 and 15, so the path is the 11 characters
    // from 4. A query would stay part of it.
    size_t sp1 = request.find(' '), sp2 = request.find(' ', sp1 + 1);
    std::string path = request.substr(sp1 + 1, sp2 - sp1 - 1);
    Answer a{404, "not found", ""};
    {
      // The answer is copied under the lock, so a slow write or pause doesn't block set() or
      // requests().
      std::lock_guard lock(mutex_);
      ++hits_[path];
      if (auto it = routes_.find(path); it != routes_.end()) a = it->second;
    }
    std::string head = "HTTP/1.1 " + std::to_string(a.status) + " X\r\nContent-Length: " +
                       std::to_string(a.body.size()) + "\r\nConnection: close\r\n";
    if (!a.location.empty()) head += "Location: " + a.location + "\r\n";
    head += "\r\n";
    std::string all = head + a.body;
    // With a head of 80 bytes and pause_after 1000 the pause falls at byte 1080. Without a pause
    // the mark is the total size, which the loop never reaches inside its body.
    const size_t pause_at = a.pause_ms <= 0 ? all.size() : a.pause_before_head ? 0 : head.size() + a.pause_after;
    size_t done = 0;
    while (done < all.size()) {
      if (done == pause_at) pause(a.pause_ms);
      // Writes before the mark stop exactly on it, otherwise done could jump past pause_at and the
      // pause would be missed.
      const size_t limit = done < pause_at ? pause_at : all.size();
      int n = SSL_write(ssl, all.data() + done, static_cast<int>(std::min<size_t>(limit - done, 16384)));
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  void pause(int ms) {
    // Sleeps in steps of 10 ms so that the destructor needn't wait out a long pause.
    for (int waited = 0; waited < ms && !stopping_; waited += 10) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  EVP_PKEY* ca_key_ = nullptr;
  EVP_PKEY* key_ = nullptr;
  X509* ca_ = nullptr;
  X509* cert_ = nullptr;
  SSL_CTX* ctx_ = nullptr;
  int listen_fd_ = -1;
  int port_ = 0;
  // Written by the destructor's thread and read by the server thread without the mutex.
  std::atomic<bool> stopping_{false};
  std::thread thread_;
  // Guards routes_ and hits_.
  std::mutex mutex_;
  std::map<std::string, Answer> routes_;
  std::map<std::string, int> hits_;
};

}  // namespace tarvilo::testing
