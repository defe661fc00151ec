// The client of the Halvic configuration-management plugin: attributes of a CI
// type, reference data, base-key categories and entity queries. Its base is
// the platform core's base URL + "/halvic"; an answer counts only with HTTP 200.
#pragma once

#include <string>

#include "clients/exchange.hpp"
#include "models/halvic.hpp"

namespace vetrik::clients {

// Halvic: the attribute query read for a reference filter.
inline constexpr CallTexts kRefFilterAttrTexts{"Try to new http request fail,%s ", "Try to do http request fail,%s ",
                                                "Try to json unmarshal response body fail,%s ",
                                                "Try to request cmdb ci attr fail,response code:%d "};
// Halvic: the attribute query read for select lists and validation rules.
inline constexpr CallTexts kAttrOptionsTexts{"Try to new http request fail,%s ", "Try to do http request fail,%s ",
                                              "Json unmarshal attr response fail,%s ",
                                              "Request cmdb attribute fail,%s ", true};
// Halvic: reference data and entity queries.
inline constexpr CallTexts kRefDataTexts{"Try to new http request fail,%s ", "Try to do http request fail,%s ",
                                          "Try to json unmarshal response body fail,%s ",
                                          "Try to request cmdb reference data fail,statusCode:%d "};
// Halvic: the codes of a base-key category.
inline constexpr CallTexts kCategoryTexts{"Try to new http request fail,%s ", "Try to do http request fail,%s ",
                                           "Json unmarshal categories response fail,%s ",
                                           "Request cmdb categories fail,%s ", true};

// --- Halvic plugin (base: globalConfig.corvane.baseUrl + "/halvic") --------------

// GET /halvic/api/v1/ci-types-attr/{ciType}/attributes, read for reference filters.
Result<Reply<models::CiTypeAttrQueryResponse>> GetCiTypeAttrs(const std::string& userToken, const std::string& ciType,
                                                              const CallTexts& texts = kRefFilterAttrTexts);
// The same query read for select lists and validation rules.
Result<Reply<models::EntityAttributeQueryResponse>> GetEntityAttributes(const std::string& userToken,
                                                                        const std::string& ciType,
                                                                        const CallTexts& texts = kAttrOptionsTexts);
// POST /halvic/api/v1/ci-data/reference-data/query/{attrId} with the caller's query body as JSON text.
Result<Reply<models::CiReferenceDataQueryResponse>> QueryReferenceData(const std::string& userToken,
                                                                       const std::string& attrId,
                                                                       const std::string& bodyJson,
                                                                       const CallTexts& texts = kRefDataTexts);
// GET /halvic/api/v1/base-key/categories/{catId}
Result<Reply<models::CMDBCategoriesResponse>> GetCategoryCodes(const std::string& userToken, const std::string& catId,
                                                               const CallTexts& texts = kCategoryTexts);
// POST /halvic/entities/{ciType}/query
Result<Reply<models::EntityResponse>> QueryEntities(const std::string& userToken, const std::string& ciType,
                                                    const models::EntityQueryParam& param,
                                                    const CallTexts& texts = kRefDataTexts);

}  // namespace vetrik::clients
