/*
 * Plays the platform core and the Halvic endpoints for tests: it answers each HTTP call from a
 * scripted route or, failing that, from the demo data in options_.world. Server threads enter
 * through dispatch(), which logs the call and picks the answer. Starting an instance or calling
 * back a task changes state and queues a job; one worker thread then runs advance(), which walks
 * the nodes and calls Vetrik through createTask(). mu_ guards scripts, call log, tokens and
 * instances, and workMu_ guards the job queue; the two are not held together. Neither is held
 * during a script or an outgoing HTTP call.
 */
#include "standin/standin.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <ctime>
#include <thread>

#include "clients/http_client.hpp"
#include "standin/crypto.hpp"

namespace vetrik::standin {

namespace {

// Serves both as the route in fallback() and as the callback URL that createTask() hands to
// Vetrik, so the two cannot drift apart.
const char kCallbackPath[] = "/platform/v1/process/instances/callback";
const char kNoInstance[] = "None process instance found";

int64_t nowSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

// Gives two lower-case digits per byte, so randomHex(8) is 16 characters long; a byte 0x3F becomes
// "3f".
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (char c : raw) {
    // Without the cast a byte from 0x80 up could be negative where char is signed, and the shift
    // would index before the start of hex.
    auto b = static_cast<unsigned char>(c);
    out += hex[b >> 4];
    out += hex[b & 0xF];
  }
  return out;
}

// The decoded segments of a raw path ("/a/b%2Fc" gives "a", "b/c").
std::vector<std::string> segments(std::string_view path) {
  std::vector<std::string> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  // Runs once more than there are slashes, so the result has at least one element: "" gives one
  // empty segment, and "/a/" gives "a" and "".
  while (true) {
    size_t slash = path.find('/');
    // Decoding comes after the split; done before it, an encoded slash would cut one id into two
    // segments.
    out.push_back(percentDecode(path.substr(0, slash)));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

// The prefix is matched with exact case and one blank; a value without it is taken as the bare
// token.
std::string bearerless(const std::string& authorization) {
  if (authorization.rfind("Bearer ", 0) == 0) return authorization.substr(7);
  return authorization;
}

// Brings JSON values to one comparable text: the string "5" and the number 5 both give "5", and
// null gives the same "" as an empty string.
std::string textOf(const boost::json::value& v) {
  if (v.is_string()) return std::string(v.as_string());
  if (v.is_null()) return "";
  return boost::json::serialize(v);
}

// Tests one row against one condition, comparing as text through textOf(). A condition without an
// attribute name holds for every row, and so does an operator not handled here.
bool conditionHolds(const boost::json::object& row, const models::EntityQueryObj& c) {
  if (c.attrName.empty()) return true;
  const boost::json::value* v = row.if_contains(c.attrName);
  // A missing attribute counts as "", so "eq" with an empty condition finds rows that lack it, and
  // "ne" with "x" keeps them.
  std::string have = v ? textOf(*v) : std::string();
  if (c.op == "in") {
    if (!c.condition.is_array()) return false;
    for (const auto& e : c.condition.as_array()) {
      if (textOf(e) == have) return true;
    }
    return false;
  }
  std::string want = textOf(c.condition);
  if (c.op == "eq") return have == want;
  if (c.op == "ne" || c.op == "neq") return have != want;
  // Both operators are a plain substring search: "%" has no special meaning, and an empty
  // condition matches every row.
  if (c.op == "contains" || c.op == "like") return have.find(want) != std::string::npos;
  return true;
}

// Builds any reply type that has status and message. The rest is value-initialized, so callers
// that return a list must still emplace data.
template <class T>
T envelope(std::string status, std::string message) {
  T t{};
  t.status = std::move(status);
  t.message = std::move(message);
  return t;
}

}  // namespace

// The braces fill Answer in field order: status, body, headers, delay; cut keeps its default of
// false.
Answer textAnswer(std::string body, int status, std::string contentType) {
  return Answer{status, std::move(body), {{"Content-Type", std::move(contentType)}}, {}};
}

bool matchPath(std::string_view pattern, std::string_view path) {
  if (pattern.empty()) return path.empty();
  // Must be tested before the single "*", which would otherwise take the first star and never
  // cross a slash.
  if (pattern.substr(0, 2) == "**") {
    for (size_t i = 0; i <= path.size(); ++i) {
      if (matchPath(pattern.substr(2), path.substr(i))) return true;
    }
    return false;
  }
  if (pattern.front() == '*') {
    for (size_t i = 0;; ++i) {
      if (matchPath(pattern.substr(1), path.substr(i))) return true;
      // Checked after the attempt at i, so the rest of the pattern may itself begin at the slash
      // or be empty at the end of the path.
      if (i == path.size() || path[i] == '/') return false;
    }
  }
  if (path.empty() || pattern.front() != path.front()) return false;
  return matchPath(pattern.substr(1), path.substr(1));
}

Standin::Standin(Options options)
    : options_(std::move(options)), server_([this](const Call& c) { return dispatch(c); }) {}

// The worker and the request handler both hold this, so they have to end before the members go;
// destroying a joinable std::thread would also terminate the program.
Standin::~Standin() { stop(); }

void Standin::start(uint16_t port, const std::string& host) {
  host_ = host;
  {
    std::lock_guard<std::mutex> lock(workMu_);
    // Clears the flag left by an earlier stop(); otherwise the new worker would return at once.
    workStop_ = false;
  }
  // The worker runs before the port opens, so a job queued by the first request already has a
  // thread to take it.
  worker_ = std::thread([this] { workLoop(); });
  server_.start(host, port);
}

void Standin::stop() {
  // The server goes first, so that no handler can queue a job once the worker has been told to
  // end.
  server_.stop();
  {
    std::lock_guard<std::mutex> lock(workMu_);
    // Set under the lock, so the change cannot fall between the worker's test of the flag and its
    // going to sleep, which would lose the wake-up.
    workStop_ = true;
  }
  workCv_.notify_all();
  // Waits for a job in progress, which can take seconds while createTask() repeats its look-up.
  // The joinable test allows a second call, such as the destructor's after an explicit stop().
  if (worker_.joinable()) worker_.join();
}

uint16_t Standin::port() const { return server_.port(); }

std::string Standin::baseUrl() const {
  std::string host = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
  return "http://" + host + ":" + std::to_string(port());
}

void Standin::on(std::string method, std::string pattern, Answer answer) {
  // The explicit Script picks the other overload. The lambda keeps its own copy of the answer and
  // returns it afresh for each matching call.
  on(std::move(method), std::move(pattern), Script([answer](const Call&) { return answer; }));
}

// Adds to the end, and dispatch() searches from the end, so a later script overrides an earlier
// one that fits the same call.
void Standin::on(std::string method, std::string pattern, Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(Route{std::move(method), std::move(pattern), std::move(script)});
}

void Standin::delay(std::string method, std::string pattern, std::chrono::milliseconds wait) {
  std::lock_guard<std::mutex> lock(mu_);
  delays_.push_back(Delay{std::move(method), std::move(pattern), wait});
}

// Drops the delays as well; the call log, tokens and instances stay.
void Standin::clearScripts() {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.clear();
  delays_.clear();
}

std::vector<Call> Standin::calls() const {
  std::lock_guard<std::mutex> lock(mu_);
  // Returns a copy, because server threads may append to calls_ as soon as the lock is released.
  return calls_;
}

std::vector<Call> Standin::calls(std::string_view method, std::string_view pattern) const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<Call> out;
  for (const auto& c : calls_) {
    // The pattern is held against the raw path alone, so a query string plays no part in it.
    if ((method == "*" || c.method == method) && matchPath(pattern, c.path)) out.push_back(c);
  }
  return out;
}

size_t Standin::count(std::string_view method, std::string_view pattern) const {
  return calls(method, pattern).size();
}

void Standin::clearCalls() {
  std::lock_guard<std::mutex> lock(mu_);
  calls_.clear();
}

std::string Standin::userToken(const std::string& user, std::optional<std::vector<std::string>> roles,
                               int64_t ttlSeconds) const {
  // An absent list takes the user's roles from the demo world, whereas a given but empty list
  // signs a token without roles.
  std::vector<std::string> r = roles ? *roles : options_.world.rolesOf(user);
  int64_t now = nowSeconds();
  auto token = SignUserToken(options_.jwtSigningKey, user, r, now, now + ttlSeconds);
  // A failed signing comes back as an empty string, which the /standin/token route turns into a
  // 500.
  return token ? *token : std::string();
}

// Both arguments are points in time in Unix seconds, not lifetimes; a past time gives a token that
// is already expired.
std::pair<std::string, std::string> Standin::issueCoreTokens(int64_t accessExpiry, int64_t refreshExpiry) {
  std::lock_guard<std::mutex> lock(mu_);
  return issueLocked(accessExpiry, refreshExpiry);
}

// The caller must hold mu_, since the serial and both token maps change here. The serial keeps
// tokens distinct even if their random parts were equal.
std::pair<std::string, std::string> Standin::issueLocked(int64_t accessExpiry, int64_t refreshExpiry) {
  ++tokenSerial_;
  std::string access = "core-access-" + std::to_string(tokenSerial_) + "-" + randomHex(8);
  std::string refresh = "core-refresh-" + std::to_string(tokenSerial_) + "-" + randomHex(8);
  accessTokens_[access] = accessExpiry;
  refreshTokens_[refresh] = refreshExpiry;
  return {access, refresh};
}

bool Standin::isLiveAccessToken(const std::string& authorization) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = accessTokens_.find(bearerless(authorization));
  // The expiry second itself no longer counts: a token with expiry 1000 is live at 999 and dead at
  // 1000.
  return it != accessTokens_.end() && nowSeconds() < it->second;
}

