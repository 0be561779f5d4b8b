#include "tools/service-sim/service.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <strings.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <list>
#include <sstream>
#include <stdexcept>

#include "tests/support/test_tls.h"
#include "tools/service-sim/api.h"
#include "tools/service-sim/control.h"
#include "tools/service-sim/identity.h"

namespace vz::sim {
namespace {

// How long a connection may stay silent before the simulator closes it (see start()).
constexpr std::chrono::seconds kPatience{60};

// Form fields and query items whose values are secrets; the request log shows them redacted.
bool isSecretField(const std::string& name) {
  for (const char* secret : {"password", "totp", "refresh_token", "access_token", "code",
                             "code_verifier", "client_secret", "id_token_hint"}) {
    if (name == secret) return true;
  }
  return false;
}

std::string redactForm(const std::string& text) {
  const auto fields = parseForm(text);
  if (!fields) return "<unreadable form>";
  std::string out;
  // parseForm keeps no order; the log lists the fields by name.
  for (const auto& [name, value] : *fields) {
    if (!out.empty()) out += '&';
    out += urlEncode(name) + "=" + (isSecretField(name) ? "<redacted>" : urlEncode(value));
  }
  return out;
}

std::string hostOnly(std::string host) {
  const size_t colon = host.rfind(':');
  if (colon != std::string::npos) host.erase(colon);
  for (char& c : host) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return host;
}

bool iequals(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

json logEntry(const httplib::Request& req, const std::string& host, uint64_t seq, Time now) {
  json headers = json::object();
  for (const auto& [name, value] : req.headers) {
    // httplib adds the peer's addresses as headers; they were not sent.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT" || iequals(name, "Authorization") || iequals(name, "Cookie")) {
      continue;
    }
    headers[printable(name)] = printable(value);
  }
  const size_t mark = req.target.find('?');
  const std::string query = mark == std::string::npos ? "" : req.target.substr(mark + 1);
  const bool form =
      req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0;
  json key = req.has_header("Idempotency-Key")
                 ? json(printable(req.get_header_value("Idempotency-Key")))
                 : json(nullptr);
  // Whatever arrived is logged, bytes that are not UTF-8 escaped, so the log stays readable.
  return {{"seq", seq},
          {"time", isoDate(now)},
          {"method", printable(req.method)},
          {"host", printable(host)},
          {"path", printable(req.path)},
          {"query", printable(query.empty() ? query : redactForm(query))},
          {"headers", headers},
          {"authorization", req.has_header("Authorization")},
          {"idempotencyKey", key},
          {"body", printable(form ? redactForm(req.body) : req.body)},
          {"status", nullptr},
          {"refused", false}};
}

// Serves each connection on a thread of its own, so a reply held back on purpose (a delay, a
// trickled body) never keeps another request waiting for a worker.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    std::lock_guard lock(mutex_);
    reapLocked();
    threads_.emplace_back([this, fn = std::move(fn)] {
      fn();
      std::lock_guard done(mutex_);
      finished_.push_back(std::this_thread::get_id());
    });
  }

  void shutdown() override {
    std::list<std::thread> threads;
    {
      std::lock_guard lock(mutex_);
      threads.swap(threads_);
    }
    for (std::thread& t : threads) t.join();
  }

 private:
  void reapLocked() {
    for (const std::thread::id id : finished_) {
      auto it = std::find_if(threads_.begin(), threads_.end(),
                             [&](const std::thread& t) { return t.get_id() == id; });
      if (it != threads_.end()) {
        it->join();
        threads_.erase(it);
      }
    }
    finished_.clear();
  }

  std::mutex mutex_;
  std::list<std::thread> threads_;
  std::vector<std::thread::id> finished_;
};

