/*
 * Answers which values a form field may take. GetCMDBRefSelectResult is the entry:
 * checkIfNeedAnalyze picks a mode from the attribute id, the request's form items and the current
 * form row, and for option lists it brings the fetched options back inside its result. The
 * reference modes query Halvic and, unless a filter text applies, append the request's own new
 * entities. An option text holding a URL becomes a call in buildOptionCall, which fills in row
 * values and checks the origin before getRemoteEntityOptions sends it. FilterInSideData is a
 * separate last step, not run by the selection itself.
 */
#include "services/references/ref_select.hpp"

#include <curl/curl.h>

#include <memory>
#include <set>

#include "clients/halvic.hpp"
#include "clients/http_client.hpp"
#include "clients/platform_core.hpp"
#include "common/log/log.hpp"
#include "models/config.hpp"
#include "models/platform.hpp"
#include "services/requests/request_cache.hpp"
#include "services/requests/validate.hpp"
#include "store/requests/form_rows.hpp"

namespace vetrik::services {

using models::EntityDataObj;
using models::FormItemTemplateTable;
using models::RefSelectParam;

namespace {

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// --- option URLs ------------------------------------------------------------------

// The text with every "{{name}}" whose name the row holds replaced by
// escape(value); one pass, so inserted values are never scanned again.
template <class Escape>
std::string fillPlaceholders(std::string_view text, const FormRow& row, Escape escape) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    // An unknown name stays as written: one character is copied and the scan moves on by one, not
    // past the "}}". With a = 5 in the row, "{{{a}}" first tries the name "{a", copies "{", then
    // matches "{{a}}" and yields "{5".
    if (text.compare(i, 2, "{{") == 0) {
      size_t end = text.find("}}", i + 2);
      if (end != std::string_view::npos) {
        auto it = row.find(std::string(text.substr(i + 2, end - i - 2)));
        if (it != row.end()) {
          // The output so far goes along because jsonBodyValue must know whether the value lands
          // inside a string literal.
          out += escape(it->second, out);
          i = end + 2;
          continue;
        }
      }
    }
    out += text[i++];
  }
  return out;
}

// Whether the JSON text written so far ends inside a string literal.
bool insideJsonString(std::string_view written) {
  bool in = false;
  for (size_t i = 0; i < written.size(); ++i) {
    char c = written[i];
    // A backslash takes the next character with it, so \" does not end the literal. Other quotes
    // flip the state: {"a":" holds three and ends inside, {"a": holds two and ends outside.
    if (in && c == '\\') {
      ++i;
    } else if (c == '"') {
      in = !in;
    }
  }
  return in;
}

// A value for a JSON body: inside a string literal its escaped characters,
// elsewhere a whole JSON string, so it can never add members or values.
std::string jsonBodyValue(const std::string& value, const std::string& written) {
  std::string quoted;
  json::writeString(quoted, value);
  // The outer quotes are dropped when the template supplies them. For the value x"y, {"n":"{{v}}"}
  // receives x\"y, while {"n":{{v}}} receives "x\"y" with quotes of its own.
  if (insideJsonString(written)) return quoted.substr(1, quoted.size() - 2);
  return quoted;
}

std::string urlValue(const std::string& value, const std::string&) { return http::PathSegment(value); }

using UrlHandle = std::unique_ptr<CURLU, decltype(&curl_url_cleanup)>;

std::string urlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* s = nullptr;
  std::string out;
  if (curl_url_get(u, part, &s, flags) == CURLUE_OK && s) out = s;
  curl_free(s);
  return out;
}