std::optional<models::InstanceStatusQueryObj> Standin::instance(int64_t id) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = instances_.find(id);
  if (it == instances_.end()) return std::nullopt;
  return it->second.state;
}

Answer Standin::dispatch(const Call& call) {
  Script script;
  std::chrono::milliseconds wait{0};
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Logged before any route is looked up, so unmatched and failing calls are counted too, and a
    // script already finds its own call in calls().
    calls_.push_back(call);
    // The newest fitting route wins. Its script is copied out, so it stays valid if clearScripts()
    // runs meanwhile.
    for (auto it = scripts_.rbegin(); it != scripts_.rend(); ++it) {
      if ((it->method == "*" || it->method == call.method) && matchPath(it->pattern, call.path)) {
        script = it->script;
        break;
      }
    }
    for (auto it = delays_.rbegin(); it != delays_.rend(); ++it) {
      if ((it->method == "*" || it->method == call.method) && matchPath(it->pattern, call.path)) {
        wait = it->wait;
        break;
      }
    }
  }
  // Runs without mu_: the script may call methods such as calls() or on(), and fallback() locks
  // mu_ itself, which would deadlock if it were still held.
  Answer answer = script ? script(call) : fallback(call);
  // Adds to the answer's own delay, so 200 ms in the script and 300 ms here make 500 ms. State
  // changes are done by then; only the reply is late.
  answer.delay += wait;
  return answer;
}

