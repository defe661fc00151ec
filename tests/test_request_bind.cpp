// Binding request entities to task nodes, the links completed at start, and
// the item-group tables of a form, on records in memory.
#include <gtest/gtest.h>

#include "services/requests/request_bind.hpp"
#include "services/requests/request_form.hpp"

using namespace vetrik;
using namespace vetrik::models;
using vetrik::services::DependMap;

namespace {

// T can't be deduced from the argument, so callers name it, as in fromJson<ProcNodeObjList>(...).
// A decode error is recorded with its text but doesn't stop the test, which goes on with whatever
// out then holds.
template <class T>
T fromJson(const std::string& text) {
  T out{};
  Error err = json::decode(text, out);
  EXPECT_FALSE(err) << err.text();
  return out;
}

using Strings = std::vector<std::string>;

// Builds one form item row. The defaults give a plain "str" item without a reference; a reference
// item passes refEntity, "ref" and usually an attrDefId. The id is group/name, so two items with
// the same group and name also share an id.
FormItemTemplateTable item(const std::string& group, const std::string& entity, const std::string& name,
                           const std::string& refEntity = "", const std::string& dataType = "str",
                           const std::string& attrDefId = "") {
  FormItemTemplateTable it;
  it.id = group + "/" + name;
  it.itemGroup = group;
  it.itemGroupName = group + " name";
  // An item without an entity has no package either. The table tests use this to show that a table
  // can take its package from a later item of the group.
  it.packageName = entity.empty() ? "" : "demo";
  it.entity = entity;
  it.name = name;
  it.refEntity = refEntity;
  it.attrDefDataType = dataType;
  it.attrDefId = attrDefId;
  return it;
}

// A root entity reader that must not be asked.
services::RootEntityReader noRootRead() {
  // ADD_FAILURE fails the test without leaving the function, so the reader still has to return a
  // result and hands back an error.
  return []() -> Result<EntityQueryResult> {
    ADD_FAILURE() << "root entities read";
    return Error("not expected");
  };
}

// Finds the first bound value with this oid, in node order. The root entity value is not searched.
// The result points into the cache, so it holds only until the lists change, and it is null when
// no node binds the oid; most callers dereference it directly, so they must ask for an oid that is
// bound.
const RequestCacheEntityValue* findValue(const RequestCacheData& cache, const std::string& oid) {
  if (!cache.taskNodeBindInfos) return nullptr;
  for (const auto& bind : *cache.taskNodeBindInfos) {
    for (const auto& v : bind.boundEntityValues) {
      if (v.oid == oid) return &v;
    }
  }
  return nullptr;
}

// Order and repeats are kept, so comparing the result also checks the sequence and that nothing is
// listed twice by accident.
Strings oids(const std::vector<RequestCacheEntityValue>& values) {
  Strings out;
  for (const auto& v : values) out.push_back(v.oid);
  return out;
}

// Joins the five compared fields with slashes. An empty field leaves two slashes side by side:
// "N1/d1/tmp__b//Y" is a binding without an entityDataId.
Strings bindingText(const std::vector<RequestProcessTaskNodeBindObj>& bindings) {
  Strings out;
  for (const auto& b : bindings) out.push_back(b.nodeId + "/" + b.nodeDefId + "/" + b.oid + "/" + b.entityDataId + "/" + b.bindFlag);
  return out;
}

// The template of the new-root example: item groups demo:system and demo:unit,
// node N1 binding demo:unit, node N2 ("SUTN") with the task form group demo:system.
ProcNodeObjList exampleNodes() {
  return fromJson<ProcNodeObjList>(R"([
    {"nodeId":"N1","nodeDefId":"d1","nodeType":"subProcess","taskCategory":"SSTN",
     "boundEntities":[{"id":"def-unit","packageName":"demo","name":"unit"}]},
    {"nodeId":"N2","nodeDefId":"d2","nodeType":"subProcess","taskCategory":"SUTN",
     "boundEntities":[{"id":"def-system","packageName":"demo","name":"system"}]}])");
}

// The third item makes unit refer to system, which is what puts the system table ahead of the unit
// table and lets a unit row carry the id of a system row.
std::vector<FormItemTemplateTable> exampleItems() {
  return {item("demo:system", "system", "name"), item("demo:unit", "unit", "name"),
          item("demo:unit", "unit", "system", "system", "ref", "demo:unit:system")};
}

