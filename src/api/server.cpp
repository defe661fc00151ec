#include "api/server.hpp"

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <chrono>
#include <exception>
#include <optional>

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
  // One io_context per I/O thread: a connection lives on one thread from
  // accept to close, so answering a call that never blocks wakes no other thread.
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  asio::thread_pool workers;
  asio::thread_pool outside;  // handlers that may wait on an outside service
  tcp::acceptor acceptor;
  size_t nextContext = 0;  // used on the acceptor's thread only
  std::vector<std::thread> threads;
  std::atomic<bool> stopped{false};

  Impl(const Router& r, ServerOptions o)
      : router(r), options(o), contexts(makeContexts(o.ioThreads)), workers(o.workerThreads == 0 ? 1 : o.workerThreads),
        outside(o.outsideThreads == 0 ? 1 : o.outsideThreads), acceptor(*contexts.front()) {}

  static std::vector<std::unique_ptr<asio::io_context>> makeContexts(size_t n) {
    if (n == 0) n = std::max(1u, std::thread::hardware_concurrency());
    std::vector<std::unique_ptr<asio::io_context>> out;
    for (size_t i = 0; i < n; ++i) out.push_back(std::make_unique<asio::io_context>(1));
    return out;
  }

  void accept();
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

  void start() {
    remoteIp_ = peerIp(stream_.socket());
    read();
  }

  auto executor() { return stream_.get_executor(); }

 private:
  void read() {
    parser_.emplace();
    parser_->body_limit(server_.options.bodyLimit);
    parser_->header_limit(64 * 1024);
    stream_.expires_after(std::chrono::seconds(server_.options.idleSeconds));
    http::async_read(stream_, buffer_, *parser_,
                     [self = shared_from_this()](beast::error_code ec, size_t) { self->onRead(ec); });
  }

  void onRead(beast::error_code ec) {
    if (ec == http::error::body_limit) {
      writeSimple(http::status::payload_too_large, "413 request entity too large", false);
      return;
    }
    if (ec) {
      // A request that is not HTTP gets 400; a closed, reset or idle connection is dropped.
      if (ec.category() == http::make_error_code(http::error::bad_target).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message) {
        writeSimple(http::status::bad_request, "400 Bad Request", false);
        return;
      }
      shutdown();
      return;
    }
    stream_.expires_never();
    auto req = parser_->release();
    keepAlive_ = req.keep_alive();
    auto ctx = std::make_shared<Context>();
    ctx->method = std::string(req.method_string());
    ctx->target = std::string(req.target());
    std::string_view target = req.target();
    size_t q = target.find('?');
    ctx->path = urlDecode(target.substr(0, q), false);
    if (q != std::string_view::npos) ctx->rawQuery = std::string(target.substr(q + 1));
    for (const auto& f : req) ctx->headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    ctx->body = std::move(req.body());
    ctx->remoteIp = remoteIp_;

    Blocking place = placeOf(*ctx);
    if (place == Blocking::no) {
      serve(*ctx);
      writeAnswer(*ctx);
      return;
    }
    auto& pool = place == Blocking::outside ? server_.outside : server_.workers;
    asio::post(pool, [self = shared_from_this(), ctx]() {
      self->serve(*ctx);
      asio::post(self->stream_.get_executor(), [self, ctx]() { self->writeAnswer(*ctx); });
    });
  }

  // Where the call is served. On this I/O thread (Blocking::no) when it never
  // reaches a handler that may block and its body is small enough for the
  // access log to write it without holding the thread's other connections up;
  // else on the pool of what its handler may wait on. A check that throws
  // sends the call to the workers, where the chain answers 500.
  Blocking placeOf(Context& ctx) {
    constexpr size_t kInlineBodyLimit = 64 * 1024;
    Blocking place = Blocking::yes;
    try {
      place = server_.router.blocking(ctx);
    } catch (...) {
      return Blocking::yes;
    }
    if (place == Blocking::no && ctx.body.size() > kInlineBodyLimit) return Blocking::yes;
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
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(ctx.written ? ctx.status : 200));
    for (auto& [k, v] : ctx.responseHeaders) res->insert(k, v);
    res->body() = std::move(ctx.responseBody);
    res->keep_alive(keepAlive_);
    res->prepare_payload();
    send(res);
  }

  void writeSimple(http::status status, const std::string& body, bool keepAlive) {
    auto res = std::make_shared<http::response<http::string_body>>();
    res->version(11);
    res->result(status);
    res->set(http::field::content_type, "text/plain");
    res->body() = body;
    res->keep_alive(keepAlive);
    keepAlive_ = keepAlive;
    res->prepare_payload();
    send(res);
  }

  void send(std::shared_ptr<http::response<http::string_body>> res) {
    stream_.expires_after(std::chrono::seconds(server_.options.idleSeconds));
    http::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, size_t) mutable {
      // The call's memory is all freed once its answer is: after a large one
      // the allocator gives it back (on a worker, never on this thread).
      const bool large = res->body().size() >= memory::kLargeAnswerBytes;
      res.reset();
      if (large) asio::post(self->server_.workers, [] { memory::ReleaseFreeMemory(); });
      if (ec || !self->keepAlive_ || self->server_.stopped) {
        self->shutdown();
        return;
      }
      self->read();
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
  std::optional<http::request_parser<http::string_body>> parser_;
  std::string remoteIp_;
  bool keepAlive_ = false;
};

}  // namespace

void HttpServer::Impl::accept() {
  auto& context = *contexts[nextContext];
  nextContext = (nextContext + 1) % contexts.size();
  acceptor.async_accept(context.get_executor(), [this](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (!ec) {
      // The connection starts on its own thread, which it never leaves.
      auto session = std::make_shared<Session>(std::move(socket), *this);
      asio::post(session->executor(), [session] { session->start(); });
    }
    accept();
  });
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
  });
  impl_->work.clear();
  impl_->workers.join();
  impl_->outside.join();
  for (auto& c : impl_->contexts) c->stop();
  for (auto& t : impl_->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  impl_->threads.clear();
}

}  // namespace vetrik::api