Answer Standin::fallback(const Call& call) {
  const std::string& m = call.method;
  const std::string& p = call.path;
  // Routes are matched on the raw path but ids are read from these decoded segments, counted from
  // 0: in "/platform/v1/roles/7/users" the id is seg[3]. The longer "/public/" routes shift the
  // index by one.
  std::vector<std::string> seg = segments(p);
  const World& w = options_.world;

  // Log-in, refresh and user tokens.
  if (m == "POST" && p == "/auth/v1/api/login") return login(call);
  if (m == "GET" && p == "/auth/v1/api/token") return refresh(call);
  if (m == "GET" && p == "/standin/token") {
    std::string user = call.queryValue("user");
    if (user.empty()) return textAnswer("query parameter user is required\n", 400);
    std::optional<std::vector<std::string>> roles;
    // Without the parameter roles stays unset, and userToken() falls back to the demo world's
    // roles.
    if (!call.queryValue("roles").empty()) {
      std::vector<std::string> r;
      std::string all = call.queryValue("roles");
      for (size_t at = 0; at <= all.size();) {
        size_t comma = all.find(',', at);
        // For "a,b" this takes "a", then at becomes 2 and the rest "b"; when no comma is left the
        // huge length is clipped by substr. A trailing comma adds an empty role.
        r.push_back(all.substr(at, comma - at));
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
      roles = r;
    }
    std::string token = userToken(user, roles);
    if (token.empty()) return textAnswer("no signing key configured\n", 500);
    return textAnswer(token + "\n");
  }

  // Process definitions and nodes.
  if (m == "GET" && p == "/platform/v1/public/process/definitions") {
    auto r = envelope<models::ProcQueryResponse>("OK", "Success");
    // Makes data an empty list rather than an unset one when the world has no processes.
    r.data.emplace();
    for (const auto& proc : w.processes) r.data->push_back(proc.def);
    return jsonAnswer(r);
  }
  if (m == "GET" && p == "/platform/v1/process/definitions") {
    auto r = envelope<models::ProcAllQueryResponse>("OK", "Success");
    r.data.emplace();
    for (const auto& proc : w.processes) {
      const auto& d = proc.def;
      // The root entity is flattened to "package:name" here, while the public route above returns
      // the full definition.
      r.data->push_back({d.procDefId, d.procDefKey, d.procDefName, d.status,
                         d.rootEntity.packageName + ":" + d.rootEntity.name, d.createdTime});
    }
    return jsonAnswer(r);
  }
  if (m == "GET" && matchPath("/platform/v1/public/process/definitions/*/tasknodes", p)) {
    const DemoProcess* proc = w.process(seg[5]);
    // An unknown id is reported through the status field in the body; no HTTP error code is
    // passed.
    if (!proc) return jsonAnswer(envelope<models::ProcNodeQueryResponse>("ERROR", "Process definition not found"));
    auto r = envelope<models::ProcNodeQueryResponse>("OK", "Success");
    r.data.emplace();
    for (const auto& n : proc->nodes) r.data->push_back(n.node);
    return jsonAnswer(r);
  }
  if (m == "GET" && matchPath("/platform/v1/process/definitions/*/root-entities", p)) {
    const DemoProcess* proc = w.process(seg[4]);
    if (!proc) return jsonAnswer(envelope<models::WorkflowEntityQuery>("ERROR", "Process definition not found"));
    auto r = envelope<models::WorkflowEntityQuery>("OK", "Success");
    r.data = proc->rootEntities;
    return jsonAnswer(r);
  }
  if (m == "GET" && matchPath("/platform/v1/public/process/definitions/*/preview/entities/*", p)) {
    const DemoProcess* proc = w.process(seg[5]);
    if (!proc) return jsonAnswer(envelope<models::EntityTreeResult>("ERROR", "Process definition not found"));
    auto it = proc->previews.find(seg[8]);
    if (it == proc->previews.end()) {
      return jsonAnswer(envelope<models::EntityTreeResult>("ERROR", "Entity data not found: " + seg[8]));
    }
    auto r = envelope<models::EntityTreeResult>("OK", "Success");
    r.data.entityTreeNodes = it->second;
    // A fresh session id for each preview, even of the same entity.
    r.data.processSessionId = "session-" + randomHex(6);
    return jsonAnswer(r);
  }

  // Roles and users.
  if (m == "GET" && p == "/platform/v1/roles/retrieve") {
    if (!isLiveAccessToken(call.header("Authorization"))) {
      return jsonAnswer(envelope<models::CoreRoleDto>("ERROR", "Core token is invalid or expired"), 401);
    }
    auto r = envelope<models::CoreRoleDto>("OK", "Success");
    r.data.emplace();
    for (const auto& role : w.roles) r.data->push_back(role.role);
    return jsonAnswer(r);
  }
  if (m == "GET" && matchPath("/platform/v1/roles/*/users", p)) {
    const DemoRole* role = w.roleById(seg[3]);
    if (!role) return jsonAnswer(envelope<models::CoreUserDto>("ERROR", "Role not found: " + seg[3]));
    auto r = envelope<models::CoreUserDto>("OK", "Success");
    r.data.emplace();
    for (const auto& u : role->users) r.data->push_back({"u-" + u, u});
    return jsonAnswer(r);
  }

  // Process instances.
  if (m == "POST" && p == "/platform/v1/public/process/instances") return startInstance(call);
  if (m == "POST" && matchPath("/platform/v1/public/process/instances/*/terminations", p)) {
    return terminateInstance(call, seg[5]);
  }
  if (m == "GET" && matchPath("/platform/v1/process/instances/*", p)) return instanceStatus(seg[4]);
  if (m == "POST" && p == kCallbackPath) return approvalCallback(call);

  // Halvic.
  if (m == "GET" && matchPath("/halvic/api/v1/ci-types-attr/*/attributes", p)) {
    // Here and in the next two routes an unknown key is no error: the reply stays "OK" with an
    // empty list.
    models::CiTypeAttrQueryResponse r{"OK", std::vector<models::SysCiTypeAttrTable>{}};
    if (auto it = w.attributes.find(seg[4]); it != w.attributes.end()) r.data = it->second;
    return jsonAnswer(r);
  }
  if (m == "POST" && matchPath("/halvic/api/v1/ci-data/reference-data/query/*", p)) {
    models::CiReferenceDataQueryResponse r{"OK", std::vector<models::CiReferenceDataQueryObj>{}};
    if (auto it = w.referenceData.find(seg[6]); it != w.referenceData.end()) r.data = it->second;
    return jsonAnswer(r);
  }
  if (m == "GET" && matchPath("/halvic/api/v1/base-key/categories/*", p)) {
    models::CMDBCategoriesResponse r{"OK", std::vector<models::CMDBCategoriesObj>{}};
    if (auto it = w.categories.find(seg[5]); it != w.categories.end()) r.data = it->second;
    return jsonAnswer(r);
  }
  if (m == "POST" && matchPath("/halvic/entities/*/query", p)) return entityQuery(call, seg[2]);

  return textAnswer("404 page not found", 404);
}

// Checks the credential against "username:nonce" and then issues an access and a refresh token. An
// undecodable body gets 400, every other refusal 401 with the same message.
Answer Standin::login(const Call& call) {
  models::requestToken body;
  models::responseObj refused = envelope<models::responseObj>("ERROR", "Login credential is invalid");
  if (json::decode(call.body, body)) return jsonAnswer(refused, 400);
  // With no subsystem code configured any username passes this test, but an empty subSystemKey
  // refuses every login.
  bool nameOk = options_.subSystemCode.empty() || body.username == options_.subSystemCode;
  if (!nameOk || body.clientType != "SUB_SYSTEM" || body.nonce.empty() || options_.subSystemKey.empty() ||
      !VerifyLoginCredential(options_.subSystemKey, body.password, body.username + ":" + body.nonce)) {
    return jsonAnswer(refused, 401);
  }
  int64_t now = nowSeconds();
  // Kept in seconds for the token maps, and multiplied by 1000 only in the reply: 1700000000 is
  // sent as "1700000000000".
  int64_t accessExpiry = now + options_.accessTtlSeconds;
  int64_t refreshExpiry = now + options_.refreshTtlSeconds;
  auto [access, refreshToken] = issueCoreTokens(accessExpiry, refreshExpiry);
  auto r = envelope<models::responseObj>("OK", "success");
  // Expiry times in milliseconds, as the platform core writes them.
  r.data = std::vector<models::responseDataObj>{{std::to_string(accessExpiry * 1000), access, "accessToken"},
                                                {std::to_string(refreshExpiry * 1000), refreshToken, "refreshToken"}};
  return jsonAnswer(r);
}

// Trades a live refresh token for a new access token. The refresh token stays valid until its own
// expiry, so it can be used again.
Answer Standin::refresh(const Call& call) {
  std::string presented = bearerless(call.header("Authorization"));
  int64_t now = nowSeconds();
  // Held to the end, which is why the token is made in place: issueCoreTokens() would lock mu_
  // again, and it would also issue a second refresh token.
  std::lock_guard<std::mutex> lock(mu_);
  auto it = refreshTokens_.find(presented);
  if (it == refreshTokens_.end() || now >= it->second) {
    return jsonAnswer(envelope<models::responseObj>("ERROR", "Refresh token is invalid or expired"), 401);
  }
  ++tokenSerial_;
  std::string access = "core-access-" + std::to_string(tokenSerial_) + "-" + randomHex(8);
  int64_t expiry = now + options_.accessTtlSeconds;
  accessTokens_[access] = expiry;
  auto r = envelope<models::responseObj>("OK", "success");
  r.data = std::vector<models::responseDataObj>{{std::to_string(expiry * 1000), access, "accessToken"}};
  return jsonAnswer(r);
}

// Stores a new instance with all nodes "NotStarted" and answers at once; the nodes are walked
// later by the worker.
Answer Standin::startInstance(const Call& call) {
  StartBody body;
  if (Error e = json::decode(call.body, body)) {
    return jsonAnswer(envelope<models::StartInstanceResult>("ERROR", "Bad start body: " + e.text()), 400);
  }
  const DemoProcess* proc = options_.world.process(body.procDefId);
  if (!proc) {
    return jsonAnswer(envelope<models::StartInstanceResult>("ERROR", "Process definition not found: " + body.procDefId));
  }
  int64_t id = 0;
  models::StartInstanceResultData data;
  {
    std::lock_guard<std::mutex> lock(mu_);
    id = nextInstanceId_++;
    Instance inst;
    inst.state.id = id;
    inst.state.procDefId = proc->def.procDefId;
    inst.state.procInstKey = "pi-" + std::to_string(id) + "-" + randomHex(4);
    inst.state.procInstName = proc->def.procDefName;
    inst.state.status = "InProgress";
    inst.state.taskNodeInstances.emplace();
    for (const auto& n : proc->nodes) {
      // One entry per demo node in the same order; advance() and createTask() rely on this to use
      // one index for both lists.
      inst.state.taskNodeInstances->push_back(
          {nextNodeInstanceId_++, n.node.nodeId, n.node.nodeDefId, n.node.nodeName, n.node.nodeType, "NotStarted"});
    }
    inst.procDefKey = proc->def.procDefKey;
    inst.body = std::move(body);
    // Taken before inst is moved into the map, as its strings may be empty afterwards.
    data = {id, inst.state.procInstKey, inst.state.procDefId, inst.procDefKey, inst.state.status};
    instances_[id] = std::move(inst);
  }
  // Queued only once the instance is stored and mu_ is free. The worker may start before this
  // reply reaches Vetrik, hence the repeated look-up in createTask().
  post([this, id] { advance(id); });
  auto r = envelope<models::StartInstanceResult>("OK", "Success");
  r.data = data;
  return jsonAnswer(r);
}

Answer Standin::terminateInstance(const Call&, const std::string& idText) {
  int64_t id = 0;
  // Text that is no number, or one too large for int64_t, leaves id at 0, which is then looked up
  // like any other id.
  std::from_chars(idText.data(), idText.data() + idText.size(), id);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = instances_.find(id);
  if (it == instances_.end() || it->second.state.status != "InProgress") {
    return jsonAnswer(envelope<models::StartInstanceResult>("ERROR", kNoInstance));
  }
  it->second.state.status = "InternallyTerminated";
  // Forgetting the request id means that a late approval for the ended instance finds no match.
  it->second.pendingRequestId.clear();
  return jsonAnswer(envelope<models::StartInstanceResult>("OK", "Success"));
}

Answer Standin::instanceStatus(const std::string& idText) {
  int64_t id = 0;
  std::from_chars(idText.data(), idText.data() + idText.size(), id);
  auto inst = instance(id);
  // Works on the copy that instance() returns, so no lock is needed while the reply is built.
  if (!inst) return jsonAnswer(envelope<models::InstanceStatusQuery>("ERROR", std::string(kNoInstance) + ": " + idText));
  auto r = envelope<models::InstanceStatusQuery>("OK", "Success");
  r.data = *inst;
  return jsonAnswer(r);
}

// Finds the running instance that waits for this request id, completes its task node and lets the
// worker go on from the next one.
Answer Standin::approvalCallback(const Call& call) {
  TaskCreateResp body;
  if (Error e = json::decode(call.body, body)) {
    return jsonAnswer(models::CallbackResult{"ERROR", "Bad callback body: " + e.text()}, 400);
  }
  int64_t id = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& [instId, inst] : instances_) {
      // An instance that waits for nothing is skipped, so an empty request id in the body cannot
      // match it.
      if (inst.state.status != "InProgress" || inst.pendingRequestId.empty()) continue;
      if (inst.pendingRequestId != body.results.requestId) continue;
      auto& nodes = *inst.state.taskNodeInstances;
      if (inst.current < nodes.size()) nodes[inst.current].status = "Completed";
      ++inst.current;
      // Makes a repeated callback fail with kNoInstance, and lets advance() run, which returns at
      // once while an id is pending.
      inst.pendingRequestId.clear();
      id = instId;
      break;
    }
  }
  // 0 stands for "no match", so a real instance must not have the id 0.
  if (id == 0) return jsonAnswer(models::CallbackResult{"ERROR", kNoInstance});
  // Left to the worker because the next step may call Vetrik, which is still waiting for the
  // answer to this callback.
  post([this, id] { advance(id); });
  return jsonAnswer(models::CallbackResult{"OK", "Success"});
}

