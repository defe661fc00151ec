#include "clients/halvic.hpp"

namespace vetrik::clients {

namespace {

using http::PathSegment;

std::string halvic() { return globalConfig.corvane.baseUrl + "/halvic"; }

Call halvicCall(Call c) {
  c.only200 = true;
  return c;
}

}  // namespace

Result<Reply<models::CiTypeAttrQueryResponse>> GetCiTypeAttrs(const std::string& userToken, const std::string& ciType,
                                                              const CallTexts& texts) {
  std::string url = halvic() + "/api/v1/ci-types-attr/" + PathSegment(ciType) + "/attributes";
  return exchange<models::CiTypeAttrQueryResponse>(halvicCall(get(std::move(url), userToken)), texts);
}

Result<Reply<models::EntityAttributeQueryResponse>> GetEntityAttributes(const std::string& userToken,
                                                                        const std::string& ciType,
                                                                        const CallTexts& texts) {
  std::string url = halvic() + "/api/v1/ci-types-attr/" + PathSegment(ciType) + "/attributes";
  return exchange<models::EntityAttributeQueryResponse>(halvicCall(get(std::move(url), userToken)), texts);
}

Result<Reply<models::CiReferenceDataQueryResponse>> QueryReferenceData(const std::string& userToken,
                                                                       const std::string& attrId,
                                                                       const std::string& bodyJson,
                                                                       const CallTexts& texts) {
  std::string url = halvic() + "/api/v1/ci-data/reference-data/query/" + PathSegment(attrId);
  return exchange<models::CiReferenceDataQueryResponse>(halvicCall(post(std::move(url), userToken, bodyJson)), texts);
}

Result<Reply<models::CMDBCategoriesResponse>> GetCategoryCodes(const std::string& userToken, const std::string& catId,
                                                               const CallTexts& texts) {
  std::string url = halvic() + "/api/v1/base-key/categories/" + PathSegment(catId);
  return exchange<models::CMDBCategoriesResponse>(halvicCall(get(std::move(url), userToken)), texts);
}

Result<Reply<models::EntityResponse>> QueryEntities(const std::string& userToken, const std::string& ciType,
                                                    const models::EntityQueryParam& param, const CallTexts& texts) {
  std::string url = halvic() + "/entities/" + PathSegment(ciType) + "/query";
  return exchange<models::EntityResponse>(halvicCall(post(std::move(url), userToken, json::encode(param))), texts);
}

}  // namespace vetrik::clients
