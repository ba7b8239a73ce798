/*
 * Builds one wipe's settings from the loaded global options, then hands them to the eraser and to
 * the global error flag.
 */
#include "session/WipeSettings.h"

#include "engine/SpaceEraser.h"
#include "settings/GlobalsAndOptions.h"
#include "wipers/Wipers.h"

WipeSettings WipeSettings::FromOptions(int methodIndex) {
    WipeSettings settings;
    int index = methodIndex >= 0 ? methodIndex : WipeMethodIndexOption->Value;
    settings.method = WipeMethods->GetMethod(index);
    // The option is an index into the KB table: the default 8 gives 256 KB, which is 262144 bytes.
    settings.bufferBytes = WriteBufferSizes[WriteBufferSizeOption->Value] * 1024;
    settings.directWrites = NoCachingBufferingOption->Value;
    settings.showErrors = ShowErrorsOption->Value;
    settings.stayMounted = StayMountedOption != nullptr && StayMountedOption->Value;
    return settings;
}

void WipeSettings::ApplyTo(TSpaceEraser& eraser) const {
    IgnoreAllErrors = !showErrors;
    eraser.UserBufferSize = bufferBytes;
    eraser.DirectWrites = directWrites;
}
