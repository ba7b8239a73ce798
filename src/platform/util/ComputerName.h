// The name of the machine, for the erasure report.
#pragma once

#include <string>

// The host's name (the computer name), empty when it cannot be told.
std::string ComputerName();
