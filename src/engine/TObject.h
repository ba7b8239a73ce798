// The common base of the engine's objects, so that every event can name its sender
// with one type whatever object raised it.
#pragma once

class TObject {
public:
    virtual ~TObject() = default;
};
