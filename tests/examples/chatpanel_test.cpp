// The chat panel of the examples, driven through its keys and buttons in a plain QApplication: no
// host application object and no plug-in root, only a host profile naming the reference service,
// as an editor that embeds the module would run it. The service hands every chat turn to a
// scripted model, so that the answers hold the Markdown a model writes (code blocks among it).
#include "chatpanel.h"
#include "conversationview.h"
#include "host/zohostprofile.h"
#include "host/zohostruntime.h"
#include "scriptedupstream.h"
#include "statusline.h"
#include "support/eventloop.h"
#include "zorefserver.h"

#include <QtCore/QDir>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtGui/QFontInfo>
#include <QtGui/QImage>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocumentFragment>
#include <QtGui/QTextFrame>
#include <QtNetwork/QTcpServer>
#include <QtNetwork/QTcpSocket>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QLineEdit>
#include <QtWidgets/QPushButton>
#include <gtest/gtest.h>
#include <memory>

using upstreamtest::ScriptedUpstream;
using upstreamtest::UpstreamScript;
using upstreamtest::UpstreamStep;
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

// A model may take its time; the long connection's default wait for the first section is 5 s.
const QJsonObject kPushParams { { QStringLiteral("timeout_ms"), 30000 } };
const QJsonObject kHttpParams { { QStringLiteral("use_http"), true },
    { QStringLiteral("api_method"), QStringLiteral("post") },
    { QStringLiteral("api_path"), QStringLiteral("/api/v1/chat") },
    { QStringLiteral("timeout_ms"), 30000 } };

/// text in pieces of size characters, as a model streams it.
std::vector<std::string> pieces(const QString& text, int size)
{
    std::vector<std::string> out;
    for (int at = 0; at < text.size(); at += size)
        out.push_back(text.mid(at, size).toStdString());
    return out;
}

class ChatPanelTest : public ::testing::Test
{
protected:
    static void SetUpTestSuite()
    {
        upstream = new ScriptedUpstream();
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
        config.upstream.url = upstream->baseUrl();
        config.upstream.mergeMs = 0; // each piece of the script is a section of its own
        server = new zoai::refservice::ZoRefServer(config);
        std::string error;
        ASSERT_TRUE(server->start(error)) << error;

        // The profile a deployment would write. Nothing of the host has been used yet, so the
        // host attaches itself to the QApplication, CA included, when the first panel's client
        // first needs it.
        ZoHostProfile& profile = ZoHostProfile::instance();
        for (const char* domain : { "aichatserver", "aiapichatserver", "aiapichatserverv5" })
            profile.setValue(QStringLiteral("domains/") + QLatin1String(domain), serviceBase());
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
        delete upstream;
        upstream = nullptr;
    }
    static QString serviceBase()
    {
        return QStringLiteral("https://127.0.0.1:%1").arg(server->port());
    }

    void SetUp() override { ZoHostRuntime::startLogCapture(); }
    void TearDown() override
    {
        panel.reset();
        ZoHostRuntime::stopLogCapture();
    }

    /// A panel in a window of its own, active, with the focus in its question box.
    void makePanel(const QJsonObject& params, const QJsonObject& data, QSize size)
    {
        panel = std::make_unique<ChatPanel>(params, data);
        panel->resize(size);
        panel->show();
        QApplication::setActiveWindow(panel.get());
        ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get()));
        ended = 0;
        QObject::connect(panel.get(), &ChatPanel::turnEnded, [this] { ++ended; });
    }

    template<typename W> W* child(const char* name)
    {
        W* w = panel->findChild<W*>(QLatin1String(name));
        EXPECT_NE(w, nullptr) << name;
        return w;
    }
    ConversationView* view() { return child<ConversationView>("conversation"); }
    QString text() { return view()->toPlainText(); }
    QString status() { return child<StatusLine>("status")->status(); }
    bool stopEnabled() { return child<QPushButton>("stop")->isEnabled(); }
    bool askEnabled() { return child<QPushButton>("ask")->isEnabled(); }

    /// Types the question and presses Enter, as a user would; returns the request id that the
    /// status line names.
    QString ask(const QString& question)
    {
        QLineEdit* edit = child<QLineEdit>("question");
        QTest::keyClicks(edit, question);
        QTest::keyClick(edit, Qt::Key_Return);
        const QString line = status();
        const QString marker = QStringLiteral("(request ");
        const int start = line.lastIndexOf(marker) + marker.size();
        return line.mid(start, line.lastIndexOf(QLatin1Char(')')) - start);
    }
    void press(int key, Qt::KeyboardModifiers modifiers = Qt::NoModifier)
    {
        QTest::keyClick(QApplication::focusWidget(), static_cast<Qt::Key>(key), modifiers);
    }

    /// The character format at the start of text in the conversation.
    QTextCharFormat formatOf(const QString& needle)
    {
        const int at = text().indexOf(needle);
        EXPECT_GE(at, 0) << qPrintable(needle);
        QTextCursor cursor(view()->document());
        cursor.setPosition(at + 1);
        return cursor.charFormat();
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

    static inline ScriptedUpstream* upstream = nullptr;
    static inline zoai::refservice::ZoRefServer* server = nullptr;
    std::unique_ptr<ChatPanel> panel;
    int ended = 0;
};

