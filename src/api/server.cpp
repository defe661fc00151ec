#include "api/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

#include <sys/resource.h>

#include "api/message.hpp"
#include "common/log/log.hpp"
#include "common/memory.hpp"

namespace vetrik::api {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  const Router& router;
  ServerOptions options;
  // Declared ahead of the I/O contexts: connections still queued in them when
  // they are destroyed count themselves out here.
  std::atomic<bool> stopped{false};
  size_t maxConnections;
  std::atomic<size_t> openConnections{0};
  std::atomic<bool> acceptPaused{false};
  // One io_context per I/O thread: a connection lives on one thread from
  // accept to close, so answering a call that never blocks wakes no other thread.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::thread_pool workers;
  // Handlers that may wait on outside services: a pool for each set of
  // services that routes wait on, so that calls stuck on a hung service take
  // only threads of calls that wait on that service.
  std::vector<std::pair<Services, std::unique_ptr<asio::thread_pool>>> outside;
  tcp::acceptor acceptor;
  asio::steady_timer acceptPause;  // used on the acceptor's thread only
  bool acceptFailing = false;      // used on the acceptor's thread only
  size_t nextContext = 0;          // used on the acceptor's thread only
  std::vector<std::thread> threads;

  Impl(const Router& r, ServerOptions o)
      : router(r), options(o), maxConnections(connectionCap(o.maxConnections)), contexts(makeContexts(o.ioThreads)),
        workers(o.workerThreads == 0 ? 1 : o.workerThreads), acceptor(*contexts.front()),
        acceptPause(*contexts.front()) {
    for (Services services : r.serviceSets()) {
      outside.emplace_back(services, std::make_unique<asio::thread_pool>(o.outsideThreads == 0 ? 1 : o.outsideThreads));
    }
  }

