// The program's settings and catalogue, loaded from a throw-away config dir for each test,
// and the help viewer as the handler of help requests. Finish() runs the program's exit.
#pragma once

#include "TestEnvironment.h"
#include "settings/GlobalsAndOptions.h"
#include "settings/SettingsTestSupport.h"
#include "ui/HelpViewer.h"
#include "wipers/Wipers.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <memory>

namespace dialogs_test {

class DialogsFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(InitializeGlobals());
        THelpViewer::SetHelpFolder(QString());
        THelpViewer::Install();
    }
    void TearDown() override {
        if (!finished) {
            FinalizeGlobals(true);
        }
        THelpViewer::Instance()->hide();
        QApplication::processEvents();
    }
    // The program's exit: settings saved to the config dir's user.reg, globals freed.
    void Finish() {
        FinalizeGlobals(false);
        finished = true;
    }
    std::string UserReg() const {
        return settings_test::ReadFileBytes(config.Path() + "/user.reg");
    }
    // Appends a user-defined method of constant passes and returns its position.
    static int AddUserMethod(const std::string& name, int passes, bool random = false) {
        auto method = std::make_unique<TWipeMethod>();
        method->Name = name;
        method->Description = name + " described";
        for (int i = 0; i < passes; ++i) {
            TWipePass* pass = method->AddPass();
            if (random && i == 0) {
                pass->Kind = pkRandom;
            } else {
                pass->SetConstant(static_cast<std::uint8_t>(i));
            }
        }
        return TWipeMethod::AddToCatalogue(std::move(method));
    }

    ScopedConfigDir config;
    settings_test::RecordingPresenter messages;
    bool finished = false;
};

} // namespace dialogs_test
