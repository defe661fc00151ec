/*
 * Drives many HTTP/1.1 connections over plain TCP from a few threads and times each answer.
 * runHttpLoad gives each thread its own io_context and CallStats and spreads the connections over
 * them, so the handlers of one connection stay on one thread and only Shared is used across
 * threads. A connection cycles through next, send, read and onData with one request in flight.
 * When no ticket is left it starts no new operation, which lets run() return. The stats are merged
 * after the threads are joined. httpOnce uses the same head parser for a single exchange.
 */
#include <boost/asio.hpp>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>

#include "load.hpp"

namespace bench {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Sorts a copy, so the samples keep their order. With no samples the percentiles keep the values
// they had.
void Latencies::fill(Measure& m) const {
  if (micros.empty()) return;
  std::vector<uint32_t> sorted = micros;
  std::sort(sorted.begin(), sorted.end());
  auto at = [&](double q) {
    // Rounds to the nearest index: with 100 samples, 0.50 gives 49.5 + 0.5 = index 50 and 0.99
    // gives 98.01 + 0.5, cut to index 98.
    size_t i = static_cast<size_t>(q * static_cast<double>(sorted.size() - 1) + 0.5);
    return static_cast<double>(sorted[std::min(i, sorted.size() - 1)]) / 1000.0;
  };
  m.p50Ms = at(0.50);
  m.p99Ms = at(0.99);
}

// Leaves seconds alone: the threads run side by side, so the runner sets the elapsed time once.
void LoadResult::add(const CallStats& s) {
  calls += s.calls;
  errors += s.errors;
  latencies.micros.insert(latencies.micros.end(), s.micros.begin(), s.micros.end());
}

Measure LoadResult::measure(std::string scenario, std::string role, std::string name) const {
  Measure m;
  m.scenario = std::move(scenario);
  m.role = std::move(role);
  m.name = std::move(name);
  m.calls = calls;
  m.errors = errors;
  m.seconds = seconds;
  // 1000 calls with 20 errors in 2 seconds give a rate of 490. A run that never started has zero
  // seconds and gets rate 0 instead of a division by zero.
  m.rate = seconds > 0 ? static_cast<double>(calls - errors) / seconds : 0;
  latencies.fill(m);
  if (errors) m.note = "first error: " + firstError.substr(0, 160);
  return m;
}

// Host and Content-Length are written here, so headers must not hold them as well. No Connection
// header is added, which in HTTP/1.1 leaves the connection open for the next call.
std::string httpRequest(const std::string& method, const std::string& hostPort, const std::string& path,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  std::string out = method + " " + path + " HTTP/1.1\r\nHost: " + hostPort + "\r\n";
  for (const auto& [k, v] : headers) out += k + ": " + v + "\r\n";
  // A POST with an empty body still gets "Content-Length: 0", while a GET without a body gets no
  // length.
  if (method != "GET" || !body.empty()) out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out += body;
  return out;
}

namespace {

// What is known of an answer once its head is in.
struct Head {
  int status = 0;
  size_t headLength = 0;    // up to and with the blank line
  size_t bodyLength = 0;
  bool close = false;
  bool ok = false;          // a head with a usable length
};

bool equalsFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    // tolower is undefined for negative values, hence the casts to unsigned char.
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

// Parses the head in buf; nullopt while it is not complete.
std::optional<Head> parseHead(std::string_view buf) {
  size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return std::nullopt;
  Head h;
  h.headLength = end + 4;
  // The last header line loses its line break here, so the search for its end gives npos and the
  // loop below stops after handling it.
  std::string_view head = buf.substr(0, end);
  size_t lineEnd = head.find("\r\n");
  std::string_view statusLine = head.substr(0, lineEnd);
  // "HTTP/1.1 200" is 12 characters with the code at offset 9. Text that is no number gives status
  // 0, which makes the head unusable.
  if (statusLine.size() >= 12 && statusLine.substr(0, 5) == "HTTP/") {
    h.status = std::atoi(std::string(statusLine.substr(9, 3)).c_str());
  }
  bool haveLength = false;
  while (lineEnd != std::string_view::npos) {
    // lineEnd is still the end of the previous line here. It moves on before the colon test, so
    // skipping a line without a colon cannot loop forever.
    head.remove_prefix(lineEnd + 2);
    lineEnd = head.find("\r\n");
    std::string_view line = head.substr(0, lineEnd);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view name = line.substr(0, colon);
    std::string_view value = trim(line.substr(colon + 1));
    if (equalsFold(name, "content-length")) {
      h.bodyLength = static_cast<size_t>(std::strtoull(std::string(value).c_str(), nullptr, 10));
      haveLength = true;
    } else if (equalsFold(name, "connection") && equalsFold(value, "close")) {
      h.close = true;
    }
  }
  // Only answers with a Content-Length are usable; a chunked answer without one ends up not ok.
  h.ok = haveLength && h.status > 0;
  return h;
}

// One instance serves all connections of a run. The options and calls are references and must
// outlive it. The deadline is set before the threads start; the first error and the bodies are
// guarded by mu.
struct Shared {
  const HttpLoadOptions& options;
  const std::vector<HttpCall>& calls;
  tcp::endpoint endpoint;
  std::atomic<int64_t> tickets{0};
  Clock::time_point deadline;
  std::mutex mu;
  std::string firstError;
  std::vector<std::string> firstBodies;
  std::vector<bool> haveBody;

