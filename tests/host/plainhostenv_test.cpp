// Where the profile comes from when the process starts: ZOAI_HOST_PROFILE, or the per-user
// default. These run as their own CTest entries with the environment each one needs; in the
// plain run they skip.
#include "host/zofpccomb.h"
#include "host/zohostprofile.h"
#include "host/zortinfo.h"

#include <QtCore/QFileInfo>
#include <QtCore/QJsonObject>
#include <gtest/gtest.h>

namespace {

TEST(ProfileAtStart, FoundThroughTheEnvironmentVariable)
{
    if (qEnvironmentVariable("ZOHOST_EXPECT") != QLatin1String("env"))
        GTEST_SKIP() << "run by host_profile_env_test";
    EXPECT_EQ(
        QFileInfo(ZoHostProfile::instance().path()).fileName(), QStringLiteral("env-profile.ini"));
    EXPECT_EQ(zort::appName(), QStringLiteral("from-env"));
    ZoFpccomb comb;
    const auto data = comb.getData(45946);
    ASSERT_TRUE(data && !data->children.isEmpty());
    EXPECT_EQ(data->children.at(0)
                  ->jsonValue()
                  .toObject()
                  .value(QStringLiteral("report_probability"))
                  .toInt(),
        2);
}

TEST(ProfileAtStart, FoundAtThePerUserDefault)
{
    if (qEnvironmentVariable("ZOHOST_EXPECT") != QLatin1String("default"))
        GTEST_SKIP() << "run by host_profile_default_test";
    EXPECT_EQ(ZoHostProfile::instance().path(), ZoHostProfile::defaultPath());
    EXPECT_EQ(zort::appName(), QStringLiteral("from-default-location"));
}

} // namespace
