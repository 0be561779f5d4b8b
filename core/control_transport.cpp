#include "core/control_transport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "core/async/task_cancellation_handler.h"
#include "core/client_error.h"
#include "core/environment.h"
#include "core/http_codec.h"
#include "core/url_policy.h"

namespace vz {

namespace detail {

/// The thread that owns every exchange's connection: it runs posted work in order and waits in
/// poll() for the sockets of the exchanges in flight and for new work. Nothing else touches an
/// exchange's state.
class ControlNetwork {
 public:
  ControlNetwork() : wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (wakeFd_ < 0) throw std::runtime_error("control transport: eventfd failed");
    thread_ = std::thread([this] { run(); });
  }

  ~ControlNetwork() { ::close(wakeFd_); }

  /// Queues `work` for the network thread; any thread. False once the network has shut down.
  bool post(std::function<void()> work) {
    {
      std::lock_guard lock(mutex_);
      if (closed_) return false;
      queue_.push_back(std::move(work));
    }
    wake();
    return true;
  }

  /// Finishes the exchanges in flight and joins the thread. Called once, by the transport.
  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake();
    thread_.join();
  }

  /// Network thread: polls `exchange`'s socket until it has finished.
  void watch(std::shared_ptr<ControlExchange> exchange) { active_.push_back(std::move(exchange)); }

 private:
  void wake() {
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto n = ::write(wakeFd_, &one, sizeof one);
  }

  void run() {
    // A write to a connection the peer has closed must fail with EPIPE, not kill the process.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);

    std::vector<pollfd> fds;
    for (;;) {
      std::deque<std::function<void()>> work;
      bool stopping;
      {
        std::lock_guard lock(mutex_);
        stopping = stopping_;
        closed_ = stopping_;
        work.swap(queue_);
      }
      for (auto& item : work) item();
      if (stopping) {
        for (auto& exchange : active_)
          exchange->finish(std::make_exception_ptr(CancellationError()));
        active_.clear();
        return;
      }
      std::erase_if(active_, [](const auto& exchange) { return exchange->isFinished(); });

      fds.assign(1, pollfd{wakeFd_, POLLIN, 0});
      for (const auto& exchange : active_) {
        fds.push_back(pollfd{exchange->socket(), static_cast<short>(exchange->pollEvents()), 0});
      }
      if (::poll(fds.data(), fds.size(), -1) < 0 && errno != EINTR) {
        throw std::runtime_error("control transport: poll failed");
      }
      if (fds[0].revents != 0) {
        std::uint64_t count;
        [[maybe_unused]] const auto n = ::read(wakeFd_, &count, sizeof count);
      }
      // `active_` still matches `fds`: only posted work (through watch()) adds to it.
      for (std::size_t i = 0; i < active_.size(); ++i) {
        if (fds[i + 1].revents != 0 && !active_[i]->isFinished()) active_[i]->handleReady();
      }
    }
  }

  const int wakeFd_;
  std::thread thread_;
  std::mutex mutex_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  bool closed_ = false;
  std::vector<std::shared_ptr<ControlExchange>> active_;  // network thread only
};

}  // namespace detail