// Returns once the TLS listener on `port` has accepted a connection and completed a handshake,
// that is, once its accept loop runs. httplib's stop() does nothing before that point, so
// waiting here lets a stop that follows at once end the loop for certain.
void awaitTLSListener(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket() failed");
  const timeval timeout{10, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = ctx ? SSL_new(ctx) : nullptr;
  ok = ok && ssl && SSL_set_fd(ssl, fd) == 1 && SSL_connect(ssl) == 1;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  if (!ok) throw std::runtime_error("the TLS listener did not answer");
}

// Ends the reading side of every connection accepted on the loopback `ports`. After a stop,
// httplib notices that its server is gone only once an idle connection's keep-alive wait
// (kPatience) runs out; the end of input wakes that wait at once (and would also stop a reply
// still being written, so this comes once every reply is out). Only this process's accepted
// sockets are looked at: their local end is the listening port.
void endInputOfAcceptedConnections(std::initializer_list<int> ports) {
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", error)) {
    int fd = -1;
    const std::string name = entry.path().filename().string();
    if (std::sscanf(name.c_str(), "%d", &fd) != 1) continue;
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &localLength) != 0 ||
        local.sin_family != AF_INET || local.sin_addr.s_addr != htonl(INADDR_LOOPBACK) ||
        std::find(ports.begin(), ports.end(), ntohs(local.sin_port)) == ports.end() ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peerLength) != 0) {
      continue;
    }
    ::shutdown(fd, SHUT_RD);
  }
}

// Removes the member or element that `pointer` names, if there is one.
void removeAt(json& doc, const json::json_pointer& pointer) {
  if (pointer.empty() || !doc.contains(pointer)) return;
  json& parent = doc[pointer.parent_pointer()];
  if (parent.is_object()) {
    parent.erase(pointer.back());
  } else if (parent.is_array()) {
    parent.erase(static_cast<size_t>(std::stoul(pointer.back())));
  }
}

// Changes a reply as `fault` says: the body replaced or its JSON altered, headers added, the
// body padded.
void applyFault(Reply& reply, const ReplyFault& fault) {
  if (fault.body) {
    reply.body = *fault.body;
    reply.contentType = fault.contentType.empty() ? "application/json" : fault.contentType;
  } else if (!fault.set.empty() || !fault.remove.empty() || !fault.upperCase.empty()) {
    json doc = json::parse(reply.body, nullptr, false);
    // A pointer that does not fit the reply (through a string, say) leaves the reply as it was.
    try {
      if (!doc.is_discarded()) {
        for (const auto& [pointer, value] : fault.set.items()) {
          doc[json::json_pointer(pointer)] = value;
        }
        for (const std::string& pointer : fault.remove) removeAt(doc, json::json_pointer(pointer));
        for (const std::string& text : fault.upperCase) {
          const json::json_pointer pointer(text);
          if (doc.contains(pointer) && doc[pointer].is_string()) {
            std::string value = doc[pointer];
            for (char& c : value) {
              c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
            }
            doc[pointer] = value;
          }
        }
        reply.body = dumpJson(doc);
      }
    } catch (const std::exception&) {
    }
  }
  if (!fault.contentType.empty()) reply.contentType = fault.contentType;
  for (const auto& header : fault.headers) reply.headers.push_back(header);
  if (reply.body.size() < fault.padTo) reply.body.resize(fault.padTo, ' ');
  // An empty reply given a body still needs a type for it to be sent.
  if (reply.contentType.empty() && !reply.body.empty()) reply.contentType = "text/plain";
}

std::string readFile(const std::filesystem::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  if (!file) throw std::runtime_error("cannot read " + path.string());
  return text.str();
}

// Writes `text` under another name and renames it into place, readable by the owner only: a
// reader (or a restart after a crash) sees the old file or the new one, never half of one.
void writeAtomically(const std::filesystem::path& path, const std::string& text) {
  const std::string temporary = path.string() + ".tmp";
  const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  for (size_t done = 0; ok && done < text.size();) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    ok = n > 0 || (n < 0 && errno == EINTR);
    if (n > 0) done += static_cast<size_t>(n);
  }
  ok = ok && ::fsync(fd) == 0;
  if (fd >= 0) ::close(fd);
  if (!ok || ::rename(temporary.c_str(), path.c_str()) != 0) {
    ::unlink(temporary.c_str());
    throw std::runtime_error("cannot write " + path.string());
  }
}

template <typename T, auto free>
struct Owned {
  T* p;
  ~Owned() { free(p); }
};

}  // namespace

