#include "core/direct_transport.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <variant>

#include "core/async/continuation.h"
#include "core/async/task_cancellation_handler.h"
#include "core/client_error.h"
#include "core/url_policy.h"

namespace vz {

namespace {

using Clock = std::chrono::steady_clock;

// curl keeps global state that must be set up once, before any thread uses it.
void initialiseCurlOnce() {
  static const bool done = [] {
    if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK) {
      throw std::runtime_error("libcurl failed to initialise");
    }
    return true;
  }();
  (void)done;
}

bool isTokenChar(unsigned char c) {
  if (c >= '0' && c <= '9') return true;
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

bool isFieldValue(std::string_view text) {
  return text.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

// Only API and identity URLs leave through here, and nothing can smuggle a second request line
// or header into the message through the method or a header field.
void checkRequest(const URLRequest& request) {
  if (!request.url ||
      !(URLPolicy::isAPIURL(*request.url) || URLPolicy::isIdentityURL(*request.url))) {
    throw ClientError(ClientError::invalidIdentity);
  }
  if (request.method && !isToken(*request.method)) {
    throw ClientError(ClientError::invalidIdentity);
  }
  for (const auto& [name, value] : request.headerFields) {
    if (!isToken(name) || !isFieldValue(value)) throw ClientError(ClientError::invalidIdentity);
  }
}

// "HTTP/1.0 200 OK", "HTTP/1.1 404" or "HTTP/2 200 ": the version, three digits, then a space
// or the end of the line. Returns the status and whether the version is 2.
std::optional<std::pair<int, bool>> parseStatusLine(std::string_view line) {
  if (line.ends_with("\r\n")) line.remove_suffix(2);
  bool http2 = false;
  if (line.starts_with("HTTP/1.0 ") || line.starts_with("HTTP/1.1 ")) {
    line.remove_prefix(9);
  } else if (line.starts_with("HTTP/2 ")) {
    line.remove_prefix(7);
    http2 = true;
  } else {
    return std::nullopt;
  }
  if (line.size() < 3 || (line.size() > 3 && line[3] != ' ')) return std::nullopt;
  int status = 0;
  for (const char c : line.substr(0, 3)) {
    if (c < '0' || c > '9') return std::nullopt;
    status = status * 10 + (c - '0');
  }
  if (status < 100) return std::nullopt;
  return std::pair(status, http2);
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && std::string_view(" \t\r\n").find(text.back()) != std::string_view::npos) {
    text.remove_suffix(1);
  }
  return text;
}

std::vector<X509*> readCertificates(const std::filesystem::path& file) {
  std::vector<X509*> certificates;
  std::FILE* f = std::fopen(file.c_str(), "r");
  if (f == nullptr) {
    throw std::runtime_error("cannot read the extra trust anchors in " + file.string());
  }
  while (X509* certificate = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    certificates.push_back(certificate);
  }
  std::fclose(f);
  ERR_clear_error();  // the read that ends the loop leaves a "no start line" error behind
  if (certificates.empty()) {
    throw std::runtime_error("no certificate in " + file.string());
  }
  return certificates;
}

#ifndef VZ_RELEASE_BUILD
// The development overrides are not even compiled into a release build.
std::vector<std::string> splitList(std::string_view text) {
  std::vector<std::string> items;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    if (!item.empty()) items.emplace_back(item);
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return items;
}
#endif

}  // namespace

namespace detail {

// One request in flight. The executor's thread fills it and submits it; from then on only the
// network thread touches it, except for the `cancelled` flag.
struct DirectTransfer {
  explicit DirectTransfer(URLRequest r) : request(std::move(r)) {}

  URLRequest request;
  std::optional<Continuation<HTTPResponse>> continuation;
  std::atomic<bool> cancelled{false};

  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string url;
  Bytes received;
  bool oversized = false;
  // What the header callback has seen of the reply.
  bool expectStatusLine = true;   // the next header line starts a response
  bool finalHeadersDone = false;  // the final response's header block has ended
  bool malformed = false;         // a status line of another form, or a body cut by a close
  int status = 0;                 // of the latest status line
  bool http2 = false;
  bool framed = false;  // Content-Length or chunked coding
  Clock::duration idleTimeout{};
  Clock::time_point lastActivity;
  char errorText[CURL_ERROR_SIZE] = {};

  ~DirectTransfer() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    curl_slist_free_all(headers);
  }
};

// The network thread and its curl multi handle. Every curl call but curl_multi_wakeup is made
// on that thread; other threads hand it commands.
class DirectTransportEngine {
 public:
  using Outcome = std::variant<HTTPResponse, std::exception_ptr>;

