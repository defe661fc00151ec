// The parts of the HTTP server that its two files share: the server's state
// (listening, the connection caps, the bodies' memory, the thread pools) in
// server.cpp, and the connection that reads and answers calls in session.cpp.
#pragma once

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/resource.h>

#include "api/server.hpp"

namespace vetrik::api {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

class Session;

struct HttpServer::Impl {
  const Router& router;
  ServerOptions options;
  // Declared ahead of the I/O contexts: connections still queued in them when
  // they are destroyed count themselves out here.
  std::atomic<bool> stopped{false};
  size_t maxConnections;
  std::atomic<size_t> openConnections{0};
  std::atomic<bool> acceptPaused{false};
  // At the cap: the connections that may be closed for a new one (idle
  // between calls, still without a whole head, or closing), one list per I/O
  // thread, each oldest first; a list is locked by its own thread, and by the
  // acceptor only at the cap.
  struct Closable {
    Session* raw;
    std::weak_ptr<Session> session;
    uint64_t turn;  // the session's turn of waiting this entry stands for
    std::chrono::steady_clock::time_point since;
  };
  struct ClosableList {
    std::mutex mutex;
    std::list<Closable> list;
  };
  std::vector<std::unique_ptr<ClosableList>> closable;

  // Open connections per client address, when they are capped.
  std::mutex addressMutex;
  std::unordered_map<std::string, size_t> perAddress;

  // Bytes taken by the bodies of calls not yet answered.
  std::atomic<size_t> bodyBytes{0};
  // The one body being read that may go on past bodyMemory: bodies that take
  // room as they come (chunked) would otherwise wait on each other's room.
  std::atomic<const void*> overdraft{nullptr};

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
  asio::steady_timer capRetry;  // used on the acceptor's thread only
  uint64_t capTurn = 0;         // used on the acceptor's thread only

  Impl(const Router& r, ServerOptions o)
      : router(r), options(o), maxConnections(connectionCap(o.maxConnections)), contexts(makeContexts(o.ioThreads)),
        workers(o.workerThreads == 0 ? 1 : o.workerThreads), acceptor(*contexts.front()),
        acceptPause(*contexts.front()), capRetry(*contexts.front()) {
    for (Services services : r.serviceSets()) {
      outside.emplace_back(services, std::make_unique<asio::thread_pool>(o.outsideThreads == 0 ? 1 : o.outsideThreads));
    }
    for (size_t i = 0; i < contexts.size(); ++i) closable.push_back(std::make_unique<ClosableList>());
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
  void connectionClosed(const std::string& address);
  void startThreads(size_t first);

  // At the cap: once a new connection waits, closes the oldest closable one.
  void awaitCaller(uint64_t turn);
  void closeOldest(uint64_t turn);
  bool capStillWaits(uint64_t turn) const { return turn == capTurn && acceptPaused && !stopped; }
  bool admitAddress(const std::string& address);

  // Room for bytes more of the body of who, which holds own already, within
  // bodyMemory; a call that would pass it alone, with nothing else held, is
  // let in, and so is one body at a time whose reading has begun.
  bool takeBodyBytes(size_t bytes, size_t own, const void* who) {
    size_t held = bodyBytes.load();
    do {
      if (held != own && held + bytes > options.bodyMemory) {
        const void* none = nullptr;
        if (own == 0 || (overdraft.load() != who && !overdraft.compare_exchange_strong(none, who))) return false;
        bodyBytes += bytes;
        return true;
      }
    } while (!bodyBytes.compare_exchange_weak(held, held + bytes));
    return true;
  }
  void giveBackBodyBytes(size_t bytes, const void* who) {
    bodyBytes -= bytes;
    overdraft.compare_exchange_strong(who, nullptr);
  }
};

// One connection, made and started on the I/O thread of its context, which it
// never leaves.
void startSession(tcp::socket socket, HttpServer::Impl& server, size_t context, std::string remoteIp);
// The executor of a session's thread.
asio::any_io_executor sessionExecutor(Session& session);
// Closes the connection when it still waits as it did at that turn; false
// when it has moved on (to a call) since.
bool closeSessionIfWaiting(Session& session, uint64_t turn);
// Marks the session as out of its thread's closable list (under that list's mutex).
void unlistSession(Session& session);

}  // namespace vetrik::api
