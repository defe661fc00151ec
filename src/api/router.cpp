/*
 * Keeps the routes as a tree with one level per path segment and picks the handler chain for a
 * call. Registration ends in add, which walks or creates the nodes and stores a finished chain:
 * server-wide middleware, group middleware, handler. place, endsBeforeHandler and serve each look
 * the call up anew through find, so they agree as long as no route is added in between. serve
 * falls back to a redirect for the other trailing-slash form, then to 404, both behind the
 * server-wide middleware.
 */
#include "api/router.hpp"

#include <algorithm>
#include <stdexcept>

namespace vetrik::api {

// One position in the tree. It has a single named child, so all routes through that child share
// its parameter name; byMethod stays empty where no route ends.
struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>> fixed;
  std::unique_ptr<Node> named;
  std::string paramName;
  std::map<std::string, Router::Route> byMethod;
};

namespace {

// "/a/b" -> {"a","b"}; "/a/b/" -> {"a","b",""}; "/" -> {""}.
std::vector<std::string> splitPath(const std::string& path) {
  std::vector<std::string> out;
  size_t pos = path.empty() || path[0] != '/' ? 0 : 1;
  while (true) {
    size_t slash = path.find('/', pos);
    if (slash == std::string::npos) {
      out.push_back(path.substr(pos));
      break;
    }
    out.push_back(path.substr(pos, slash - pos));
    pos = slash + 1;
  }
  return out;
}

std::string htmlEscape(const std::string& s) {
  std::string out;
  for (char ch : s) {
    switch (ch) {
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '&': out += "&amp;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += ch;
    }
  }
  return out;
}

// The raw path without its trailing "/" (which may have come as "%2F"), or with one.
std::string otherRawPath(std::string raw, bool endsWithSlash) {
  if (!endsWithSlash) return raw + "/";
  // The decoded path ended in "/", so the raw one ends in that byte or in its three-byte escape:
  // "/a%2F" shrinks from 5 bytes to 2, leaving "/a".
  if (!raw.empty() && raw.back() == '/') raw.pop_back();
  else if (raw.size() >= 3 && raw[raw.size() - 3] == '%') raw.resize(raw.size() - 3);
  return raw;
}

}  // namespace

Router::Router() : root_(std::make_unique<Node>()) {}
Router::~Router() = default;

// add copies global_ into the chain it stores, so a handler put in later misses the routes already
// registered, yet still runs for redirects and 404s.
void Router::use(Handler h) { global_.push_back(std::move(h)); }

Router::Group Router::group(const std::string& prefix, HandlerChain middleware, Admits admits) {
  return Group(*this, prefix, std::move(middleware), std::move(admits));
}

void Router::Group::handle(const std::string& method, const std::string& path, Handler h, Blocking b) {
  HandlerChain chain = middleware_;
  chain.push_back(std::move(h));
  router_->add(method, prefix_ + path, std::move(chain), Place{b, 0}, admits_);
}

void Router::Group::handle(const std::string& method, const std::string& path, Handler h, Services services) {
  if (services == 0) throw std::logic_error("a route that waits outside names no service: " + path);
  HandlerChain chain = middleware_;
  chain.push_back(std::move(h));
  router_->add(method, prefix_ + path, std::move(chain), Place{Blocking::outside, services}, admits_);
}

void Router::handle(const std::string& method, const std::string& path, Handler h, Blocking b) {
  add(method, path, HandlerChain{std::move(h)}, Place{b, 0}, nullptr);
}

std::vector<Services> Router::serviceSets() const { return serviceSets_; }

void Router::add(const std::string& method, const std::string& path, HandlerChain chain, Place place, Admits admits) {
  // Blocking::outside given through the overload without services counts as waiting on the core.
  // This is settled before serviceSets_ is filled, so 0 never gets in there.
  if (place.blocking == Blocking::outside && place.services == 0) place.services = kCoreService;
  Node* node = root_.get();
  for (const std::string& seg : splitPath(path)) {
    if (!seg.empty() && seg[0] == ':') {
      std::string name = seg.substr(1);
      if (!node->named) {
        node->named = std::make_unique<Node>();
        node->named->paramName = name;
      } else if (node->named->paramName != name) {
        // With "/request/:requestId" in place, "/request/:id" ends here, whatever its method.
        throw std::logic_error("conflicting path parameter names at " + path);
      }
      node = node->named.get();
    } else {
      auto& child = node->fixed[seg];
      if (!child) child = std::make_unique<Node>();
      node = child.get();
    }
  }
  HandlerChain full = global_;
  full.insert(full.end(), chain.begin(), chain.end());
  // Tested first, since the assignment below would silently replace the earlier route.
  if (node->byMethod.count(method)) throw std::logic_error("route registered twice: " + method + " " + path);
  node->byMethod[method] = Route{std::move(full), place.blocking, std::move(admits), place.services};
  // Each distinct combination is kept once and not merged: core alone (1) and core with mail (5)
  // are two entries.
  if (place.blocking == Blocking::outside &&
      std::find(serviceSets_.begin(), serviceSets_.end(), place.services) == serviceSets_.end()) {
    serviceSets_.push_back(place.services);
  }
}

