/*
 * Turns the command line into filled options or the reason why it cannot be used. The work goes in
 * stages: syntax, then help and version, then the single values, then conflicts, and the question
 * last, because whether standard input is needed for it depends on what came before. The values of
 * --params and --data share one JSON reader, which puts the option's name into its messages.
 * Standard input may be read to its end on the way, either for --data or for the question, not for
 * both. After Invalid the options can be partly filled, so only the error text is of use.
 */
#include "zoclioptions.h"

#include <QtCore/QCommandLineParser>
#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonDocument>
#include <QtCore/QRegularExpression>
#include <climits>
#include <cstdio>
#include <unistd.h>

namespace {

// A JSON scalar is JSON too, but not what a request can carry: said as such, not as "not JSON".
QString scalarKind(const QByteArray& text)
{
    // The brackets make a lone scalar parsable, since fromJson() takes only an object or an array
    // at the top. 5 becomes [5] and is named "a number"; 1,2 becomes an array of two and, like
    // text that still does not parse, gives an empty string, which sends readJson() on to its
    // syntax message.
    const QJsonDocument wrapped = QJsonDocument::fromJson('[' + text + ']');
    if (!wrapped.isArray() || wrapped.array().size() != 1)
        return {};
    switch (wrapped.array().first().type()) {
    case QJsonValue::Bool:
        return QStringLiteral("a boolean");
    case QJsonValue::Double:
        return QStringLiteral("a number");
    case QJsonValue::String:
        return QStringLiteral("a string");
    case QJsonValue::Null:
        return QStringLiteral("null");
    default:
        break;
    }
    return {};
}

// Checks the syntax and leaves the shape to the caller: an array passes even when shape speaks of
// an object, because shape is only wording for the message. For --params 5 the error reads
// "--params must be a JSON object, not a number"; for broken text it carries the parser's reason
// and offset.
bool readJson(const QByteArray& text, const QString& option, const QString& shape,
    QJsonDocument& out, QString& error)
{
    QJsonParseError parseError {};
    out = QJsonDocument::fromJson(text, &parseError);
    if (parseError.error == QJsonParseError::NoError)
        return true;
    const QString scalar = scalarKind(text);
    if (!scalar.isEmpty()) {
        error = QStringLiteral("%1 must be %2, not %3").arg(option, shape, scalar);
        return false;
    }
    error = QStringLiteral("%1 is not JSON: %2 at offset %3")
                .arg(option, parseError.errorString())
                .arg(parseError.offset);
    return false;
}

// Everything on standard input, to its end.
bool readStandardInput(QByteArray& out, QString& error)
{
    QFile in;
    if (!in.open(stdin, QIODevice::ReadOnly)) {
        error = QStringLiteral("cannot read standard input: ") + in.errorString();
        return false;
    }
    out = in.readAll();
    // readAll() has no failure result of its own and returns what it got so far. Without this
    // check an input that broke off would pass as a shorter one.
    if (in.error() != QFileDevice::NoError) {
        error = QStringLiteral("cannot read standard input: ") + in.errorString();
        return false;
    }
    return true;
}

// --data's value: JSON text, @FILE, or - (and @-) for standard input, as curl takes it.
bool readDataValue(const QString& value, QByteArray& out, QString& error)
{
    if (value == QLatin1String("-") || value == QLatin1String("@-"))
        return readStandardInput(out, error);
    // No JSON text starts with "@", and a lone "-" is not JSON either, so the special forms cannot
    // shadow a valid value. @a.json opens a.json.
    if (!value.startsWith(QLatin1Char('@'))) {
        out = value.toUtf8();
        return true;
    }
    QFile file(value.mid(1));
    if (!file.open(QIODevice::ReadOnly)) {
        error = QStringLiteral("--data %1: cannot read %2: %3")
                    .arg(value, file.fileName(), file.errorString());
        return false;
    }
    out = file.readAll();
    return true;
}

} // namespace