  asio::thread_pool& poolOf(const Place& place) {
    if (place.blocking == Blocking::outside) {
      for (auto& [services, pool] : outside) {
        if (services == place.services) return *pool;
      }
    }
    return workers;
  }

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(size_t n) {
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  // The cap on open connections: the one given, else half the limit of open
  // files, which leaves the other half to the database pool, the log files and
  // outbound calls.
  static size_t connectionCap(size_t given) {
    if (given > 0) return given;
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return 65536;
    return std::max<size_t>(1, static_cast<size_t>(limit.rlim_cur / 2));
  }

  void accept();
  void onAcceptError(const boost::system::error_code& ec);
  void connectionClosed();
  void startThreads(size_t first);
};

namespace {

std::string peerIp(const tcp::socket& socket) {
  boost::system::error_code ec;
  auto ep = socket.remote_endpoint(ec);
  if (ec) return {};
  auto addr = ep.address();
  if (addr.is_v6() && addr.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, addr.to_v6()).to_string();
  }
  return addr.to_string();
}

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server)
      : stream_(std::move(socket)), server_(server) {}
  ~Session() { server_.connectionClosed(); }

  void start() {
    remoteIp_ = peerIp(stream_.socket());
    read();
  }

  auto executor() { return stream_.get_executor(); }

 private:
  using Clock = std::chrono::steady_clock;

  // A request is read piece by piece: each piece that arrives gives the
  // connection another idle period, so a slow but moving upload goes on, while
  // the head as a whole must arrive within its own limit.
  void read() {
    parser_.emplace();
    parser_->body_limit(server_.options.bodyLimit);
    parser_->header_limit(64 * 1024);
    headChecked_ = false;
    headDeadline_ = Clock::now() + std::chrono::seconds(server_.options.headerSeconds);
    readSome();
  }

  void readSome() {
    auto idle = Clock::now() + std::chrono::seconds(server_.options.idleSeconds);
    stream_.expires_at(headChecked_ ? idle : std::min(idle, headDeadline_));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onReadSome(ec); });
  }

  void onReadSome(beast::error_code ec) {
    if (ec) {
      onReadError(ec);
      return;
    }
    if (!headChecked_ && parser_->is_header_done()) {
      headChecked_ = true;
      if (unsigned refusal = framingRefusal(parser_->get().base())) {
        if (refusal == 501) writeRefusal(http::status::not_implemented, "501 Not Implemented");
        else writeRefusal(http::status::bad_request, "400 Bad Request");
        return;
      }
      parser_->eager(true);
      if (!parser_->is_done() && expectsContinue(parser_->get().base())) {
        sendContinue();
        return;
      }
      // The body bytes that came with the head are parsed here and now.
      while (!parser_->is_done() && buffer_.size() > 0) {
        size_t used = parser_->put(buffer_.data(), ec);
        buffer_.consume(used);
        if (ec == http::error::need_more) {
          ec = {};
          break;
        }
        if (ec) {
          onReadError(ec);
          return;
        }
        if (used == 0) break;
      }
    }
    if (!parser_->is_done()) {
      readSome();
      return;
    }
    onRequest();
  }

  void onReadError(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      writeRefusal(http::status::payload_too_large, "413 request entity too large");
      return;
    }
    // A request that is not HTTP gets 400; a closed, reset or idle connection is dropped.
    if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
        ec != http::error::end_of_stream && ec != http::error::partial_message) {
      writeRefusal(http::status::bad_request, "400 Bad Request");
      return;
    }
    shutdown();
  }

  void sendContinue() {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    stream_.expires_after(std::chrono::seconds(server_.options.idleSeconds));
    asio::async_write(stream_, asio::buffer(kContinue.data(), kContinue.size()),
                      [self = shared_from_this()](beast::error_code ec, size_t) {
                        if (ec) {
                          self->shutdown();
                          return;
                        }
                        self->readSome();
                      });
  }

  void onRequest() {
    stream_.expires_never();
    auto req = parser_->release();
    keepAlive_ = req.keep_alive();
    auto ctx = std::make_shared<Context>();
    readCall(*ctx, std::move(req), remoteIp_);

    Place place = placeOf(*ctx);
    if (place.blocking == Blocking::no) {
      serve(*ctx);
      writeAnswer(*ctx);
      return;
    }
    asio::post(server_.poolOf(place), [self = shared_from_this(), ctx]() {
      self->serve(*ctx);
      asio::post(self->stream_.get_executor(), [self, ctx]() { self->writeAnswer(*ctx); });
    });
  }

  // Where the call is served. On this I/O thread (Blocking::no) when it never
  // reaches a handler that may block and its body is small enough for the
  // access log to write it without holding the thread's other connections up;
  // else on the pool of what its handler may wait on. A check that throws
  // sends the call to the workers, where the chain answers 500.
  Place placeOf(Context& ctx) {
    constexpr size_t kInlineBodyLimit = 64 * 1024;
    Place place;
    try {
      place = server_.router.place(ctx);
    } catch (...) {
      return Place{};
    }
    if (place.blocking == Blocking::no && ctx.body.size() > kInlineBodyLimit) return Place{};
    return place;
  }

  // Runs the call's chain; a handler that throws gets 500 and the server goes on.
  void serve(Context& ctx) {
    try {
      server_.router.serve(ctx);
    } catch (const std::exception& e) {
      vetrik::serverLogger->error("Handle request panic", {logger::String("url", ctx.target), logger::String("error", e.what())});
      ctx.responseHeaders.clear();
      ctx.text(500, "500 internal server error");
    } catch (...) {
      vetrik::serverLogger->error("Handle request panic", {logger::String("url", ctx.target), logger::String("error", "unknown")});
      ctx.responseHeaders.clear();
      ctx.text(500, "500 internal server error");
    }
  }

  void writeAnswer(Context& ctx) {
    if (const auto* bad = unwritableHeader(ctx)) {
      vetrik::serverLogger->error("Refuse answer header",
                                  {logger::String("url", ctx.target), logger::String("header", bad->first)});
      ctx.responseHeaders.clear();
      ctx.text(500, "500 internal server error");
    }
    res_.emplace();
    res_->version(11);
    res_->result(static_cast<unsigned>(ctx.written ? ctx.status : 200));
    for (auto& [k, v] : ctx.responseHeaders) res_->insert(k, v);
    res_->keep_alive(keepAlive_);
    if (ctx.method == "HEAD") {
      // The head the GET would have, without its body.
      res_->content_length(ctx.responseBody.size());
    } else {
      res_->body() = std::move(ctx.responseBody);
      res_->prepare_payload();
    }
    send(false);
  }

  // An answer that refuses the request and closes the connection: what the
  // client sends after it is never read as a request.
  void writeRefusal(http::status status, const std::string& body) {
    res_.emplace();
    res_->version(11);
    res_->result(status);
    res_->set(http::field::content_type, "text/plain");
    res_->body() = body;
    res_->keep_alive(false);
    keepAlive_ = false;
    res_->prepare_payload();
    send(true);
  }

  void send(bool refusal) {
    serializer_.emplace(*res_);
    writeSome(refusal);
  }

  // The answer is written piece by piece, each piece with a new idle period,
  // so a client that reads a large answer slowly but steadily gets it whole.
  void writeSome(bool refusal) {
    stream_.expires_after(std::chrono::seconds(server_.options.idleSeconds));
    http::async_write_some(stream_, *serializer_, [self = shared_from_this(), refusal](beast::error_code ec, size_t) {
      if (ec) {
        self->shutdown();
        return;
      }
      if (!self->serializer_->is_done()) {
        self->writeSome(refusal);
        return;
      }
      // The call's memory is all freed once its answer is: after a large one
      // the allocator gives it back (on a worker, never on this thread).
      const bool large = self->res_->body().size() >= memory::kLargeAnswerBytes;
      self->serializer_.reset();
      self->res_.reset();
      if (large) asio::post(self->server_.workers, [] { memory::ReleaseFreeMemory(); });
      if (refusal) {
        self->lingeringClose();
        return;
      }
      if (!self->keepAlive_ || self->server_.stopped) {
        self->shutdown();
        return;
      }
      self->read();
    });
  }

  // Ends the sending side and drops what the client still sends for a short
  // while, so that closing with unread bytes does not reset the connection
  // before the client has read the refusal.
  void lingeringClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(16 * 1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
      self->buffer_.commit(n);
      if (ec) {
        self->shutdown();
        return;
      }
      self->drain();
    });
  }

  void shutdown() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.socket().close(ec);
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bool headChecked_ = false;
  Clock::time_point headDeadline_;
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string remoteIp_;
  bool keepAlive_ = false;
};

}  // namespace

