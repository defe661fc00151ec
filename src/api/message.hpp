// What a connection reads and writes, apart from the I/O itself: the check of
// a request head's framing, the call built from a whole request, and the check
// of an answer's header fields before they are written.
#pragma once

#include <boost/beast/http.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "api/context.hpp"

namespace vetrik::api {

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using RequestParser = boost::beast::http::request_parser<boost::beast::http::string_body>;

// The status that refuses a request head whose body length cannot be told for
// sure, 0 when the body may be read. Transfer-Encoding is taken only as the
// one coding "chunked", on HTTP/1.1 and without Content-Length: another known
// coding, or chunked not alone, is 400; a coding the server does not know is
// 501. Either way the connection is closed after the answer, because where the
// body ends, and so where the next request starts, is not known.
unsigned framingRefusal(const boost::beast::http::request_header<>& head);

// Whether the client waits for "100 Continue" before it sends the body.
bool expectsContinue(const boost::beast::http::request_header<>& head);

// Fills the call from a request head: the method, the target as received,
// the decoded path, the query and the headers.
void readHead(Context& ctx, const boost::beast::http::request_header<>& head, const std::string& remoteIp);

// Fills the call from a whole request: its head and its body.
void readCall(Context& ctx, Request&& req, const std::string& remoteIp);

// Whether a header field can be written as it is: a name or value holding CR,
// LF or NUL would end the field early and let the rest pass as fields of the
// writer's choice, so such an answer is never written.
bool writableHeader(std::string_view name, std::string_view value);

// The answer's first header field that cannot be written, or nullptr.
const std::pair<std::string, std::string>* unwritableHeader(const Context& ctx);

}  // namespace vetrik::api
