// Route handler of the reference-data selection of a form field.
#pragma once

#include "api/context.hpp"

namespace vetrik::api::request {

// POST /request-data/reference/query/:attrId/:requestId with a query body whose
// dialect.associatedData is the current form row; answers the options.
void GetReferenceData(Context& c);

}  // namespace vetrik::api::request
