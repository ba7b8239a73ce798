/*
 * Returns the host name, or empty on failure; the zeroed last byte always terminates it.
 */
#include "platform/util/ComputerName.h"

#include <unistd.h>

std::string ComputerName() {
    char host[256] = {};
    return ::gethostname(host, sizeof host - 1) == 0 ? std::string(host) : std::string();
}
