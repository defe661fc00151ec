#include "models/config.hpp"

namespace vetrik {
models::GlobalConfig globalConfig;
}  // namespace vetrik
