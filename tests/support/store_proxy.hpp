// A loopback proxy in front of the object store that records the object
// calls through it and can hold each for a while before passing it on: a slow
// or hung store whose calls still reach the real one.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vetrik::test {

class StoreProxy {
 public:
  // Forwards to the store at "127.0.0.1:<upstreamPort>"; throws when it cannot listen.
  explicit StoreProxy(unsigned short upstreamPort);
  ~StoreProxy();
  StoreProxy(const StoreProxy&) = delete;
  StoreProxy& operator=(const StoreProxy&) = delete;

  // "127.0.0.1:<port>", the form the object-store client takes.
  std::string address() const;
  // Every object call (put, get, delete) from now on, or only those of one
  // method ("GET", ...), waits this long before it goes on.
  void holdObjectCalls(std::chrono::milliseconds hold, const std::string& method = "") {
    std::lock_guard<std::mutex> lock(mu_);
    holdMethod_ = method;
    hold_ = hold.count();
  }
  // Object puts seen so far (a put of a bucket is not counted), held or not.
  int puts() const { return puts_; }
  // The method and decoded object key of every object call so far ("PUT key",
  // "DELETE key", ...), in the order they came.
  std::vector<std::string> objectCalls() const;

 private:
  void acceptLoop();
  void serve(int client);

  int listen_ = -1;
  unsigned short port_ = 0;
  unsigned short upstream_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<long long> hold_{0};
  std::atomic<int> puts_{0};
  std::thread acceptor_;
  mutable std::mutex mu_;
  std::vector<std::thread> connections_;
  std::vector<std::string> objectCalls_;
  std::string holdMethod_;  // empty: every method
};

}  // namespace vetrik::test
