// services/references: reference data, select options and the
// reference-filter language. The services are the rules of the
// system: the handlers call them; they call the store (the only SQL) and the
// clients of the outside services, never a handler.
//
// Reference-data selection: the options a form field can take, from Halvic's
// reference data (mode 0), from the attribute's reference filter evaluated
// here (mode 1, see ref_filter.hpp), or from an option list (mode 2: a Halvic
// base-key category or an option URL stored in the form item), and the
// inside-data filter that every answer passes.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "models/halvic.hpp"
#include "models/ref_filter.hpp"
#include "models/tables.hpp"
#include "services/references/ref_filter.hpp"

namespace vetrik::services {

// An attribute id cut at "__": CI type and attribute name.
struct AttrIdParts {
  std::string ciType;
  std::string attrName;
};
// Fails (nullopt) when the id holds no "__".
std::optional<AttrIdParts> splitAttrId(std::string_view attrId);

// Selection modes.
inline constexpr int kModeIllegal = -1;
inline constexpr int kModeRefData = 0;
inline constexpr int kModeRefFilter = 1;
inline constexpr int kModeOptions = 2;

struct RefSelectMode {
  int mode = kModeIllegal;
  Result<RefOptions> options = RefOptions{};  // mode 2 only: the options or the error
};

// The options of one selection (before the inside-data filter).
Result<RefOptions> GetCMDBRefSelectResult(models::RefSelectParam& param);

// Works out the mode from the request's form items of the CI type and the
// current form row; for mode 2 also fetches the options.
RefSelectMode checkIfNeedAnalyze(const models::RefSelectParam& param);

// The reference filter text of the attribute ("" when Halvic lists none).
Result<std::string> getCMDBRefFilter(const std::string& attrId, const std::string& userToken);

// Mode 0: Halvic's reference data, then the request's new entities of the
// referenced type.
Result<RefOptions> getRefDataWithoutFilter(const models::RefSelectParam& param);

// Halvic's reference data of the attribute, queried with the caller's body.
Result<std::vector<models::CiReferenceDataQueryObj>> getCMDBRefData(const models::RefSelectParam& param);

// The referenced entity name of the form item of the attribute.
Result<std::string> getRefSelectEntity(const std::string& requestId, const std::string& attrId);

struct NewEntityObj {
  std::string id;
  std::string displayName;
};
// The request's new entities of the attribute's referenced type, in data-cache order.
Result<std::vector<NewEntityObj>> getRequestCacheNewData(const std::string& requestId, const std::string& attrId);

// Mode 2, Halvic select attribute: the codes of the attribute's category.
Result<std::vector<models::EntityDataObj>> getCMDBAttributeOptions(const std::string& ciType,
                                                                   const std::string& attrName,
                                                                   const std::string& userToken);

// The codes of a base-key category as options {code, value}, in the order received.
Result<std::vector<models::EntityDataObj>> getAttrCat(const std::string& catId, const std::string& userToken);

// One call of an option URL, as it is sent.
struct OptionCall {
  std::string method;
  std::string url;   // absolute, under corvane.base_url
  std::string body;  // POST only
};

// Builds the call of an option text ("post" + URL with "?name=" + JSON body,
// or a GET URL). "{{name}}" placeholders take the form row's values,
// URL-escaped in the URL and JSON-escaped in the body, so a value cannot
// change the call. The URL must lie under corvane.base_url (same scheme, host
// and port; a relative one is resolved against it); any other is refused.
Result<OptionCall> buildOptionCall(const std::string& dataOptions, const FormRow& row);

// Mode 2, option URL: calls it with the user token and reads {id, displayName}
// entries; nullopt when the answer holds none.
Result<RefOptions> getRemoteEntityOptions(const std::string& dataOptions, const std::string& userToken,
                                          const FormRow& row);

// The inside-data filter: for a form item whose is_ref_inside is not "no",
// only the options whose guid stands (as a short id) among the request's saved
// form rows; otherwise the options unchanged.
RefOptions FilterInSideData(RefOptions options, const std::string& attrId, const std::string& requestId);

// The current form row of a body (empty without dialect).
FormRow formRowOf(const models::QueryRequestParam& param);

}  // namespace vetrik::services