// Encodes a data cache with one row per table: system row tmp__a and unit row tmp__b, whose
// "system" attribute holds "tmp__a". The rows are put in by table index, so the order checked just
// before decides which table each one lands in.
std::string exampleCache() {
  RequestPreDataDto cache;
  auto items = exampleItems();
  cache.data = services::getItemTemplateTitle(items);
  EXPECT_EQ(cache.data.size(), 2u);
  EXPECT_EQ(cache.data[0].itemGroup, "demo:system");  // referred to by unit, so first
  EntityTreeObj a;
  a.id = "tmp__a";
  a.packageName = "demo";
  a.entityName = "system";
  a.entityDataOp = "create";
  a.entityData = std::map<std::string, boost::json::value>{{"name", "sys-a"}};
  EntityTreeObj b;
  b.id = "tmp__b";
  b.packageName = "demo";
  b.entityName = "unit";
  b.entityDataOp = "create";
  // The keys must be names of title items of the unit table; a key that names none yields no
  // attribute value.
  b.entityData = std::map<std::string, boost::json::value>{{"name", "unit-b"}, {"system", "tmp__a"}};
  cache.data[0].value.push_back(a);
  cache.data[1].value.push_back(b);
  return json::encode(cache);
}

}  // namespace

// Follows one request through the whole path: proposal from nodes and cached rows, completion of
// the links, then the body that starts the process. Both entities are new, so they are known by
// temporary oids only and have no entityDataId.
TEST(RequestBindExample, NewRootProposalAndStartBody) {
  // Pairs a node definition id with the item group of its task form. d2 belongs to N2, whose
  // category "SUTN" binds by this pair and not by its boundEntities.
  std::vector<EntityNodeBindQueryObj> taskGroups{{"d2", "demo:system"}};
  RequestCacheData cache = services::buildRequestPreBindData(exampleNodes(), exampleCache(), taskGroups);

  // The proposal leaves the process definition blank; the test fills it in before the start, as
  // the sender of the request would.
  EXPECT_EQ(cache.procDefId, "");
  EXPECT_EQ(cache.procDefKey, "");
  // No root entity id was saved in the cache, so the first row of the first table, tmp__a, becomes
  // the root.
  EXPECT_EQ(cache.rootEntityValue.oid, "tmp__a");
  // The ASSERT forms matter here: the lines below dereference the list and index into it, which
  // must not happen when it is unset or short.
  ASSERT_TRUE(cache.taskNodeBindInfos);
  ASSERT_EQ(cache.taskNodeBindInfos->size(), 2u);
  const auto& n1 = (*cache.taskNodeBindInfos)[0];
  const auto& n2 = (*cache.taskNodeBindInfos)[1];
  EXPECT_EQ(n1.nodeId, "N1");
  EXPECT_EQ(oids(n1.boundEntityValues), Strings{"tmp__b"});
  EXPECT_EQ(n1.boundEntityValues[0].entityDefId, "def-unit");
  EXPECT_EQ(n2.nodeId, "N2");
  EXPECT_EQ(oids(n2.boundEntityValues), Strings{"tmp__a"});
  EXPECT_EQ(n2.boundEntityValues[0].entityDefId, "def-system");
  const RequestCacheEntityValue& root = cache.rootEntityValue;
  // The root and N2's value describe the same entity but are separate records, so each is checked
  // on its own.
  for (const RequestCacheEntityValue* v : {&n1.boundEntityValues[0], &n2.boundEntityValues[0], &root}) {
    EXPECT_EQ(v->bindFlag, "Y");
    EXPECT_EQ(v->entityDataOp, "create");
  }
  // The ref attribute of B carries A's id.
  const auto& attrs = *n1.boundEntityValues[0].attrValues;
  ASSERT_EQ(attrs.size(), 2u);
  EXPECT_EQ(attrs[1].attrName, "system");
  EXPECT_EQ(attrs[1].dataType, "ref");
  EXPECT_EQ(attrs[1].attrDefId, "demo:unit:system");
  EXPECT_EQ(attrs[1].dataValue, boost::json::value("tmp__a"));

  // Start: the front end sends the proposal back unchanged.
  cache.procDefId = "pd";
  cache.procDefKey = "pk";
  auto items = exampleItems();
  // No entities were taken over from a preview, so there are no extra dependencies to pass on.
  DependMap none;
  services::fillBindingWithRequestData(cache, none, items, noRootRead());
  // tmp__b refers to tmp__a, so tmp__a precedes it and gains it as a successor. The link has to
  // show up both in the root record and in the bound record of tmp__a.
  EXPECT_EQ(*cache.rootEntityValue.succeedingOids, Strings{"tmp__b"});
  EXPECT_EQ(*findValue(cache, "tmp__a")->succeedingOids, Strings{"tmp__b"});
  EXPECT_EQ(*findValue(cache, "tmp__b")->previousOids, Strings{"tmp__a"});

  RequestProcessData body = services::BuildRequestProcessData(cache);
  EXPECT_EQ(body.rootEntityOid, "tmp__a");
  // Entities come in node order, N1's before N2's. The root is already among them and is not added
  // a second time.
  EXPECT_EQ(oids(body.entities), (Strings{"tmp__b", "tmp__a"}));
  EXPECT_EQ(bindingText(body.bindings), (Strings{"N1/d1/tmp__b//Y", "N2/d2/tmp__a//Y"}));
}

