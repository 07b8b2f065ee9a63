// The chat panel's parts on their own, in a plain QApplication: how a result of the module is
// read, how the conversation view renders turns, Markdown and reasoning and where it scrolls,
// and how the status line fits a long text into the width it has.
#include "chatresult.h"
#include "conversationview.h"
#include "statusline.h"
#include "support/eventloop.h"

#include <QtCore/QJsonDocument>
#include <QtCore/QJsonObject>
#include <QtCore/QTemporaryDir>
#include <QtGui/QDesktopServices>
#include <QtGui/QFontInfo>
#include <QtGui/QImage>
#include <QtGui/QTextBlock>
#include <QtGui/QTextDocumentFragment>
#include <QtGui/QTextFrame>
#include <QtGui/QTextList>
#include <QtTest/QTest>
#include <QtWidgets/QApplication>
#include <QtWidgets/QScrollBar>
#include <QtWidgets/QVBoxLayout>
#include <functional>
#include <gtest/gtest.h>

using zoai::test::waitFor;

namespace {

QJsonValue json(const char* text)
{
    return QJsonDocument::fromJson(QByteArray(text)).object();
}

// ---- ChatResult ---------------------------------------------------------------------------

struct ResultCase
{
    const char* name;
    const char* result;
    bool failed;
    int code;
    const char* message;
    const char* content;
    const char* reasoning;
    const char* sessionId;
};

void PrintTo(const ResultCase& c, std::ostream* out)
{
    *out << c.name;
}

class ChatResultRead : public ::testing::TestWithParam<ResultCase>
{
};

TEST_P(ChatResultRead, TellsSectionsFromFailures)
{
    const ResultCase& c = GetParam();
    const ChatResult read = ChatResult::read(json(c.result));
    EXPECT_EQ(read.failed, c.failed);
    EXPECT_EQ(read.code, c.code);
    EXPECT_EQ(read.message, QLatin1String(c.message));
    EXPECT_EQ(read.content, QLatin1String(c.content));
    EXPECT_EQ(read.reasoning, QLatin1String(c.reasoning));
    EXPECT_EQ(read.sessionId, QLatin1String(c.sessionId));
}

INSTANTIATE_TEST_SUITE_P(Results, ChatResultRead,
    ::testing::Values(
        ResultCase { "section",
            R"({"data":{"content":"Hello","content_seq":0,"msg_finished":false},"more":true})",
            false, 0, "", "Hello", "", "" },
        ResultCase { "reasoning", R"({"data":{"reasoning":"First, the units.","content_seq":1}})",
            false, 0, "", "", "First, the units.", "" },
        ResultCase { "session_named",
            R"({"data":{"content":"x","chat_sess_id":"svc-7","msg_finished":true}})", false, 0, "",
            "x", "", "svc-7" },
        ResultCase { "module_error", R"({"data":{"code":60007,"msg":"wait response timeout"}})",
            true, 60007, "wait response timeout", "", "", "" },
        // A failed answer arrives whole; a text it carries is no answer.
        ResultCase { "failed_answer",
            R"({"data":{"code":50203,"msg":"upstream stream cut","content":"partial"}})", true,
            50203, "upstream stream cut", "", "", "" },
        ResultCase { "msg_failed_code_0",
            R"({"data":{"code":0,"msg":"model busy","data":{"msg_failed":true}}})", true, 0,
            "model busy", "", "", "" },
        ResultCase { "data_not_an_object", R"({"data":"text"})", false, 0, "", "", "", "" },
        ResultCase { "no_data", R"({})", false, 0, "", "", "", "" }),
    [](const ::testing::TestParamInfo<ResultCase>& row) { return row.param.name; });

// ---- ConversationView ---------------------------------------------------------------------

class ConversationViewTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        view.resize(420, 300);
        view.show();
    }

    /// The block that holds text, or an invalid block.
    QTextBlock blockWith(const QString& text) const
    {
        for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next())
            if (block.text().contains(text))
                return block;
        return {};
    }
    /// The character format at the start of text in the view.
    QTextCharFormat formatOf(const QString& text) const
    {
        const int at = view.document()->toPlainText().indexOf(text);
        EXPECT_GE(at, 0) << qPrintable(text);
        QTextCursor cursor(view.document());
        cursor.setPosition(at + 1);
        return cursor.charFormat();
    }
    static bool fixedPitch(const QTextCharFormat& format)
    {
        return QFontInfo(format.font()).fixedPitch();
    }
    /// Waits until the open answer shows text (answers are laid out on a timer).
    bool shows(const QString& text)
    {
        return waitFor([&] { return view.toPlainText().contains(text); }, 5000);
    }

    ConversationView view;
};