// Returns the rows of one type that satisfy the criteria and every additional filter. An unknown
// type gives an empty list with "OK".
Answer Standin::entityQuery(const Call& call, const std::string& ciType) {
  models::EntityQueryParam q;
  if (Error e = json::decode(call.body, q)) {
    return jsonAnswer(envelope<models::EntityResponse>("ERROR", "Bad query: " + e.text()), 400);
  }
  auto r = envelope<models::EntityResponse>("OK", "Success");
  r.data.emplace();
  auto it = options_.world.entities.find(ciType);
  if (it != options_.world.entities.end()) {
    for (const auto& row : it->second) {
      bool keep = conditionHolds(row, q.criteria);
      if (q.additionalFilters) {
        for (const auto& f : *q.additionalFilters) keep = keep && conditionHolds(row, f);
      }
      if (keep) r.data->push_back(row);
    }
  }
  return jsonAnswer(r);
}

// Must be called without workMu_ held. Jobs run one at a time in the order queued, so two advances
// never overlap.
void Standin::post(std::function<void()> job) {
  {
    std::lock_guard<std::mutex> lock(workMu_);
    jobs_.push_back(std::move(job));
  }
  workCv_.notify_all();
}

void Standin::workLoop() {
  std::unique_lock<std::mutex> lock(workMu_);
  while (true) {
    workCv_.wait(lock, [this] { return workStop_ || !jobs_.empty(); });
    // Stopping comes before pending work: jobs still queued stay in jobs_ and are run only if
    // start() is called again.
    if (workStop_) return;
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    // Released during the job, so that handlers can queue more work and stop() can set its flag
    // while an HTTP call is under way.
    lock.unlock();
    job();
    lock.lock();
  }
}

