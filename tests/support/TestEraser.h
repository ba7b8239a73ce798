// A concrete eraser for tests of the engine: exposes the descendant's operations and the
// owned file I/O, and can act as the free-space kind (a full drive ends a pass quietly).
#pragma once

#include "engine/BaseEraser.h"
#include "platform/win32/FileApi.h"

class TestEraser : public TEraser {
public:
    using TEraser::BeginJob;
    using TEraser::FHandle;
    using TEraser::OpenTargetFile;
    using TEraser::SetTargetFile;
    using TEraser::WipeRegion;

    void GetTargetDescription(std::string& description) override { description = "test region"; }
    TProtectedFileIO& FileIO() { return *FIO; }
    void SetFreeSpaceKind() { FEraserKind = 3; }
    void CloseTarget() {
        if (FHandle != INVALID_HANDLE_VALUE) {
            CloseHandle(FHandle);
            FHandle = INVALID_HANDLE_VALUE;
        }
    }
    ~TestEraser() override { CloseTarget(); }
};
