/*
 * Serves HTTP with blocking sockets and one thread per connection. start() binds and launches the
 * accept thread, which passes each connection as a bare descriptor to a detached thread running
 * serve(); that thread reads requests, asks the handler for an Answer and writes it until the
 * connection ends. The mutex guards the set of open descriptors and the count of serving threads.
 * stop() raises the flag, shuts the sockets down to wake blocked calls and waits for the count to
 * reach zero, because the detached threads use this object.
 */
#include "standin/http_server.hpp"

#include <sys/socket.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <stdexcept>

#include "common/json.hpp"

namespace vetrik::standin {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

struct HttpServer::Impl {
  asio::io_context io;
  // Declared after io, on which it is built, so it is also destroyed before it.
  tcp::acceptor acceptor{io};
  tcp protocol = tcp::v4();
};

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string percentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Decodes just complete escapes: "%41" becomes "A", while "%4" and "%zz" are copied as they
    // stand.
    if (s[i] == '%' && i + 2 < s.size() && hexValue(s[i + 1]) >= 0 && hexValue(s[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]));
      i += 2;
    } else if (plusAsSpace && s[i] == '+') {
      out += ' ';
    } else {
      out += s[i];
    }
  }
  return out;
}

// Returns the first match, ignoring case. A missing header and an empty one both give "";
// hasHeader() tells them apart.
std::string Call::header(std::string_view name) const {
  for (const auto& h : headers) {
    if (json::equalsFold(h.first, name)) return h.second;
  }
  return "";
}

bool Call::hasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (json::equalsFold(h.first, name)) return true;
  }
  return false;
}

std::string Call::queryValue(std::string_view name) const {
  std::string_view q(query);
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    size_t eq = part.find('=');
    // The query is split before it is decoded, so an escaped separator stays in the value: for
    // "a=1&b=x%26y", b is "x&y". The first match wins, and a name without "=" gives "".
    if (percentDecode(part.substr(0, eq), true) == name) {
      return eq == std::string_view::npos ? std::string() : percentDecode(part.substr(eq + 1), true);
    }
    if (amp == std::string_view::npos) break;
    q.remove_prefix(amp + 1);
  }
  return "";
}

HttpServer::HttpServer(Handler handler) : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {}

HttpServer::~HttpServer() { stop(); }

void HttpServer::start(const std::string& host, uint16_t port) {
  tcp::endpoint ep(asio::ip::make_address(host), port);
  impl_->protocol = ep.protocol();
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen(asio::socket_base::max_listen_connections);
  host_ = host;
  // Read back from the socket, because port 0 lets the system choose a free one.
  port_ = impl_->acceptor.local_endpoint().port();
  // Must be cleared before the thread starts, or a restarted server would leave its loop at once.
  stopping_ = false;
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void HttpServer::acceptLoop() {
  while (!stopping_) {
    tcp::socket socket(impl_->io);
    boost::system::error_code ec;
    impl_->acceptor.accept(socket, ec);
    if (stopping_) break;
    if (ec) {
      // Keeps a lasting accept error from turning the loop into a busy spin.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    ++accepted_;
    socket.set_option(tcp::no_delay(true), ec);
    // Detaches the descriptor from the shared io_context, so that serve() can attach it to one of
    // its own.
    int fd = socket.release(ec);
    if (ec) continue;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Registered before the thread exists, so that stop() cannot miss it. A connection added
      // after stop() has gone through the set ends at the stopping_ test in serve().
      open_.insert(fd);
      ++serving_;
    }
    std::thread([this, fd] { serve(fd); }).detach();
  }
}

void HttpServer::serve(int fd) {
  {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(impl_->protocol, fd, ec);
    // Outlives the single request, since a read may already take in bytes of the next one.
    beast::flat_buffer buffer;
    while (!ec && !stopping_) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      bhttp::read(socket, buffer, parser, ec);
      if (ec) break;
      auto req = parser.release();

      Call call;
      call.method = std::string(req.method_string());
      call.target = std::string(req.target());
      size_t qm = call.target.find('?');
      call.path = call.target.substr(0, qm);
      call.query = qm == std::string::npos ? std::string() : call.target.substr(qm + 1);
      for (const auto& f : req) call.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
      call.body = std::move(req.body());

      Answer answer;
      try {
        answer = handler_(call);
      } catch (const std::exception& e) {
        // An exception leaving a detached thread would end the whole process, so it becomes a 500
        // answer.
        answer = Answer{500, std::string("stand-in failure: ") + e.what(), {{"Content-Type", "text/plain"}}};
      }
      // A stop during the delay closes the connection without an answer, as cut does on purpose.
      if (answer.delay.count() > 0 && !sleepFor(answer.delay)) break;
      if (answer.cut) break;

      bhttp::response<bhttp::string_body> res;
      res.version(req.version());
      res.result(static_cast<unsigned>(answer.status));
      bool typed = false;
      for (const auto& h : answer.headers) {
        if (json::equalsFold(h.first, "Content-Type")) typed = true;
        // insert() adds and does not replace, so a header name given twice is sent twice.
        res.insert(h.first, h.second);
      }
      if (!typed) res.set(bhttp::field::content_type, "application/json");
      res.body() = std::move(answer.body);
      res.keep_alive(req.keep_alive());
      // Sets the length header from the body, so it has to come after the body is in place.
      res.prepare_payload();
      bhttp::write(socket, res, ec);
      if (!res.keep_alive()) break;
    }
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Removed before the close: the system may reuse the number afterwards, and stop() would
      // then shut down a stranger's socket.
      open_.erase(fd);
    }
    socket.shutdown(tcp::socket::shutdown_both, ec);
    socket.close(ec);
  }
  // Notifying under the lock keeps stop() from returning, and the object from going away, while
  // cv_ is still in use.
  std::lock_guard<std::mutex> lock(mu_);
  --serving_;
  cv_.notify_all();
}

// Returns true after the full delay and false as soon as the server is stopping.
bool HttpServer::sleepFor(std::chrono::milliseconds d) {
  std::unique_lock<std::mutex> lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return stopping_.load(); });
}

void HttpServer::stop() {
  // Makes a second stop, or one without a start, do nothing.
  if (!acceptor_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Set under the lock, so that a thread about to sleep cannot test the flag and then miss the
    // wake-up.
    stopping_ = true;
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // wakes the blocked accept
  acceptor_.join();
  boost::system::error_code ec;
  impl_->acceptor.close(ec);
  std::unique_lock<std::mutex> lock(mu_);
  // The accept thread has been joined by now, so the count can only fall.
  cv_.wait(lock, [this] { return serving_ == 0; });
}

}  // namespace vetrik::standin