// The root arrives as the bare data id "g1" while its bound value has the oid "demo:system:g1".
// The new unit refers to cluster g2, which no node binds, so it has to be brought in from the
// preview for the chain system, cluster, unit to be complete.
TEST(RequestBindExample, ExistingRootWithUselessEntity) {
  auto cache = fromJson<RequestCacheData>(R"({
    "rootEntityValue":{"oid":"g1"},
    "taskNodeBindInfos":[
      {"nodeId":"N1","nodeDefId":"d1","boundEntityValues":[
        {"oid":"tmp__b","packageName":"demo","entityName":"unit","entityDataOp":"create","bindFlag":"Y",
         "attrValues":[{"attrDefId":"demo:unit:cluster","attrName":"cluster","dataType":"ref","dataValue":"g2"}]}]},
      {"nodeId":"N2","nodeDefId":"d2","boundEntityValues":[
        {"oid":"demo:system:g1","entityDataId":"g1","packageName":"demo","entityName":"system","bindFlag":"Y",
         "succeedingOids":["demo:cluster:g2"]}]}]})");
  auto preview = fromJson<std::vector<EntityTreeObj>>(R"([
    {"id":"demo:system:g1","dataId":"g1","packageName":"demo","entityName":"system","succeedingIds":["demo:cluster:g2"]},
    {"id":"demo:cluster:g2","dataId":"g2","packageName":"demo","entityName":"cluster","displayName":"K",
     "previousIds":["demo:system:g1"]}])");

  DependMap dep = services::appendUselessEntityFromPreview(cache, preview);
  // The unit's reference "g2" equals the data id of demo:cluster:g2, so that entity is needed. The
  // map goes from its oid to the data ids of its parents: demo:system:g1 becomes "g1".
  EXPECT_EQ(dep, (DependMap{{"demo:cluster:g2", {"g1"}}}));
  ASSERT_EQ(cache.taskNodeBindInfos->size(), 3u);
  // The added entity sits in an entry of its own behind the real nodes, and empty node ids mark it
  // as belonging to none of them.
  const auto& useless = cache.taskNodeBindInfos->back();
  EXPECT_EQ(useless.nodeId, "");
  EXPECT_EQ(useless.nodeDefId, "");
  ASSERT_EQ(useless.boundEntityValues.size(), 1u);
  const auto& k = useless.boundEntityValues[0];
  EXPECT_EQ(k.oid, "demo:cluster:g2");
  EXPECT_EQ(k.entityDataId, "g2");
  EXPECT_EQ(k.entityDisplayName, "K");
  EXPECT_EQ(k.bindFlag, "");
  // The added entity gets a "ref" attribute named after its parent's entity, with the parent's
  // data id as the value, so its dependency has the same shape as a reference filled in on a form.
  ASSERT_EQ(k.attrValues->size(), 1u);
  EXPECT_EQ((*k.attrValues)[0].attrName, "system");
  EXPECT_EQ((*k.attrValues)[0].dataType, "ref");
  EXPECT_EQ((*k.attrValues)[0].dataValue, boost::json::value("g1"));

  // Only the unit's reference to the cluster is described here; the cluster's link to the system
  // has no form item of its own.
  std::vector<FormItemTemplateTable> items{item("demo:unit", "unit", "cluster", "cluster", "ref", "demo:unit:cluster")};
  services::fillBindingWithRequestData(cache, dep, items, noRootRead());

  // "g1" is matched to the bound value with that entityDataId and replaced by its full oid. No
  // root list is read, since noRootRead would fail the test.
  EXPECT_EQ(cache.rootEntityValue.oid, "demo:system:g1");
  EXPECT_EQ(*cache.rootEntityValue.succeedingOids, Strings{"demo:cluster:g2"});
  EXPECT_EQ(*findValue(cache, "demo:cluster:g2")->previousOids, Strings{"demo:system:g1"});
  EXPECT_EQ(*findValue(cache, "demo:cluster:g2")->succeedingOids, Strings{"tmp__b"});
  // The attribute still says "g2", but links are written with oids, so the data id is translated
  // to demo:cluster:g2.
  EXPECT_EQ(*findValue(cache, "tmp__b")->previousOids, Strings{"demo:cluster:g2"});
  EXPECT_EQ(*findValue(cache, "demo:system:g1")->succeedingOids, Strings{"demo:cluster:g2"});

  RequestProcessData body = services::BuildRequestProcessData(cache);
  EXPECT_EQ(body.rootEntityOid, "demo:system:g1");
  EXPECT_EQ(oids(body.entities), (Strings{"tmp__b", "demo:system:g1", "demo:cluster:g2"}));
  // The cluster is sent as an entity but has no binding, because its entry has no node.
  EXPECT_EQ(bindingText(body.bindings), (Strings{"N1/d1/tmp__b//Y", "N2/d2/demo:system:g1/g1/Y"}));
}