// Fields are set on top of what options already holds: event type, action and wait time keep their
// values when their option is absent, and verbosity is added to, so pass in a fresh object. Help
// and Version return before any value is checked, so --help works beside a malformed --params,
// while an unknown option gives Invalid even then.
ZoCliOptions::Action ZoCliOptions::parse(
    const QStringList& arguments, ZoCliOptions& options, QString& error)
{
    QCommandLineParser parser;
    // Makes -vv count as -v twice and -iq as -i -q; taken as a long option, -vv would be an
    // unknown name.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    // The descriptions are empty because helpText() carries the wording by hand. A new option has
    // to be added there as well as to the list below.
    const QCommandLineOption help({ QStringLiteral("h"), QStringLiteral("help") }, {});
    const QCommandLineOption version({ QStringLiteral("V"), QStringLiteral("version") }, {});
    const QCommandLineOption interactive(
        { QStringLiteral("i"), QStringLiteral("interactive") }, {});
    const QCommandLineOption json(QStringLiteral("json"), {});
    const QCommandLineOption raw(QStringLiteral("raw"), {}); // the earlier name of --json
    const QCommandLineOption eventType(QStringLiteral("event-type"), {}, QStringLiteral("text"));
    const QCommandLineOption action(QStringLiteral("action"), {}, QStringLiteral("text"));
    const QCommandLineOption params(QStringLiteral("params"), {}, QStringLiteral("json"));
    const QCommandLineOption data(QStringLiteral("data"), {}, QStringLiteral("json"));
    const QCommandLineOption wait(QStringLiteral("wait-ms"), {}, QStringLiteral("ms"));
    const QCommandLineOption verbose({ QStringLiteral("v"), QStringLiteral("verbose") }, {});
    const QCommandLineOption quiet({ QStringLiteral("q"), QStringLiteral("quiet") }, {});
    const QCommandLineOption reasoning(QStringLiteral("reasoning"), {});
    parser.addOptions({ help, version, interactive, json, raw, eventType, action, params, data,
        wait, verbose, quiet, reasoning });
    // parse() only reports a failure, where process() would print a message and exit, so the
    // caller keeps control of the output and the exit status.
    if (!parser.parse(arguments)) {
        error = parser.errorText();
        return Action::Invalid;
    }
    if (parser.isSet(help))
        return Action::Help;
    if (parser.isSet(version))
        return Action::Version;

    options.interactive = parser.isSet(interactive);
    options.json = parser.isSet(json) || parser.isSet(raw);
    options.showReasoning = parser.isSet(reasoning);
    if (parser.isSet(eventType))
        options.eventType = parser.value(eventType).toUtf8();
    if (parser.isSet(action))
        options.action = parser.value(action).toUtf8();
    if (parser.isSet(params)) {
        QJsonDocument doc;
        if (!readJson(parser.value(params).toUtf8(), QStringLiteral("--params"),
                QStringLiteral("a JSON object"), doc, error))
            return Action::Invalid;
        // readJson() lets an array through, so --params [1] is refused here.
        if (!doc.isObject()) {
            error = QStringLiteral("--params must be a JSON object");
            return Action::Invalid;
        }
        options.params = doc.object();
    }
    if (parser.isSet(data)) {
        const QString value = parser.value(data);
        const bool fromStdin = value == QLatin1String("-") || value == QLatin1String("@-");
        // Has to come before the value is read: reading it would consume the input to its end and
        // leave no questions for the conversation.
        if (fromStdin && options.interactive) {
            error = QStringLiteral("--data %1 reads standard input, where --interactive reads "
                                   "its questions")
                        .arg(value);
            return Action::Invalid;
        }
        QByteArray text;
        if (!readDataValue(value, text, error))
            return Action::Invalid;
        // Names the source in messages when it is a file or standard input, as in "--data
        // @a.json". Inline JSON is not repeated, which keeps a long value out of the message.
        const QString option = value.startsWith(QLatin1Char('@')) || fromStdin
            ? QStringLiteral("--data ") + value
            : QStringLiteral("--data");
        QJsonDocument doc;
        if (!readJson(text, option,
                options.interactive ? QStringLiteral("a JSON object")
                                    : QStringLiteral("a JSON object or an array"),
                doc, error))
            return Action::Invalid;
        options.hasData = true;
        options.data = doc.isObject() ? QJsonValue(doc.object()) : QJsonValue(doc.array());
        // An array is a valid value for a single request, so it parses without complaint above and
        // only the mode rules it out.
        if (options.interactive && !doc.isObject()) {
            error = QStringLiteral("--data must be a JSON object with --interactive");
            return Action::Invalid;
        }
    }
    if (parser.isSet(wait)) {
        // The pattern admits digits alone, where toLongLong() would also take a sign. Ten digits
        // fit a qint64 with room to spare, so 9999999999 converts correctly and is then refused by
        // the INT_MAX comparison instead of being cut down by the cast.
        static const QRegularExpression digits(QStringLiteral("^[0-9]{1,10}$"));
        const QString text = parser.value(wait);
        bool ok = digits.match(text).hasMatch();
        const qint64 ms = ok ? text.toLongLong(&ok) : -1;
        if (!ok || ms > INT_MAX) {
            error = QStringLiteral("--wait-ms takes a number of milliseconds (0 or more), not "
                                   "\"%1\"")
                        .arg(text);
            return Action::Invalid;
        }
        options.waitMs = static_cast<int>(ms);
    }
    // isSet() cannot count, but optionNames() lists an option once for each time it was given,
    // under the name that was used. So -v --verbose -vv adds up to 4.
    for (const QString& name : parser.optionNames()) {
        if (name == QLatin1String("v") || name == QLatin1String("verbose"))
            ++options.verbosity;
    }
    options.quiet = parser.isSet(quiet);
    if (options.quiet && options.verbosity > 0) {
        error = QStringLiteral("--quiet and --verbose exclude each other");
        return Action::Invalid;
    }
    // The shell has already split the words: zoai-chat what is Qt arrives as three arguments and
    // becomes "what is Qt" again.
    options.question = parser.positionalArguments().join(QLatin1Char(' '));
    // Standard input is the last resort, and a terminal is left out because the program would sit
    // there waiting without a prompt. trimmed() serves the test alone; a question that has text
    // keeps its outer blanks.
    if (!options.interactive && !options.hasData && options.question.trimmed().isEmpty()
        && !::isatty(STDIN_FILENO)) {
        // The question from a pipe or a file, as it is but for its last line end.
        QByteArray text;
        if (!readStandardInput(text, error))
            return Action::Invalid;
        // Removes all trailing line ends, so "hi\r\n\n" becomes "hi", while line breaks inside the
        // question stay.
        while (text.endsWith('\n') || text.endsWith('\r'))
            text.chop(1);
        options.question = QString::fromLocal8Bit(text);
    }
    // Tested again because the input just read may have been empty or blank. On a terminal, where
    // nothing was read, the same message applies.
    if (!options.interactive && !options.hasData && options.question.trimmed().isEmpty()) {
        error = QStringLiteral("nothing to ask: give a question, --data or --interactive");
        return Action::Invalid;
    }
    return Action::Run;
}