TEST_F(ChatPanelTest, ThreeTurnsReadAsOneConversationWithTheirMarkdownRendered)
{
    struct Exchange
    {
        QString question;
        QString answer; ///< Markdown, as the model writes it
        QString shown; ///< a line of it as the view shows it
    };
    const Exchange exchanges[] = {
        { QStringLiteral("How does my editor talk to the assistant?"),
            QStringLiteral("Create one client per panel with `CreateChatClient()` and keep it "
                           "while the panel lives. Each answer comes back **on the thread that "
                           "created the client**, so the callback may touch your widgets."),
            QStringLiteral("Each answer comes back on the thread that created the client") },
        { QStringLiteral("Show me a request."),
            QStringLiteral("Pass the question in the data and watch `finished`:\n\n```cpp\n"
                           "client->request(\"chat\", \"chat\", params, data,\n"
                           "    [this](QJsonValue result, bool finished) {\n"
                           "        show(result);\n"
                           "        return false; // true stops the answer\n"
                           "    });\n```\n\nEvery request ends with exactly one final result."),
            QStringLiteral("Every request ends with exactly one final result.") },
        { QStringLiteral("And when the panel closes?"),
            QStringLiteral("Call `DestroyChatClient(client)` in its destructor. Once it returns "
                           "no callback runs, and results still on their way are dropped."),
            QStringLiteral("no callback runs, and results still on their way are dropped.") },
    };
    makePanel(kPushParams, {}, QSize(640, 820));
    const std::size_t before = upstream->requests().size();
    int turn = 0;
    for (const Exchange& exchange : exchanges) {
        SCOPED_TRACE(qPrintable(exchange.question));
        upstream->expect(UpstreamScript::answer(pieces(exchange.answer, 9), 5));
        const QString id = ask(exchange.question);
        EXPECT_TRUE(child<QLineEdit>("question")->text().isEmpty());
        ASSERT_TRUE(waitFor([&] { return ended == turn + 1; }, 60000)) << qPrintable(status());
        ++turn;
        EXPECT_EQ(status(), QStringLiteral("Done (request %1)").arg(id));
    }

    // The turns one after another: each question in its box, its answer below it.
    const QList<QTextFrame*> boxes = view()->document()->rootFrame()->childFrames();
    ASSERT_EQ(boxes.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QTextCursor box = boxes[i]->firstCursorPosition();
        box.setPosition(boxes[i]->lastPosition(), QTextCursor::KeepAnchor);
        EXPECT_EQ(box.selectedText(), exchanges[i].question);
        const int answer = view()->document()->find(exchanges[i].shown).position();
        EXPECT_GT(answer, boxes[i]->lastPosition()) << i;
        if (i < 2) {
            EXPECT_LT(answer, boxes[i + 1]->firstPosition()) << i;
        }
    }
    const QString all = text();
    // The code block rendered: its lines without the fence, in a fixed-pitch font, shaded.
    EXPECT_FALSE(all.contains(QLatin1String("```"))) << qPrintable(all);
    EXPECT_FALSE(all.contains(QLatin1String("**"))) << qPrintable(all);
    const QTextBlock code = view()->document()->find(QStringLiteral("show(result);")).block();
    ASSERT_TRUE(code.isValid()) << qPrintable(all);
    EXPECT_EQ(code.text(), QStringLiteral("        show(result);"));
    EXPECT_EQ(code.blockFormat().property(QTextFormat::BlockCodeLanguage).toString(),
        QStringLiteral("cpp"));
    EXPECT_NE(code.blockFormat().background().style(), Qt::NoBrush);
    EXPECT_TRUE(QFontInfo(formatOf(QStringLiteral("client->request(")).font()).fixedPitch());
    EXPECT_FALSE(QFontInfo(formatOf(QStringLiteral("Every request ends")).font()).fixedPitch());
    EXPECT_EQ(formatOf(QStringLiteral("on the thread that")).fontWeight(), QFont::Bold);
    savePicture(QStringLiteral("chatpanel-conversation.png"));

    // One conversation: the model was asked each question with the turns before it.
    ASSERT_TRUE(waitFor([&] { return upstream->requests().size() >= before + 3; }));
    QJsonArray history;
    for (int i = 0; i < 3; ++i) {
        history.append(QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
            { QStringLiteral("content"), exchanges[i].question } });
        EXPECT_EQ(upstream->requests()[before + i].body.value(QStringLiteral("messages")), history)
            << "turn " << i;
        history.append(QJsonObject { { QStringLiteral("role"), QStringLiteral("assistant") },
            { QStringLiteral("content"), exchanges[i].answer } });
    }

    // Ctrl+L: an empty view, and a conversation the model has not seen.
    press(Qt::Key_L, Qt::ControlModifier);
    EXPECT_TRUE(view()->document()->rootFrame()->childFrames().isEmpty()) << qPrintable(text());
    EXPECT_EQ(status(), QStringLiteral("New conversation"));
    upstream->expect(UpstreamScript::answer({ "Nowhere yet." }));
    const QString question = QStringLiteral("Where were we?");
    ask(question);
    ASSERT_TRUE(waitFor([&] { return ended == 4; }, 60000)) << qPrintable(status());
    ASSERT_TRUE(waitFor([&] { return upstream->requests().size() >= before + 4; }));
    EXPECT_EQ(upstream->requests()[before + 3].body.value(QStringLiteral("messages")),
        (QJsonArray { QJsonObject { { QStringLiteral("role"), QStringLiteral("user") },
            { QStringLiteral("content"), question } } }));
}