// A reference value is split at commas and each part compared whole: "g2" is
// no link of "g20", and neither is a value that merely contains it.
TEST(RequestBindLinks, DependencyComparesWholeIds) {
  struct Case {
    const char* refValue;
    bool dependent;
  } cases[] = {{"g2", true}, {"g20", false}, {"xg2", false}, {"g20,g2", true}, {"tmp__n,g2", true},
               {"demo:cluster:g2", true}, {"", false}};
  // The cache is built anew for each case because the call appends to it; a kept cache would carry
  // the entry of one case into the next.
  for (const auto& tc : cases) {
    RequestCacheData cache;
    cache.rootEntityValue.oid = "g1";
    RequestCacheEntityValue b;
    b.oid = "tmp__b";
    b.attrValues = std::vector<RequestCacheEntityAttrValue>{{"", "demo:unit:cluster", "cluster", "ref", tc.refValue}};
    // The braces are positional, with the bound values first, then "d1" and "N1". Both are
    // strings, so swapping them would still compile.
    cache.taskNodeBindInfos = std::vector<RequestCacheTaskNodeBindObj>{{{b}, "d1", "N1"}};
    auto preview = fromJson<std::vector<EntityTreeObj>>(R"([
      {"id":"demo:system:g1","dataId":"g1","entityName":"system","succeedingIds":["demo:cluster:g2"]},
      {"id":"demo:cluster:g2","dataId":"g2","entityName":"cluster","previousIds":["demo:system:g1"]}])");
    DependMap dep = services::appendUselessEntityFromPreview(cache, preview);
    // count is used because operator[] would insert the missing key and make it look dependent.
    EXPECT_EQ(dep.count("demo:cluster:g2") == 1, tc.dependent) << tc.refValue;
    EXPECT_EQ(cache.taskNodeBindInfos->size(), tc.dependent ? 2u : 1u) << tc.refValue;
  }
}