namespace {

constexpr std::size_t kReadSize = 65'536;
constexpr unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

std::exception_ptr failure(ClientError::Case errorCase) {
  return std::make_exception_ptr(ClientError(errorCase));
}

/// A SIGPIPE raised by a write on this thread stays pending while blocked; drop it.
void discardPendingSigpipe() {
  sigset_t pending;
  if (sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
  sigset_t pipe;
  sigemptyset(&pipe);
  sigaddset(&pipe, SIGPIPE);
  const timespec zero{0, 0};
  sigtimedwait(&pipe, nullptr, &zero);
}

Task<ControlExchange::Result> runExchange(std::shared_ptr<ControlExchange> exchange) {
  checkCancellation();
  auto startExchange = [exchange](Continuation<ControlExchange::Result> continuation) {
    exchange->start(std::move(continuation));
  };
  co_return co_await withContinuation<ControlExchange::Result>(std::move(startExchange));
}

}  // namespace

std::shared_ptr<ssl_ctx_st> ControlTransport::makeTLSContext(
    const std::optional<std::string>& extraAnchorsPEM) {
  std::shared_ptr<SSL_CTX> context(SSL_CTX_new(TLS_client_method()), SSL_CTX_free);
  if (!context) throw std::runtime_error("control transport: cannot create a TLS context");
  // TLS 1.2 is the oldest version the service's hosts need; older ones are not offered.
  if (SSL_CTX_set_min_proto_version(context.get(), TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_default_verify_paths(context.get()) != 1) {
    throw std::runtime_error("control transport: cannot load the system trust store");
  }
  SSL_CTX_set_verify(context.get(), SSL_VERIFY_PEER, nullptr);
  if (extraAnchorsPEM) {
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(
        BIO_new_mem_buf(extraAnchorsPEM->data(), static_cast<int>(extraAnchorsPEM->size())),
        BIO_free);
    X509_STORE* store = SSL_CTX_get_cert_store(context.get());
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      const int ok = X509_STORE_add_cert(store, cert);
      X509_free(cert);
      if (ok != 1) break;
      ++added;
    }
    ERR_clear_error();  // the loop ends on the "no start line" of the end of the text
    if (added == 0) throw std::runtime_error("control transport: no trust anchor in the PEM text");
  }
  return context;
}

ControlTransport::ControlTransport(std::map<std::string, std::string> addresses, Executor& executor,
                                   Options options)
    : executor_(&executor), port_(options.port), mark_(options.socketMark) {
  const auto& hosts = controlHosts();
  if (addresses.size() != std::set<std::string>(hosts.begin(), hosts.end()).size()) {
    throw ClientError(ClientError::invalidConfiguration);
  }
  for (const auto& host : hosts) {
    if (!addresses.contains(host)) throw ClientError(ClientError::invalidConfiguration);
  }
  for (const auto& [host, address] : addresses) {
    if (!isIPv4Literal(address)) throw ClientError(ClientError::invalidConfiguration);
  }
  addresses_ = std::move(addresses);
  tls_ = options.tls ? std::move(options.tls) : makeTLSContext(options.extraTrustAnchorsPEM);
  network_ = std::make_shared<detail::ControlNetwork>();
}

ControlTransport::ControlTransport(std::map<std::string, std::string> addresses, Executor& executor)
    : ControlTransport(std::move(addresses), executor, Options{}) {}

ControlTransport::~ControlTransport() { network_->shutdown(); }

Task<HTTPResponse> ControlTransport::send(URLRequest request) {
  if (!URLPolicy::allows(request) || !request.url || !request.url->host()) {
    throw ClientError(ClientError::invalidIdentity);
  }
  const std::string host = *request.url->host();
  const auto entry = addresses_.find(host);
  if (entry == addresses_.end()) throw ClientError(ClientError::invalidIdentity);

  auto exchange = std::make_shared<ControlExchange>(
      request, host, entry->second, ControlExchange::Link{network_, executor_, tls_, port_, mark_});
  auto onCancel = [exchange] { exchange->cancel(); };
  co_return co_await withTaskCancellationHandler(runExchange(exchange), std::move(onCancel));
}

ControlExchange::ControlExchange(const URLRequest& request, std::string host, std::string address,
                                 Link link)
    : host_(std::move(host)),
      address_(std::move(address)),
      link_(std::move(link)),
      requestData_(serializeRequest(request)) {}

ControlExchange::~ControlExchange() {
  // Only an exchange that never ran on the network thread can still hold a connection here.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

void ControlExchange::start(Continuation<Result> continuation) {
  auto self = shared_from_this();
  const auto fallback = continuation;
  if (!link_.network->post([self, continuation] { self->begin(continuation); })) {
    fallback.resumeThrowing(CancellationError());  // the transport is shutting down
  }
}

void ControlExchange::cancel() {
  auto self = shared_from_this();
  link_.network->post([self] { self->finish(std::make_exception_ptr(CancellationError())); });
}

void ControlExchange::begin(Continuation<Result> continuation) {
  if (finished_) {
    continuation.resumeThrowing(CancellationError());
    return;
  }
  continuation_ = std::move(continuation);

  std::weak_ptr<ControlExchange> weak = weak_from_this();
  auto network = link_.network;
  auto fire = [weak, network] {
    network->post([weak] {
      if (auto self = weak.lock()) self->finish(failure(ClientError::controlConnectionFailed));
    });
  };
  timeout_ = link_.executor->postAt(link_.executor->uptime() + ControlTransport::kTimeout,
                                    std::move(fire));
  openConnection();
}

void ControlExchange::openConnection() {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  sockaddr_in peer{};
  peer.sin_family = AF_INET;
  peer.sin_port = htons(link_.port);
  if (fd_ < 0 || ::inet_pton(AF_INET, address_.c_str(), &peer.sin_addr) != 1 ||
      (link_.mark != 0 &&
       ::setsockopt(fd_, SOL_SOCKET, SO_MARK, &link_.mark, sizeof link_.mark) != 0)) {
    finish(failure(ClientError::controlConnectionFailed));
    return;
  }
  link_.network->watch(shared_from_this());
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&peer), sizeof peer) == 0) {
    stage_ = Stage::connecting;
    handleReady();
  } else if (errno == EINPROGRESS) {
    stage_ = Stage::connecting;
    want_ = POLLOUT;
  } else {
    finish(failure(ClientError::controlConnectionFailed));
  }
}