TEST_F(ConversationViewTest, CodeBlocksAndSpansRenderInAFixedPitchFontOnTheirOwnGround)
{
    view.addQuestion(QStringLiteral("How do I ask?"));
    view.appendAnswer(QStringLiteral("Call **request**:\n\n```cpp\nclient->request(\"chat\");\n"
                                     "return 0;\n```\n\nThen `wait` for it."));
    view.endAnswer();

    const QString text = view.toPlainText();
    EXPECT_FALSE(text.contains(QLatin1String("```"))) << qPrintable(text);
    EXPECT_FALSE(text.contains(QLatin1String("**"))) << qPrintable(text);
    const QTextBlock code = blockWith(QStringLiteral("client->request(\"chat\");"));
    ASSERT_TRUE(code.isValid()) << qPrintable(text);
    EXPECT_EQ(code.text(), QStringLiteral("client->request(\"chat\");"));
    EXPECT_EQ(code.blockFormat().property(QTextFormat::BlockCodeLanguage).toString(),
        QStringLiteral("cpp"));
    EXPECT_NE(code.blockFormat().background().style(), Qt::NoBrush);
    EXPECT_TRUE(fixedPitch(formatOf(QStringLiteral("client->request"))));
    EXPECT_TRUE(fixedPitch(formatOf(QStringLiteral("return 0;"))));
    EXPECT_TRUE(fixedPitch(formatOf(QStringLiteral("wait"))));
    EXPECT_NE(formatOf(QStringLiteral("wait")).background().style(), Qt::NoBrush);
    EXPECT_FALSE(fixedPitch(formatOf(QStringLiteral("Then"))));
    EXPECT_EQ(formatOf(QStringLiteral("request:")).fontWeight(), QFont::Bold);
}

TEST_F(ConversationViewTest, AnAnswerIsRenderedWhileItStreams)
{
    // Cut inside the markers, and each state laid out: what is on screen in between is some
    // Markdown, and the end is the whole answer rendered.
    const QString whole = QStringLiteral(
        "# Steps\n\n1. Make a **client**\n2. Ask\n\n```python\nprint('hi')\nprint('there')\n"
        "```\n\nDone with `it`.");
    view.addQuestion(QStringLiteral("steps?"));
    const int cuts[] = { 3, 14, 24, 40, 52, 66, 75, 82, 90 };
    int from = 0;
    for (const int cut : cuts) {
        view.appendAnswer(whole.mid(from, cut - from));
        zoai::test::spin(80);
        from = cut;
        if (cut == 66) {
            // The fence is open: what came so far of the code is a code block already.
            ASSERT_TRUE(shows(QStringLiteral("print('hi')")));
            EXPECT_TRUE(blockWith(QStringLiteral("print('hi')"))
                            .blockFormat()
                            .hasProperty(QTextFormat::BlockCodeLanguage));
        }
    }
    view.appendAnswer(whole.mid(from));
    ASSERT_TRUE(shows(QStringLiteral("Done with it.")));
    EXPECT_TRUE(view.toPlainText().endsWith(
        QStringLiteral("steps?\n\nSteps\nMake a client\nAsk\nprint('hi')\nprint('there')\n\n"
                       "Done with it.")))
        << qPrintable(view.toPlainText());
    EXPECT_EQ(blockWith(QStringLiteral("Steps")).blockFormat().headingLevel(), 1);
    EXPECT_NE(blockWith(QStringLiteral("Make a")).textList(), nullptr);
}

