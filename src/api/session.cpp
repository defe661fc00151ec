// One connection of the HTTP server: reads each call, head first, within the
// limits of time and memory, hands it to its handler and writes the answer.
#include "api/server_impl.hpp"

#include <boost/beast/http.hpp>

#include <exception>
#include <functional>
#include <optional>

#include "api/message.hpp"
#include "common/json.hpp"
#include "common/log/log.hpp"
#include "common/memory.hpp"
#include "models/response.hpp"

namespace vetrik::api {

namespace beast = boost::beast;
namespace http = beast::http;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(tcp::socket socket, HttpServer::Impl& server, size_t context, std::string remoteIp)
      : stream_(std::move(socket)), server_(server), closable_(*server.closable[context]),
        wait_(stream_.get_executor()), remoteIp_(std::move(remoteIp)) {}
  ~Session() {
    setClosable(false);
    giveBackBody();
    server_.connectionClosed(remoteIp_);
  }

  void start() { read(); }

  auto executor() { return stream_.get_executor(); }

  // Closes the connection when it still waits as it did at that turn; false
  // when it has moved on (to a call) since.
  bool closeIfWaiting(uint64_t turn) {
    if (!waiting_ || turn_ != turn) return false;
    shutdown();
    return true;
  }

  // Whether this session has an entry in its thread's closable list, and
  // where; guarded by that list's mutex.
  bool listed_ = false;
  std::list<HttpServer::Impl::Closable>::iterator listedAt_;

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kReadPiece = 64 * 1024;    // the most one read brings
  static constexpr size_t kChunkedStep = 1 << 20;    // room taken at a time for a chunked body
  static constexpr size_t kHeadLimit = 64 * 1024;
  // What the connection holds unparsed: a head and one read past it; a chunk
  // line or trailer that does not end within it fails the request (400).
  static constexpr size_t kBufferLimit = kHeadLimit + kReadPiece;

  // A request head is read whole first, by a parser that holds no body; what
  // the call needs is decided on it.
  void read() {
    parser_.reset();
    head_.emplace();
    head_->body_limit(server_.options.bodyLimit);
    head_->header_limit(kHeadLimit);
    auto now = Clock::now();
    stream_.expires_at(now + std::chrono::seconds(std::min(server_.options.idleSeconds, server_.options.headerSeconds)));
    setClosable(true);
    http::async_read_header(stream_, buffer_, *head_,
                            [self = shared_from_this()](beast::error_code ec, size_t) { self->onHead(ec); });
  }

  void onHead(beast::error_code ec) {
    setClosable(false);
    stream_.expires_never();
    // Closed at the cap after its last bytes were read but before this ran:
    // the call is dropped unserved, as the client was never answered.
    if (!stream_.socket().is_open()) return;
    if (ec) {
      onReadError(ec);
      return;
    }
    const auto& head = head_->get().base();
    if (unsigned refusal = framingRefusal(head)) {
      if (refusal == 501) writeRefusal(http::status::not_implemented, "501 Not Implemented");
      else writeRefusal(http::status::bad_request, "400 Bad Request");
      return;
    }
    keepAlive_ = head_->get().keep_alive();
    ctx_ = std::make_shared<Context>();
    readHead(*ctx_, head, remoteIp_);
    auto length = head_->content_length();
    // No body, or all of it came with the head: the call is read whole at
    // once, whatever its answer.
    if (!head_->chunked() && (!length || *length <= buffer_.size())) {
      toBody();
      if (!parseBuffered()) return;
      if (parser_->is_done()) {
        onRequest();
        return;
      }
    }
    if (endsBeforeHandler()) {
      answerOnHead();
      return;
    }
    takeBody(length ? static_cast<size_t>(*length) : kChunkedStep, [self = shared_from_this()] { self->startBody(); });
  }

  // The body is read by a parser of its own, made from the head's once the
  // body is let in.
  void toBody() {
    if (parser_) return;
    parser_.emplace(std::move(*head_));
    head_.reset();
    parser_->eager(true);
  }

  // The body bytes that came with the head are parsed here and now; false
  // when they fail the request (which is then answered or dropped).
  bool parseBuffered() {
    beast::error_code ec;
    while (!parser_->is_done() && buffer_.size() > 0) {
      size_t used = parser_->put(buffer_.data(), ec);
      buffer_.consume(used);
      if (ec == http::error::need_more) return true;
      if (ec) {
        onReadError(ec);
        return false;
      }
      if (used == 0) break;
    }
    return true;
  }

  // A check that throws leaves the call to its chain, which answers 500.
  bool endsBeforeHandler() {
    try {
      return server_.router.endsBeforeHandler(*ctx_);
    } catch (...) {
      return false;
    }
  }

  // A call answered without its handler (no route, a refused token) is
  // answered on its head: its body is never read, and the connection closes
  // after the answer. Such calls never block.
  void answerOnHead() {
    keepAlive_ = false;
    auto ctx = std::move(ctx_);
    serve(*ctx);
    writeAnswer(*ctx, true);
  }

  // Takes room for bytes more of this call's body, then goes on. While there
  // is none the connection is not read, so the client is held back; when none
  // frees within the wait the call is answered 503.
  void takeBody(size_t bytes, std::function<void()> then) {
    waitUntil_ = Clock::now() + std::chrono::seconds(server_.options.bodyMemoryWaitSeconds);
    tryTakeBody(bytes, std::move(then));
  }

