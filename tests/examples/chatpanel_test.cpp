// The chat panel of the examples, driven through its widgets in a plain QApplication: no host
// application object and no plug-in root, only a host profile naming the reference service, as
// an editor that embeds the module would run it.
#include "chatpanel.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "support/eventloop.h"
#include "zorefserver.h"

#include <QtCore/QDir>
#include <QtGui/QImage>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLabel>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPlainTextEdit>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>
#include <memory>

using zoai::test::waitFor;

namespace {

constexpr char kAccessId[] = "5d1e0c3b9a8f4e7d6c5b4a3f2e1d0c9b";
constexpr char kSignKey[] = "0123456789abcdef0123456789abcdef";
constexpr char kHttpAccessId[] = "panelaccessid016";
constexpr char kHttpSecret[] = "panel-secret-key-of-32-chars-xyz";
constexpr char kAesKey[] = "MDEyMzQ1Njc4OWFiY2RlZjAxMjM0NTY3ODlhYmNkZWY=";
constexpr char kAesIv[] = "fedcba9876543210";
constexpr char kUser[] = "panel-user";
constexpr char kSession[] = "panel-session";

const QJsonObject kHttpParams { { QStringLiteral("use_http"), true },
    { QStringLiteral("api_method"), QStringLiteral("post") },
    { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") } };

class ChatPanelTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        zoai::refservice::ZoRefServiceConfig config;
        config.certFile = ZOAI_TEST_CERT_DIR "/server.pem";
        config.keyFile = ZOAI_TEST_CERT_DIR "/server.key";
        config.users[kUser] = kSession;
        config.accessId = kAccessId;
        config.signKey = kSignKey;
        config.http.accessId = kHttpAccessId;
        config.http.secretKey = kHttpSecret;
        config.http.aesKeyBase64 = kAesKey;
        config.http.aesIv = kAesIv;
        server = new zoai::refservice::ZoRefServer(config);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;

        // The profile a deployment would write. Nothing of the host has been used yet, so the
        // host attaches itself to the QApplication, CA included, when the first panel's client
        // first needs it.
        const QString base = QStringLiteral("https://127.0.0.1:%1").arg(server->port());
        ZoHostProfile& profile = ZoHostProfile::instance();
        for (const char* domain : { "aichatserver", "aiapichatserver", "aiapichatserverv5" })
            profile.setValue(QStringLiteral("domains/") + QLatin1String(domain), base);
        profile.setValue(QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), true);
        profile.setValue(QStringLiteral("account/user_id"), QLatin1String(kUser));
        profile.setValue(QStringLiteral("account/session_id"), QLatin1String(kSession));
        profile.setValue(QStringLiteral("credentials/tcp_access_id"), QLatin1String(kAccessId));
        profile.setValue(QStringLiteral("credentials/tcp_sign_key"), QLatin1String(kSignKey));
        profile.setValue(
            QStringLiteral("credentials/http_access_id"), QLatin1String(kHttpAccessId));
        profile.setValue(QStringLiteral("credentials/http_secret_key"), QLatin1String(kHttpSecret));
        profile.setValue(QStringLiteral("credentials/aes_key"), QLatin1String(kAesKey));
        profile.setValue(QStringLiteral("credentials/aes_iv"), QLatin1String(kAesIv));
        profile.setValue(
            QStringLiteral("tls/ca_file"), QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
    }
    static void TearDownTestSuite()
    {
        server->stop();
        delete server;
        server = nullptr;
    }

    void SetUp() override { ZoHostRuntime::startLogCapture(); }
    void TearDown() override
    {
        panel.reset();
        ZoHostRuntime::stopLogCapture();
    }

    void makePanel(const QJsonObject& params, const QJsonObject& data)
    {
        panel = std::make_unique<ChatPanel>(params, data);
        panel->resize(560, 360);
        panel->show();
        ended = 0;
        QObject::connect(panel.get(), &ChatPanel::turnEnded, [this] { ++ended; });
    }

    template<typename W> W* child(const char* name)
    {
        W* w = panel->findChild<W*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    QString answer() { return child<QPlainTextEdit>("answer")->toPlainText(); }
    QString status() { return child<QLabel>("status")->text(); }

    /// Types the question and clicks Ask, as a user would; returns the request id that the
    /// status line names.
    QString ask(const QString& question)
    {
        child<QLineEdit>("question")->setText(question);
        child<QPushButton>("ask")->click();
        const QString text = status();
        const int start = text.indexOf(QLatin1Char(' ')) + 1;
        return text.mid(start, text.indexOf(QLatin1Char(':')) - start);
    }

    /// Every result of the request has been through the module's dispatch, the dropped ones
    /// included.
    static bool allDispatched(const QString& requestId)
    {
        const QString needle
            = QStringLiteral("request_id: [") + requestId + QStringLiteral("] last_index:");
        for (const QString& line : ZoHostRuntime::capturedLogLines())
            if (line.contains(needle) && line.endsWith(QLatin1String("all data dispatched")))
                return true;
        return false;
    }

    /// The panel as it looks now, as a PNG in the test's output folder.
    void savePicture(const QString& name)
    {
        const QString dir = qEnvironmentVariable("ZOAI_TEST_OUTPUT_DIR", QDir::currentPath());
        ASSERT_TRUE(QDir().mkpath(dir));
        const QString file = dir + QLatin1Char('/') + name;
        ASSERT_TRUE(panel->grab().save(file, "PNG")) << qPrintable(file);
        const QImage saved(file);
        EXPECT_EQ(saved.size(), panel->size());
        std::printf("panel picture: %s\n", qPrintable(file));
    }

    static inline zoai::refservice::ZoRefServer* server = nullptr;
    std::unique_ptr<ChatPanel> panel;
    int ended = 0;
};

struct Road
{
    const char* name;
    QJsonObject params;
    QJsonObject data;
};

TEST_F(ChatPanelTest, AnswerStreamsIntoTheViewOnBothRoads)
{
    const Road roads[] = {
        { "longconn", {}, { { QStringLiteral("sections"), 4 } } },
        { "https", kHttpParams,
            { { QStringLiteral("sections"), 4 }, { QStringLiteral("stream"), true } } },
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        makePanel(road.params, road.data);
        const QString question = QStringLiteral("how do panels embed the module?");
        const QString id = ask(question);
        ASSERT_FALSE(id.isEmpty()) << qPrintable(status());
        EXPECT_FALSE(child<QPushButton>("ask")->isEnabled());
        EXPECT_TRUE(child<QPushButton>("stop")->isEnabled());

        ASSERT_TRUE(waitFor([&] { return ended == 1; }, 60000)) << qPrintable(status());
        EXPECT_EQ(status(), QStringLiteral("Request %1: done").arg(id));
        // Every section, in order, one after the other in the view.
        const QString text = answer();
        const int first = text.indexOf(QStringLiteral("You asked: ") + question);
        const int last = text.indexOf(QStringLiteral("Section 4: ") + question.toUpper());
        EXPECT_EQ(first, 0) << qPrintable(text);
        EXPECT_GT(last, first) << qPrintable(text);
        EXPECT_TRUE(text.endsWith(question.toUpper())) << qPrintable(text);
        EXPECT_TRUE(child<QPushButton>("ask")->isEnabled());
        EXPECT_FALSE(child<QPushButton>("stop")->isEnabled());
        // The id on the status line is the one the module's log shows for this request.
        EXPECT_TRUE(waitFor([&] { return allDispatched(id); }));
        savePicture(QStringLiteral("chatpanel-%1.png").arg(QLatin1String(road.name)));
    }
}

TEST_F(ChatPanelTest, StopKeepsWhatArrivedAndTheNextTurnGetsNothingOfTheOld)
{
    // Forty sections a tenth of a second apart: the answer is still streaming when Stop is
    // clicked.
    makePanel(kHttpParams,
        { { QStringLiteral("sections"), 40 }, { QStringLiteral("delay_ms"), 100 },
            { QStringLiteral("stream"), true } });
    const QString stopped = ask(QStringLiteral("a long answer"));
    ASSERT_TRUE(waitFor([&] { return !answer().isEmpty(); }, 30000)) << qPrintable(status());
    child<QPushButton>("stop")->click();
    const QString kept = answer();
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(status(), QStringLiteral("Request %1: stopped").arg(stopped));
    EXPECT_TRUE(child<QPushButton>("ask")->isEnabled());

    // A new turn while the stopped one is still streaming on the service's side.
    panel->findChild<QLineEdit*>(QStringLiteral("question"))->clear();
    const QString next = ask(QStringLiteral("short"));
    ASSERT_NE(next, stopped);
    ASSERT_TRUE(waitFor([&] { return ended == 2; }, 60000)) << qPrintable(status());
    // The stopped answer runs to its end inside the module; none of it may reach the view.
    ASSERT_TRUE(waitFor([&] { return allDispatched(stopped); }, 60000));
    EXPECT_FALSE(kept.isEmpty());
    EXPECT_TRUE(answer().startsWith(QStringLiteral("You asked: short"))) << qPrintable(answer());
    EXPECT_FALSE(answer().contains(QLatin1String("a long answer"))) << qPrintable(answer());
    EXPECT_FALSE(answer().contains(QLatin1String("A LONG ANSWER"))) << qPrintable(answer());
    EXPECT_EQ(status(), QStringLiteral("Request %1: done").arg(next));
}

TEST_F(ChatPanelTest, ErrorShowsOnTheStatusLineWithTheRequestId)
{
    QJsonObject params = kHttpParams;
    params.insert(QStringLiteral("api_path"), QStringLiteral("/not/an/api/path"));
    makePanel(params, {});
    const QString id = ask(QStringLiteral("anyone there?"));
    ASSERT_TRUE(waitFor([&] { return ended == 1; }, 60000)) << qPrintable(status());
    EXPECT_TRUE(status().startsWith(QStringLiteral("Request %1: error 404").arg(id)))
        << qPrintable(status());
    EXPECT_TRUE(answer().isEmpty());
    savePicture(QStringLiteral("chatpanel-error.png"));
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    // The test writes its own profile; nothing of the machine's may leak in.
    ZoHostProfile::instance().clear();
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