struct FirstBlockCase
{
    const char* name;
    const char* markdown;
    const char* line; ///< the answer's first line as shown
    std::function<bool(const QTextBlock&)> kept;
};

void PrintTo(const FirstBlockCase& c, std::ostream* out)
{
    *out << c.name;
}

class ConversationViewFirstBlock : public ConversationViewTest,
                                   public ::testing::WithParamInterface<FirstBlockCase>
{
};

TEST_P(ConversationViewFirstBlock, KeepsItsKindBelowTheQuestion)
{
    // The answer's first block goes into the block below the question's box, twice over: it is
    // laid out again when more text arrives.
    const FirstBlockCase& c = GetParam();
    view.addQuestion(QStringLiteral("q"));
    view.appendAnswer(QLatin1String(c.markdown));
    ASSERT_TRUE(shows(QLatin1String(c.line)));
    view.appendAnswer(QStringLiteral("\n\nmore"));
    view.endAnswer();
    const QTextBlock first = blockWith(QLatin1String(c.line));
    ASSERT_TRUE(first.isValid()) << qPrintable(view.toPlainText());
    EXPECT_TRUE(c.kept(first)) << qPrintable(view.toPlainText());
    EXPECT_FALSE(
        blockWith(QStringLiteral("q")).blockFormat().hasProperty(QTextFormat::BlockCodeLanguage));
}

INSTANTIATE_TEST_SUITE_P(Kinds, ConversationViewFirstBlock,
    ::testing::Values(FirstBlockCase { "heading", "## Answer", "Answer",
                          [](const QTextBlock& b) {
                              return b.blockFormat().headingLevel() == 2;
                          } },
        FirstBlockCase { "bullet", "- one\n- two", "one",
            [](const QTextBlock& b) {
                return b.textList() && b.textList()->count() == 2;
            } },
        FirstBlockCase { "numbered", "1. one\n2. two", "one",
            [](const QTextBlock& b) {
                return b.textList() && b.textList()->count() == 2;
            } },
        FirstBlockCase { "code", "```\nint x;\n```", "int x;",
            [](const QTextBlock& b) {
                return b.blockFormat().hasProperty(QTextFormat::BlockCodeLanguage);
            } },
        FirstBlockCase { "quote", "> quoted", "quoted",
            [](const QTextBlock& b) {
                return b.blockFormat().intProperty(QTextFormat::BlockQuoteLevel) == 1;
            } }),
    [](const ::testing::TestParamInfo<FirstBlockCase>& row) { return row.param.name; });

TEST_F(ConversationViewTest, ReasoningIsShownDimmedAndApartFromTheAnswer)
{
    view.addQuestion(QStringLiteral("How far is the moon?"));
    // Reasoning and answer sections mixed, as a model may send them.
    view.appendReasoning(QStringLiteral("The mean distance "));
    view.appendAnswer(QStringLiteral("About 384,400 "));
    view.appendReasoning(QStringLiteral("is well known."));
    view.appendAnswer(QStringLiteral("km."));
    view.endAnswer();

    const QString text = view.toPlainText();
    const int thinking = text.indexOf(QStringLiteral("Thinking…"));
    const int reasoning = text.indexOf(QStringLiteral("The mean distance is well known."));
    const int answer = text.indexOf(QStringLiteral("About 384,400 km."));
    EXPECT_GT(thinking, 0) << qPrintable(text);
    EXPECT_GT(reasoning, thinking) << qPrintable(text);
    EXPECT_GT(answer, reasoning) << qPrintable(text);
    EXPECT_NE(
        blockWith(QStringLiteral("The mean distance")), blockWith(QStringLiteral("About 384,400")));
    const QTextCharFormat dim = formatOf(QStringLiteral("The mean distance"));
    const QTextCharFormat plain = formatOf(QStringLiteral("About 384,400"));
    EXPECT_TRUE(dim.fontItalic());
    EXPECT_FALSE(plain.fontItalic());
    EXPECT_NE(dim.foreground().color(), plain.foreground().color());
}

