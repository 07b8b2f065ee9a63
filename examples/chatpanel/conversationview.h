#pragma once

#include <QtCore/QTimer>
#include <QtWidgets/QTextBrowser>

/// The turns of one conversation, one after another: each question in a tinted box, each answer
/// rendered from its Markdown while it streams in, with code blocks in a fixed-pitch font on a
/// shaded ground, and the model's reasoning, when it sends any, dimmed above its answer.
///
/// The end stays in view as text arrives, unless the user has scrolled up to read; scrolling back
/// to the end, or asking, follows the end again.
///
/// Answers are the service's text, so nothing in them reaches outside the view: Markdown's raw
/// HTML is shown as text, images as their alternative text (never loaded), and a click on a link
/// opens only an http or https address, in the desktop's browser.
class ConversationView : public QTextBrowser
{
    Q_OBJECT
public:
    explicit ConversationView(QWidget* parent = nullptr);

    /// Starts a turn: the question, and below it the place of its answer.
    void addQuestion(const QString& question);
    /// More of the current answer's text (Markdown) or of its reasoning (plain text).
    void appendAnswer(const QString& markdown);
    void appendReasoning(const QString& text);
    /// The current answer is over. A note ("Stopped.") is shown dimmed below what arrived.
    void endAnswer(const QString& note = {});
    /// Empties the view for a new conversation.
    void clearConversation();

private:
    void append(QString& part, const QString& text);
    void render();
    void openLink(const QUrl& url);

    QString answer; ///< Markdown of the current answer so far
    QString reasoning; ///< reasoning of the current answer so far
    int answerStart = -1; ///< where the current answer begins; -1: no answer is open
    bool followEnd = true;
    bool rendering = false;
    /// Sections come in bursts; the answer is laid out again at most once per tick.
    QTimer renderTimer;
};
