// zoai-chat: asks the AI assistant service through the module's public interface and prints the
// answer as it streams in, like curl and the common AI command-line tools do. The program is the
// host here: it provides the application object whose services (account, domains, push SDK
// location...) come from the host profile. zoai-chat --help lists the options and exit codes.
#include "host/zocoreapplication.h"
#include "host/zohostprofile.h"
#include "host/zoxlogger.h"
#include "zocliconversation.h"
#include "zocliexitcode.h"
#include "zoclioptions.h"
#include "zoclipreflight.h"
#include "zoclisignals.h"

#include <QtCore/QStringList>
#include <csignal>
#include <cstdio>
#include <zoaichatclient/IZoAiChatClient.h>

namespace {

void say(const QString& text)
{
    std::fputs(qUtf8Printable(QStringLiteral("zoai-chat: ") + text + QLatin1Char('\n')), stderr);
}

// The module's log goes to the profile's [log] file, and to stderr only when asked with
// --verbose: otherwise its warnings (late answers, a request given up) would come between and
// after the program's own error lines, and over the prompt.
void setUpLogging(const ZoCliOptions& options)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.setValue(QStringLiteral("log/stderr"), options.verbosity > 0);
    if (options.verbosity >= 2)
        profile.setValue(QStringLiteral("log/stderr_level"), QStringLiteral("debug"));
    else if (options.verbosity == 1)
        profile.setValue(QStringLiteral("log/stderr_level"), QStringLiteral("info"));
}

} // namespace

int main(int argc, char** argv)
{
    // A reader that goes away (| head) is seen as a failed write, and named by the exit status.
    std::signal(SIGPIPE, SIG_IGN);
    QStringList arguments;
    for (int i = 0; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);
    ZoCliOptions options;
    QString problem;
    switch (ZoCliOptions::parse(arguments, options, problem)) {
    case ZoCliOptions::Action::Help:
        std::fputs(qUtf8Printable(ZoCliOptions::helpText()), stdout);
        return ZoCliExitCode::Success;
    case ZoCliOptions::Action::Version:
        std::fputs(qUtf8Printable(ZoCliOptions::versionText()), stdout);
        return ZoCliExitCode::Success;
    case ZoCliOptions::Action::Invalid:
        say(QStringLiteral("error: ") + problem);
        say(QStringLiteral("try zoai-chat --help"));
        return ZoCliExitCode::Usage;
    case ZoCliOptions::Action::Run:
        break;
    }

    // Before anything reads the profile: a profile that cannot be read is named now, not after
    // a time-out.
    problem = ZoCliPreflight::profileFileProblem();
    if (!problem.isEmpty()) {
        say(QStringLiteral("error: ") + problem);
        return ZoCliExitCode::Configuration;
    }
    setUpLogging(options);

    ZoCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zoai-chat"));
    const QStringList missing = ZoCliPreflight::missingKeys(options.params);
    if (!missing.isEmpty()) {
        for (const QString& key : missing)
            say(QStringLiteral("error: host profile %1 lacks %2")
                    .arg(ZoCliPreflight::profilePath(), key));
        return ZoCliExitCode::Configuration;
    }

    ZoCliSignals signalPipe;
    IZoAiChatClient* client = CreateChatClient();
    int code = ZoCliExitCode::Success;
    {
        ZoCliConversation conversation(client, options);
        QObject::connect(&conversation, &ZoCliConversation::sigFinished, &app,
            &QCoreApplication::quit, Qt::QueuedConnection);
        QObject::connect(
            &signalPipe, &ZoCliSignals::sigReceived, &conversation, [&](int signalNumber) {
                // Leaving may take a moment (the client is given back, the log written): a
                // second Ctrl-C ends the program at once.
                if (!options.interactive)
                    signalPipe.letNextInterruptKill();
                conversation.onSignal(signalNumber);
            });
        QTimer::singleShot(0, &conversation, &ZoCliConversation::start);
        app.exec();
        code = conversation.exitCode();
    }
    DestroyChatClient(client);
    // What the event loop would still do: the engine goes with its last reference.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    ZoxLogger::flush();
    return code;
}