  // Each number is handed out once: with maxCalls 3, tickets 0, 1 and 2 are accepted and 3 is
  // refused. The deadline is looked at only here, so a call already in flight goes on past it.
  bool take(int64_t& ticket) {
    if (Clock::now() >= deadline) return false;
    ticket = tickets.fetch_add(1);
    return ticket < options.maxCalls;
  }
  void noteError(const std::string& text) {
    std::lock_guard<std::mutex> lock(mu);
    if (firstError.empty()) firstError = text;
  }
  void noteBody(size_t kind, std::string_view body) {
    std::lock_guard<std::mutex> lock(mu);
    // A separate flag is needed because the first body may be empty. The body is copied since the
    // view points into a buffer the connection clears for its next call.
    if (!haveBody[kind]) {
      haveBody[kind] = true;
      firstBodies[kind] = std::string(body);
    }
  }
};

// Lives through the shared_ptr held by its pending handler, so it must be created with
// make_shared. One operation is pending at a time, so its members need no lock.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(asio::io_context& io, Shared& shared, CallStats& stats)
      : socket_(io), shared_(shared), stats_(stats) {}

  void start() { next(); }

 private:
  void next() {
    if (!shared_.take(ticket_)) {
      boost::system::error_code ec;
      socket_.close(ec);
      return;
    }
    // The ticket picks the call kind in turn: with 3 kinds, ticket 7 sends kind 1.
    kind_ = static_cast<size_t>(ticket_) % shared_.calls.size();
    if (!socket_.is_open()) {
      socket_.async_connect(shared_.endpoint, [self = shared_from_this()](boost::system::error_code ec) {
        if (ec) {
          self->fail("connect: " + ec.message());
          return;
        }
        // Sends small requests at once instead of letting the system hold them back to fill a
        // packet.
        self->socket_.set_option(tcp::no_delay(true));
        self->send();
      });
      return;
    }
    send();
  }

  void send() {
    // The clock starts after any connect, so latencies cover only the request and its answer.
    started_ = Clock::now();
    buf_.clear();
    // async_write does not copy the bytes, so this must refer to the shared call, not to a local
    // string.
    const std::string& bytes = shared_.calls[kind_].bytes;
    asio::async_write(socket_, asio::buffer(bytes), [self = shared_from_this()](boost::system::error_code ec, size_t) {
      if (ec) {
        self->fail("write: " + ec.message());
        return;
      }
      self->read();
    });
  }

  void read() {
    socket_.async_read_some(asio::buffer(chunk_), [self = shared_from_this()](boost::system::error_code ec, size_t n) {
      if (ec) {
        self->fail("read: " + ec.message());
        return;
      }
      self->buf_.append(self->chunk_.data(), n);
      self->onData();
    });
  }

  // Runs after every read and parses from the start of buf_ again. A head of 90 bytes with a body
  // of 400 is complete once 490 bytes are in.
  void onData() {
    auto head = parseHead(buf_);
    if (!head) {
      read();
      return;
    }
    if (!head->ok) {
      fail("answer without a length: " + buf_.substr(0, 200));
      return;
    }
    if (buf_.size() < head->headLength + head->bodyLength) {
      read();
      return;
    }
    auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started_).count();
    const HttpCall& call = shared_.calls[kind_];
    std::string_view body(buf_.data() + head->headLength, head->bodyLength);
    bool good = head->status == call.expectStatus &&
                (call.expectText.empty() || body.find(call.expectText) != std::string_view::npos);
    ++stats_.calls;
    // Answers that miss the expectation are timed too. The cap keeps a very long wait from
    // wrapping around in 32 bits.
    stats_.micros.push_back(static_cast<uint32_t>(std::min<int64_t>(micros, UINT32_MAX)));
    if (!good) {
      ++stats_.errors;
      shared_.noteError("status " + std::to_string(head->status) + ": " + std::string(body.substr(0, 300)));
    }
    shared_.noteBody(kind_, body);
    if (head->close) {
      boost::system::error_code ec;
      // With the socket closed, next() connects again before it sends.
      socket_.close(ec);
    }
    next();
  }