TEST_F(ConversationViewTest, TurnsFollowOneAnotherWithTheQuestionsSetApart)
{
    const QString questions[] = { QStringLiteral("first?"), QStringLiteral("**not** <b>bold</b>"),
        QStringLiteral("third?") };
    const QString answers[]
        = { QStringLiteral("One."), QStringLiteral("Two."), QStringLiteral("Three.") };
    for (int i = 0; i < 3; ++i) {
        view.addQuestion(questions[i]);
        view.appendAnswer(answers[i]);
        view.endAnswer(i == 2 ? QStringLiteral("Stopped.") : QString());
    }
    // Each question in a box of its own, as typed, followed by its answer.
    const QList<QTextFrame*> boxes = view.document()->rootFrame()->childFrames();
    ASSERT_EQ(boxes.size(), 3);
    for (int i = 0; i < 3; ++i) {
        QTextCursor inside = boxes[i]->firstCursorPosition();
        inside.setPosition(boxes[i]->lastPosition(), QTextCursor::KeepAnchor);
        EXPECT_EQ(inside.selectedText(), questions[i]);
        EXPECT_NE(boxes[i]->frameFormat().background().style(), Qt::NoBrush);
        const int answerAt = view.document()->find(answers[i]).position();
        EXPECT_GT(answerAt, boxes[i]->lastPosition());
        if (i < 2) {
            EXPECT_LT(answerAt, boxes[i + 1]->firstPosition());
        }
    }
    EXPECT_TRUE(view.toPlainText().endsWith(QStringLiteral("Three.\nStopped.")))
        << qPrintable(view.toPlainText());
    EXPECT_TRUE(formatOf(QStringLiteral("Stopped.")).fontItalic());

    view.clearConversation();
    EXPECT_TRUE(view.document()->isEmpty());
    view.addQuestion(QStringLiteral("again"));
    EXPECT_EQ(view.document()->rootFrame()->childFrames().size(), 1);
}

TEST_F(ConversationViewTest, FollowsTheEndUnlessTheUserScrolledUp)
{
    QScrollBar* bar = view.verticalScrollBar();
    auto lines = [](int from, int count) {
        QString text;
        for (int i = from; i < from + count; ++i)
            text += QStringLiteral("Line %1 of the answer.\n\n").arg(i);
        return text;
    };
    view.addQuestion(QStringLiteral("a long answer, please"));
    view.appendAnswer(lines(1, 40));
    ASSERT_TRUE(shows(QStringLiteral("Line 40 ")));
    ASSERT_GT(bar->maximum(), 0);
    EXPECT_EQ(bar->value(), bar->maximum());

    // The user scrolls up with the wheel to read: new text does not pull the view away.
    QWheelEvent wheel(QPointF(50, 50), view.viewport()->mapToGlobal(QPoint(50, 50)), QPoint(),
        QPoint(0, 240), Qt::NoButton, Qt::NoModifier, Qt::NoScrollPhase, false);
    QApplication::sendEvent(view.viewport(), &wheel);
    const int reading = bar->value();
    ASSERT_LT(reading, bar->maximum());
    const int before = bar->maximum();
    view.appendAnswer(lines(41, 20));
    ASSERT_TRUE(shows(QStringLiteral("Line 60 ")));
    EXPECT_GT(bar->maximum(), before);
    EXPECT_EQ(bar->value(), reading);

    // Back at the end, the view follows again.
    bar->triggerAction(QAbstractSlider::SliderToMaximum);
    view.appendAnswer(lines(61, 20));
    ASSERT_TRUE(shows(QStringLiteral("Line 80 ")));
    EXPECT_EQ(bar->value(), bar->maximum());

    // Asking brings the end into view, wherever the user was.
    bar->triggerAction(QAbstractSlider::SliderToMinimum);
    view.endAnswer();
    view.addQuestion(QStringLiteral("and another"));
    view.appendAnswer(lines(1, 5));
    ASSERT_TRUE(waitFor(
        [&] { return view.toPlainText().endsWith(QLatin1String("Line 5 of the answer.")); }));
    EXPECT_EQ(bar->value(), bar->maximum());
}