// An entity reached only through its successors is needed when a successor
// is; preview links that form a cycle end the walk.
TEST(RequestBindLinks, DependencyThroughSuccessorsAndCycles) {
  RequestCacheData cache;
  cache.rootEntityValue.oid = "g1";
  RequestCacheEntityValue b;
  b.oid = "tmp__b";
  b.attrValues = std::vector<RequestCacheEntityAttrValue>{{"", "demo:unit:host", "host", "ref", "g3"}};
  cache.taskNodeBindInfos = std::vector<RequestCacheTaskNodeBindObj>{{{b}, "d1", "N1"}};
  // root g1 -> p:c:g2 -> p:h:g3, and g3 links back to g2 and itself.
  auto preview = fromJson<std::vector<EntityTreeObj>>(R"([
    {"id":"p:s:g1","dataId":"g1","entityName":"system","succeedingIds":["p:c:g2"]},
    {"id":"p:c:g2","dataId":"g2","entityName":"cluster","previousIds":["p:s:g1","p:h:g3"],"succeedingIds":["p:h:g3"]},
    {"id":"p:h:g3","dataId":"g3","entityName":"host","previousIds":["p:c:g2","p:h:g3"],"succeedingIds":["p:c:g2"]}])");
  DependMap dep = services::appendUselessEntityFromPreview(cache, preview);
  EXPECT_EQ(dep.count("p:h:g3"), 1u);  // referenced directly by B
  EXPECT_EQ(dep.count("p:c:g2"), 1u);  // needed through its successor p:h:g3
  EXPECT_EQ(dep.count("p:s:g1"), 0u);
  // p:c:g2 also lists p:h:g3 as a previous entity, yet only the root's data id is expected, so the
  // link that closes the cycle is not kept as a parent.
  EXPECT_EQ(dep["p:c:g2"], Strings{"g1"});  // keeps the reference to its own parent

  // A pure cycle without any reference from a bound entity ends with nothing.
  RequestCacheData lone;
  lone.rootEntityValue.oid = "g1";
  auto cycle = fromJson<std::vector<EntityTreeObj>>(R"([
    {"id":"p:s:g1","dataId":"g1","entityName":"system","succeedingIds":["a"]},
    {"id":"a","dataId":"a","entityName":"x","previousIds":["b"]},
    {"id":"b","dataId":"b","entityName":"x","previousIds":["a"]}])");
  EXPECT_TRUE(services::appendUselessEntityFromPreview(lone, cycle).empty());
  // With nothing needed the list stays unset; it is not turned into an empty one.
  EXPECT_FALSE(lone.taskNodeBindInfos);
}

TEST(RequestBindLinks, EmptyDataIdsMapToNothing) {
  // The root has an empty data id and an empty entity name: no bound value
  // with an empty data id becomes the root, and no root list is read for an empty oid.
  auto cache = fromJson<RequestCacheData>(R"({
    "rootEntityValue":{"oid":""},
    "taskNodeBindInfos":[{"nodeId":"N1","nodeDefId":"d1","boundEntityValues":[
      {"oid":"tmp__x","entityName":"unit","entityDataOp":"create","bindFlag":"Y",
       "attrValues":[{"attrDefId":"demo:unit:host","attrName":"host","dataType":"ref","dataValue":"tmp__y,"}]},
      {"oid":"tmp__y","entityName":"host","entityDataOp":"create","bindFlag":"Y"},
      {"oid":"e1","entityName":"host","entityDataId":"","bindFlag":"Y",
       "attrValues":[{"attrDefId":"demo:host:unit","attrName":"unit","dataType":"ref","dataValue":""}]}]}]})");
  std::vector<FormItemTemplateTable> items{item("demo:unit", "unit", "host", "host", "ref"),
                                           item("demo:host", "host", "unit", "unit", "ref")};
  // "tmp__y," splits into "tmp__y" and an empty piece. The empty piece must not match e1, whose
  // entityDataId is also empty, so tmp__x ends with tmp__y as its only predecessor.
  services::fillBindingWithRequestData(cache, {}, items, noRootRead());
  EXPECT_EQ(cache.rootEntityValue.oid, "");
  EXPECT_EQ(cache.rootEntityValue.entityName, "");
  // The reference "" of e1 names nothing, so e1 gains no link.
  EXPECT_EQ(*findValue(cache, "e1")->previousOids, Strings{});
  EXPECT_EQ(*findValue(cache, "e1")->succeedingOids, Strings{});
  EXPECT_EQ(*findValue(cache, "tmp__x")->previousOids, Strings{"tmp__y"});
  EXPECT_EQ(*findValue(cache, "tmp__y")->succeedingOids, Strings{"tmp__x"});
}

