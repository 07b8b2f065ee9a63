#include "zoclilineeditor.h"

#include <QtCore/QDir>
#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSocketNotifier>
#include <cerrno>
#include <cwchar>
#include <fcntl.h>
#include <histedit.h>
#include <unistd.h>

namespace {

constexpr int kHistoryLines = 1000;
constexpr char kEndOfFile = '\x04'; // libedit's line for Ctrl-D on an empty line

char* promptText(EditLine*)
{
    static char text[] = "> ";
    return text;
}

// libedit's own reader cannot tell a terminal that went away from one that has nothing to say,
// and would be asked again and again: one character, read here.
int readCharacter(EditLine* el, wchar_t* out)
{
    void* data = nullptr;
    el_get(el, EL_CLIENTDATA, &data);
    bool* gone = static_cast<bool*>(data);
    std::mbstate_t state {};
    for (;;) {
        char byte = 0;
        const ssize_t n = ::read(STDIN_FILENO, &byte, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            *gone = true;
            *out = L'\0';
            return n == 0 ? 0 : -1;
        }
        const std::size_t used = std::mbrtowc(out, &byte, 1, &state);
        if (used == static_cast<std::size_t>(-2))
            continue; // more bytes of one character
        if (used == static_cast<std::size_t>(-1))
            *out = static_cast<wchar_t>(static_cast<unsigned char>(byte)); // not in the locale
        return 1;
    }
}

} // namespace

ZoCliLineEditor::ZoCliLineEditor(std::FILE* terminal, QObject* parent)
    : ZoCliInput(parent)
    , out(terminal)
    , historyFile(historyPath())
{
    el = el_init("zoai-chat", stdin, out, stderr);
    hist = history_init();
    HistEvent event {};
    ::history(hist, &event, H_SETSIZE, kHistoryLines);
    ::history(hist, &event, H_SETUNIQUE, 1);
    if (!historyFile.isEmpty())
        ::history(hist, &event, H_LOAD, QFile::encodeName(historyFile).constData());
    el_set(el, EL_EDITOR, "emacs");
    el_set(el, EL_SIGNAL, 0); // Ctrl-C is the program's (ZoCliSignals)
    el_set(el, EL_PROMPT, promptText);
    el_set(el, EL_HIST, ::history, hist);
    el_set(el, EL_CLIENTDATA, &inputGone);
    el_set(el, EL_GETCFN, readCharacter);
    el_source(el, nullptr); // ~/.editrc, as every libedit program reads it

    notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    notifier->setEnabled(false);
    connect(notifier, &QSocketNotifier::activated, this, &ZoCliLineEditor::onReadable);
}

ZoCliLineEditor::~ZoCliLineEditor()
{
    stopEditing();
    el_end(el);
    history_end(hist);
}

QString ZoCliLineEditor::historyPath()
{
    if (qEnvironmentVariableIsSet("ZOAI_CHAT_HISTORY"))
        return qEnvironmentVariable("ZOAI_CHAT_HISTORY");
    QString state = qEnvironmentVariable("XDG_STATE_HOME");
    if (state.isEmpty() || QDir::isRelativePath(state))
        state = QDir::homePath() + QStringLiteral("/.local/state");
    return state + QStringLiteral("/zoai/chat-history");
}

void ZoCliLineEditor::prompt()
{
    if (editing || inputGone)
        return;
    editing = true;
    // The terminal in libedit's mode, an empty line and the prompt drawn.
    el_set(el, EL_UNBUFFERED, 1);
    notifier->setEnabled(true);
}

void ZoCliLineEditor::hold()
{
    if (!editing)
        return;
    stopEditing();
    std::fputs("\n", out); // off the prompt's line
    std::fflush(out);
}

void ZoCliLineEditor::stopEditing()
{
    if (!editing)
        return;
    editing = false;
    notifier->setEnabled(false);
    el_set(el, EL_UNBUFFERED, 0); // the terminal as it was
}

void ZoCliLineEditor::onReadable()
{
    if (!editing)
        return;
    int count = 0;
    // One editing command; the text so far, which ends with its line end once complete.
    const char* text = el_gets(el, &count);
    if (inputGone) {
        stopEditing();
        emit sigEnd();
        return;
    }
    if (!text || count <= 0)
        return;
    if (count == 1 && text[0] == kEndOfFile) {
        hold();
        emit sigEnd();
        return;
    }
    if (text[count - 1] != '\n')
        return;
    const QString line = QString::fromLocal8Bit(text, count - 1);
    stopEditing(); // the line end is on the terminal already
    remember(line);
    emit sigLine(line);
}

void ZoCliLineEditor::remember(const QString& line)
{
    if (line.trimmed().isEmpty())
        return;
    HistEvent event {};
    ::history(hist, &event, H_ENTER, line.toLocal8Bit().constData());
    if (historyFile.isEmpty())
        return;
    // Saved after every question, so that nothing typed is lost with the process, into a new
    // file that replaces the old one at once: the questions are the user's own, readable by
    // nobody else.
    QDir().mkpath(QFileInfo(historyFile).absolutePath());
    const QByteArray target = QFile::encodeName(historyFile);
    const QByteArray temporary = target + ".new";
    const int fd = ::open(temporary.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    std::FILE* file = ::fdopen(fd, "w");
    if (!file) {
        ::close(fd);
        return;
    }
    const bool saved = ::history(hist, &event, H_SAVE_FP, file) >= 0;
    if (std::fclose(file) == 0 && saved)
        std::rename(temporary.constData(), target.constData());
    else
        std::remove(temporary.constData());
}
