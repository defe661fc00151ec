// Fuzz target for the HTTP request reader: the input is the byte stream of one
// connection, handed over in pieces of varying size. Requests are read off it
// one after another the way the server reads them (parser limits, framing
// check, the call built from the request, routing with its redirects), and no
// input may crash, hang, read outside its bytes or yield an answer header that
// the writer would refuse.
#include <boost/asio/buffer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>

#include "api/message.hpp"
#include "api/router.hpp"

using namespace vetrik;
namespace beast = boost::beast;
namespace http = beast::http;

namespace {

void check(bool ok) {
  if (!ok) __builtin_trap();
}

// The connection's bytes, in pieces whose sizes the input's first byte sets.
class Connection {
 public:
  Connection(std::string_view bytes, size_t piece) : bytes_(bytes), piece_(piece) {}

  template <class Buffers>
  size_t read_some(const Buffers& buffers, boost::system::error_code& ec) {
    if (bytes_.empty()) {
      ec = boost::asio::error::eof;
      return 0;
    }
    ec = {};
    size_t n = boost::asio::buffer_copy(buffers, boost::asio::buffer(bytes_.data(), std::min(piece_, bytes_.size())));
    bytes_.remove_prefix(n);
    piece_ = piece_ * 7 % 61 + 1;
    return n;
  }
  template <class Buffers>
  size_t read_some(const Buffers& buffers) {
    boost::system::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw boost::system::system_error(ec);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t piece_;
};

const api::Router& router() {
  static const auto r = [] {
    auto out = std::make_unique<api::Router>();
    out->use([](api::Context& c) {
      std::string origin = c.header("Origin");
      if (!origin.empty()) c.setHeader("Access-Control-Allow-Origin", origin);
    });
    auto g = out->group("/vetrik/api/v1", {});
    g.GET("/request/:requestId", [](api::Context& c) { c.text(200, c.param("requestId")); });
    g.POST("/request/:requestId", [](api::Context& c) { c.text(200, c.body); });
    g.GET("/request/detail/:requestId", [](api::Context& c) { c.text(200, c.query("x")); });
    out->handle("POST", "/vetrik/entities/request/query", [](api::Context& c) { c.text(200, c.body); }, api::Blocking::no);
    return out;
  }();
  return *r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  Connection conn(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1), data[0] % 64 + 1);
  beast::flat_buffer buffer(16 * 1024);
  for (int calls = 0; calls < 64; ++calls) {
    // The head first, by a parser without a body; the body by a parser made from it.
    http::request_parser<http::empty_body> head;
    head.body_limit(64 * 1024);
    head.header_limit(8 * 1024);
    boost::system::error_code ec;
    http::read_header(conn, buffer, head, ec);
    if (ec) return 0;
    if (api::framingRefusal(head.get().base()) != 0) return 0;
    // A body is read only as chunked or by its Content-Length.
    check(head.get().find(http::field::transfer_encoding) == head.get().end() || head.chunked());
    (void)api::expectsContinue(head.get().base());
    api::Context ctx;
    api::readHead(ctx, head.get().base(), "127.0.0.1");
    api::RequestParser parser(std::move(head));
    parser.eager(true);
    while (!parser.is_done()) {
      http::read_some(conn, buffer, parser, ec);
      if (ec) return 0;
    }
    bool keepAlive = parser.get().keep_alive();
    ctx.body = std::move(parser.release().body());
    (void)router().endsBeforeHandler(ctx);
    (void)router().blocking(ctx);
    router().serve(ctx);
    check(ctx.written);
    if (ctx.status == 301 || ctx.status == 307) {
      for (const auto& [k, v] : ctx.responseHeaders) {
        if (k == "Location") check(api::writableHeader(k, v));
      }
    }
    (void)api::unwritableHeader(ctx);
    if (!keepAlive) return 0;
  }
  return 0;
}
