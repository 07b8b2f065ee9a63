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
    QByteArray eventType = "chat";
    QByteArray action = "chat";
    QJsonObject params;
    bool hasData = false;
    QJsonValue data; ///< with hasData: an object or an array
    QString question; ///< the positional arguments, joined by spaces
    int waitMs = 60000; ///< 0: no limit of the client's own
    int verbosity = 0; ///< how often --verbose was given
    bool quiet = false;

    /// Reads arguments (the first one names the program). Invalid sets error to the reason.
    static Action parse(const QStringList& arguments, ZoCliOptions& options, QString& error);
    static QString helpText();
    static QString versionText();
};
