// GoogleTest main for every test program: the tests run on the application thread, inside a
// host application object, and wait for results by spinning its event loop.
#include "host/zocoreapplication.h"
#include "host/zohostprofile.h"

#include <QtCore/QTimer>
#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // Every test starts from an empty in-memory profile, whatever the user's machine holds; the
    // application object then installs the default host services.
    ZoHostProfile::instance().clear();
    ZoCoreApplication app(argc, argv);
    int rc = 0;
    QTimer::singleShot(0, &app, [&] {
        rc = RUN_ALL_TESTS();
        app.exit(rc);
    });
    app.exec();
    return rc;
}