TEST(RequestBindLinks, RootCompletedFromRootEntities) {
  auto cache = fromJson<RequestCacheData>(R"({"rootEntityValue":{"oid":"g9"},"taskNodeBindInfos":[]})");
  int reads = 0;
  services::matchEntityRoot(cache, [&]() -> Result<EntityQueryResult> {
    ++reads;
    EntityQueryResult r;
    // g8 stands first to show that the entry is chosen by its id and not by its position.
    r.data = std::vector<EntityDataObj>{{"g8", "other", false, "demo", "system"}, {"g9", "Sys 9", false, "demo", "system"}};
    return r;
  });
  EXPECT_EQ(reads, 1);
  const auto& root = cache.rootEntityValue;
  // The new oid is put together from the matched entry: package "demo", entity "system" and id
  // "g9".
  EXPECT_EQ(root.oid, "demo:system:g9");
  EXPECT_EQ(root.entityDataId, "g9");
  EXPECT_EQ(root.bindFlag, "N");
  EXPECT_EQ(root.entityDisplayName, "Sys 9");
  // An empty list is expected here, which differs from a list that was never set.
  EXPECT_EQ(root.previousOids, Strings{});

  // A failing root list leaves the root as it came.
  auto other = fromJson<RequestCacheData>(R"({"rootEntityValue":{"oid":"g9"}})");
  services::matchEntityRoot(other, []() -> Result<EntityQueryResult> { return Error("down"); });
  EXPECT_EQ(other.rootEntityValue.oid, "g9");
}

// No entity here is to be created and no form item describes a reference, so there is nothing to
// link and the lists must come back as sent, even where they name oids that are bound nowhere.
TEST(RequestBindLinks, NoNewReferenceKeepsLinksAsSent) {
  auto cache = fromJson<RequestCacheData>(R"({
    "rootEntityValue":{"oid":"tmp__r","entityName":"system","succeedingOids":["elsewhere"]},
    "taskNodeBindInfos":[{"nodeId":"N1","nodeDefId":"d1","boundEntityValues":[
      {"oid":"e1","entityName":"unit","entityDataId":"d-e1","previousOids":["outside"],"succeedingOids":null}]}]})");
  services::fillBindingWithRequestData(cache, {}, {}, noRootRead());
  EXPECT_EQ(*cache.rootEntityValue.succeedingOids, Strings{"elsewhere"});
  EXPECT_EQ(*findValue(cache, "e1")->previousOids, Strings{"outside"});
  // A null list stays unset and does not become an empty one.
  EXPECT_FALSE(findValue(cache, "e1")->succeedingOids);
}

// Both units carry the same reference value "tmp__h,g5", one as an existing entity and one as a
// new one, so the differing results come from that state alone.
TEST(RequestBindLinks, ExistingEntityTakesOnlyNewReferences) {
  auto cache = fromJson<RequestCacheData>(R"({
    "rootEntityValue":{"oid":"tmp__r","entityName":"system"},
    "taskNodeBindInfos":[{"nodeId":"N1","nodeDefId":"d1","boundEntityValues":[
      {"oid":"p:u:e1","entityName":"unit","entityDataId":"e1","previousOids":["p:x:gone"],
       "attrValues":[{"attrDefId":"p:unit:host","attrName":"host","dataType":"ref","dataValue":"tmp__h,g5"}]},
      {"oid":"tmp__n","entityName":"unit","entityDataOp":"create",
       "attrValues":[{"attrDefId":"p:unit:host","attrName":"host","dataType":"ref","dataValue":"tmp__h,g5"}]},
      {"oid":"tmp__h","entityName":"host","entityDataOp":"create"},
      {"oid":"p:h:g5","entityName":"host","entityDataId":"g5"}]}]})");
  std::vector<FormItemTemplateTable> items{item("u", "unit", "host", "host", "ref")};
  services::fillBindingWithRequestData(cache, {}, items, noRootRead());
  // The existing entity takes only the new entity; its link to an unbound entity is dropped.
  EXPECT_EQ(*findValue(cache, "p:u:e1")->previousOids, Strings{"tmp__h"});
  // The new entity takes both; g5 becomes the oid of the bound entity with that data id.
  EXPECT_EQ(*findValue(cache, "tmp__n")->previousOids, (Strings{"tmp__h", "p:h:g5"}));
  EXPECT_EQ(*findValue(cache, "tmp__h")->succeedingOids, (Strings{"p:u:e1", "tmp__n"}));
  // p:u:e1 names g5 as well, but as an existing entity it takes no link to another existing one,
  // so tmp__n is the only successor.
  EXPECT_EQ(*findValue(cache, "p:h:g5")->succeedingOids, Strings{"tmp__n"});
}

