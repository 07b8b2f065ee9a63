#pragma once

#include <QtCore/QDateTime>
#include <QtCore/QString>

/// One usage event of the data-collection service, before it becomes text fields. The member
/// names are the event's keys.
struct UsageRecord
{
    QString ver = QStringLiteral("1.2.1");
    /// The sampling probability actually used.
    qint32 pb = 1;
    /// Filled with the library file's base name when empty.
    QString module;
    /// Filled with the module version when empty.
    QString module_ver;
    qint64 time = QDateTime::currentMSecsSinceEpoch();
    QString component;
    /// "server" for the acceptance event, "client" for all others.
    QString role;
    QString request_id;
    QString action;
    quint64 size = 0;
    bool use_http = false;
    QString api_path;
    QString api_method;
    /// "" or "system".
    QString proxy_type;
};

/// A request handed to a transport ("copilot_sdksend").
struct UsageSendRecord : UsageRecord
{
    /// The engine's last known long-connection status, in decimal.
    QString connection_state;
    QString invoke_type = QStringLiteral("local");
};

/// Something received ("copilot_sdkreceive").
struct UsageReceiveRecord : UsageRecord
{
    /// "received", "finishedByServer", "finishedByClient", "errorByServer", "errorByClient" or
    /// "timeout".
    QString status;
    QString error_code;
    QString error_msg;
    /// Number of result sections, or 1.
    quint64 count = 1;
};