// The option URL resolved against corvane.base_url; refused unless it has the
// base URL's scheme, host and port.
Result<std::string> resolveOptionUrl(const std::string& text) {
  const std::string& base = globalConfig.corvane.baseUrl;
  UrlHandle b(curl_url(), &curl_url_cleanup);
  UrlHandle u(curl_url(), &curl_url_cleanup);
  if (!b || !u) return Error("Try to new request fail,out of memory ");
  // Both handles start from the base URL: b stays as the yardstick, and u gives libcurl something
  // to resolve a relative text against. With a base path of /a/b the text "c" gives /a/c; a full
  // URL replaces the base.
  if (curl_url_set(b.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(u.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK) {
    return Error::make("Option url:%s refused,the platform base url %s is not usable ", text, base);
  }
  if (CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, text.c_str(), 0); rc != CURLUE_OK) {
    return Error::make("Try to new request fail,parse \"%s\": %s ", text, curl_url_strerror(rc));
  }
  // Scheme and host compare without regard to case, and CURLU_DEFAULT_PORT fills in a port left
  // out, so an https URL without a port equals one with :443.
  auto origin = [](CURLU* h) {
    return json::lowerAscii(urlPart(h, CURLUPART_SCHEME)) + "://" + json::lowerAscii(urlPart(h, CURLUPART_HOST)) +
           ":" + urlPart(h, CURLUPART_PORT, CURLU_DEFAULT_PORT);
  };
  // Compared after resolving, so a text like "//other/x", which keeps the scheme but changes the
  // host, is caught too.
  if (origin(u.get()) != origin(b.get())) {
    return Error::make("Option url:%s refused,it does not lie under the platform base url ", text);
  }
  return urlPart(u.get(), CURLUPART_URL);
}

std::vector<EntityDataObj> toOptions(const std::vector<models::CMDBCategoriesObj>& codes) {
  std::vector<EntityDataObj> out;
  out.reserve(codes.size());
  for (const auto& c : codes) out.push_back(EntityDataObj{c.code, c.value, false, "", ""});
  return out;
}

}  // namespace

std::optional<AttrIdParts> splitAttrId(std::string_view attrId) {
  size_t cut = attrId.find("__");
  if (cut == std::string_view::npos) return std::nullopt;
  // Text after a second "__" is dropped: "app__owner__x" gives app and owner. An id ending in its
  // first "__" gives an empty name.
  std::string_view rest = attrId.substr(cut + 2);
  return AttrIdParts{std::string(attrId.substr(0, cut)), std::string(rest.substr(0, rest.find("__")))};
}

FormRow formRowOf(const models::QueryRequestParam& param) {
  return param.dialect ? param.dialect->associatedData : FormRow{};
}

RefSelectMode checkIfNeedAnalyze(const RefSelectParam& param) {
  RefSelectMode out;
  auto parts = splitAttrId(param.attrId);
  if (!parts) return out;

  std::vector<FormItemTemplateTable> items;
  if (auto found = store::entityItemsOfRequestForms(parts->ciType, param.requestId)) items = std::move(*found);
  std::optional<FormItemTemplateTable> chosen;
  std::set<std::string> refFields;
  for (const auto& item : items) {
    // There is no break because refFields needs the whole list; when several items share the name,
    // the last one counts.
    if (item.name == parts->attrName) chosen = item;
    if (!item.refEntity.empty()) refFields.insert(item.name);
  }

  if (chosen && !chosen->refEntity.empty()) {
    out.mode = kModeRefData;
    for (const auto& [key, value] : formRowOf(param.param)) {
      // Mode 1 needs a reference field of the row to hold a "tmp" id, the mark by which
      // getRequestCacheNewData also knows new entities. So owner = "tmp7" selects it if owner has
      // a refEntity; the same text in a plain field does not.
      if (refFields.count(key) && startsWith(value, "tmp")) {
        out.mode = kModeRefFilter;
        break;
      }
    }
    return out;
  }

  // Reached by items that reference no entity and by names without a form item; the latter have no
  // option text and so take the category lookup.
  out.mode = kModeOptions;
  std::string dataOptions = chosen ? chosen->dataOptions : std::string();
  if (dataOptions.find("http") == std::string::npos) {
    auto got = getCMDBAttributeOptions(parts->ciType, parts->attrName, param.userToken);
    if (!got) {
      out.options = got.error();
    } else {
      out.options = RefOptions(std::move(*got));
    }
  } else {
    out.options = getRemoteEntityOptions(dataOptions, param.userToken, formRowOf(param.param));
  }
  return out;
}

Result<std::string> getCMDBRefFilter(const std::string& attrId, const std::string& userToken) {
  std::string ciType = attrId.substr(0, attrId.find("__"));
  auto reply = clients::GetCiTypeAttrs(userToken, ciType);
  if (!reply) return reply.error();
  // An unreadable reply counts as no filter, and GetCMDBRefSelectResult then goes on with the
  // plain reference data; a failed call is an error.
  if (reply->parseError || !reply->answer.data) return std::string();
  for (const auto& attr : *reply->answer.data) {
    if (attr.ciTypeAttrId == attrId) return attr.referenceFilter;
  }
  return std::string();
}

