/*
 * Keeps a template's choice of entity attributes and builds the catalogue a caller may request
 * from. The choice is stored as JSON by UpdateRequestTemplateEntityAttrs, decoded by
 * GetRequestTemplateEntityAttrs and laid over the entities of the process nodes by
 * ListRequestTemplateEntityAttrs. GetRequestTemplateByUser first decides which rows are hidden,
 * then gathers the others by group and, through groupRequestTemplateByTags, by tag. Both groupings
 * look only at the last entry, so they depend on the order in which the rows arrive.
 */
#include "services/templates/request_template_catalogue.hpp"

#include <limits>
#include <map>
#include <set>

#include "common/time_stamp.hpp"
#include "services/templates/request_template.hpp"
#include "services/templates/request_template_process.hpp"
#include "store/lists/list_query.hpp"
#include "store/templates/template_list.hpp"
#include "store/templates/template_rows.hpp"

namespace vetrik::services {

using models::ProcEntity;
using models::ProcEntityAttributeObj;
using models::RequestTemplateTable;
using models::UserRequestTemplateQueryObj;
using models::UserRequestTemplateTagObj;

namespace {

Error notFound(const std::string& id) { return Error(strf("Can not find request template wit id:%s ", id)); }

}  // namespace

Result<std::vector<ProcEntityAttributeObj>> GetRequestTemplateEntityAttrs(const std::string& id) {
  auto stored = store::requestTemplateEntityAttrs(id);
  if (!stored) return stored.error();
  if (!*stored) return notFound(id);
  std::vector<ProcEntityAttributeObj> attrs;
  // An empty text is not valid JSON, so it is answered as an empty choice before decode could fail
  // on it.
  if ((*stored)->empty()) return attrs;
  if (Error err = json::decode(**stored, attrs)) {
    return Error(strf("json unmarshal data fail:%s ", err));
  }
  return attrs;
}

Error checkRequestTemplateExists(const std::string& id) {
  auto exists = store::requestTemplateExists(id);
  if (!exists) return exists.error();
  if (!*exists) return notFound(id);
  return {};
}

Error UpdateRequestTemplateEntityAttrs(const std::string& id, const std::vector<ProcEntityAttributeObj>& attrs,
                                       const std::string& user) {
  // Taken once, so both statements carry the same time.
  std::string now = nowTimeStamp();
  return store::transaction({
      store::setRequestTemplateEntityAttrs(id, json::encode(attrs), now, user),
      store::setRequestTemplateCreated(id, user, now),
  });
}

Result<std::vector<ProcEntity>> ListRequestTemplateEntityAttrs(const std::string& id, const std::string& userToken) {
  RequestTemplateTable byId;
  // Only the id is set; the other columns reach GetProcessNodesByProc with their default values.
  byId.id = id;
  auto nodes = GetProcessNodesByProc(byId, userToken, "all");
  if (!nodes) return nodes.error();

  std::set<std::string> chosen;
  if (auto stored = GetRequestTemplateEntityAttrs(id)) {
    for (const auto& a : *stored) chosen.insert(a.id);
  }
  std::vector<ProcEntity> out;
  std::set<std::string> seen;
  for (const auto& node : *nodes) {
    if (!node.boundEntities) continue;
    for (const auto& bound : *node.boundEntities) {
      // An entity bound to several nodes keeps the place and the attributes of its first binding;
      // later ones are skipped.
      if (!seen.insert(bound.id).second) continue;
      ProcEntity entity = bound;
      if (entity.attributes) {
        for (auto& attr : *entity.attributes) {
          // The id is built from names, so package "p", entity "host" and attribute "ip" give
          // "p:host:ip". Stored choices match only when their ids have this same form.
          attr.id = entity.packageName + ":" + entity.name + ":" + attr.name;
          attr.entityId = entity.id;
          attr.entityName = entity.name;
          attr.entityDisplayName = entity.displayName;
          attr.entityPackage = entity.packageName;
          // Only ever switched on here: an attribute that was not chosen keeps the value it came
          // with.
          if (chosen.count(attr.id)) attr.active = true;
        }
      }
      out.push_back(std::move(entity));
    }
  }
  return out;
}

bool compareUpdateConfirmTime(const std::string& updatedTime, const std::string& confirmTime) {
  constexpr int64_t kEarliest = std::numeric_limits<int64_t>::min();
  // Equal times give false, and so do two unreadable texts, as both become the earliest time. A
  // readable updated time against an empty confirm time gives true.
  return parseTimeStamp(updatedTime).value_or(kEarliest) > parseTimeStamp(confirmTime).value_or(kEarliest);
}

std::vector<UserRequestTemplateTagObj> groupRequestTemplateByTags(const std::vector<RequestTemplateTable>& rows) {
  std::vector<UserRequestTemplateTagObj> out;
  for (const auto& row : rows) {
    // Only the last entry is compared, so rows tagged a, b, a give three entries and not two.
    if (out.empty() || out.back().tag != row.tags) out.push_back({row.tags, {}});
    out.back().templates.push_back(row);
  }
  return out;
}

Result<std::vector<UserRequestTemplateQueryObj>> GetRequestTemplateByUser(const std::vector<std::string>& roles) {
  std::vector<UserRequestTemplateQueryObj> out;
  // A caller without roles uses and manages nothing.
  if (roles.empty()) return out;
  auto list = store::runPagedListOf<RequestTemplateTable>(store::catalogueListStatements(roles), models::QueryRequestParam{});
  if (!list) return list.error();
  std::vector<RequestTemplateTable>& rows = list->rows;

  // Hiding takes two passes because a fork may come before or after its parent in the list.
  // Parents are hidden by id, a row that hides itself by its index.
  std::set<std::string> hidden;
  std::vector<bool> hideSelf(rows.size(), false);
  for (size_t i = 0; i < rows.size(); ++i) {
    auto& row = rows[i];
    if (row.status == "confirm") {
      // A released fork replaces its parent.
      if (!row.recordId.empty()) hidden.insert(row.recordId);
      continue;
    }
    // An unconfirmed row that has a confirm time is shown only when it was changed after that
    // time: updated and confirmed at 10:00:00 it is hidden, updated at 10:00:01 it is listed as
    // beta. A row without a confirm time does not hide itself.
    if (!row.confirmTime.empty() && !compareUpdateConfirmTime(row.updatedTime, row.confirmTime)) hideSelf[i] = true;
    row.name = strf("%s(beta)", row.name);
    row.version = "beta";
  }
  std::vector<RequestTemplateTable> kept;
  for (size_t i = 0; i < rows.size(); ++i) {
    // The id is tested before the row is moved out; rows must not be read after this loop.
    if (!hideSelf[i] && !hidden.count(rows[i].id)) kept.push_back(std::move(rows[i]));
  }
  if (kept.empty()) return out;

  // Without the groups' rows the catalogue still lists its templates by group id.
  std::vector<models::RequestTemplateGroupTable> groups;
  if (auto read = store::catalogueGroups()) groups = std::move(*read);
  // Points into groups, which must stay unchanged while the map is in use.
  std::map<std::string, const models::RequestTemplateGroupTable*> groupById;
  for (const auto& g : groups) groupById.emplace(g.id, &g);

  for (auto& row : kept) {
    // A new entry starts whenever the group id changes, so rows of one group must be next to each
    // other to share an entry.
    if (out.empty() || out.back().groupId != row.group) {
      UserRequestTemplateQueryObj entry;
      entry.groupId = row.group;
      if (auto it = groupById.find(row.group); it != groupById.end()) {
        entry.groupName = it->second->name;
        entry.groupDescription = it->second->description;
      }
      out.push_back(std::move(entry));
    }
    out.back().templates.push_back(std::move(row));
  }
  // Done once the groups are complete. The tag entries get copies, so each row stays in templates
  // as well.
  for (auto& entry : out) entry.tags = groupRequestTemplateByTags(entry.templates);
  return out;
}

Result<std::vector<std::string>> GetRequestTemplateTags(const std::string& group) {
  auto rows = store::requestTemplateTagsOfGroup(group);
  if (!rows) return rows.error();
  // Made distinct here: the column's collation would take "beta" and "beta "
  // for one tag.
  std::vector<std::string> tags;
  std::set<std::string> seen;
  for (auto& tag : *rows) {
    // insert copies the tag before it is moved into the result, and the tags keep the order in
    // which they were first read.
    if (!tag.empty() && seen.insert(tag).second) tags.push_back(std::move(tag));
  }
  return tags;
}

}  // namespace vetrik::services