void ControlExchange::handleReady() {
  switch (stage_) {
    case Stage::connecting: {
      int error = 0;
      socklen_t length = sizeof error;
      if (::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
        finish(failure(ClientError::controlConnectionFailed));
        return;
      }
      ssl_ = SSL_new(link_.tls.get());
      // SNI and the name the certificate must carry are both the host, never the address.
      if (ssl_ == nullptr || SSL_set_fd(ssl_, fd_) != 1 ||
          SSL_set_tlsext_host_name(ssl_, host_.c_str()) != 1 ||
          SSL_set_alpn_protos(ssl_, kALPN, sizeof kALPN) != 0 ||
          SSL_set1_host(ssl_, host_.c_str()) != 1) {
        finish(failure(ClientError::controlConnectionFailed));
        return;
      }
      // The host must be a subjectAltName; the subject's common name never counts.
      SSL_set_hostflags(ssl_,
                        X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      SSL_set_connect_state(ssl_);
      stage_ = Stage::handshaking;
      handshake();
      return;
    }
    case Stage::handshaking:
      handshake();
      return;
    case Stage::sending:
      sendRequest();
      return;
    case Stage::reading:
      handleReceive();
      return;
    case Stage::idle:
    case Stage::closed:
      return;
  }
}

bool ControlExchange::waitFor(int sslResult) {
  switch (SSL_get_error(ssl_, sslResult)) {
    case SSL_ERROR_WANT_READ:
      want_ = POLLIN;
      return true;
    case SSL_ERROR_WANT_WRITE:
      want_ = POLLOUT;
      return true;
    default:
      return false;
  }
}

void ControlExchange::handshake() {
  ERR_clear_error();
  const int result = SSL_connect(ssl_);
  if (result == 1) {
    tlsUsable_ = true;
    stage_ = Stage::sending;
    sendRequest();
  } else if (!waitFor(result)) {
    finish(failure(ClientError::controlConnectionFailed));
  }
}

void ControlExchange::sendRequest() {
  while (sent_ < requestData_.size()) {
    std::size_t written = 0;
    ERR_clear_error();
    const int result =
        SSL_write_ex(ssl_, requestData_.data() + sent_, requestData_.size() - sent_, &written);
    if (result == 1) {
      sent_ += written;
    } else {
      if (!waitFor(result)) {
        tlsUsable_ = false;
        finish(failure(ClientError::controlConnectionFailed));
      }
      return;
    }
  }
  stage_ = Stage::reading;
  handleReceive();
}

void ControlExchange::handleReceive() {
  // TLS may hold decrypted bytes that poll() cannot see, so read until it wants more input.
  for (;;) {
    const std::size_t before = received_.size();
    received_.resize(before + kReadSize);
    std::size_t count = 0;
    ERR_clear_error();
    const int result = SSL_read_ex(ssl_, received_.data() + before, kReadSize, &count);
    received_.resize(before + (result == 1 ? count : 0));
    if (result == 1) {
      if (received_.size() > ControlTransport::kMaxReceivedBytes) {
        finish(failure(ClientError::invalidResponse));
        return;
      }
      continue;
    }
    if (waitFor(result)) return;
    // The server has closed its side, with a close_notify or with a bare end of the stream (an
    // unexpected EOF); the reply's framing decides whether the latter cut it.
    const int error = SSL_get_error(ssl_, result);
    const bool bareClose = error == SSL_ERROR_SSL &&
                           ERR_GET_REASON(ERR_peek_error()) == SSL_R_UNEXPECTED_EOF_WHILE_READING;
    if (error != SSL_ERROR_ZERO_RETURN && !bareClose) {
      tlsUsable_ = false;
      finish(failure(ClientError::controlConnectionFailed));
      return;
    }
    if (bareClose) tlsUsable_ = false;
    Outcome outcome;
    try {
      outcome = parseResponse(received_, bareClose ? StreamEnd::bareClose : StreamEnd::closeNotify);
    } catch (const ClientError&) {
      outcome = std::current_exception();
    }
    finish(std::move(outcome));
    return;
  }
}

void ControlExchange::finish(Outcome outcome) {
  if (finished_) return;
  finished_ = true;
  if (timeout_) {
    link_.executor->cancelTimer(*timeout_);
    timeout_.reset();
  }
  closeConnection();
  auto continuation = std::exchange(continuation_, std::nullopt);
  if (!continuation) return;
  if (auto* result = std::get_if<Result>(&outcome)) {
    continuation->resume(std::move(*result));
  } else {
    // Moved, so that the last reference to the error drops on the task's thread, not here.
    continuation->resumeThrowing(std::move(std::get<std::exception_ptr>(outcome)));
  }
}

void ControlExchange::closeConnection() {
  if (ssl_ != nullptr) {
    if (tlsUsable_) {
      ERR_clear_error();
      SSL_shutdown(ssl_);  // one try at close_notify; never waited for
    }
    SSL_free(ssl_);
    ssl_ = nullptr;
  }
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  ERR_clear_error();
  discardPendingSigpipe();
  stage_ = Stage::closed;
  want_ = 0;
}

}  // namespace vz