const std::string& apiHost() {
  static const std::string host = VZ_SIM_API_HOST;
  return host;
}
const std::string& identityHost() {
  static const std::string host = VZ_SIM_IDENTITY_HOST;
  return host;
}
const std::string& websiteHost() {
  static const std::string host = VZ_SIM_WEBSITE_HOST;
  return host;
}
const std::string& identityIssuer() {
  static const std::string issuer = "https://" + identityHost() + "/realms/tavixvpn";
  return issuer;
}

ServiceSim::ServiceSim(Options options)
    : options_(std::move(options)),
      state_(options_.accountsJson.empty() ? demoAccountsJson() : options_.accountsJson) {
  if (options_.stateDir.empty()) {
    if (options_.persist) throw std::runtime_error("keeping the state needs a state folder");
    std::string pattern = (std::filesystem::temp_directory_path() / "service-sim-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    options_.stateDir = pattern;
    ownsStateDir_ = true;
  }
}

ServiceSim::~ServiceSim() {
  stop();
  std::error_code ignored;
  if (ownsStateDir_) std::filesystem::remove_all(options_.stateDir, ignored);
}

void ServiceSim::start() {
  std::filesystem::create_directories(options_.stateDir);
  const auto caKeyFile = options_.stateDir / "ca-key.pem";
  const auto stateFile = options_.stateDir / "state.json";
  testtls::PemIdentity ca;
  if (options_.persist && std::filesystem::exists(caFile()) && std::filesystem::exists(caKeyFile)) {
    ca = {readFile(caFile()), readFile(caKeyFile)};
  } else {
    ca = testtls::makeCertificateAuthority("VudedareZOR service simulator CA");
    if (options_.persist) writeAtomically(caKeyFile, ca.privateKeyPem);
  }
  const auto leaf = testtls::makeServerCertificate(ca, {apiHost(), identityHost(), websiteHost()});
  caPem_ = ca.certificatePem;
  writeAtomically(caFile(), caPem_);
  if (options_.persist && std::filesystem::exists(stateFile)) {
    const json stored = json::parse(readFile(stateFile), nullptr, false);
    if (stored.is_discarded() || !stored.is_object() || !stored.contains("service") ||
        !stored.contains("signingKeys")) {
      throw std::runtime_error("the state file " + stateFile.string() + " is unreadable");
    }
    std::lock_guard lock(state_.mutex);
    state_.restore(stored["service"]);
    signer_.restore(stored["signingKeys"].get<std::vector<std::string>>());
  }
  {
    std::lock_guard lock(state_.mutex);
    saveLocked();
  }

  Owned<BIO, BIO_free> certBio{
      BIO_new_mem_buf(leaf.certificatePem.data(), static_cast<int>(leaf.certificatePem.size()))};
  Owned<BIO, BIO_free> keyBio{
      BIO_new_mem_buf(leaf.privateKeyPem.data(), static_cast<int>(leaf.privateKeyPem.size()))};
  Owned<X509, X509_free> cert{PEM_read_bio_X509(certBio.p, nullptr, nullptr, nullptr)};
  Owned<EVP_PKEY, EVP_PKEY_free> key{PEM_read_bio_PrivateKey(keyBio.p, nullptr, nullptr, nullptr)};
  server_ = std::make_unique<httplib::SSLServer>(cert.p, key.p);  // takes its own references
  if (!server_->is_valid()) throw std::runtime_error("the TLS listener could not be set up");

  server_->set_payload_max_length(1 << 20);
  // Replies go out at once; with Nagle and delayed ACKs every request would wait about 40 ms.
  server_->set_tcp_nodelay(true);
  control_.set_tcp_nodelay(true);
  // A client slowed down by a loaded machine or a sanitizer can take seconds between accepting
  // a connection and its handshake or next request; the library's 5 s would close the
  // connection under it, and the client would fail a request that did nothing wrong.
  for (httplib::Server* server : {static_cast<httplib::Server*>(server_.get()), &control_}) {
    server->set_read_timeout(kPatience);
    server->set_write_timeout(kPatience);
    server->set_keep_alive_timeout(kPatience.count());
  }
  server_->new_task_queue = [] { return new ThreadPerConnection; };
  for (httplib::Server* server : {static_cast<httplib::Server*>(server_.get()), &control_}) {
    server->set_logger(
        [this](const httplib::Request& req, const httplib::Response&) { requestAnswered(req); });
  }
  control_.new_task_queue = [] { return new ThreadPerConnection; };
  // Every request reaches handle(), which decides by host, method and path; the body has been
  // read by then (a pre-routing handler would see it unread).
  const auto all = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  server_->Get(".*", all).Post(".*", all).Put(".*", all).Patch(".*", all).Delete(".*", all);
  server_->Options(".*", all);
  // A request without Content-Length or Transfer-Encoding has an empty body (RFC 9112, 6.3),
  // but httplib refuses such a POST or DELETE with 400 before any handler; answer it here.
  server_->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") || req.has_header("Transfer-Encoding")) {
      return httplib::Server::HandlerResponse::Unhandled;
    }
    handle(req, res);
    return httplib::Server::HandlerResponse::Handled;
  });
  installControl(control_, *this);

  auto bind = [](httplib::Server& server, int wanted) {
    if (wanted == 0) return server.bind_to_any_port("127.0.0.1");
    return server.bind_to_port("127.0.0.1", wanted) ? wanted : -1;
  };
  port_ = bind(*server_, options_.port);
  controlPort_ = bind(control_, options_.controlPort);
  if (port_ <= 0 || controlPort_ <= 0) {
    throw std::runtime_error("cannot listen on the loopback ports asked for");
  }
  serverThread_ = std::thread([this] { server_->listen_after_bind(); });
  controlThread_ = std::thread([this] { control_.listen_after_bind(); });
  awaitTLSListener(port_);
  if (!httplib::Client("127.0.0.1", controlPort_).Get("/info")) {
    throw std::runtime_error("the control listener did not answer");
  }
  writeInfo();
}

