/*
 * Turns the form rows of a request and the task nodes of its process into a bind cache, completes
 * that cache for the start and flattens it into the start body. buildRequestPreBindData makes the
 * proposal. appendUselessEntityFromPreview can then add entities that no node binds, and the map
 * it returns feeds fillBindingWithRequestData, which completes the root through matchEntityRoot
 * and rewrites the links between entities. BuildRequestProcessData reads the result. The steps
 * share no state beyond the RequestCacheData handed from one to the next, where an entity is known
 * by its oid and may be present in several copies.
 */
#include "services/requests/request_bind.hpp"

#include <unordered_map>

#include "common/log/log.hpp"
#include "services/requests/value_text.hpp"

namespace vetrik::services {

using models::EntityTreeObj;
using models::RequestCacheData;
using models::RequestCacheEntityAttrValue;
using models::RequestCacheEntityValue;
using models::RequestCacheTaskNodeBindObj;

bool listContains(const std::vector<std::string>& list, const std::string& text) {
  for (const auto& e : list) {
    if (e == text) return true;
  }
  return false;
}

// An absent list counts as an empty one, so the answer is false.
bool listContains(const std::optional<std::vector<std::string>>& list, const std::string& text) {
  return list && listContains(*list, text);
}

// With the list "a", "", "b", "a", "c" and the set of "a" and "b" the result is "a", "b". The
// first of several equal texts decides the position, and an absent list gives an empty one.
std::vector<std::string> listToSet(const std::optional<std::vector<std::string>>& list,
                                   const std::set<std::string>& keep) {
  std::vector<std::string> out;
  if (!list) return out;
  std::set<std::string> taken;
  for (const auto& e : *list) {
    if (e.empty() || taken.count(e) || !keep.count(e)) continue;
    taken.insert(e);
    out.push_back(e);
  }
  return out;
}

// "app:host:g2" gives "g2". An id that ends in ":" gives an empty text, which refNamesId has to
// allow for.
std::string shortId(const std::string& id) {
  auto pos = id.rfind(':');
  return pos == std::string::npos ? id : id.substr(pos + 1);
}

// "app:host:ip" has three parts and gives "ip"; "app:host" has two, so attrName is returned
// instead.
std::string getEntityNameFromAttrDefId(const std::string& attrDefId, const std::string& attrName) {
  auto parts = splitText(attrDefId, ':');
  return parts.size() == 3 ? parts[2] : attrName;
}

// buildRequestPreBindData looks these keys up among the item groups of the form tables, so a
// node's entity finds rows only where the table's itemGroup has this same "package:entity" text.
static std::string entityKey(const std::string& packageName, const std::string& entityName) {
  return strf("%s:%s", packageName, entityName);
}

std::vector<RequestCacheEntityAttrValue> buildEntityValueAttrData(
    const std::vector<models::FormItemTemplateTable>& title,
    const std::optional<std::map<std::string, boost::json::value>>& entityData) {
  std::vector<RequestCacheEntityAttrValue> out;
  std::unordered_map<std::string, const models::FormItemTemplateTable*> byName;
  // The map points into title, which has to stay unchanged while it is in use. When two items
  // share a name, the later one supplies the definition and the type.
  for (const auto& item : title) byName[item.name] = &item;
  if (!entityData) return out;
  // The rows are walked in the key order of the map, so the attributes come out sorted by name and
  // not in the order of the title.
  for (const auto& [key, value] : *entityData) {
    auto it = byName.find(key);
    // A key without a title item has no attribute definition to point to and is left out.
    if (it == byName.end()) continue;
    const auto& item = *it->second;
    RequestCacheEntityAttrValue attr;
    attr.attrDefId = item.attrDefId;
    attr.attrName = key;
    attr.dataType = item.attrDefDataType;
    attr.dataValue = value;
    // A multiple item holds a list; the platform core takes its elements as one text.
    // A value that is no list is passed on as it is.
    if (item.multiple == "Y" && value.is_array()) attr.dataValue = boost::json::string(joinListText(value.get_array()));
    out.push_back(std::move(attr));
  }
  return out;
}

RequestCacheData buildRequestPreBindData(const models::ProcNodeObjList& nodes, const std::string& cacheText,
                                         const std::vector<models::EntityNodeBindQueryObj>& taskItemGroups) {
  std::map<std::string, std::string> entityDefIds;                 // entity key -> entity definition id
  std::map<std::string, std::vector<std::string>> bindingKeys;     // node definition id -> keys
  // Definition ids are collected from each node, "SUTN" ones included, because a row may need the
  // id of an entity that only such a node lists. The keys of "SUTN" nodes are not kept; theirs
  // come from taskItemGroups further down.
  for (const auto& node : nodes) {
    std::vector<std::string> keys;
    if (node.boundEntities) {
      for (const auto& entity : *node.boundEntities) {
        std::string key = entityKey(entity.packageName, entity.name);
        entityDefIds[key] = entity.id;
        keys.push_back(key);
      }
    }
    if (node.taskCategory != "SUTN") bindingKeys[node.nodeDefId] = std::move(keys);
  }

  models::RequestPreDataDto dataCache;
  // Text that cannot be decoded is treated like a cache without rows. The reset drops whatever was
  // read before the failure, and the nodes still get their binds, only without entities.
  if (json::decode(cacheText, dataCache)) dataCache = {};

  RequestCacheData result;
  std::map<std::string, RequestCacheEntityValue> valueByOid;
  std::map<std::string, std::vector<std::string>> oidsByItemGroup;
  for (size_t t = 0; t < dataCache.data.size(); ++t) {
    const auto& table = dataCache.data[t];
    for (size_t r = 0; r < table.value.size(); ++r) {
      const auto& row = table.value[r];
      if (row.entityName.empty()) continue;
      RequestCacheEntityValue value;
      value.bindFlag = "Y";
      value.oid = row.id;
      value.entityName = row.entityName;
      value.packageName = row.packageName;
      value.entityDataOp = row.entityDataOp;
      value.entityDisplayName = row.displayName;
      value.entityDataId = row.dataId;
      value.fullEntityDataId = row.fullDataId;
      value.previousOids = row.previousIds;
      value.succeedingOids = row.succeedingIds;
      auto def = entityDefIds.find(entityKey(row.packageName, row.entityName));
      if (def != entityDefIds.end()) value.entityDefId = def->second;
      value.attrValues = buildEntityValueAttrData(table.title, row.entityData);
      // Without a saved root id the first row of the first table stands in as the root. A first
      // row without an entity name has been skipped above, so no later row takes its place. The
      // copy has to be made before value is moved away on the next line.
      if (dataCache.rootEntityId.empty() && t == 0 && r == 0) result.rootEntityValue = value;
      valueByOid[row.id] = std::move(value);
      oidsByItemGroup[table.itemGroup].push_back(row.id);
    }
  }

  // Nodes of category "SUTN" are bound by the item groups of their task template's form.
  for (const auto& row : taskItemGroups) bindingKeys[row.nodeDefId].push_back(row.itemGroup);

  std::vector<RequestCacheTaskNodeBindObj> binds;
  for (const auto& node : nodes) {
    // Only nodes with a task category get a bind. One whose keys match no rows is still listed,
    // with an empty entity list.
    if (node.taskCategory.empty()) continue;
    RequestCacheTaskNodeBindObj bind;
    bind.nodeId = node.nodeId;
    bind.nodeDefId = node.nodeDefId;
    auto keys = bindingKeys.find(node.nodeDefId);
    if (keys != bindingKeys.end()) {
      for (const auto& key : keys->second) {
        auto oids = oidsByItemGroup.find(key);
        if (oids == oidsByItemGroup.end()) continue;
        // Both maps were filled from the same rows, so the lookup finds an existing entry. Each
        // node receives its own copy of the value; a later change to an entity therefore has to
        // visit the copies in all binds, as fillBindingWithRequestData does.
        for (const auto& oid : oids->second) bind.boundEntityValues.push_back(valueByOid[oid]);
      }
    }
    binds.push_back(std::move(bind));
  }
  if (!binds.empty()) result.taskNodeBindInfos = std::move(binds);
  return result;
}

// Entities are listed once per oid, bindings once per node and entity. If entity "a" is bound to
// nodes n1 and n2, the result has one entity and two bindings. The first copy met is the one that
// is sent.
models::RequestProcessData BuildRequestProcessData(const RequestCacheData& cache) {
  models::RequestProcessData out;
  out.procDefId = cache.procDefId;
  out.procDefKey = cache.procDefKey;
  out.rootEntityOid = cache.rootEntityValue.oid;
  std::set<std::string> listed;
  if (cache.taskNodeBindInfos) {
    for (const auto& bind : *cache.taskNodeBindInfos) {
      for (const auto& value : bind.boundEntityValues) {
        if (listed.insert(value.oid).second) out.entities.push_back(value);
        // The bind added by appendUselessEntityFromPreview has no node id: its entities are sent,
        // but no binding is made for them.
        if (!bind.nodeId.empty()) {
          out.bindings.push_back({bind.nodeId, bind.nodeDefId, value.oid, value.entityDataId, value.bindFlag});
        }
      }
    }
  }
  // The root has to be among the entities even when no node binds it, since rootEntityOid refers
  // to it.
  if (!listed.count(cache.rootEntityValue.oid)) out.entities.push_back(cache.rootEntityValue);
  return out;
}

// --- useless entities ---------------------------------------------------------------

// A reference value names an id when one of its comma-separated parts is the
// id or its short id; parts are compared whole, so "g2" never names "g20".
static bool refNamesId(const std::string& refText, const std::string& id) {
  // For the id "app:host:g2" the text "g1,g2" matches through the short id. The reverse does not
  // hold: the part "app:host:g2" does not name the plain id "g2". Empty parts are skipped because
  // the short id can be empty too.
  std::string sid = shortId(id);
  for (const auto& part : splitText(refText, ',')) {
    if (part.empty()) continue;
    if (part == sid || part == id) return true;
  }
  return false;
}

// Walks depth first from ids through the unbound entities and records those that bound entities
// need. An id is needed when a reference attribute of a bound entity names it, or when one of its
// unbound successors is needed. Say the root leads to a, a leads to b, and a bound entity refers
// to b: b is recorded first, then a because of b. The value recorded for an id is the reference to
// the parent through which it was first reached.
void getDependEntity(const std::vector<std::string>& ids, const RequestCacheEntityAttrValue& parentRef,
                     const std::vector<EntityTreeObj>& unbound, const std::vector<RequestCacheEntityValue>& bound,
                     std::map<std::string, RequestCacheEntityAttrValue>& dependEntityMap,
                     std::set<std::string>& visited) {
  for (const auto& id : ids) {
    // Preview links may form a cycle; every id is looked at once.
    if (!visited.insert(id).second) continue;
    bool dependent = false;
    for (const auto& value : bound) {
      if (value.attrValues) {
        for (const auto& attr : *value.attrValues) {
          if (attr.dataType == "ref" && refNamesId(valueText(attr.dataValue), id)) {
            dependent = true;
            break;
          }
        }
      }
      if (dependent) break;
    }
    if (!dependent) {
      // Successors are followed only when no bound entity names the id itself. They are found
      // backwards, as the unbound entities that list this id among their previousIds.
      RequestCacheEntityAttrValue childRef;
      std::vector<std::string> children;
      for (const auto& entity : unbound) {
        if (entity.dataId == id) {
          childRef = RequestCacheEntityAttrValue{};
          childRef.attrName = entity.entityName;
          childRef.dataType = "ref";
          childRef.dataValue = boost::json::string(id);
        }
        if (listContains(entity.previousIds, id)) children.push_back(entity.id);
      }
      if (!children.empty()) {
        getDependEntity(children, childRef, unbound, bound, dependEntityMap, visited);
        for (const auto& child : children) {
          // The map is asked, not the recursion, so a successor settled earlier through another
          // parent still counts even though visited kept it from being looked at again.
          if (dependEntityMap.count(child)) dependent = true;
        }
      }
    }
    if (!dependent) continue;
    // An entity needed only through its successors keeps the reference to its own parent.
    for (const auto& entity : unbound) {
      // Only unbound entities are recorded. An id that a node already binds may be passed through
      // on the way to its successors but gets no entry.
      if (entity.id == id) {
        dependEntityMap[id] = parentRef;
        break;
      }
    }
  }
}

// The cache is changed only when at least one needed entity is found; otherwise the returned map
// is empty. The map has to be handed to fillBindingWithRequestData, which takes the links of the
// added entities from it.
DependMap appendUselessEntityFromPreview(RequestCacheData& cache, const std::vector<EntityTreeObj>& previewNodes) {
  DependMap existDepMap;
  const std::string rootOid = cache.rootEntityValue.oid;

  std::vector<RequestCacheEntityValue> bound;
  std::set<std::string> boundOids;
  if (cache.taskNodeBindInfos) {
    for (const auto& bind : *cache.taskNodeBindInfos) {
      for (const auto& value : bind.boundEntityValues) {
        // An entity bound to several nodes is compared once, through its first copy.
        if (boundOids.insert(value.oid).second) bound.push_back(value);
      }
    }
  }

  std::vector<EntityTreeObj> unbound;
  std::vector<std::string> rootSucceeding;
  RequestCacheEntityAttrValue parentRef;
  for (const auto& entity : previewNodes) {
    if (!boundOids.count(entity.id)) unbound.push_back(entity);
    // The root's oid is compared with data ids, so this has to run before matchEntityRoot, which
    // can replace a plain "g7" by "app:host:g7". With the replaced oid no node would match,
    // rootSucceeding would stay empty and nothing would be found.
    if (entity.dataId == rootOid) {
      rootSucceeding = entity.succeedingIds.value_or(std::vector<std::string>{});
      parentRef = RequestCacheEntityAttrValue{};
      parentRef.attrName = entity.entityName;
      parentRef.dataType = "ref";
      parentRef.dataValue = boost::json::string(entity.dataId);
    }
  }
  if (unbound.empty()) return existDepMap;

  serverLogger->info("getDependEntity", {JsonObj("rootSucceeding", rootSucceeding),
                                         logger::Int("preLen", static_cast<int64_t>(unbound.size())),
                                         logger::Int("entityLen", static_cast<int64_t>(bound.size()))});
  std::map<std::string, RequestCacheEntityAttrValue> dependEntityMap;
  std::set<std::string> visited;
  getDependEntity(rootSucceeding, parentRef, unbound, bound, dependEntityMap, visited);

  for (const auto& [id, attr] : dependEntityMap) {
    std::string refValue = valueText(attr.dataValue);
    existDepMap[id].push_back(refValue);
    serverLogger->info("dependEntityMap", {logger::String("id", id), logger::String("refValue", refValue)});
  }
  if (dependEntityMap.empty()) return existDepMap;

  RequestCacheTaskNodeBindObj useless;
  for (const auto& entity : unbound) {
    auto dep = dependEntityMap.find(entity.id);
    if (dep == dependEntityMap.end()) continue;
    RequestCacheEntityValue value;
    value.oid = entity.id;
    value.entityDataId = entity.dataId;
    value.packageName = entity.packageName;
    value.entityName = entity.entityName;
    value.entityDisplayName = entity.displayName;
    value.fullEntityDataId = entity.fullDataId;
    // The only attribute is the reference to the parent found by getDependEntity; the other data
    // of the preview entity is not carried over.
    value.attrValues = std::vector<RequestCacheEntityAttrValue>{dep->second};
    value.previousOids = entity.previousIds;
    value.succeedingOids = entity.succeedingIds;
    useless.boundEntityValues.push_back(std::move(value));
  }
  if (!cache.taskNodeBindInfos) cache.taskNodeBindInfos.emplace();
  cache.taskNodeBindInfos->push_back(std::move(useless));
  return existDepMap;
}

// --- links at start ----------------------------------------------------------------

void matchEntityRoot(RequestCacheData& cache, const RootEntityReader& rootEntities) {
  // The root may arrive with nothing but a data id in its oid. A bound entity with that data id is
  // preferred; the platform core is asked only when none matches and the entity name is still
  // empty.
  auto& root = cache.rootEntityValue;
  // An empty data id names no entity.
  if (!root.oid.empty() && cache.taskNodeBindInfos) {
    bool matched = false;
    for (const auto& bind : *cache.taskNodeBindInfos) {
      for (const auto& value : bind.boundEntityValues) {
        if (value.entityDataId == root.oid) {
          // Copying the bound value overwrites the whole record, so the root's own processed flag
          // is kept aside and put back.
          bool processed = root.processed;
          root = value;
          root.processed = processed;
          matched = true;
          break;
        }
      }
      if (matched) break;
    }
  }
  if (root.oid.empty() || !root.entityName.empty()) return;
  auto list = rootEntities();
  if (!list) {
    // A failed read does not stop the caller; the root keeps the oid it came with.
    serverLogger->error("Try to fill root entity data fail", {logger::Err(list.error())});
    return;
  }
  if (!list->data) return;
  for (const auto& entity : *list->data) {
    if (entity.guid != root.oid) continue;
    root.packageName = entity.package_name;
    root.entityName = entity.entity;
    // This root was not found among the bound entities, hence "N" where rows bound from the form
    // carry "Y".
    root.bindFlag = "N";
    root.entityDataId = entity.guid;
    // Package "app", entity "host" and guid "g7" give "app:host:g7". From here on the plain guid
    // is found only in entityDataId.
    root.oid = strf("%s:%s:%s", entity.package_name, entity.entity, entity.guid);
    root.entityDisplayName = entity.key_name;
    root.processed = false;
    root.previousOids = std::vector<std::string>{};
    root.succeedingOids = std::vector<std::string>{};
    return;
  }
}

void findEntityRefByItemRef(const RequestCacheEntityValue& value, const std::vector<std::string>& refNames,
                            std::map<std::string, std::vector<std::string>>& entityNewMap,
                            std::map<std::string, std::string>& dataIdOidMap) {
  // For an entity created by the form, every reference is taken. For an existing one with the text
  // "g1,tmp__x" only "tmp__x" is; the prefix is the one SaveRequestCacheNew gives to the ids of
  // new rows.
  bool isNew = value.entityDataOp == "create";
  if (isNew) {
    serverLogger->debug("findEntityRefByItemRef create", {logger::String("oid", value.oid)});
  } else {
    serverLogger->debug("findEntityRefByItemRef exist",
                        {logger::String("oid", value.oid), logger::String("EntityDataId", value.entityDataId)});
    if (!value.entityDataId.empty()) dataIdOidMap[value.entityDataId] = value.oid;
  }
  std::vector<std::string> taken;
  if (value.attrValues) {
    for (const auto& attr : *value.attrValues) {
      for (const auto& name : refNames) {
        if (getEntityNameFromAttrDefId(attr.attrDefId, attr.attrName) != name || attr.dataType != "ref") continue;
        std::string text = valueText(attr.dataValue);
        if (!isNew) {
          serverLogger->debug("findEntityRefByItemRef ref",
                              {logger::String("oid", value.oid), logger::String("valueString", text)});
        }
        for (auto& item : splitText(text, ',')) {
          // References between existing entities come with the preview's own links.
          if (isNew || item.rfind("tmp", 0) == 0) taken.push_back(std::move(item));
        }
      }
    }
  }
  // The entry is written even when no reference was found. The caller uses its presence to skip
  // further copies of the same entity, and it also makes the map non-empty, so that the links are
  // rebuilt.
  entityNewMap[value.oid] = std::move(taken);
}

// Adds links in both directions: if a refers to b, then b joins the previous oids of a and a joins
// the succeeding oids of b. Links already present stay in front. Both lists are then cut down to
// bound entities without repeats, and an absent list becomes an empty one. The references in
// entityNewMap must already be oids, or the filter drops them.
void rebuildEntityRefOids(RequestCacheEntityValue& value,
                          const std::map<std::string, std::vector<std::string>>& entityNewMap,
                          const std::set<std::string>& boundOids) {
  std::vector<std::string> previous = value.previousOids.value_or(std::vector<std::string>{});
  std::vector<std::string> succeeding = value.succeedingOids.value_or(std::vector<std::string>{});
  auto own = entityNewMap.find(value.oid);
  if (own != entityNewMap.end()) previous.insert(previous.end(), own->second.begin(), own->second.end());
  for (const auto& [oid, refs] : entityNewMap) {
    if (listContains(refs, value.oid)) succeeding.push_back(oid);
  }
  value.previousOids = listToSet(previous, boundOids);
  value.succeedingOids = listToSet(succeeding, boundOids);
}

void fillBindingWithRequestData(RequestCacheData& cache, const DependMap& existDepMap,
                                const std::vector<models::FormItemTemplateTable>& formItems,
                                const RootEntityReader& rootEntities) {
  std::map<std::string, std::vector<std::string>> itemMap;
  for (const auto& item : formItems) {
    if (item.refEntity.empty()) continue;
    auto& refs = itemMap[item.entity];
    if (!listContains(refs, item.refEntity)) refs.push_back(item.refEntity);
  }
  for (const auto& [key, refs] : itemMap) {
    serverLogger->info("itemMap", {logger::String("key", key), JsonObj("value", refs)});
  }

  std::map<std::string, std::vector<std::string>> entityNewMap;
  for (const auto& [id, texts] : existDepMap) {
    serverLogger->info("existDepMap", {logger::String("k", id), JsonObj("v", texts)});
    // Entities added from the preview come in first with the reference to their parent, so that
    // the loop over the binds finds them present and leaves them alone.
    if (!id.empty() && !texts.empty()) entityNewMap[id] = texts;
  }

  // The root has to be completed before its data id and oid go into dataIdOidMap; before this call
  // the oid may be a plain data id.
  matchEntityRoot(cache, rootEntities);

  std::map<std::string, std::string> dataIdOidMap;
  const auto& root = cache.rootEntityValue;
  if (root.entityDataOp != "create" && !root.entityDataId.empty()) dataIdOidMap[root.entityDataId] = root.oid;

  std::set<std::string> boundOids;
  if (cache.taskNodeBindInfos) {
    for (const auto& bind : *cache.taskNodeBindInfos) {
      for (const auto& value : bind.boundEntityValues) {
        if (!value.entityDataId.empty()) dataIdOidMap[value.entityDataId] = value.oid;
        boundOids.insert(value.oid);
        // Skips the useless entities and the further copies of an entity already handled. Its oid
        // has been added to boundOids by then, so links to it survive the filter.
        if (entityNewMap.count(value.oid)) continue;
        auto refs = itemMap.find(value.entityName);
        if (refs != itemMap.end()) findEntityRefByItemRef(value, refs->second, entityNewMap, dataIdOidMap);
      }
    }
  }
  for (const auto& [k, v] : dataIdOidMap) {
    serverLogger->debug("dataIdOidMap", {logger::String("k", k), logger::String("v", v)});
  }

  // References name data ids while links hold oids, so "g7" becomes "app:host:g7" here. This waits
  // until all binds are read, since a reference may name an entity that comes later. A text
  // without an entry stays as it is: a "tmp" id is already an oid, and an unknown one falls to the
  // filter on boundOids.
  for (auto& [key, refs] : entityNewMap) {
    for (auto& ref : refs) {
      auto oid = dataIdOidMap.find(ref);
      if (oid != dataIdOidMap.end()) ref = oid->second;
    }
    serverLogger->info("entityNewMap", {logger::String("key", key), JsonObj("value", refs)});
  }
  // With no entry at all the links that came with the cache are left untouched, not even filtered.
  if (entityNewMap.empty()) return;

  // The root is a separate record from its copy in the binds, so it is rebuilt on its own.
  rebuildEntityRefOids(cache.rootEntityValue, entityNewMap, boundOids);
  if (cache.taskNodeBindInfos) {
    for (auto& bind : *cache.taskNodeBindInfos) {
      for (auto& value : bind.boundEntityValues) rebuildEntityRefOids(value, entityNewMap, boundOids);
    }
  }
}

}  // namespace vetrik::services