/// Receives the links handed to the desktop.
class LinkRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened << url; }
};

TEST_F(ConversationViewTest, AnAnswerReachesNothingOutsideTheView)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString picture = dir.filePath(QStringLiteral("secret.png"));
    QImage image(8, 8, QImage::Format_RGB32);
    image.fill(Qt::red);
    ASSERT_TRUE(image.save(picture));
    const QUrl pictureUrl = QUrl::fromLocalFile(picture);

    view.addQuestion(QStringLiteral("show me"));
    view.appendAnswer(QStringLiteral("![seen](%1) <b>raw</b> [site](https://example.org/a)")
                          .arg(pictureUrl.toString()));
    view.endAnswer();
    // No image is left for the layout to load: it would read the file the answer names.
    for (QTextBlock block = view.document()->begin(); block.isValid(); block = block.next())
        for (auto it = block.begin(); !it.atEnd(); ++it)
            EXPECT_FALSE(it.fragment().charFormat().isImageFormat()) << qPrintable(block.text());
    const QString text = view.toPlainText();
    EXPECT_TRUE(text.contains(QLatin1String("[seen] <b>raw</b> site"))) << qPrintable(text);

    // Links open in the desktop's browser, and only web links do.
    LinkRecorder recorder;
    for (const char* scheme : { "https", "http", "file", "smb" })
        QDesktopServices::setUrlHandler(QLatin1String(scheme), &recorder, "open");
    const QUrl links[] = { QUrl(QStringLiteral("https://example.org/a")),
        QUrl(QStringLiteral("http://example.org/b")), QUrl::fromLocalFile(picture),
        QUrl(QStringLiteral("smb://server/share")) };
    for (const QUrl& link : links)
        emit view.anchorClicked(link);
    for (const char* scheme : { "https", "http", "file", "smb" })
        QDesktopServices::unsetUrlHandler(QLatin1String(scheme));
    EXPECT_EQ(recorder.opened, (QList<QUrl> { links[0], links[1] }));
}

// ---- StatusLine ---------------------------------------------------------------------------

TEST(StatusLineTest, ALongTextIsCutToTheWidthAndNeverWidensTheWindow)
{
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    auto* line = new StatusLine(&window);
    layout->addWidget(line);
    window.resize(320, 60);
    window.show();
    const int minimumWidth = window.minimumSizeHint().width();

    QString text = QStringLiteral("Error 60006: err: [6: SSL handshake failed]\n");
    while (text.size() < 600)
        text += QStringLiteral("detail <%1> & more ").arg(text.size());
    line->showStatus(text);
    QApplication::processEvents();

    EXPECT_EQ(window.width(), 320);
    EXPECT_EQ(window.minimumSizeHint().width(), minimumWidth);
    EXPECT_EQ(line->status(), text);
    const QString shown = line->text();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Error 60006: err: [6:"))) << qPrintable(shown);
    EXPECT_TRUE(shown.endsWith(QStringLiteral("…"))) << qPrintable(shown);
    EXPECT_FALSE(shown.contains(QLatin1Char('\n')));
    EXPECT_LE(line->fontMetrics().horizontalAdvance(shown), line->contentsRect().width());
    // The tooltip holds all of it, markup characters as they are.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(line->toolTip()).toPlainText().simplified(),
        text.simplified());

    // Given more room, more of it shows; a short text shows whole.
    window.resize(900, 60);
    QApplication::processEvents();
    EXPECT_GT(line->text().size(), shown.size());
    line->showStatus(QStringLiteral("Ready"));
    EXPECT_EQ(line->text(), QStringLiteral("Ready"));
}

} // namespace

int main(int argc, char** argv)
{
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}

#include "chatpanelwidgets_test.moc"