// Moves an instance over the nodes that need no task, up to the next task
// node (whose task it creates in Vetrik) or to its end.
void Standin::advance(int64_t id) {
  size_t taskNode = 0;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = instances_.find(id);
    if (it == instances_.end()) return;
    Instance& inst = it->second;
    // Skips an instance that was terminated before its job ran, or that already waits for an
    // approval.
    if (inst.state.status != "InProgress" || !inst.pendingRequestId.empty()) return;
    const DemoProcess* proc = options_.world.process(inst.state.procDefId);
    auto& nodes = *inst.state.taskNodeInstances;
    // With the nodes start, task, end the first run completes 0 and stops at 1; the callback moves
    // current to 2, and the second run completes 2 and ends the instance.
    while (inst.current < nodes.size()) {
      const auto& n = proc->nodes[inst.current].node;
      if (n.nodeType == "subProcess" && n.taskCategory == "SUTN") {
        nodes[inst.current].status = "InProgress";
        // Without a Vetrik address the instance rests here: the node shows "InProgress", and no
        // request id is set for a callback to match.
        if (options_.vetrikBaseUrl.empty()) return;
        // Set before the task is sent, so an approval that arrives while that call is still open
        // finds its instance. Instance 7 at node 1 gives "task-req-7-1".
        inst.pendingRequestId = "task-req-" + std::to_string(id) + "-" + std::to_string(inst.current);
        taskNode = inst.current;
        break;
      }
      nodes[inst.current].status = "Completed";
      ++inst.current;
    }
    if (inst.current >= nodes.size()) {
      inst.state.status = "Completed";
      return;
    }
  }
  createTask(id, taskNode);
}

