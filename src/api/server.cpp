#include "api/server_impl.hpp"

#include <boost/beast/core.hpp>

#include "common/log/log.hpp"

namespace vetrik::api {

namespace beast = boost::beast;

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

}  // namespace

void HttpServer::Impl::accept() {
  if (stopped) return;
  if (openConnections.load() >= maxConnections) {
    // At the cap: new connections wait in the listen queue until one closes,
    // and once one waits, the oldest closable connection is closed for it.
    acceptPaused = true;
    if (openConnections.load() >= maxConnections) {
      awaitCaller(++capTurn);
      return;
    }
    if (!acceptPaused.exchange(false)) return;
  }
  size_t index = nextContext;
  nextContext = (nextContext + 1) % contexts.size();
  acceptor.async_accept(contexts[index]->get_executor(), [this, index](beast::error_code ec, tcp::socket socket) {
    if (stopped) return;
    if (ec) {
      onAcceptError(ec);
      return;
    }
    acceptFailing = false;
    std::string address = peerIp(socket);
    if (!admitAddress(address)) {
      // Past the cap of its address: closed at once, before any byte is read.
      boost::system::error_code ignored;
      socket.close(ignored);
      accept();
      return;
    }
    ++openConnections;
    // The connection starts on its own thread, which it never leaves.
    startSession(std::move(socket), *this, index, std::move(address));
    accept();
  });
}

void HttpServer::Impl::awaitCaller(uint64_t turn) {
  acceptor.async_wait(tcp::acceptor::wait_read, [this, turn](const boost::system::error_code& ec) {
    if (!ec && capStillWaits(turn)) closeOldest(turn);
  });
}

// Closes the connection that has waited longest of all closable ones; its
// end lets the waiting one in. With none, looks again a little later.
void HttpServer::Impl::closeOldest(uint64_t turn) {
  std::shared_ptr<Session> victim;
  uint64_t victimTurn = 0;
  {
    std::vector<std::unique_lock<std::mutex>> locks;
    for (auto& l : closable) locks.emplace_back(l->mutex);
    while (!victim) {
      ClosableList* from = nullptr;
      for (auto& l : closable) {
        if (!l->list.empty() && (!from || l->list.front().since < from->list.front().since)) from = l.get();
      }
      if (!from) break;
      Closable oldest = from->list.front();
      from->list.pop_front();
      unlistSession(*oldest.raw);
      victim = oldest.session.lock();  // none while it ends on its own
      victimTurn = oldest.turn;
    }
  }
  if (!victim) {
    capRetry.expires_after(std::chrono::milliseconds(100));
    capRetry.async_wait([this, turn](const boost::system::error_code& ec) {
      if (!ec && capStillWaits(turn)) awaitCaller(turn);
    });
    return;
  }
  auto executor = sessionExecutor(*victim);
  // The handler holds the only reference taken here, so that the session
  // ends on its own thread.
  asio::post(executor, [this, victim = std::move(victim), victimTurn, turn] {
    if (closeSessionIfWaiting(*victim, victimTurn)) return;
    // It has moved on to a call since: the next oldest.
    asio::post(*contexts.front(), [this, turn] {
      if (capStillWaits(turn)) closeOldest(turn);
    });
  });
}

bool HttpServer::Impl::admitAddress(const std::string& address) {
  if (options.maxConnectionsPerAddress == 0) return true;
  std::lock_guard lock(addressMutex);
  size_t& open = perAddress[address];
  if (open >= options.maxConnectionsPerAddress) return false;
  ++open;
  return true;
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

void HttpServer::Impl::connectionClosed(const std::string& address) {
  if (options.maxConnectionsPerAddress > 0) {
    std::lock_guard lock(addressMutex);
    auto it = perAddress.find(address);
    if (it != perAddress.end() && --it->second == 0) perAddress.erase(it);
  }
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
    impl_->capRetry.cancel();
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

