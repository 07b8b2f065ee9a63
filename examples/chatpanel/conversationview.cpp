#include "conversationview.h"

#include "markdownfragment.h"

#include <QtGui/QDesktopServices>
#include <QtGui/QTextBlock>
#include <QtGui/QTextCursor>
#include <QtGui/QTextDocumentFragment>
#include <QtGui/QTextFrame>
#include <QtWidgets/QScrollBar>

namespace {

// Long enough to take a burst of sections in one go, short enough to read as streaming.
constexpr int kRenderIntervalMs = 50;

/// a, moved by share towards b.
QColor blend(const QColor& a, const QColor& b, qreal share)
{
    return QColor::fromRgbF(a.redF() + (b.redF() - a.redF()) * share,
        a.greenF() + (b.greenF() - a.greenF()) * share,
        a.blueF() + (b.blueF() - a.blueF()) * share);
}

/// An empty block that takes no room: a frame in a document always has a block before and after
/// it, and an inserted fragment starts in the block it is inserted into.
QTextBlockFormat spacer()
{
    QTextBlockFormat format;
    format.setLineHeight(0, QTextBlockFormat::FixedHeight);
    return format;
}

/// Text that is not the answer itself: the model's reasoning, notes such as "Stopped.".
QTextCharFormat dimmed(const QPalette& palette)
{
    QTextCharFormat format;
    format.setForeground(palette.color(QPalette::PlaceholderText));
    format.setFontItalic(true);
    return format;
}

} // namespace

ConversationView::ConversationView(QWidget* parent)
    : QTextBrowser(parent)
{
    // Every section rewrites the open answer: an undo history would only grow.
    document()->setUndoRedoEnabled(false);
    setOpenLinks(false);
    connect(this, &QTextBrowser::anchorClicked, this, &ConversationView::openLink);

    renderTimer.setSingleShot(true);
    renderTimer.setInterval(kRenderIntervalMs);
    connect(&renderTimer, &QTimer::timeout, this, &ConversationView::render);

    // Whether to follow the end is the user's choice, read off every move of the scroll bar
    // but those of a new layout of the answer.
    QScrollBar* bar = verticalScrollBar();
    connect(bar, &QScrollBar::valueChanged, this, [this, bar](int value) {
        if (!rendering)
            followEnd = value >= bar->maximum();
    });
    connect(bar, &QScrollBar::rangeChanged, this, [this, bar](int, int maximum) {
        if (followEnd)
            bar->setValue(maximum);
    });
}

void ConversationView::addQuestion(const QString& question)
{
    endAnswer();
    QTextCursor cursor(document());
    cursor.movePosition(QTextCursor::End);
    QTextFrameFormat box;
    box.setBackground(
        blend(palette().color(QPalette::Base), palette().color(QPalette::Highlight), 0.14));
    box.setPadding(8);
    const bool first = document()->isEmpty();
    box.setTopMargin(first ? 0 : 14);
    box.setBottomMargin(6);
    if (first)
        cursor.setBlockFormat(spacer());
    cursor.insertFrame(box);
    cursor.insertText(question); // as typed: a question is never read as Markdown
    answerStart = document()->rootFrame()->lastCursorPosition().position();
    followEnd = true;
    render();
}

void ConversationView::appendAnswer(const QString& markdown)
{
    append(answer, markdown);
}

void ConversationView::appendReasoning(const QString& text)
{
    append(reasoning, text);
}

void ConversationView::append(QString& part, const QString& text)
{
    if (answerStart < 0 || text.isEmpty())
        return;
    part += text;
    if (!renderTimer.isActive())
        renderTimer.start();
}

void ConversationView::endAnswer(const QString& note)
{
    if (answerStart < 0)
        return;
    render();
    if (!note.isEmpty()) {
        QTextCursor cursor(document());
        cursor.movePosition(QTextCursor::End);
        cursor.insertBlock(QTextBlockFormat(), dimmed(palette()));
        cursor.insertText(note, dimmed(palette()));
    }
    answerStart = -1;
    answer.clear();
    reasoning.clear();
}

void ConversationView::clearConversation()
{
    renderTimer.stop();
    clear();
    document()->setUndoRedoEnabled(false);
    answerStart = -1;
    answer.clear();
    reasoning.clear();
    followEnd = true;
}

void ConversationView::render()
{
    renderTimer.stop();
    if (answerStart < 0)
        return;
    QScrollBar* bar = verticalScrollBar();
    const int kept = bar->value();
    rendering = true;
    QTextCursor cursor(document());
    cursor.setPosition(answerStart);
    cursor.movePosition(QTextCursor::End, QTextCursor::KeepAnchor);
    cursor.removeSelectedText();
    cursor.setBlockFormat(spacer()); // the block after the question's box
    cursor.setCharFormat(QTextCharFormat());
    if (!reasoning.isEmpty()) {
        QTextCharFormat heading = dimmed(palette());
        heading.setFontWeight(QFont::DemiBold);
        cursor.insertBlock(QTextBlockFormat(), heading);
        cursor.insertText(tr("Thinking…"), heading);
        QTextBlockFormat indented;
        indented.setLeftMargin(12);
        indented.setBottomMargin(6);
        cursor.insertBlock(indented, dimmed(palette()));
        cursor.insertText(reasoning.trimmed(), dimmed(palette()));
    }
    const QColor codeGround
        = blend(palette().color(QPalette::Base), palette().color(QPalette::Text), 0.07);
    if (!answer.isEmpty())
        cursor.insertFragment(markdownFragment(answer, codeGround));
    rendering = false;
    bar->setValue(followEnd ? bar->maximum() : kept);
}

void ConversationView::openLink(const QUrl& url)
{
    if (url.scheme() == QLatin1String("http") || url.scheme() == QLatin1String("https"))
        QDesktopServices::openUrl(url);
}