  // A broken exchange counts as an error; the connection is opened anew.
  void fail(const std::string& what) {
    // The ticket is used up and the call is not repeated. No latency is stored, so there can be
    // fewer samples than calls.
    ++stats_.errors;
    ++stats_.calls;
    shared_.noteError(what);
    boost::system::error_code ec;
    socket_.close(ec);
    socket_ = tcp::socket(socket_.get_executor());
    // Do not spin on a dead server: the time limit still ends the run.
    auto timer = std::make_shared<asio::steady_timer>(socket_.get_executor(), std::chrono::milliseconds(10));
    // The handler holds the timer as well, since destroying the timer would cancel the wait.
    timer->async_wait([self = shared_from_this(), timer](boost::system::error_code) { self->next(); });
  }

  tcp::socket socket_;
  Shared& shared_;
  CallStats& stats_;
  int64_t ticket_ = 0;
  size_t kind_ = 0;
  Clock::time_point started_;
  std::string buf_;
  std::array<char, 65536> chunk_{};
};

}  // namespace

HttpLoadResult runHttpLoad(const HttpLoadOptions& options, const std::vector<HttpCall>& calls) {
  HttpLoadResult result;
  // next() takes the ticket modulo the number of calls, so an empty list must not get that far.
  if (calls.empty()) return result;
  // make_address takes a numeric address and throws on a host name.
  Shared shared{options, calls, tcp::endpoint(asio::ip::make_address(options.host), options.port)};
  shared.firstBodies.resize(calls.size());
  shared.haveBody.resize(calls.size(), false);
  // A thread without a connection would have nothing to do: 2 connections with 4 threads asked for
  // give 2 threads.
  int threads = std::max(1, std::min(options.threads, options.connections));
  // Sized once and never grown, because the connections keep references to its elements.
  std::vector<CallStats> stats(static_cast<size_t>(threads));
  std::vector<std::unique_ptr<asio::io_context>> ios;
  for (int t = 0; t < threads; ++t) ios.push_back(std::make_unique<asio::io_context>());

  auto start = Clock::now();
  shared.deadline = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options.maxSeconds));
  for (int c = 0; c < options.connections; ++c) {
    size_t t = static_cast<size_t>(c % threads);
    // Started before the threads, so each io_context already has work; run() on an empty one
    // returns at once.
    std::make_shared<Conn>(*ios[t], shared, stats[t])->start();
  }
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back([&, t] { ios[static_cast<size_t>(t)]->run(); });
  for (auto& th : pool) th.join();
  // Includes connecting and the calls that ended after the deadline, so it can exceed maxSeconds.
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  for (auto& s : stats) result.add(s);
  result.firstError = shared.firstError;
  result.firstBodies = shared.firstBodies;
  return result;
}

// The handlers may refer to locals because they run only inside run_for on this thread. A failed
// connect, write or read starts nothing further, so run_for returns early and the status stays 0.
HttpAnswer httpOnce(const std::string& host, uint16_t port, const std::string& bytes, double timeoutSeconds) {
  HttpAnswer answer;
  asio::io_context io;
  tcp::socket socket(io);
  std::string buf;
  std::array<char, 65536> chunk{};
  bool done = false;
  std::function<void()> readMore = [&] {
    socket.async_read_some(asio::buffer(chunk), [&](boost::system::error_code ec, size_t n) {
      if (ec) return;
      buf.append(chunk.data(), n);
      auto head = parseHead(buf);
      // An answer without a usable length is read on until the peer closes or the time is up, and
      // then counts as no answer.
      if (head && head->ok && buf.size() >= head->headLength + head->bodyLength) {
        answer.status = head->status;
        answer.body = buf.substr(head->headLength, head->bodyLength);
        done = true;
        return;
      }
      readMore();
    });
  };
  socket.async_connect(tcp::endpoint(asio::ip::make_address(host), port), [&](boost::system::error_code ec) {
    if (ec) return;
    asio::async_write(socket, asio::buffer(bytes), [&](boost::system::error_code wec, size_t) {
      if (!wec) readMore();
    });
  });
  io.run_for(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::duration<double>(timeoutSeconds)));
  if (!done) answer.status = 0;
  return answer;
}

}  // namespace bench