struct Road
{
    const char* name;
    QJsonObject params;
    QJsonObject data;
};

TEST_F(ChatPanelTest, WhileAnAnswerStreamsTheStatusSaysSoAndStopIsLive)
{
    const Road roads[] = {
        { "longconn", kPushParams, {} },
        { "https", kHttpParams, { { QStringLiteral("stream"), true } } },
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        makePanel(road.params, road.data, QSize(560, 420));
        EXPECT_FALSE(stopEnabled());
        QString answer;
        for (int i = 1; i <= 12; ++i)
            answer += QStringLiteral("**Piece %1** of a slow answer. ").arg(i);
        upstream->expect(UpstreamScript::answer(pieces(answer, 16), 150));
        const QString id = ask(QStringLiteral("Take your time."));
        ASSERT_FALSE(id.isEmpty()) << qPrintable(status());
        EXPECT_TRUE(stopEnabled());
        EXPECT_FALSE(askEnabled());

        ASSERT_TRUE(waitFor([&] { return text().contains(QLatin1String("Piece 2 of")); }, 30000))
            << qPrintable(status());
        EXPECT_EQ(status(), QStringLiteral("Answering… (request %1)").arg(id));
        EXPECT_TRUE(stopEnabled());
        EXPECT_FALSE(askEnabled());
        EXPECT_FALSE(text().contains(QLatin1String("Piece 12"))) << qPrintable(text());
        EXPECT_EQ(formatOf(QStringLiteral("Piece 1")).fontWeight(), QFont::Bold);
        savePicture(QStringLiteral("chatpanel-streaming-%1.png").arg(QLatin1String(road.name)));

        ASSERT_TRUE(waitFor([&] { return ended == 1; }, 60000)) << qPrintable(status());
        EXPECT_EQ(status(), QStringLiteral("Done (request %1)").arg(id));
        EXPECT_FALSE(stopEnabled());
        EXPECT_TRUE(askEnabled());
        EXPECT_TRUE(text().endsWith(QLatin1String("Piece 12 of a slow answer.")))
            << qPrintable(text());
        // The id on the status line is the one the module's log shows for this request.
        EXPECT_TRUE(waitFor([&] { return allDispatched(id); }));
    }
}

