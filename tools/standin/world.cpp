/*
 * Builds a fixed in-memory data set and answers lookups on it. Small builders in the unnamed
 * namespace fill the model objects and derive their ids from package, entity and row names, so
 * that separately built parts refer to one another by equal strings. World::demo() fills the
 * entity rows first, because the preview trees of both processes are computed from them, then adds
 * attributes, processes and roles. The const lookups scan those vectors from the front; the ones
 * that return pointers point into the World itself, so it must outlive them and its vectors must
 * stay unchanged meanwhile.
 */
#include "standin/world.hpp"

#include <algorithm>

namespace vetrik::standin {

namespace {

using models::ProcEntity;
using models::ProcEntityAttributeObj;

const char kPackage[] = "halvic";

// A non-empty refEntity overrides dataType: attr("host", "unit", "str", "unit") yields id
// "halvic:host:unit" with data type "ref" and reference entity "unit", and the "str" is dropped.
ProcEntityAttributeObj attr(const std::string& entity, const std::string& name, const std::string& dataType,
                            const std::string& refEntity = "") {
  ProcEntityAttributeObj a;
  a.id = std::string(kPackage) + ":" + entity + ":" + name;
  a.name = name;
  a.description = name;
  a.dataType = refEntity.empty() ? dataType : "ref";
  a.refPackageName = refEntity.empty() ? "" : kPackage;
  a.refEntityName = refEntity;
  a.entityName = entity;
  a.entityPackage = kPackage;
  a.multiple = "N";
  return a;
}

ProcEntity entity(const std::string& name, const std::string& displayName,
                  std::vector<ProcEntityAttributeObj> attributes) {
  ProcEntity e;
  e.id = std::string(kPackage) + ":" + name;
  e.packageName = kPackage;
  e.name = name;
  e.description = displayName;
  e.displayName = displayName;
  e.attributes = std::move(attributes);
  return e;
}

// Node ids are unique only within one process: both demo processes have a "start" node, and so
// share the definition id "def-start" too.
models::ProcNodeObj node(const std::string& id, const std::string& name, const std::string& type,
                         const std::string& category, const std::string& orderedNo, std::vector<ProcEntity> bound,
                         const std::string& dynamicBind = "N") {
  models::ProcNodeObj n;
  n.nodeId = id;
  n.nodeName = name;
  n.nodeType = type;
  n.nodeDefId = "def-" + id;
  n.taskCategory = category;
  n.orderedNo = orderedNo;
  n.dynamicBind = dynamicBind;
  n.boundEntities = std::move(bound);
  return n;
}

// The id joins type and name with two underscores, as in "host__unit", and World::referenceData is
// keyed by that same string.
models::SysCiTypeAttrTable ciAttr(const std::string& ciType, const std::string& name, const std::string& display,
                                  const std::string& inputType, const std::string& regular = "",
                                  const std::string& selectList = "", const std::string& refType = "") {
  models::SysCiTypeAttrTable a;
  a.ciTypeAttrId = ciType + "__" + name;
  a.ciTypeId = ciType;
  a.propertyName = name;
  a.name = name;
  a.displayName = display;
  a.inputType = inputType;
  // Derived from refType alone, not from inputType, so a "select" attribute such as env is still
  // "str".
  a.propertyType = refType.empty() ? "str" : "ref";
  a.status = "created";
  a.nullable = "yes";
  a.editable = "yes";
  a.regularExpressionRule = regular;
  a.selectList = selectList;
  a.referenceId = refType;
  a.referenceName = refType;
  return a;
}

// Stores each value as a JSON string, which the as_string() calls on these rows rely on. A
// repeated key keeps its last value.
boost::json::object row(std::initializer_list<std::pair<const char*, const char*>> values) {
  boost::json::object o;
  for (const auto& [k, v] : values) o[k] = v;
  return o;
}

// Turns a row into a tree node whose id is package, entity and data id, for example
// "halvic:host:host_0001". The row must hold "id" and "displayName" as strings. previous and
// succeeding take full node ids of that form, not bare data ids.
models::EntityTreeObj treeNode(const std::string& entityName, const boost::json::object& data,
                               std::vector<std::string> previous, std::vector<std::string> succeeding) {
  models::EntityTreeObj t;
  t.packageName = kPackage;
  t.entityName = entityName;
  t.dataId = std::string(data.at("id").as_string());
  t.displayName = std::string(data.at("displayName").as_string());
  t.id = std::string(kPackage) + ":" + entityName + ":" + t.dataId;
  t.fullDataId = t.dataId;
  std::map<std::string, boost::json::value> values;
  for (const auto& kv : data) values[std::string(kv.key())] = kv.value();
  t.entityData = std::move(values);
  t.previousIds = std::move(previous);
  t.succeedingIds = std::move(succeeding);
  return t;
}

}  // namespace

World World::demo() {
  World w;

  // Halvic entities.
  w.entities["unit"] = {row({{"id", "unit_0001"}, {"guid", "unit_0001"}, {"displayName", "Unit A"}, {"name", "Unit A"},
                             {"state", "on"}, {"pool", "pool-a"}}),
                        row({{"id", "unit_0002"}, {"guid", "unit_0002"}, {"displayName", "Unit B"}, {"name", "Unit B"},
                             {"state", "off"}, {"pool", "pool-b"}})};
  w.entities["app_system"] = {
      row({{"id", "app_system_0001"}, {"guid", "app_system_0001"}, {"displayName", "Billing"}, {"name", "Billing"},
           {"code", "BIL"}, {"env", "prod"}}),
      row({{"id", "app_system_0002"}, {"guid", "app_system_0002"}, {"displayName", "Payments"}, {"name", "Payments"},
           {"code", "PAY"}, {"env", "test"}})};
  // The unit and app_system values are ids of rows above; the app_system value decides in whose
  // preview tree a host appears.
  w.entities["host"] = {
      row({{"id", "host_0001"}, {"guid", "host_0001"}, {"displayName", "billing-01"}, {"name", "billing-01"},
           {"ip_address", "192.0.2.11"}, {"unit", "unit_0001"}, {"app_system", "app_system_0001"}, {"pool", "pool-a"}}),
      row({{"id", "host_0002"}, {"guid", "host_0002"}, {"displayName", "payments-01"}, {"name", "payments-01"},
           {"ip_address", "192.0.2.12"}, {"unit", "unit_0002"}, {"app_system", "app_system_0002"},
           {"pool", "pool-b"}})};

  // The last argument for env, "cat-env", is the key under which its choices are stored in
  // w.categories.
  w.attributes["app_system"] = {ciAttr("app_system", "name", "Name", "text", "^[A-Za-z][A-Za-z ]*$"),
                                ciAttr("app_system", "code", "Code", "text", "^[A-Z]{3}$"),
                                ciAttr("app_system", "env", "Environment", "select", "", "cat-env")};
  w.attributes["host"] = {ciAttr("host", "name", "Name", "text", "^[a-z0-9-]+$"),
                          ciAttr("host", "ip_address", "IP address", "text",
                                 "^([0-9]{1,3}\\.){3}[0-9]{1,3}$"),
                          ciAttr("host", "unit", "Unit", "ref", "", "", "unit"),
                          ciAttr("host", "app_system", "Application system", "ref", "", "", "app_system")};
  w.attributes["unit"] = {ciAttr("unit", "name", "Name", "text"), ciAttr("unit", "pool", "Pool", "text")};

  w.categories["cat-env"] = {{"cat-env", "prod", "Production", 1}, {"cat-env", "test", "Test", 2}};
  // Ids and names are repeated by hand from the entity rows, so a new or renamed unit or
  // application system has to be changed here as well.
  w.referenceData["host__unit"] = {{"unit_0001", "Unit A", false}, {"unit_0002", "Unit B", false}};
  w.referenceData["host__app_system"] = {{"app_system_0001", "Billing", false},
                                         {"app_system_0002", "Payments", false}};

  // Platform core data model.
  ProcEntity appSystem = entity("app_system", "Application system",
                                {attr("app_system", "name", "str"), attr("app_system", "code", "str"),
                                 attr("app_system", "env", "str")});
  ProcEntity host = entity("host", "Host",
                           {attr("host", "name", "str"), attr("host", "ip_address", "str"),
                            attr("host", "unit", "str", "unit"), attr("host", "app_system", "str", "app_system")});
  ProcEntity unit = entity("unit", "Unit", {attr("unit", "name", "str"), attr("unit", "pool", "str")});

  DemoProcess deploy;
  deploy.def = {"proc-deploy-v1", "deploy_app", "Deploy application", "deployed", appSystem, "2024-01-02 09:00:00"};
  // Each entry gives the node, its role name and the allowed options. Nodes without a role have no
  // options either, and the order number follows the position in the list.
  deploy.nodes = {
      {node("start", "Start", "startEvent", "", "0", {}), "", {}},
      {node("n-review", "Review request", "subProcess", "SUTN", "1", {appSystem}), "APP_ADMIN", {"approve", "reject"}},
      {node("n-deploy", "Deploy hosts", "subProcess", "SUTN", "2", {appSystem, host}), "OPS", {"done", "failed"}},
      {node("n-notify", "Notify owners", "subProcess", "SSTN", "3", {appSystem}), "", {}},
      {node("end", "End", "endEvent", "", "4", {}), "", {}}};
  // These data ids must equal the row ids, since the previews below are keyed by row id.
  deploy.rootEntities = {{"app_system_0001", "Billing"}, {"app_system_0002", "Payments"}};
  // Builds one tree per application system. Hosts are converted before the root because the root
  // lists their ids as successors. For app_system_0001 only host_0001 matches, giving two nodes:
  // the root, then that host. A system without hosts would get the root alone.
  for (const auto& app : w.entities["app_system"]) {
    std::string appId(app.at("id").as_string());
    std::vector<models::EntityTreeObj> tree;
    std::vector<std::string> hostIds;
    std::vector<models::EntityTreeObj> hosts;
    for (const auto& h : w.entities["host"]) {
      if (h.at("app_system").as_string() != appId) continue;
      // The parent id is assembled by hand and must match the format treeNode gives the root, or
      // the two ends of the link would disagree.
      auto t = treeNode("host", h, {std::string(kPackage) + ":app_system:" + appId}, {});
      // The id is copied before t is moved from on the next line.
      hostIds.push_back(t.id);
      hosts.push_back(std::move(t));
    }
    tree.push_back(treeNode("app_system", app, {}, hostIds));
    for (auto& h : hosts) tree.push_back(std::move(h));
    deploy.previews[appId] = std::move(tree);
  }

  DemoProcess apply;
  apply.def = {"proc-host-apply-v3", "apply_host", "Apply for a host", "deployed", unit, "2024-02-03 10:30:00"};
  apply.nodes = {{node("start", "Start", "startEvent", "", "0", {}), "", {}},
                 {node("n-approve", "Approve host", "subProcess", "SUTN", "1", {unit, host}, "N"), "OPS",
                  {"approve", "reject"}},
                 {node("end", "End", "endEvent", "", "2", {}), "", {}}};
  apply.rootEntities = {{"unit_0001", "Unit A"}, {"unit_0002", "Unit B"}};
  for (const auto& u : w.entities["unit"]) {
    std::string unitId(u.at("id").as_string());
    // A unit's tree is a single node with no links, even though host rows name a unit.
    apply.previews[unitId] = {treeNode("unit", u, {}, {})};
  }

  w.processes = {std::move(deploy), std::move(apply)};

  // Users may hold several roles: bob is in both APP_ADMIN and OPS.
  w.roles = {{{"r-super", "SUPER_ADMIN", "admin@example.com", "Administrators"}, {"admin"}},
             {{"r-app-admin", "APP_ADMIN", "app-admin@example.com", "Application admins"}, {"alice", "bob"}},
             {{"r-ops", "OPS", "ops@example.com", "Operations"}, {"carol", "bob"}}};
  return w;
}

// Matches the full definition id, such as "proc-deploy-v1", not the key "deploy_app". Returns null
// when nothing matches.
const DemoProcess* World::process(const std::string& procDefId) const {
  for (const auto& p : processes) {
    if (p.def.procDefId == procDefId) return &p;
  }
  return nullptr;
}

// Expects the role's id, such as "r-ops", whereas rolesOf returns names such as "OPS". Returns
// null for an unknown id.
const DemoRole* World::roleById(const std::string& coreId) const {
  for (const auto& r : roles) {
    if (r.role.id == coreId) return &r;
  }
  return nullptr;
}

// Names come in the order of roles, so bob gets APP_ADMIN, then OPS. An unknown user gets an empty
// list, unless it is systemUser.
std::vector<std::string> World::rolesOf(const std::string& user) const {
  std::vector<std::string> out;
  for (const auto& r : roles) {
    if (std::find(r.users.begin(), r.users.end(), user) != r.users.end()) out.push_back(r.role.name);
  }
  if (user == systemUser) {
    for (const auto& r : systemRoles) {
      // Checking against the growing result keeps a role from being listed twice when systemUser
      // also holds it through roles.
      if (std::find(out.begin(), out.end(), r) == out.end()) out.push_back(r);
    }
  }
  return out;
}

}  // namespace vetrik::standin