  explicit DirectTransportEngine(DirectTransport::Options options) : options_(std::move(options)) {
    initialiseCurlOnce();
    if (options_.extraCAFile) anchors_ = readCertificates(*options_.extraCAFile);
    for (const auto& entry : options_.connectTo) {
      connectTo_ = curl_slist_append(connectTo_, entry.c_str());
    }
    multi_ = curl_multi_init();
    if (multi_ == nullptr) throw std::runtime_error("libcurl cannot make a multi handle");
    thread_ = std::thread([this] { run(); });
  }

  ~DirectTransportEngine() {
    curl_multi_cleanup(multi_);
    curl_slist_free_all(connectTo_);
    for (X509* anchor : anchors_) X509_free(anchor);
  }

  // Ends the network thread; every transfer still in flight fails with `closed`.
  void shutDown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
      curl_multi_wakeup(multi_);
    }
    thread_.join();
  }

  // Executor thread: starts the transfer on the network thread.
  void submit(std::shared_ptr<DirectTransfer> transfer) {
    auto add = [this, transfer] { add_(transfer); };
    if (!post(std::move(add))) {
      transfer->continuation->resumeThrowing(
          TransportError(TransportError::Reason::closed, "the transport is closed"));
    }
  }

  // Any thread: aborts the transfer, whichever stage it is in. A transfer not yet started sees
  // the flag when the network thread reaches it.
  void cancel(std::shared_ptr<DirectTransfer> transfer) {
    transfer->cancelled = true;
    auto abort = [this, transfer] {
      if (transfer->easy != nullptr && active_.contains(transfer->easy)) {
        finish(transfer, std::make_exception_ptr(CancellationError()));
      }
    };
    post(std::move(abort));
  }

 private:
  bool post(std::function<void()> command) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    commands_.push_back(std::move(command));
    curl_multi_wakeup(multi_);
    return true;
  }

  void run() {
    for (;;) {
      std::deque<std::function<void()>> commands;
      {
        std::lock_guard lock(mutex_);
        commands.swap(commands_);
        closing_ = stopping_;
      }
      for (auto& command : commands) command();
      if (closing_) break;
      int running = 0;
      curl_multi_perform(multi_, &running);
      collectFinished();
      const auto wait = expireIdleTransfers();
      curl_multi_poll(multi_, nullptr, 0, wait, nullptr);
    }
    while (!active_.empty()) {
      finish(active_.begin()->second,
             std::make_exception_ptr(
                 TransportError(TransportError::Reason::closed, "the transport was closed")));
    }
  }

  void add_(const std::shared_ptr<DirectTransfer>& transfer) {
    if (closing_) {
      transfer->continuation->resumeThrowing(
          TransportError(TransportError::Reason::closed, "the transport was closed"));
      return;
    }
    if (transfer->cancelled) {
      transfer->continuation->resumeThrowing(CancellationError());
      return;
    }
    transfer->easy = curl_easy_init();
    if (transfer->easy == nullptr) {
      transfer->continuation->resumeThrowing(
          TransportError(TransportError::Reason::network, "libcurl cannot make a handle"));
      return;
    }
    configure(*transfer);
    transfer->lastActivity = Clock::now();
    active_.emplace(transfer->easy, transfer);
    curl_multi_add_handle(multi_, transfer->easy);
  }

  void configure(DirectTransfer& t) {
    CURL* e = t.easy;
    const URLRequest& r = t.request;
    t.url = r.url->absoluteString();
    curl_easy_setopt(e, CURLOPT_URL, t.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    // Send the path exactly as the URL policy judged it.
    curl_easy_setopt(e, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &DirectTransportEngine::prepareTLS);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, this);
    if (connectTo_ != nullptr) curl_easy_setopt(e, CURLOPT_CONNECT_TO, connectTo_);
    // A proxy's own reply never reaches the header callback, whose first line is the server's.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);

    t.idleTimeout = std::min(options_.requestTimeout, r.timeout);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(options_.resourceTimeout.count()));
    curl_easy_setopt(
        e, CURLOPT_CONNECTTIMEOUT_MS,
        static_cast<long>(std::chrono::ceil<std::chrono::milliseconds>(t.idleTimeout).count()));
    // Refuses a declared length over the bound before any of the body arrives; the write
    // callback enforces it for replies without one.
    curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE,
                     static_cast<curl_off_t>(DirectTransport::kMaxBodyBytes));

    const std::string method = r.method.value_or("GET");
    if (r.body) {
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body->size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS,
                       r.body->empty() ? "" : reinterpret_cast<const char*>(r.body->data()));
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else if (method == "POST") {
      // A POST without body still says "Content-Length: 0".
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t{0});
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    bool hasContentType = false;
    for (const auto& [name, value] : r.headerFields) {
      hasContentType = hasContentType || equalsIgnoringCase(name, "Content-Type");
      // curl drops a header written "Name:" and sends an empty one written "Name;".
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      t.headers = curl_slist_append(t.headers, line.c_str());
    }
    // Only what the caller set goes out: no form content type for a body, no Expect.
    if (!hasContentType) t.headers = curl_slist_append(t.headers, "Content-Type:");
    t.headers = curl_slist_append(t.headers, "Expect:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t.headers);

    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &DirectTransportEngine::receiveBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &DirectTransportEngine::receiveHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t.errorText);
    curl_easy_setopt(e, CURLOPT_PRIVATE, &t);
  }

  static std::size_t receiveBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<DirectTransfer*>(user);
    const std::size_t n = size * count;
    t.lastActivity = Clock::now();
    if (n > DirectTransport::kMaxBodyBytes - t.received.size()) {
      t.oversized = true;
      return 0;  // anything short of n aborts the transfer
    }
    t.received.insert(t.received.end(), data, data + n);
    return n;
  }

  // Checks each response's status line itself (curl takes some malformed ones for a 200), and
  // refuses an HTTP/1 body framed only by the connection's close: the end of the TCP stream can
  // be forged by anyone on the path, and the service always frames its replies.
  static std::size_t receiveHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto& t = *static_cast<DirectTransfer*>(user);
    const std::size_t n = size * count;
    t.lastActivity = Clock::now();
    if (t.finalHeadersDone) return n;  // trailer fields of a chunked body
    const std::string_view line(data, n);
    if (t.expectStatusLine) {
      const auto status = parseStatusLine(line);
      if (!status) {
        t.malformed = true;
        return 0;  // anything short of n aborts the transfer
      }
      std::tie(t.status, t.http2) = *status;
      t.framed = false;
      t.expectStatusLine = false;
      return n;
    }
    if (trimmed(line).empty()) {
      if (t.status < 200) {
        t.expectStatusLine = true;  // an interim response; the final one follows
        return n;
      }
      t.finalHeadersDone = true;
      const bool bodyless = t.status == 204 || t.status == 304 || t.request.method == "HEAD";
      if (!t.http2 && !t.framed && !bodyless) {
        t.malformed = true;
        return 0;
      }
      return n;
    }
    const auto colon = line.find(':');
    if (colon != std::string_view::npos) {
      const auto name = line.substr(0, colon);
      const auto value = trimmed(line.substr(colon + 1));
      if (equalsIgnoringCase(name, "Content-Length") ||
          (equalsIgnoringCase(name, "Transfer-Encoding") && value.find("chunked") != value.npos)) {
        t.framed = true;
      }
    }
    return n;
  }

  // Sets up each new connection's TLS context before its handshake:
  // - the host name is checked by OpenSSL during the handshake against the subjectAltNames
  //   only, never the subject's common name, so curl's own fallback to it never decides;
  // - a release build logs no key material, whatever SSLKEYLOGFILE says;
  // - the development trust anchors go into the store, which curl fills from the system bundle
  //   (before or after this call, depending on its version) and keeps in its CA cache for the
  //   later connections of this multi handle. Every transfer adds the same anchors, so whichever
  //   store the cache holds, it holds them.
  static CURLcode prepareTLS(CURL* easy, void* sslContext, void* user) {
    auto* self = static_cast<DirectTransportEngine*>(user);
    auto* context = static_cast<SSL_CTX*>(sslContext);
    DirectTransfer* transfer = nullptr;
    curl_easy_getinfo(easy, CURLINFO_PRIVATE, reinterpret_cast<char**>(&transfer));
    if (transfer == nullptr || !transfer->request.url->host()) return CURLE_SSL_CERTPROBLEM;
    const std::string& host = *transfer->request.url->host();
    X509_VERIFY_PARAM* param = SSL_CTX_get0_param(context);
    X509_VERIFY_PARAM_set_hostflags(
        param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT | X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    if (X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) != 1) {
      return CURLE_SSL_CERTPROBLEM;
    }
#ifdef VZ_RELEASE_BUILD
    SSL_CTX_set_keylog_callback(context, nullptr);
#else
    if (!self->options_.keyLogAllowed) SSL_CTX_set_keylog_callback(context, nullptr);
#endif
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (X509* anchor : self->anchors_) X509_STORE_add_cert(store, anchor);
    ERR_clear_error();  // an anchor already in a reused store is not a failure
    return CURLE_OK;
  }

  void collectFinished() {
    int left = 0;
    while (CURLMsg* message = curl_multi_info_read(multi_, &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      const CURLcode code = message->data.result;
      auto it = active_.find(message->easy_handle);
      if (it == active_.end()) continue;
      auto transfer = it->second;
      finish(transfer, outcome(*transfer, code));
    }
  }

  static Outcome outcome(DirectTransfer& t, CURLcode code) {
    // curl reports a reply without an HTTP status line (taken for HTTP/0.9) or with an unknown
    // HTTP version as an unsupported protocol; only https URLs get here, so that can only be a
    // reply that is not HTTP.
    if (t.oversized || t.malformed || code == CURLE_FILESIZE_EXCEEDED ||
        code == CURLE_WEIRD_SERVER_REPLY || code == CURLE_UNSUPPORTED_PROTOCOL) {
      return std::make_exception_ptr(ClientError(ClientError::invalidResponse));
    }
    if (code == CURLE_OK) {
      // The status is the one of the final status line read here, which was checked.
      if (!t.finalHeadersDone) {
        return std::make_exception_ptr(ClientError(ClientError::invalidResponse));
      }
      return HTTPResponse{std::move(t.received), t.status};
    }
    std::string message = curl_easy_strerror(code);
    if (t.errorText[0] != '\0') message += std::string(": ") + t.errorText;
    auto reason = TransportError::Reason::network;
    if (code == CURLE_OPERATION_TIMEDOUT) reason = TransportError::Reason::timedOut;
    if (code == CURLE_PEER_FAILED_VERIFICATION) reason = TransportError::Reason::untrustedServer;
    return std::make_exception_ptr(TransportError(reason, message));
  }

  // Fails every transfer that has received nothing for its idle time-out; returns how long the
  // network thread may sleep before the next one could fall due.
  int expireIdleTransfers() {
    const auto now = Clock::now();
    auto wait = std::chrono::duration_cast<Clock::duration>(std::chrono::hours(1));
    std::vector<std::shared_ptr<DirectTransfer>> expired;
    for (const auto& [easy, transfer] : active_) {
      const auto due = transfer->lastActivity + transfer->idleTimeout;
      if (due <= now) {
        expired.push_back(transfer);
      } else {
        wait = std::min(wait, due - now);
      }
    }
    for (auto& transfer : expired) {
      finish(transfer, std::make_exception_ptr(TransportError(TransportError::Reason::timedOut,
                                                              "no data within the time-out")));
    }
    // Round up, so the thread never wakes just before a deadline and spins.
    return static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(wait).count());
  }

  void finish(std::shared_ptr<DirectTransfer> transfer, Outcome result) {
    curl_multi_remove_handle(multi_, transfer->easy);
    active_.erase(transfer->easy);
    curl_easy_cleanup(std::exchange(transfer->easy, nullptr));
    if (auto* response = std::get_if<HTTPResponse>(&result)) {
      transfer->continuation->resume(std::move(*response));
    } else {
      transfer->continuation->resumeThrowing(std::move(std::get<std::exception_ptr>(result)));
    }
    transfer->continuation.reset();
  }

  const DirectTransport::Options options_;
  std::vector<X509*> anchors_;
  curl_slist* connectTo_ = nullptr;
  CURLM* multi_ = nullptr;

  std::mutex mutex_;
  std::deque<std::function<void()>> commands_;  // guarded by mutex_
  bool stopping_ = false;                       // guarded by mutex_

  // Network thread only.
  bool closing_ = false;
  std::unordered_map<CURL*, std::shared_ptr<DirectTransfer>> active_;

  std::thread thread_;
};

}  // namespace detail

