// The token check of the authenticated group.
#pragma once

#include "api/context.hpp"

namespace vetrik::api {

// Verifies the "Authorization" header and puts the caller's user name and
// roles into the call; answers 401 and stops the chain when it fails.
Handler AuthCoreRequestToken();

}  // namespace vetrik::api