TEST(RequestBindProposal, NodeAndRowRules) {
  auto nodes = fromJson<ProcNodeObjList>(R"([
    {"nodeId":"A","nodeDefId":"da","taskCategory":"SSTN","boundEntities":[{"id":"e","packageName":"demo","name":"unit"}]},
    {"nodeId":"B","nodeDefId":"db","taskCategory":"SUTN","boundEntities":[{"id":"e","packageName":"demo","name":"unit"}]},
    {"nodeId":"C","nodeDefId":"dc","taskCategory":"","boundEntities":[{"id":"e","packageName":"demo","name":"unit"}]},
    {"nodeId":"D","nodeDefId":"dd","taskCategory":"SSTN","boundEntities":[
      {"id":"e","packageName":"demo","name":"unit"},{"id":"e","packageName":"demo","name":"unit"}]}])");
  auto cache = fromJson<RequestPreDataDto>(R"({"rootEntityId":"","data":[
    {"itemGroup":"loose","entity":"","value":[{"id":"r0","entityName":""}]},
    {"itemGroup":"demo:unit","entity":"unit","packageName":"demo",
     "title":[{"name":"tags","multiple":"Y","attrDefId":"a1","attrDefDataType":"str"}],
     "value":[{"id":"u1","entityName":"unit","packageName":"demo","entityData":{"tags":["a","b"],"other":1}}]}]})");
  // C's definition does have a task form group here, which shows that the missing category drops a
  // node even then.
  RequestCacheData out = services::buildRequestPreBindData(nodes, json::encode(cache), {{"dc", "demo:unit"}});
  // The first row has no entity name: it is bound nowhere and no row becomes the root.
  EXPECT_EQ(out.rootEntityValue.oid, "");
  ASSERT_TRUE(out.taskNodeBindInfos);
  ASSERT_EQ(out.taskNodeBindInfos->size(), 3u);  // C has no category
  EXPECT_EQ(oids((*out.taskNodeBindInfos)[0].boundEntityValues), Strings{"u1"});
  EXPECT_EQ(oids((*out.taskNodeBindInfos)[1].boundEntityValues), Strings{});  // "SUTN" binds by its task form only
  // D names the same entity twice and gets the row twice; repeats are not merged at this step.
  EXPECT_EQ(oids((*out.taskNodeBindInfos)[2].boundEntityValues), (Strings{"u1", "u1"}));
  const auto& attrs = *(*out.taskNodeBindInfos)[0].boundEntityValues[0].attrValues;
  ASSERT_EQ(attrs.size(), 1u);  // "other" names no title item
  EXPECT_EQ(attrs[0].dataValue, boost::json::value("a,b"));

  RequestProcessData body = services::BuildRequestProcessData(out);
  // u1 is bound three times, once by A and twice by D, but is sent as one entity. The bindings are
  // not merged, hence the three counted next.
  EXPECT_EQ(oids(body.entities), (Strings{"u1", ""}));  // the empty root is appended
  EXPECT_EQ(body.bindings.size(), 3u);

  // A saved root entity id leaves the root empty; a cache that is no JSON binds nothing.
  cache.rootEntityId = "g1";
  // With row r0 gone, u1 would be the first row and could become the root, so only the saved root
  // entity id can explain an empty root.
  cache.data[0].value.clear();
  EXPECT_EQ(services::buildRequestPreBindData(nodes, json::encode(cache), {}).rootEntityValue.oid, "");
  RequestCacheData broken = services::buildRequestPreBindData(nodes, "{not json", {});
  // The nodes are still proposed when the cache can't be read; they just have no values. Without
  // nodes, as in the next check, the list itself is unset and is written as null.
  EXPECT_EQ(oids((*broken.taskNodeBindInfos)[0].boundEntityValues), Strings{});
  EXPECT_FALSE(services::buildRequestPreBindData({}, "{}", {}).taskNodeBindInfos);
  EXPECT_NE(json::encode(services::buildRequestPreBindData({}, "{}", {})).find("\"taskNodeBindInfos\":null"),
            std::string::npos);
}