  void tryTakeBody(size_t bytes, std::function<void()> then) {
    if (server_.takeBodyBytes(bytes, bodyHeld_, this)) {
      bodyHeld_ += bytes;
      then();
      return;
    }
    if (Clock::now() >= waitUntil_) {
      writeBusy();
      return;
    }
    wait_.expires_after(std::chrono::milliseconds(50));
    wait_.async_wait([self = shared_from_this(), bytes, then = std::move(then)](beast::error_code ec) mutable {
      if (ec) {
        self->shutdown();
        return;
      }
      self->tryTakeBody(bytes, std::move(then));
    });
  }

  void giveBackBody() {
    if (bodyHeld_ == 0) return;
    server_.giveBackBodyBytes(bodyHeld_, this);
    bodyHeld_ = 0;
  }

  void startBody() {
    toBody();
    if (!parseBuffered()) return;
    if (parser_->is_done()) {
      onRequest();
      return;
    }
    bodyStart_ = Clock::now();
    if (expectsContinue(parser_->get().base())) {
      sendContinue();
      return;
    }
    readBody();
  }

  // The body is read piece by piece: each piece gives another idle period,
  // while the body as a whole must arrive within its own limit, which grows
  // with its size.
  void readBody() {
    size_t received = parser_->get().body().size();
    if (parser_->chunked() && received + kReadPiece > bodyHeld_ &&
        bodyHeld_ < server_.options.bodyLimit + kReadPiece) {
      takeBody(kChunkedStep, [self = shared_from_this()] { self->readBody(); });
      return;
    }
    auto length = parser_->content_length();
    size_t size = std::max(received, length ? static_cast<size_t>(*length) : size_t{0});
    auto whole = bodyStart_ + std::chrono::seconds(server_.options.bodySeconds) +
                 std::chrono::seconds(size / std::max<size_t>(1, server_.options.bodyBytesPerSecond));
    stream_.expires_at(std::min(Clock::now() + std::chrono::seconds(server_.options.idleSeconds), whole));
    http::async_read_some(stream_, buffer_, *parser_,
                          [self = shared_from_this()](beast::error_code ec, size_t) { self->onBody(ec); });
  }

  void onBody(beast::error_code ec) {
    if (ec) {
      onReadError(ec);
      return;
    }
    if (!parser_->is_done()) {
      readBody();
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
                        self->readBody();
                      });
  }

  void onRequest() {
    stream_.expires_never();
    auto ctx = std::move(ctx_);
    ctx->body = std::move(parser_->release().body());
    ctx->received = std::chrono::steady_clock::now();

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

  // refusal: the call's body was not read, so the connection closes after the answer.
  void writeAnswer(Context& ctx, bool refusal = false) {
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
    send(refusal);
  }

  // An answer that refuses the request and closes the connection: what the
  // client sends after it is never read as a request.
  void writeRefusal(http::status status, const std::string& body, const char* contentType = "text/plain") {
    res_.emplace();
    res_->version(11);
    res_->result(status);
    res_->set(http::field::content_type, contentType);
    res_->body() = body;
    res_->keep_alive(false);
    keepAlive_ = false;
    res_->prepare_payload();
    send(true);
  }

  // No room for the body within the bodies' memory.
  void writeBusy() {
    models::ResponseErrorJson<models::NoData> busy{
        "SERVER_HANDLE_ERROR", "The server is reading too many request bodies at once, try again later", {}};
    writeRefusal(http::status::service_unavailable, json::encode(busy), "application/json; charset=utf-8");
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
      self->giveBackBody();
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
  // What the call held is freed first: many connections may be closing at once.
  void lingeringClose() {
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(std::chrono::seconds(2));
    setClosable(true);
    head_.reset();
    parser_.reset();
    buffer_.clear();
    buffer_.shrink_to_fit();
    drain();
  }

  void drain() {
    buffer_.consume(buffer_.size());
    stream_.async_read_some(buffer_.prepare(4 * 1024), [self = shared_from_this()](beast::error_code ec, size_t n) {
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

  // Lists the connection as one that may be closed at the cap (from now on,
  // as the newest), or takes it off the list.
  void setClosable(bool on) {
    std::lock_guard lock(closable_.mutex);
    if (listed_) {
      closable_.list.erase(listedAt_);
      listed_ = false;
    }
    waiting_ = on;
    if (!on) return;
    ++turn_;
    listedAt_ = closable_.list.insert(closable_.list.end(), {this, weak_from_this(), turn_, Clock::now()});
    listed_ = true;
  }

  beast::tcp_stream stream_;
  HttpServer::Impl& server_;
  HttpServer::Impl::ClosableList& closable_;
  asio::steady_timer wait_;  // waiting for room for the body
  beast::flat_buffer buffer_{kBufferLimit};
  std::optional<http::request_parser<http::empty_body>> head_;
  std::optional<RequestParser> parser_;
  std::shared_ptr<Context> ctx_;  // the call being read, from its head on
  Clock::time_point bodyStart_;
  Clock::time_point waitUntil_;
  size_t bodyHeld_ = 0;  // bytes of the bodies' memory this call holds
  bool waiting_ = false;  // idle, reading a head or closing: may be closed at the cap
  uint64_t turn_ = 0;
  std::optional<http::response<http::string_body>> res_;
  std::optional<http::response_serializer<http::string_body>> serializer_;
  std::string remoteIp_;
  bool keepAlive_ = false;
};

void startSession(tcp::socket socket, HttpServer::Impl& server, size_t context, std::string remoteIp) {
  auto session = std::make_shared<Session>(std::move(socket), server, context, std::move(remoteIp));
  asio::post(session->executor(), [session] { session->start(); });
}

asio::any_io_executor sessionExecutor(Session& session) { return session.executor(); }

bool closeSessionIfWaiting(Session& session, uint64_t turn) { return session.closeIfWaiting(turn); }

void unlistSession(Session& session) { session.listed_ = false; }

}  // namespace vetrik::api