void HttpServer::Impl::accept() {
  if (stopped) return;
  if (openConnections.load() >= maxConnections) {
    // At the cap: new connections wait in the listen queue until one closes.
    acceptPaused = true;
    if (openConnections.load() >= maxConnections || !acceptPaused.exchange(false)) return;
  }
  auto& context = *contexts[nextContext];
  nextContext = (nextContext + 1) % contexts.size();
  acceptor.async_accept(context.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (ec) {
      onAcceptError(ec);
      return;
    }
    acceptFailing = false;
    ++openConnections;
    // The connection starts on its own thread, which it never leaves.
    auto session = std::make_shared<Session>(std::move(socket), *this);
    asio::post(session->executor(), [session] { session->start(); });
    accept();
  });
}

// Out of file descriptors (or kernel memory) the listening socket stays
// readable, so accepting again at once would spin: the error is logged once
// per run of failures and accepting pauses briefly, while the open
// connections are served as before.
void HttpServer::Impl::onAcceptError(const boost::system::error_code& ec) {
  namespace errc = boost::system::errc;
  bool exhausted = ec == errc::too_many_files_open || ec == errc::too_many_files_open_in_system ||
                   ec == errc::no_buffer_space || ec == errc::not_enough_memory;
  if (!exhausted) {
    accept();
    return;
  }
  if (!acceptFailing) {
    acceptFailing = true;
    vetrik::serverLogger->error("Accept connection fail", {logger::String("error", ec.message())});
  }
  acceptPause.expires_after(std::chrono::milliseconds(100));
  acceptPause.async_wait([this](const boost::system::error_code& waited) {
    if (!waited) accept();
  });
}

void HttpServer::Impl::connectionClosed() {
  size_t before = openConnections.fetch_sub(1);
  if (before <= maxConnections && acceptPaused.exchange(false) && !stopped) {
    asio::post(*contexts.front(), [this] { accept(); });
  }
}

void HttpServer::Impl::startThreads(size_t first) {
  for (auto& c : contexts) work.push_back(asio::make_work_guard(*c));
  accept();
  for (size_t i = first; i < contexts.size(); ++i) {
    threads.emplace_back([this, i] { contexts[i]->run(); });
  }
}

HttpServer::HttpServer(const Router& router, ServerOptions options) : impl_(std::make_unique<Impl>(router, options)) {}

HttpServer::~HttpServer() { stop(); }

Error HttpServer::listen(const std::string& port) {
  unsigned long p = 0;
  if (!port.empty()) {
    char* end = nullptr;
    p = std::strtoul(port.c_str(), &end, 10);
    if (*end != '\0' || p > 65535) return Error("listen tcp: address :" + port + ": invalid port");
  }
  boost::system::error_code ec;
  auto& acc = impl_->acceptor;
  // Dual-stack where the machine has IPv6, IPv4 only otherwise.
  acc.open(tcp::v6(), ec);
  if (!ec) {
    acc.set_option(asio::ip::v6_only(false), ec);
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(p)), ec);
    if (ec) acc.close();
  }
  if (!acc.is_open()) {
    ec.clear();
    acc.open(tcp::v4(), ec);
    if (ec) return Error("listen tcp :" + port + ": " + ec.message());
    acc.set_option(tcp::acceptor::reuse_address(true), ec);
    acc.bind(tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(p)), ec);
    if (ec) return Error("listen tcp :" + port + ": " + ec.message());
  }
  acc.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error("listen tcp :" + port + ": " + ec.message());
  return {};
}

unsigned short HttpServer::port() const {
  boost::system::error_code ec;
  auto ep = impl_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void HttpServer::start() { impl_->startThreads(0); }

void HttpServer::run() {
  impl_->startThreads(1);
  impl_->contexts.front()->run();
}

void HttpServer::stop() {
  if (impl_->stopped.exchange(true)) return;
  asio::post(*impl_->contexts.front(), [this] {
    boost::system::error_code ec;
    impl_->acceptor.close(ec);
    impl_->acceptPause.cancel();
  });
  impl_->work.clear();
  impl_->workers.join();
  for (auto& pool : impl_->outside) pool.second->join();
  for (auto& c : impl_->contexts) c->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace vetrik::api