namespace {

Task<HTTPResponse> perform(std::shared_ptr<detail::DirectTransportEngine> engine,
                           std::shared_ptr<detail::DirectTransfer> transfer) {
  auto start = [engine, transfer](Continuation<HTTPResponse> continuation) {
    transfer->continuation.emplace(std::move(continuation));
    engine->submit(transfer);
  };
  co_return co_await withContinuation<HTTPResponse>(std::move(start));
}

}  // namespace

DirectTransport::Options DirectTransport::Options::fromEnvironment() {
  Options options;
#ifndef VZ_RELEASE_BUILD
  if (const char* list = std::getenv("VUDEDAREZOR_CONNECT_TO"); list != nullptr) {
    options.connectTo = splitList(list);
  }
  if (const char* file = std::getenv("VUDEDAREZOR_CA_FILE"); file != nullptr && *file != '\0') {
    options.extraCAFile = std::filesystem::path(file);
  }
  options.keyLogAllowed = true;
#endif
  return options;
}

DirectTransport::DirectTransport() : DirectTransport(Options::fromEnvironment()) {}

DirectTransport::DirectTransport(Options options)
    : engine_(std::make_shared<detail::DirectTransportEngine>(std::move(options))) {}

DirectTransport::~DirectTransport() { engine_->shutDown(); }

Task<HTTPResponse> DirectTransport::send(URLRequest request) {
  checkRequest(request);
  auto transfer = std::make_shared<detail::DirectTransfer>(std::move(request));
  std::function<void()> onCancel = [engine = engine_, transfer] { engine->cancel(transfer); };
  co_return co_await withTaskCancellationHandler(perform(engine_, transfer), std::move(onCancel));
}

}  // namespace vz