TEST_F(ChatPanelTest, AModelsReasoningShowsUnderItsHeadingApartFromTheAnswer)
{
    const QString reasoning
        = QStringLiteral("The user had five apples and ate three. Five minus three is two.");
    const QString answer = QStringLiteral("You have **two** apples left.");
    const QString shownAnswer = QStringLiteral("You have two apples left.");
    const Road roads[] = {
        { "longconn", kPushParams, {} },
        { "https", kHttpParams, { { QStringLiteral("stream"), true } } },
        // One JSON unit: the whole reasoning next to the whole answer.
        { "https-unit", kHttpParams, {} },
    };
    for (const Road& road : roads) {
        SCOPED_TRACE(road.name);
        const bool sectioned = !road.params.contains(QStringLiteral("use_http"))
            || road.data.contains(QStringLiteral("stream"));
        makePanel(road.params, road.data, QSize(560, 420));
        // The model thinks aloud, pauses, then answers.
        UpstreamScript script;
        for (const std::string& piece : pieces(reasoning, 12))
            script.then(UpstreamStep::Delta,
                QJsonDocument(QJsonObject { { QStringLiteral("reasoning_content"),
                                  QString::fromStdString(piece) } })
                    .toJson(QJsonDocument::Compact)
                    .toStdString(),
                20);
        const std::vector<std::string> answerPieces = pieces(answer, 10);
        for (std::size_t i = 0; i < answerPieces.size(); ++i)
            script.then(UpstreamStep::Text, answerPieces[i], i == 0 ? 1500 : 20);
        script.then(UpstreamStep::Finish, "stop");
        upstream->expect(script);
        ask(QStringLiteral("I had five apples and ate three. How many are left?"));

        if (sectioned) {
            // Thinking, before any of the answer: the heading and the reasoning, nothing else.
            ASSERT_TRUE(waitFor([&] { return text().contains(reasoning); }, 30000))
                << qPrintable(text());
            EXPECT_FALSE(text().contains(QLatin1String("You have"))) << qPrintable(text());
            EXPECT_TRUE(text().endsWith(QStringLiteral("Thinking…\n") + reasoning))
                << qPrintable(text());
            if (road.name == std::string("longconn"))
                savePicture(QStringLiteral("chatpanel-thinking.png"));
        }
        ASSERT_TRUE(waitFor([&] { return ended == 1; }, 60000)) << qPrintable(status());

        // Under the question: the heading, the reasoning in a block of its own, and the answer
        // in blocks that hold none of it.
        const QTextBlock heading = view()->document()->find(QStringLiteral("Thinking…")).block();
        ASSERT_TRUE(heading.isValid()) << qPrintable(text());
        EXPECT_EQ(heading.text(), QStringLiteral("Thinking…"));
        const QTextBlock thought = heading.next();
        EXPECT_EQ(thought.text(), reasoning);
        const QTextBlock shown = view()->document()->find(shownAnswer).block();
        ASSERT_TRUE(shown.isValid()) << qPrintable(text());
        EXPECT_EQ(shown.text(), shownAnswer);
        EXPECT_GT(shown.position(), thought.position());
        EXPECT_TRUE(text().endsWith(shownAnswer)) << qPrintable(text());
        EXPECT_EQ(text().count(QStringLiteral("Five minus three")), 1) << qPrintable(text());
        const QTextCharFormat dim = formatOf(QStringLiteral("The user had"));
        const QTextCharFormat plain = formatOf(QStringLiteral("You have"));
        EXPECT_TRUE(dim.fontItalic());
        EXPECT_FALSE(plain.fontItalic());
        EXPECT_NE(dim.foreground().color(), plain.foreground().color());
        EXPECT_EQ(formatOf(QStringLiteral("two apples")).fontWeight(), QFont::Bold);
        if (road.name == std::string("longconn"))
            savePicture(QStringLiteral("chatpanel-reasoning.png"));

        // The next answer, from a model that does not think aloud, has no heading of its own.
        upstream->expect(UpstreamScript::answer({ "Still ", "two." }));
        ask(QStringLiteral("And now?"));
        ASSERT_TRUE(waitFor([&] { return ended == 2; }, 60000)) << qPrintable(status());
        EXPECT_TRUE(text().endsWith(QLatin1String("And now?\n\nStill two."))) << qPrintable(text());
        EXPECT_EQ(text().count(QStringLiteral("Thinking…")), 1) << qPrintable(text());
    }
}

