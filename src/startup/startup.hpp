// Start-up of the server process: option, configuration, logs, database,
// background job and HTTP server, in this order.
#pragma once

#include <string>

namespace vetrik {

// Loads the configuration file; "" on success, else the failure text.
std::string InitConfig(const std::string& path);

// Runs the process; returns its exit status.
int Main(int argc, char** argv);

}  // namespace vetrik