// Fetches the node's form metadata, fills it with the entities bound at start, and posts the task
// to Vetrik. Runs on the worker thread.
void Standin::createTask(int64_t id, size_t nodeIndex) {
  Instance inst;
  DemoNode demo;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Copies of the instance and node let the slow calls below run unlocked while other threads
    // change the originals.
    inst = instances_.at(id);
    demo = options_.world.process(inst.state.procDefId)->nodes[nodeIndex];
  }
  const auto& nodeInst = (*inst.state.taskNodeInstances)[nodeIndex];
  std::string auth = "Bearer " + userToken(options_.world.systemUser);
  std::string base = options_.vetrikBaseUrl + "/vetrik/api/v1/plugin/task/create";

  // The form metadata of the node, then the task form input from the entities bound to it.
  // The instance starts before Vetrik has stored its id on the request, so the
  // first look-up may find no request yet: ask again for a short while.
  std::string formInput;
  std::string metaUrl = base + "/meta?procInstId=" + std::to_string(id) +
                        "&nodeDefId=" + http::PathSegment(demo.node.nodeDefId);
  auto meta = http::GetJson<TaskMeta>(metaUrl, {{"Authorization", auth}});
  // Up to 20 more tries 100 ms apart, so about two seconds of waiting besides the calls
  // themselves. If none succeeds, the task is still created, with an empty form input.
  for (int attempt = 0; attempt < 20 && !(meta && meta->status == "OK"); ++attempt) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    meta = http::GetJson<TaskMeta>(metaUrl, {{"Authorization", auth}});
  }
  if (meta && meta->status == "OK") {
    TaskForm form;
    form.formMetaId = meta->data.formMetaId;
    form.procDefId = inst.state.procDefId;
    form.procDefKey = inst.procDefKey;
    form.procInstId = id;
    form.procInstKey = inst.state.procInstKey;
    form.taskNodeDefId = demo.node.nodeDefId;
    form.taskNodeInstId = nodeInst.id;
    std::vector<TaskMetaItem> items = meta->data.formItemMetas.value_or(std::vector<TaskMetaItem>{});
    for (const auto& b : inst.body.bindings.value_or(std::vector<StartBinding>{})) {
      // Either id is enough to tie a binding to this node; a binding is skipped only when both
      // differ.
      if (b.nodeDefId != demo.node.nodeDefId && b.nodeId != demo.node.nodeId) continue;
      const StartEntity* entity = nullptr;
      for (const auto& e : *inst.body.entities) {
        // No break, so the last entity with this oid wins; the pointer stays valid because inst is
        // a local copy.
        if (e.oid == b.oid) entity = &e;
      }
      if (!entity) continue;
      TaskFormEntity fe{form.formMetaId,          entity->packageName,  entity->entityName, entity->oid,
                        entity->entityDataId,     entity->fullEntityDataId, entity->entityDataState,
                        entity->entityDataOp,     b.bindFlag,           {}};
      for (const auto& item : items) {
        if (item.packageName != entity->packageName || item.entityName != entity->entityName) continue;
        // Stays JSON null when the entity carries no such attribute, so the form item is still
        // sent; among duplicates the last value counts.
        boost::json::value value;
        for (const auto& av : entity->attrValues.value_or(std::vector<StartAttrValue>{})) {
          if (av.attrName == item.attrName) value = av.dataValue;
        }
        fe.formItemValues.push_back({item.formItemMetaId, entity->packageName, entity->entityName, item.attrName,
                                     entity->oid, entity->entityDataId, entity->fullEntityDataId, value});
      }
      form.formDataEntities.push_back(std::move(fe));
    }
    formInput = json::encode(form);
  }

  TaskCreateRequest req;
  req.requestId = inst.pendingRequestId;
  req.allowedOptions = demo.allowedOptions;
  // Filled by position, so the order must follow TaskCreateInput; the two literal empty strings
  // are reporter and handler.
  req.inputs.push_back({"cb-" + std::to_string(id) + "-" + demo.node.nodeDefId, std::to_string(id), kCallbackPath, "",
                        "", demo.roleName, demo.node.nodeName, inst.state.procInstName + ": " + demo.node.nodeName,
                        formInput});
  auto resp = http::PostJson<TaskCreateResp>(base, req, {{"Authorization", auth}});
  // Both a failed call and a result code other than "0" count as not created.
  bool created = resp && resp->resultCode == "0";
  if (!created) {
    std::lock_guard<std::mutex> lock(mu_);
    // Looked up afresh, since inst is only a copy and a change to it would be lost. Only the node
    // is marked; the instance's own status is left as it is.
    auto& nodes = *instances_.at(id).state.taskNodeInstances;
    nodes[nodeIndex].status = "Faulted";
  }
}

}  // namespace vetrik::standin
