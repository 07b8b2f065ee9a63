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
    // The terminal in libedit's mode, an empty line and the prompt drawn; keys typed ahead
    // without a line end yet come first.
    el_set(el, EL_UNBUFFERED, 1);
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
    el_set(el, EL_UNBUFFERED, 0); // the terminal as it was
}

void ZoCliLineEditor::readTypedAhead()
{
    // The terminal's own line mode: a whole line, or the end of the input (Ctrl-D).
    char buffer[4096];
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        endInput(typedAhead.takeRest());
        return;
    }
    // Keys typed in the moment libedit gave the terminal back arrive as they were: Enter as a
    // carriage return, Ctrl-D as its byte.
    QByteArray bytes(buffer, static_cast<int>(n));
    bytes.replace('\r', '\n');
    for (const QByteArray& line : typedAhead.feed(bytes.constData(), bytes.size())) {
        if (line.startsWith(kEndOfFile)) {
            endInput({});
            return;
        }
        const QString text = QString::fromLocal8Bit(line);
        remember(text);
        emit sigLine(text);
    }
    if (typedAhead.rest().startsWith(kEndOfFile))
        endInput({});
}

void ZoCliLineEditor::endInput(const QByteArray& lastLine)
{
    inputGone = true;
    notifier->setEnabled(false);
    if (!lastLine.isEmpty())
        emit sigLine(QString::fromLocal8Bit(lastLine));
    emit sigEnd();
}

void ZoCliLineEditor::onReadable()
{
    if (inputGone)
        return;
    if (!editing) {
        readTypedAhead();
        return;
    }
    int count = 0;
    // One editing command; the text so far, which ends with its line end once complete.
    const char* text = el_gets(el, &count);
    if (inputGone) {
        stopEditing();
        endInput({});
        return;
    }
    if (!text || count <= 0)
        return;
    if (count == 1 && text[0] == kEndOfFile) {
        hold();
        endInput({});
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