Result<std::vector<models::CiReferenceDataQueryObj>> getCMDBRefData(const RefSelectParam& param) {
  std::string body;
  try {
    body = json::encode(param.param);
  } catch (const std::exception& e) {
    return Error::make("Json marshal param data fail,%s ", e.what());
  }
  auto reply = clients::QueryReferenceData(param.userToken, param.attrId, body);
  if (!reply) return reply.error();
  if (reply->parseError || !reply->answer.data) return std::vector<models::CiReferenceDataQueryObj>{};
  return std::move(*reply->answer.data);
}

Result<std::string> getRefSelectEntity(const std::string& requestId, const std::string& attrId) {
  auto parts = splitAttrId(attrId).value_or(AttrIdParts{attrId, ""});
  auto found = store::refItemsOfRequestForms(parts.ciType, parts.attrName, requestId);
  if (!found) return found.error();
  const std::vector<FormItemTemplateTable>& items = *found;
  if (items.empty()) {
    return Error::make("Can not find form item template with entity:%s name:%s ", parts.ciType,
                       parts.attrName);
  }
  return items.front().refEntity;
}

// param is not const because the filter text found for mode 1 is stored in it before it is handed
// to analyzeFilterData.
Result<RefOptions> GetCMDBRefSelectResult(RefSelectParam& param) {
  RefSelectMode m = checkIfNeedAnalyze(param);
  serverLogger->info("isContainNewMap", {logger::String("isContainNewMap", std::to_string(m.mode))});
  switch (m.mode) {
    case kModeIllegal:
      return Error::make("AttrId:%s illegal ", param.attrId);
    case kModeOptions:
      return std::move(m.options);
    case kModeRefFilter: {
      auto filter = getCMDBRefFilter(param.attrId, param.userToken);
      if (!filter) return filter.error();
      if (!filter->empty()) {
        param.filter = std::move(*filter);
        return analyzeFilterData(param);
      }
      return getRefDataWithoutFilter(param);
    }
    default:
      return getRefDataWithoutFilter(param);
  }
}

Result<RefOptions> getRefDataWithoutFilter(const RefSelectParam& param) {
  serverLogger->info("getRefDataWithoutFilter", {JsonObj("input", param)});
  auto data = getCMDBRefData(param);
  if (!data) return data.error();
  std::vector<EntityDataObj> out;
  out.reserve(data->size());
  for (const auto& d : *data) out.push_back(EntityDataObj{d.guid, d.key_name, d.is_new, "", ""});
  // An error here drops the Halvic entries gathered above: the caller gets both parts or an error,
  // not half a list. A missing form item is such an error, raised in getRefSelectEntity.
  auto fresh = getRequestCacheNewData(param.requestId, param.attrId);
  if (!fresh) return fresh.error();
  for (const auto& n : *fresh) out.push_back(EntityDataObj{n.id, n.displayName, true, "", ""});
  return RefOptions(std::move(out));
}

Result<std::vector<NewEntityObj>> getRequestCacheNewData(const std::string& requestId, const std::string& attrId) {
  auto refEntity = getRefSelectEntity(requestId, attrId);
  if (!refEntity) return refEntity.error();
  auto cache = GetRequestDataCache(requestId);
  if (!cache) return cache.error();
  std::vector<NewEntityObj> out;
  for (const auto& table : cache->data) {
    if (table.entity != *refEntity) continue;
    for (const auto& row : table.value) {
      if (startsWith(row.id, "tmp")) out.push_back(NewEntityObj{row.id, row.displayName});
    }
  }
  return out;
}

Result<std::vector<EntityDataObj>> getCMDBAttributeOptions(const std::string& ciType, const std::string& attrName,
                                                           const std::string& userToken) {
  auto attrs = getCMDBAttributes(ciType, userToken);
  if (!attrs) return attrs.error();
  for (const auto& attr : *attrs) {
    // selectList serves as the category id. A name the CI type does not list gives an empty list,
    // not an error.
    if (attr.propertyName == attrName) return getAttrCat(attr.selectList, userToken);
  }
  return std::vector<EntityDataObj>{};
}

Result<std::vector<EntityDataObj>> getAttrCat(const std::string& catId, const std::string& userToken) {
  auto reply = clients::GetCategoryCodes(userToken, catId);
  if (!reply) return reply.error();
  // Unlike in getCMDBRefFilter and getCMDBRefData, an unreadable reply is an error here.
  if (reply->parseError) return reply->parseError;
  if (!reply->answer.data) return std::vector<EntityDataObj>{};
  return toOptions(*reply->answer.data);
}

