#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QJsonObject>
#include <QtCore/QJsonValue>
#include <QtCore/QString>
#include <QtCore/QStringList>

/// The command line of zoai-chat, read and checked.
struct ZoCliOptions
{
    enum class Action { Run, Help, Version, Invalid };

    bool interactive = false;
    bool json = false;
    bool showReasoning = false; ///< a model's reasoning also when stdout is not a terminal
    QByteArray eventType = "chat";
    QByteArray action = "chat";
    QJsonObject params;
    bool hasData = false;
    QJsonValue data; ///< with hasData: an object or an array
    /// The positional arguments, joined by spaces; without them, no --data and no --interactive,
    /// standard input when it is not a terminal.
    QString question;
    int waitMs = 60000; ///< 0: no limit of the client's own
    int verbosity = 0; ///< how often --verbose was given
    bool quiet = false;

    /// Reads arguments (the first one names the program), and the files and the standard input
    /// they name. Invalid sets error to the reason.
    static Action parse(const QStringList& arguments, ZoCliOptions& options, QString& error);
    static QString helpText();
    static QString versionText();
};
