// The answer envelope of the HTTP API.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace vetrik::models {

struct PageInfo {
  int64_t startIndex = 0;
  int64_t pageSize = 0;
  int64_t totalRows = 0;
};
BOOST_DESCRIBE_STRUCT(PageInfo, (), (startIndex, pageSize, totalRows))

template <class T>
struct ResponseJson {
  std::string statusCode;
  T data;
  BOOST_DESCRIBE_CLASS(ResponseJson, (), (statusCode, data), (), ())
};

template <class T>
struct ResponsePageData {
  PageInfo pageInfo;
  T contents;
  BOOST_DESCRIBE_CLASS(ResponsePageData, (), (pageInfo, contents), (), ())
};

template <class T>
struct ResponseErrorJson {
  std::string statusCode;
  std::string statusMessage;
  T data;
  BOOST_DESCRIBE_CLASS(ResponseErrorJson, (), (statusCode, statusMessage, data), (), ())
};

struct EntityResponse {
  std::string status;
  std::string message;
  std::optional<std::vector<boost::json::object>> data;
};
BOOST_DESCRIBE_STRUCT(EntityResponse, (), (status, message, data))

// What the writers put where they are given no data: an empty list.
using NoData = std::vector<int>;

}  // namespace vetrik::models
