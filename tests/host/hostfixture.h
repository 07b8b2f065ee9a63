#pragma once

#include "host/zohksoftwaresettings.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"

#include <gtest/gtest.h>

/// Every host test starts and ends with an empty in-memory profile, all default services and no
/// capture, whatever the test before it changed.
class HostTest : public ::testing::Test
{
protected:
    void SetUp() override { reset(); }
    void TearDown() override { reset(); }

    static void reset()
    {
        ZoHostProfile::instance().clear();
        zort::ZoHKSoftwareSettings::clearMemoryStore();
        ZoHostRuntime::removeAllServices();
        ZoHostRuntime::installDefaultServices();
        ZoHostRuntime::setPluginRoot(QString());
        ZoHostRuntime::stopLogCapture();
        ZoHostRuntime::clearCapturedLogLines();
        ZoHostRuntime::stopEventCapture();
        ZoHostRuntime::clearCapturedEvents();
    }
};