Result<OptionCall> buildOptionCall(const std::string& dataOptions, const FormRow& row) {
  OptionCall call;
  std::string urlText;
  // Lower-cased for this test only, so "POST" and "Post" count too; the search for "http" runs on
  // the text as written.
  if (startsWith(json::lowerAscii(dataOptions), "post")) {
    call.method = "POST";
    size_t at = dataOptions.find("http");
    if (at == std::string::npos) return Error::make("Option url:%s illegal,no url after post ", dataOptions);
    std::string text = dataOptions.substr(at);
    // Both cuts are found before values are filled in, so a "=" or "?" in a row value cannot move
    // them.
    size_t eq = text.find('=');
    if (eq != std::string::npos) {
      size_t q = text.find('?');
      if (q == std::string::npos) {
        return Error::make("Option url:%s illegal,a post body must follow \"?name=\" ", dataOptions);
      }
      // The body runs from the first "=" on. For a text ending in /q?p={"k":"{{n}}"} and n = 7,
      // the call goes to /q with the body {"k":"7"}; the name p is not sent.
      call.body = fillPlaceholders(std::string_view(text).substr(eq + 1), row, jsonBodyValue);
      urlText = fillPlaceholders(std::string_view(text).substr(0, q), row, urlValue);
    } else {
      urlText = fillPlaceholders(text, row, urlValue);
    }
  } else {
    call.method = "GET";
    urlText = fillPlaceholders(dataOptions, row, urlValue);
  }
  auto url = resolveOptionUrl(urlText);
  if (!url) return url.error();
  call.url = std::move(*url);
  return call;
}

Result<RefOptions> getRemoteEntityOptions(const std::string& dataOptions, const std::string& userToken,
                                          const FormRow& row) {
  auto call = buildOptionCall(dataOptions, row);
  if (!call) return call.error();
  serverLogger->info("curl remote entity options", {logger::String("url", call->url),
                                                    logger::String("method", call->method),
                                                    logger::String("param", call->body)});
  auto req = http::NewRequest(call->method, call->url, call->body);
  if (!req) return Error::make("Try to new request fail,%s ", req.error());
  // The user's token is attached after buildOptionCall has turned down URLs outside the base URL's
  // origin; keep that order.
  req->header("Authorization", userToken);
  if (call->method == "POST") req->header("Content-Type", "application/json");
  auto resp = http::Do(*req);
  if (!resp) return Error::make("Try to do request fail,%s ", resp.error());
  if (resp->status != 200) {
    return Error::make("Do request fail,response statusCode:%d resp:%s ", static_cast<int>(resp->status),
                       resp->body);
  }
  models::WorkflowEntityQuery answer;
  if (Error e = json::decode(resp->body, answer)) return Error::make("Json unmarshal response body fail,%s ", e);
  RefOptions out;
  if (answer.data) {
    for (const auto& d : *answer.data) {
      // Created on the first entry, so an empty data list and an absent one both stay nullopt.
      if (!out) out.emplace();
      out->push_back(EntityDataObj{d.id, d.displayName, false, "", ""});
    }
  }
  return out;
}

RefOptions FilterInSideData(RefOptions options, const std::string& attrId, const std::string& requestId) {
  auto parts = splitAttrId(attrId).value_or(AttrIdParts{attrId, ""});
  auto items = store::requestFormItemsNamed(parts.ciType, parts.attrName, requestId);
  // A failed lookup, like a missing item, leaves the options unfiltered.
  if (!items) return options;
  if (items->empty() || items->front().isRefInside == "no") return options;

  std::set<std::string> inside;
  // If this read fails the set stays empty and no option is kept.
  if (auto ids = store::requestFormRowDataIds(requestId)) {
    for (const auto& id : *ids) {
      // The short id is what follows the last colon: "a:b:c1" gives "c1", and an id without a
      // colon is taken whole.
      size_t colon = id.rfind(':');
      inside.insert(colon == std::string::npos ? id : id.substr(colon + 1));
    }
  }
  std::vector<EntityDataObj> kept;
  if (options) {
    for (auto& o : *options) {
      if (inside.count(o.guid)) kept.push_back(std::move(o));
    }
  }
  return kept;
}

}  // namespace vetrik::services
