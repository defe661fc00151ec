// The token check of the authenticated group.
#pragma once

#include "api/context.hpp"

namespace vetrik::api {

// Verifies the "Authorization" header and puts the caller's user name and
// roles into the call; answers 401 and stops the chain when it fails.
Handler AuthCoreRequestToken();

// Whether AuthCoreRequestToken lets the call through (for the server to know
// ahead that a refused call never reaches a handler). Runs the check and
// leaves its outcome in the call, which AuthCoreRequestToken then uses.
bool CoreRequestTokenAccepted(Context& c);

}  // namespace vetrik::api
