/*
 * Opens the current directory as an O_PATH handle and, on destruction, fchdirs back to it or else
 * to root.
 */
#include "platform/util/SavedCurrentDirectory.h"

#include "platform/util/SystemCalls.h"

#include <fcntl.h>

SavedCurrentDirectory::SavedCurrentDirectory()
    : directory_(SystemCalls().Open(".", O_PATH | O_DIRECTORY | O_CLOEXEC, 0)) {}

SavedCurrentDirectory::~SavedCurrentDirectory() {
    if (!directory_ || SystemCalls().Fchdir(directory_.Get()) != 0) {
        SystemCalls().Chdir("/");
    }
}