void ServiceSim::stop() {
  {
    std::lock_guard lock(stopMutex_);
    stopping_ = true;
  }
  stopped_.notify_all();
  if (server_) server_->stop();
  control_.stop();
  {
    // A reply whose client went away is never logged; it holds the stop up no longer than this.
    std::unique_lock lock(stopMutex_);
    answered_.wait_for(lock, std::chrono::seconds(10), [this] { return answering_.empty(); });
  }
  endInputOfAcceptedConnections({port_, controlPort_});
  if (serverThread_.joinable()) serverThread_.join();
  if (controlThread_.joinable()) controlThread_.join();
}

std::string ServiceSim::connectTo() const {
  std::string out;
  for (const std::string* host : {&apiHost(), &identityHost(), &websiteHost()}) {
    if (!out.empty()) out += ',';
    out += *host + ":443:127.0.0.1:" + std::to_string(port_);
  }
  return out;
}

void ServiceSim::writeInfo() const {
  const json info = {{"port", port_},
                     {"controlPort", controlPort_},
                     {"caFile", caFile().string()},
                     {"connectTo", connectTo()},
                     {"apiHost", apiHost()},
                     {"identityHost", identityHost()},
                     {"websiteHost", websiteHost()}};
  writeAtomically(options_.stateDir / "service-sim.json", info.dump(2) + "\n");
}

void ServiceSim::saveLocked() {
  if (!options_.persist) return;
  const json stored = {{"service", state_.snapshot()}, {"signingKeys", signer_.exportKeys()}};
  std::string text = dumpJson(stored);
  if (text == saved_) return;
  writeAtomically(options_.stateDir / "state.json", text);
  saved_ = std::move(text);
}

std::optional<Reply> ServiceSim::route(const std::string& host, const httplib::Request& req) {
  if (host == apiHost()) return handleAPI(state_, req);
  if (host == identityHost()) return handleIdentity(state_, signer_, req);
  if (host == websiteHost()) return handleWebsite(req);
  return std::nullopt;
}

void ServiceSim::requestArrived(const httplib::Request& req) {
  std::lock_guard lock(stopMutex_);
  answering_.insert(&req);
}

void ServiceSim::requestAnswered(const httplib::Request& req) {
  std::lock_guard lock(stopMutex_);
  if (answering_.erase(&req) != 0) answered_.notify_all();
}

