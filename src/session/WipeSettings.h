// The settings of one wipe, and how they reach the free-space eraser: buffer size from the
// "WriteBufferSize" index, unbuffered writes from "NoCachingBuffering", whether errors are
// reported from "ShowErrors", and the chosen method of the catalogue.
#pragma once

class TSpaceEraser;
class TWipeMethod;

struct WipeSettings {
    TWipeMethod* method = nullptr; // borrowed from the catalogue
    int bufferBytes = 256 * 1024;
    bool directWrites = true;
    bool showErrors = true;
    // Never unmount the volume, not even to reach the free blocks the file system keeps
    // from every file (they are then named as not reached).
    bool stayMounted = false;

    // From the program's settings (they must be loaded): the method at
    // WipeMethodIndexOption, or at methodIndex when it is given (>= 0).
    static WipeSettings FromOptions(int methodIndex = -1);
    // Buffer size and unbuffered writes to the eraser; IgnoreAllErrors := !showErrors.
    void ApplyTo(TSpaceEraser& eraser) const;
};