namespace {

// Depth-first search with fallback: when the fixed child leads nowhere, the named one is tried.
// With "/tags/:g" and "/:id/attrs/get" under one method, "/tags/attrs/get" fails below "tags" and
// then matches with id "tags". params is written only while a match unwinds, so a failed branch
// leaves nothing in it.
bool matchNode(const Router::Node* node, const std::vector<std::string>& segs, size_t i, const std::string& method,
               std::map<std::string, std::string>& params, const Router::Route*& route) {
  if (i == segs.size()) {
    auto it = node->byMethod.find(method);
    if (it == node->byMethod.end()) return false;
    route = &it->second;
    return true;
  }
  const std::string& seg = segs[i];
  auto fixed = node->fixed.find(seg);
  if (fixed != node->fixed.end() && matchNode(fixed->second.get(), segs, i + 1, method, params, route)) return true;
  // An empty segment never fills a parameter: "/request/" does not match "/request/:requestId".
  if (node->named && !seg.empty()) {
    if (matchNode(node->named.get(), segs, i + 1, method, params, route)) {
      params[node->named->paramName] = seg;
      return true;
    }
  }
  return false;
}

}  // namespace

bool Router::find(const std::string& method, const std::string& path, Found& out) const {
  out.params.clear();
  // HEAD is served as GET; the server leaves the body out.
  static const std::string kGet = "GET";
  return matchNode(root_.get(), splitPath(path), 0, method == "HEAD" ? kGet : method, out.params, out.route);
}

Place Router::place(Context& c) const {
  Found found;
  if (!find(c.method, c.path, found)) return Place{Blocking::no, 0};
  if (found.route->blocking == Blocking::no) return Place{Blocking::no, 0};
  // Asked only for routes that may block; the check may leave its outcome in the call for the
  // middleware to use.
  if (found.route->admits && !found.route->admits(c)) return Place{Blocking::no, 0};
  return Place{found.route->blocking, found.route->services};
}

bool Router::endsBeforeHandler(Context& c) const {
  Found found;
  if (!find(c.method, c.path, found)) return true;
  return found.route->admits && !found.route->admits(c);
}

void Router::serve(Context& c) const {
  Found found;
  if (find(c.method, c.path, found)) {
    c.params = std::move(found.params);
    c.run(&found.route->chain);
    return;
  }
  // Trailing-slash variant of a route: redirect, keeping the query. The
  // location is the path as received, still percent-encoded: decoded bytes
  // could hold line breaks and end the header field.
  if (c.path.size() > 1) {
    std::string other = c.path.back() == '/' ? c.path.substr(0, c.path.size() - 1) : c.path + "/";
    Found alt;
    if (find(c.method, other, alt)) {
      // For the target "/a%20b/?x=1" this gives "/a%20b", and the query is put back below.
      std::string location = otherRawPath(c.target.substr(0, c.target.find('?')), c.path.back() == '/');
      if (!c.rawQuery.empty()) location += "?" + c.rawQuery;
      bool get = c.method == "GET" || c.method == "HEAD";
      // A client may turn a POST into a GET on 301, so other methods get 307, which keeps method
      // and body.
      int code = get ? 301 : 307;
      HandlerChain chain = global_;
      chain.push_back([location, code, get](Context& ctx) {
        ctx.setHeader("Location", location);
        if (get) ctx.data(code, "text/html; charset=utf-8", "<a href=\"" + htmlEscape(location) + "\">Moved Permanently</a>.\n\n");
        else ctx.data(code, "text/plain", "");
      });
      c.run(&chain);
      return;
    }
  }
  HandlerChain chain = global_;
  chain.push_back([](Context& ctx) { ctx.text(404, "404 page not found"); });
  c.run(&chain);
}

}  // namespace vetrik::api
