// GoogleTest main of the plain-application tests: the application object is an ordinary
// QCoreApplication, as in a host that is not the suite.
#include "host/zohostprofile.h"

#include <QtCore/QCoreApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The start-up profile tests look at what was found; all others begin empty.
    if (!qEnvironmentVariableIsSet("ZOHOST_EXPECT"))
        ZoHostProfile::instance().clear();
    QCoreApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