TEST_F(ChatPanelTest, EscStopsTheAnswerAndNothingMoreOfItArrives)
{
    makePanel(kHttpParams, { { QStringLiteral("stream"), true } }, QSize(560, 420));
    std::vector<std::string> ticks;
    for (int i = 1; i <= 40; ++i)
        ticks.push_back("tick " + std::to_string(i) + ". ");
    upstream->expect(UpstreamScript::answer(ticks, 100));
    const QString stopped = ask(QStringLiteral("Count slowly."));
    ASSERT_TRUE(waitFor([&] { return text().contains(QLatin1String("tick 3.")); }, 30000))
        << qPrintable(status());
    press(Qt::Key_Escape);
    EXPECT_EQ(ended, 1);
    EXPECT_EQ(status(), QStringLiteral("Stopped (request %1)").arg(stopped));
    EXPECT_FALSE(stopEnabled());
    EXPECT_TRUE(askEnabled());
    EXPECT_TRUE(text().endsWith(QLatin1String("Stopped."))) << qPrintable(text());
    const int kept = text().count(QStringLiteral("tick "));

    // A new turn while the stopped one is still streaming on the service's side.
    upstream->expect(UpstreamScript::answer({ "Done ", "counting." }));
    const QString next = ask(QStringLiteral("Enough."));
    ASSERT_NE(next, stopped);
    ASSERT_TRUE(waitFor([&] { return ended == 2; }, 60000)) << qPrintable(status());
    // Over HTTP the module stops the answer (its reply is aborted); none of it may reach the
    // view.
    ASSERT_TRUE(waitFor(
        [&] {
            return ZoHostRuntime::capturedLogLines().contains(
                QStringLiteral("ZoAiChatClient info ZoAiChatClientImpl::endDismissedRequest "
                               "request_id: [%1] dismissed by user, request stopped")
                    .arg(stopped));
        },
        60000));
    QApplication::processEvents();
    EXPECT_EQ(text().count(QStringLiteral("tick ")), kept) << qPrintable(text());
    EXPECT_TRUE(text().endsWith(QLatin1String("Enough.\n\nDone counting."))) << qPrintable(text());
    EXPECT_EQ(status(), QStringLiteral("Done (request %1)").arg(next));
}

TEST_F(ChatPanelTest, ALongErrorKeepsTheWindowWidthAndShowsWholeOnHover)
{
    // Something that is not a TLS server where the API should be: the handshake fails with a
    // long text, as a proxy or a captive portal makes it fail.
    QTcpServer notTls;
    ASSERT_TRUE(notTls.listen(QHostAddress::LocalHost));
    QObject::connect(&notTls, &QTcpServer::newConnection, [&notTls] {
        while (QTcpSocket* socket = notTls.nextPendingConnection()) {
            socket->write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
            socket->disconnectFromHost();
        }
    });
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("domains/aiapichatserver"),
        QStringLiteral("https://127.0.0.1:%1").arg(notTls.serverPort()));
    struct Restore
    {
        ~Restore()
        {
            ZoHostProfile::instance().setValue(
                QStringLiteral("domains/aiapichatserver"), serviceBase());
        }
    } restore;

    makePanel(kHttpParams, { { QStringLiteral("stream"), true } }, QSize(560, 360));
    const int width = panel->width();
    const QString id = ask(QStringLiteral("Anyone there?"));
    ASSERT_TRUE(waitFor([&] { return ended == 1; }, 60000)) << qPrintable(status());
    QApplication::processEvents();

    const QString full = status();
    EXPECT_TRUE(full.startsWith(QStringLiteral("Error 60006: err: ["))) << qPrintable(full);
    EXPECT_TRUE(full.endsWith(QStringLiteral(" (request %1)").arg(id))) << qPrintable(full);
    StatusLine* line = child<StatusLine>("status");
    ASSERT_GT(line->fontMetrics().horizontalAdvance(full), width) << "not a long error";
    // The window keeps its width, Stop stays inside it, and the line is cut to fit.
    EXPECT_EQ(panel->width(), width);
    EXPECT_LE(panel->minimumSizeHint().width(), width);
    EXPECT_TRUE(panel->rect().contains(child<QPushButton>("stop")->geometry()));
    EXPECT_TRUE(line->text().endsWith(QStringLiteral("…"))) << qPrintable(line->text());
    EXPECT_LE(line->fontMetrics().horizontalAdvance(line->text()), line->contentsRect().width());
    EXPECT_TRUE(panel->rect().contains(line->geometry()));
    // On hover, all of it.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(line->toolTip()).toPlainText(), full);
    // The conversation says so too, with the id where it can be copied.
    EXPECT_TRUE(text().endsWith(QStringLiteral("No answer: error 60006, request %1.").arg(id)))
        << qPrintable(text());
    EXPECT_FALSE(stopEnabled());
    savePicture(QStringLiteral("chatpanel-error.png"));
    std::printf("error shown: %s\n", qPrintable(full));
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
