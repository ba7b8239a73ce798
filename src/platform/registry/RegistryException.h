// The failure of a registry read or write that the program does not expect to happen
// (a value of the wrong type, a key that cannot be created, a write the store refuses).
// Only the start-up and shut-down of the settings catch it.
#pragma once

#include "platform/win32/Win32Types.h"

#include <stdexcept>
#include <string>

class ERegistryException : public std::runtime_error {
public:
    // code: the Win32 result of the failed call, or ERROR_SUCCESS when the call worked
    // but its result cannot be used (wrong type, too large for the buffer).
    ERegistryException(const std::string& message, LONG code = ERROR_SUCCESS)
        : std::runtime_error(message), Code(code) {}

    LONG Code;
};
