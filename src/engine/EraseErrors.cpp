/*
 * Turns the numeric codes of EraseErrors.h into text: the kind of file operation that failed, and
 * the user's answer. Both functions give an empty string for a code outside their range.
 */
#include "engine/EraseErrors.h"

std::string IOErrorText(int ioError) {
    static const char* const texts[] = {"opening file",
                                        "getting file time",
                                        "setting file time",
                                        "getting file size",
                                        "setting file pointer",
                                        "reading from file",
                                        "writing to file",
                                        "flushing buffers",
                                        "truncating file",
                                        "getting/setting file attributes",
                                        "renaming file",
                                        "deleting file",
                                        "deleting file using Recycle Bin",
                                        "removing directory",
                                        "finding file",
                                        "finding folder",
                                        "accessing drive"};
    if (ioError < ioOpenFile || ioError > ioAccessDrive) {
        return {};
    }
    // The table starts at index 0 while the ordinals start at 1: ioOpenFile (1) gives texts[0],
    // and ioAccessDrive (17) gives texts[16], the last entry.
    return texts[ioError - 1];
}

std::string DecisionName(int decision) {
    static const char* const names[] = {"Retry", "Ignore", "Skip", "Abort"};
    // This takes decision ordinals (0..3), not the pd codes that add one. So
    // DecisionName(pdAbort), that is 4, gives an empty string.
    if (decision < ehRetry || decision > ehAbort) {
        return {};
    }
    return names[decision];
}
