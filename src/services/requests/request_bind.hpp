// Binding a request's entities to the task nodes of its process: the bind
// cache proposed at submission, its completion at start (useless entities,
// root entity, links between entities) and the start body. The functions here
// work on records in memory only; the callers in request_start.hpp read what they
// need from the database and the platform core.
#pragma once

#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "models/platform.hpp"
#include "models/request.hpp"
#include "models/tables.hpp"

namespace vetrik::services {

// id of a useless entity -> the texts of its attribute values.
using DependMap = std::map<std::string, std::vector<std::string>>;

// True when an element of the list equals the text exactly.
bool listContains(const std::vector<std::string>& list, const std::string& text);
bool listContains(const std::optional<std::vector<std::string>>& list, const std::string& text);

// The list in order without empty texts, repeats and texts outside the set.
std::vector<std::string> listToSet(const std::optional<std::vector<std::string>>& list,
                                   const std::set<std::string>& keep);

// The part of an id after its last ":", or the whole id.
std::string shortId(const std::string& id);

// The third part of a definition id of the form package:entity:attribute, else the attribute name.
std::string getEntityNameFromAttrDefId(const std::string& attrDefId, const std::string& attrName);

// The attribute values of a row: one per key of entityData that names a title item.
std::vector<models::RequestCacheEntityAttrValue> buildEntityValueAttrData(
    const std::vector<models::FormItemTemplateTable>& title,
    const std::optional<std::map<std::string, boost::json::value>>& entityData);

// The bind cache proposed at submission, from the task nodes of the process
// (sorted, node filter "bind"), the data cache text and the item groups of
// the template's task templates.
models::RequestCacheData buildRequestPreBindData(const models::ProcNodeObjList& nodes, const std::string& cacheText,
                                                 const std::vector<models::EntityNodeBindQueryObj>& taskItemGroups);

// The start body of a completed bind cache.
models::RequestProcessData BuildRequestProcessData(const models::RequestCacheData& cache);

// Adds to the bind cache one node bind without node, holding the entities of
// the preview that bound entities depend on but no node binds. previewNodes
// are the preview's entities read from the root entity.
DependMap appendUselessEntityFromPreview(models::RequestCacheData& cache,
                                         const std::vector<models::EntityTreeObj>& previewNodes);

void getDependEntity(const std::vector<std::string>& ids, const models::RequestCacheEntityAttrValue& parentRef,
                     const std::vector<models::EntityTreeObj>& unbound,
                     const std::vector<models::RequestCacheEntityValue>& bound,
                     std::map<std::string, models::RequestCacheEntityAttrValue>& dependEntityMap,
                     std::set<std::string>& visited);

// Gives the root entities of the request's process when the root must be completed.
using RootEntityReader = std::function<Result<models::EntityQueryResult>()>;

// Completes the root entity value in place.
void matchEntityRoot(models::RequestCacheData& cache, const RootEntityReader& rootEntities);

// Rebuilds the links between the bound entities from their reference
// attributes. formItems are the template's form items ordered by entity, sort.
void fillBindingWithRequestData(models::RequestCacheData& cache, const DependMap& existDepMap,
                                const std::vector<models::FormItemTemplateTable>& formItems,
                                const RootEntityReader& rootEntities);

void findEntityRefByItemRef(const models::RequestCacheEntityValue& value, const std::vector<std::string>& refNames,
                            std::map<std::string, std::vector<std::string>>& entityNewMap,
                            std::map<std::string, std::string>& dataIdOidMap);

void rebuildEntityRefOids(models::RequestCacheEntityValue& value,
                          const std::map<std::string, std::vector<std::string>>& entityNewMap,
                          const std::set<std::string>& boundOids);

}  // namespace vetrik::services