// The text is fixed, so defaults such as 60000 and "chat" repeat the initialisers in ZoCliOptions
// and have to be changed together with them.
QString ZoCliOptions::helpText()
{
    return QStringLiteral(
        "Usage: zoai-chat [options] [question...]\n"
        "Asks the AI assistant service through the zoaichatclient module and prints the answer\n"
        "as it streams in. The host profile says where the service is and who you are.\n"
        "Without a question, --data or --interactive, the question is standard input.\n"
        "\n"
        "Options:\n"
        "  -i, --interactive      a conversation: one question per line, one chat session\n"
        "                         (\"chat_sess_id\") throughout; Ctrl-C stops the answer,\n"
        "                         Ctrl-D leaves. On a terminal the line can be edited and\n"
        "                         the arrows walk the history of questions (see\n"
        "                         ZOAI_CHAT_HISTORY)\n"
        "      --json             print each result as one JSON object per line:\n"
        "                         {\"finished\":...,\"request_id\":...,\"result\":...}\n"
        "      --event-type TEXT  the request's event type (default: chat)\n"
        "      --action TEXT      the request's action (default: chat)\n"
        "      --params JSON      the request's parameters, a JSON object, e.g.\n"
        "                         '{\"use_http\": true, \"api_method\": \"post\",\n"
        "                         \"api_path\": \"/api/v1/chat\"}' (default: the long connection)\n"
        "      --data JSON        the request's data instead of {\"question\": ...}: a JSON\n"
        "                         object or an array; @FILE reads it from FILE, - (or @-)\n"
        "                         from standard input\n"
        "      --reasoning        show a model's reasoning also when stdout is not a terminal:\n"
        "                         on stderr, apart from the answer. On a terminal it is always\n"
        "                         shown, dimmed, before the answer; it is never part of the\n"
        "                         answer's text\n"
        "      --wait-ms MS       give up when no final result has come after MS milliseconds\n"
        "                         (default 60000; 0: only the request's own time-out)\n"
        "  -v, --verbose          the module's log on stderr too, from info level on; twice:\n"
        "                         debug. Without it the log goes only to the profile's [log]\n"
        "                         file\n"
        "  -q, --quiet            no progress on stderr, only errors\n"
        "  -V, --version          print the version and exit\n"
        "  -h, --help             print this help and exit\n"
        "\n"
        "Errors go to stderr as: zoai-chat: error CODE: MSG (request ID)\n"
        "\n"
        "Exit status:\n"
        "  0    success\n"
        "  1    the service answered with an error\n"
        "  2    usage: unknown option, bad value, bad JSON, invalid request parameters (60005),\n"
        "       a request id taken over by another request (60011), a request too large for\n"
        "       the push connection (41301)\n"
        "  3    local configuration: host profile missing or unreadable, a domain or credential\n"
        "       missing, unusable AES key (60010)\n"
        "  4    connection or transport: not connected (401, 50301), connection lost (50302),\n"
        "       network or TLS failure (60006),\n"
        "       undecodable answer (60003, 60004), no usable encryption key (60008, 60009)\n"
        "  5    time-out: no answer in time (500, 60007, --wait-ms)\n"
        "  130  interrupted (Ctrl-C); 143 when terminated (SIGTERM)\n"
        "  141  the answer could not be written: the output was closed (a pipe whose reader\n"
        "       left, as with | head) or failed\n"
        "With --interactive: the status of the last answered question.\n"
        "\n"
        "Environment:\n"
        "  ZOAI_HOST_PROFILE  the host profile (default: ~/.config/zoai/host-profile.ini)\n"
        "  ZOAI_LOG_LEVEL     debug, info, warning, critical or off: the log level, over the\n"
        "                     profile's [log] level\n"
        "  ZOAI_CHAT_HISTORY  the file of the questions asked on a terminal (default:\n"
        "                     $XDG_STATE_HOME/zoai/chat-history, ~/.local/state/zoai/...);\n"
        "                     empty: none is kept. It holds what you typed: it is made\n"
        "                     readable by you only\n"
        "  NO_COLOR           when set, the reasoning is one \"thinking...\" line, not dimmed\n");
}

// Both places marked %1 take the same version, so the tool and the module are reported with one
// number. qVersion() names the Qt library loaded at run time, which can differ from the one
// compiled against.
QString ZoCliOptions::versionText()
{
    return QStringLiteral("zoai-chat %1 (zoaichatclient %1, Qt %2)\n")
        .arg(QLatin1String(ZOAI_CLI_VERSION), QLatin1String(qVersion()));
}
