#include "clients/instance_status.hpp"

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>

#include "clients/platform_core.hpp"
#include "common/log/log.hpp"

namespace vetrik::clients {

std::string getInstanceStatus(const std::string& instanceId, const std::string& userToken,
                              std::chrono::milliseconds timeout) {
  auto reply = GetInstanceStatusQuery(userToken, instanceId, kInstanceStatusTexts, timeout);
  if (!reply) {
    const std::string& text = reply.error().text();
    const char* msg = text.rfind("new http request fail", 0) == 0 ? "new http request fail" : "Try to do http request fail";
    serverLogger->error("GetInstanceStatus fail", {logger::String("msg", msg), logger::Err(reply.error())});
    return "";
  }
  if (reply->parseError) {
    serverLogger->error("GetInstanceStatus fail",
                        {logger::String("msg", "Try to json unmarshal body fail"), logger::Err(reply->parseError)});
    return "";
  }
  const auto& answer = reply->answer;
  if (answer.status != "OK") {
    serverLogger->error("GetInstanceStatus fail", {logger::String("msg", answer.message)});
    return "";
  }
  if (answer.data.status != "InProgress") return answer.data.status;
  if (answer.data.taskNodeInstances) {
    for (const auto& node : *answer.data.taskNodeInstances) {
      if (node.status == "Faulted") return "InProgress(Faulted)";
      if (node.status == "Timeouted") return "InProgress(Timeouted)";
    }
  }
  return "InProgress";
}

std::vector<std::string> refreshInstanceStatuses(const std::vector<std::string>& instanceIds,
                                                 const std::string& userToken) {
  std::vector<std::string> statuses(instanceIds.size());
  const auto deadline = std::chrono::steady_clock::now() + kStatusRefreshDeadline;
  std::atomic<size_t> next{0};
  auto work = [&] {
    for (size_t i = next++; i < instanceIds.size(); i = next++) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return;
      statuses[i] = getInstanceStatus(instanceIds[i], userToken, left);
    }
  };
  std::vector<std::thread> helpers;
  for (size_t t = 1; t < std::min(instanceIds.size(), kStatusRefreshCalls); ++t) {
    try {
      helpers.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer calls at a time
    }
  }
  work();
  for (auto& h : helpers) h.join();
  return statuses;
}

}  // namespace vetrik::clients