void ServiceSim::handle(const httplib::Request& req, httplib::Response& res) {
  requestArrived(req);
  const std::string requestId = newUUID();
  const std::string host = hostOnly(req.get_header_value("Host"));
  uint64_t seq = 0;
  int delayMs = 0;
  std::optional<ReplyFault> fault;
  {
    std::lock_guard lock(state_.mutex);
    seq = ++state_.lastSeq;
    state_.requests.push_back(logEntry(req, host, seq, state_.now()));
    Faults& faults = state_.faults;
    for (auto it = faults.delays.begin(); it != faults.delays.end(); ++it) {
      if (matches(req.method, req.path, it->method, it->path)) {
        delayMs = it->delayMs;
        if (it->remaining > 0 && --it->remaining == 0) faults.delays.erase(it);
        break;
      }
    }
    for (auto it = faults.replies.begin(); it != faults.replies.end(); ++it) {
      if (matches(req.method, req.path, it->method, it->path)) {
        fault = *it;
        if (it->remaining > 0 && --it->remaining == 0) faults.replies.erase(it);
        break;
      }
    }
  }
  if (delayMs > 0) pause(delayMs);
  Reply reply;
  bool refused = false;
  if (fault && fault->status) {
    reply = problemReply(*fault->status, fault->code, "Injected fault.", requestId);
  } else {
    std::optional<Reply> routed;
    try {
      routed = route(host, req);
    } catch (const Problem& p) {
      routed = problemReply(p.status, p.code, p.what(), requestId);
    } catch (const std::exception& e) {
      routed = problemReply(500, "INTERNAL_ERROR", e.what(), requestId);
    }
    if (!routed) {
      refused = true;
      routed = problemReply(404, "NOT_FOUND", "The service defines no such request.", requestId);
    }
    reply = *routed;
  }
  if (fault) applyFault(reply, *fault);
  {
    std::lock_guard lock(state_.mutex);
    for (auto it = state_.requests.rbegin(); it != state_.requests.rend(); ++it) {
      if ((*it)["seq"] == seq) {
        (*it)["status"] = reply.status;
        (*it)["refused"] = refused;
        break;
      }
    }
    saveLocked();
  }
  res.status = reply.status;
  res.set_header("X-Request-Id", requestId);
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (fault && fault->delivery != Delivery::whole) {
    deliver(res, std::move(reply), *fault);
  } else if (!reply.contentType.empty()) {
    res.set_content(reply.body, reply.contentType);
  }
  if (options_.logRequests) {
    std::fprintf(stderr, "service-sim: %s %s%s -> %d%s\n", printable(req.method).c_str(),
                 printable(host).c_str(), printable(req.path).c_str(), res.status,
                 refused ? " (refused)" : "");
  }
}

bool ServiceSim::pause(int ms) {
  std::unique_lock lock(stopMutex_);
  return !stopped_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return stopping_; });
}

void ServiceSim::deliver(httplib::Response& res, Reply reply, const ReplyFault& fault) {
  auto body = std::make_shared<const std::string>(std::move(reply.body));
  const std::string type =
      reply.contentType.empty() ? "application/octet-stream" : reply.contentType;
  const size_t piece = fault.chunkBytes;
  switch (fault.delivery) {
    case Delivery::whole:
      break;
    case Delivery::chunked:
      res.set_chunked_content_provider(type, [body, piece](size_t offset, httplib::DataSink& sink) {
        if (offset < body->size()) {
          sink.write(body->data() + offset, std::min(piece, body->size() - offset));
        } else {
          sink.done();
        }
        return true;
      });
      break;
    case Delivery::trickle:
      res.set_content_provider(body->size(), type,
                               [this, body, piece, interval = fault.intervalMs](
                                   size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first piece goes at once, each further one after a pause;
                                 // stopping the service ends the reply.
                                 if (offset > 0 && !pause(interval)) return false;
                                 return sink.write(body->data() + offset,
                                                   std::min(piece, body->size() - offset));
                               });
      break;
    case Delivery::cut:
      res.set_content_provider(
          body->size(), type,
          [body, cut = fault.cutAfter](size_t offset, size_t, httplib::DataSink& sink) {
            if (offset < cut && offset < body->size()) {
              sink.write(body->data() + offset, std::min(cut, body->size()) - offset);
              return true;
            }
            // Ending the provider here closes the connection with the
            // rest of the body unsent.
            return false;
          });
      break;
  }
}

}  // namespace vz::sim