TEST(RequestForm, TablesByItemGroupInReferenceOrder) {
  // Items ordered by item group, then sort; repeats of group and name are skipped.
  std::vector<FormItemTemplateTable> items{item("", "", "free"),
                                           item("g-app", "app", "name", "host"),
                                           item("g-app", "app", "name"),
                                           item("g-db", "db", "name", "app"),
                                           item("g-host", "", "name"),
                                           item("g-host", "host", "ip")};
  // g-host starts with an item that has no entity, so its table must take the entity and package
  // from the second item, "ip".
  auto tables = services::getItemTemplateTitle(items);
  Strings groups;
  for (const auto& t : tables) groups.push_back(t.itemGroup + "=" + t.entity);
  // host is referred to by app, app by db: host first, db last; the empty group gives no table.
  EXPECT_EQ(groups, (Strings{"g-host=host", "g-app=app", "g-db=db"}));
  // The second "name" of g-app is skipped, while the reference to host held by the first one still
  // orders the tables.
  EXPECT_EQ(tables[1].title.size(), 1u);
  EXPECT_EQ(tables[0].title.size(), 2u);
  EXPECT_EQ(tables[0].packageName, "demo");

  // When no item has a group, they share one table with an empty group. Beside grouped items, as
  // above, such an item gives no table.
  std::vector<FormItemTemplateTable> loose{item("", "", "a"), item("", "", "b")};
  auto one = services::getItemTemplateTitle(loose);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0].itemGroup, "");
  EXPECT_EQ(one[0].title.size(), 2u);
  // The encoded text is read back to check what a client receives: an empty value list is written
  // as [], and the two fields below are left out.
  auto written = boost::json::parse(json::encode(one[0])).as_object();
  EXPECT_EQ(written.at("value"), boost::json::array());
  EXPECT_FALSE(written.contains("refEntity"));
  EXPECT_FALSE(written.contains("sortLevel"));
}

// zeta and alpha refer to each other, so neither can come first by reference. base and mid refer
// to nothing and come in entity order although mid's item is listed earlier; top follows the base
// it refers to, and the two of the cycle close the list.
TEST(RequestForm, CycleTablesComeLastInEntityOrder) {
  std::vector<FormItemTemplateTable> items{item("g1", "zeta", "r", "alpha"), item("g2", "alpha", "r", "zeta"),
                                           item("g3", "mid", "n"), item("g4", "base", "n"),
                                           item("g5", "top", "r", "base")};
  auto tables = services::getItemTemplateTitle(items);
  Strings order;
  for (const auto& t : tables) order.push_back(t.entity);
  EXPECT_EQ(order, (Strings{"base", "mid", "top", "alpha", "zeta"}));
}

TEST(RequestForm, DisplayNames) {
  using Data = std::map<std::string, boost::json::value>;
  struct Case {
    Data data;
    Strings names;
    std::string want;
  } cases[] = {
      {Data{{"B", "b1"}}, {"A", "B"}, "b1"},
      {Data{{"A", "a1"}, {"B", "b1"}}, {"A", "B"}, "a1__b1"},
      {Data{{"A", nullptr}, {"B", "b1"}}, {"A", "B"}, "__b1"},
      {Data{{"A", 5}, {"B", true}}, {"", "A", "", "B", ""}, "5__true"},
      {Data{}, {"A"}, ""},
  };
  // A name without an entry in the data is skipped together with its separator, giving "b1", while
  // an entry that is null counts as an empty part, giving "__b1". Empty names are skipped, and
  // numbers and booleans are written as text, as in "5__true".
  for (const auto& tc : cases) {
    EXPECT_EQ(services::concatItemDisplayName(tc.data, tc.names), tc.want);
  }
}
