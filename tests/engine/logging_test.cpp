// The library's log lines are built only when their level is on.
#include "common/zoailog.h"
#include "enginetestsupport.h"

using namespace enginetest;

namespace {

// The helpers are passed as macro arguments and count their own calls, so built tells whether a
// macro evaluated what it was given. gtest makes a new fixture for each test, so the count starts
// at 0.
class LibraryLogging : public HostFixture
{
protected:
    int built = 0;
    QString text()
    {
        ++built;
        return QStringLiteral("ZoAiChatClientImpl::request line");
    }
    // The text is 12 bytes long. The size passed to ZOAI_LOG_BODY_OF and the "[12 bytes]" in the
    // expected lines must change with it.
    QByteArray body()
    {
        ++built;
        return QByteArrayLiteral("the question");
    }
};

TEST_F(LibraryLogging, NothingIsBuiltForALevelThatIsOff)
{
    // With either variable set, the level written to the profile below would not decide what is
    // logged, and the counts would prove nothing.
    if (qEnvironmentVariableIsSet("ZOAI_LOG_LEVEL")
        || qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        GTEST_SKIP() << "the environment chooses the level";
    ZoHostRuntime::stopLogCapture();
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("warning"));
    // Evaluated in full, these four calls would add 1, 1, 3 and 3 to the count. At level warning
    // it must stay 0.
    ZOAI_LOG_INFO(text());
    ZOAI_LOG_INFO_IN(QStringLiteral("pelwork"), text());
    ZOAI_LOG_BODY(text(), body(), text());
    ZOAI_LOG_BODY_OF(
        text(), 12, [this] { return body(); }, text());
    EXPECT_EQ(built, 0);
    // The counter-check: a warning is on at this level, so its text is built, once.
    ZOAI_LOG_WARNING(text());
    EXPECT_EQ(built, 1);
}

TEST_F(LibraryLogging, LinesOfALevelThatIsOnKeepTheirText)
{
    ZOAI_LOG_INFO(text());
    ZOAI_LOG_INFO_IN(QStringLiteral("pelwork"), QStringLiteral("ZoAiPushBizSdkInstance ctor"));
    ZOAI_LOG_BODY(
        QStringLiteral("ZoAiChatClientImpl::pack event_data: ["), body(), QStringLiteral("]"));
    // One text() and one body(); the other arguments are literals. At this level the body is built
    // for its size, while its content stays out of the line.
    EXPECT_EQ(built, 2);
    EXPECT_TRUE(logged(info(QStringLiteral("ZoAiChatClientImpl::request line"))));
    EXPECT_TRUE(logged(QStringLiteral("pelwork info ZoAiPushBizSdkInstance ctor")));
    EXPECT_TRUE(logged(info(QStringLiteral("ZoAiChatClientImpl::pack event_data: [12 bytes]"))));
}

// A body that is not text yet is written out only for the debug line, which shows it.
TEST_F(LibraryLogging, ABodyOfKnownSizeIsWrittenOutOnlyForTheDebugLine)
{
    if (qEnvironmentVariableIsSet("ZOAI_LOG_LEVEL")
        || qEnvironmentVariableIsSet("QT_LOGGING_RULES"))
        GTEST_SKIP() << "the environment chooses the level";
    const QString before = QStringLiteral("ZoAiChatClientImpl::onAgentMessage event_data: [");
    // The size is handed over apart from the closure, so the info line can say "[12 bytes]"
    // without calling body().
    ZOAI_LOG_BODY_OF(
        before, 12, [this] { return body(); }, QStringLiteral("]"));
    EXPECT_EQ(built, 0);
    EXPECT_TRUE(
        logged(info(QStringLiteral("ZoAiChatClientImpl::onAgentMessage event_data: [12 bytes]"))));
    // The new level applies to the next line logged, with nothing to restart.
    ZoHostProfile::instance().setValue(QStringLiteral("log/level"), QStringLiteral("debug"));
    ZOAI_LOG_BODY_OF(
        before, 12, [this] { return body(); }, QStringLiteral("]"));
    // Now the closure has run, and just once, though its result ends up between the two texts of
    // the line.
    EXPECT_EQ(built, 1);
    EXPECT_TRUE(logged(QStringLiteral(
        "ZoAiChatClient debug ZoAiChatClientImpl::onAgentMessage event_data: [the question]")));
}

} // namespace
