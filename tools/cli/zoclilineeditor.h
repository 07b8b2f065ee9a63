#pragma once

#include "zocliinput.h"
#include "zoclilinesplitter.h"

#include <QtCore/QString>
#include <cstdio>

class QSocketNotifier;
struct editline;
struct history;

/// Standard input that is a terminal, edited with libedit: the arrows move in the line and walk
/// the history, Ctrl-R searches it, and ~/.editrc applies. The history of questions is kept in
/// a file of its own (historyPath()), created readable by its owner only.
///
/// The terminal is in libedit's own mode only while a prompt is shown (prompt() to the complete
/// line or hold()); answers are written with the terminal as usual. Lines typed while an answer
/// streams are read in the terminal's own line mode and asked in turn, Ctrl-D then ends the
/// input, and keys typed without a line end start the next prompt's line.
class ZoCliLineEditor : public ZoCliInput
{
    Q_OBJECT
public:
    /// out: the terminal that shows the prompt and the line being edited.
    ZoCliLineEditor(std::FILE* out, QObject* parent = nullptr);
    ~ZoCliLineEditor() override;

    void prompt() override;
    void hold() override;

    /// ZOAI_CHAT_HISTORY when it is set (empty: no history file), else
    /// $XDG_STATE_HOME/zoai/chat-history, by default ~/.local/state/zoai/chat-history.
    static QString historyPath();

private slots:
    void onReadable();

private:
    void stopEditing();
    void readTypedAhead();
    /// The input is over; lastLine (without a line end) is asked first.
    void endInput(const QByteArray& lastLine);
    void remember(const QString& line);

    std::FILE* out;
    struct editline* el = nullptr;
    struct history* hist = nullptr;
    QSocketNotifier* notifier = nullptr;
    QString historyFile;
    ZoCliLineSplitter typedAhead;
    bool editing = false; ///< libedit has the terminal: the prompt is shown
    bool inputGone = false; ///< the input has ended (Ctrl-D), or the terminal went away
};
