#pragma once

#include "host/zologsettings.h"

#include <QtCore/QLoggingCategory>
#include <QtCore/QString>

/// Internal: the host logger's Qt logging categories, one per subsystem, and the subsystem of a
/// ZoxLogger line. Not exported.
///
///   zoai.api       the exported functions, the client facade and the hand-over of results
///   zoai.engine    the request engine: registry, sections, answers, time-outs
///   zoai.push      envelope, signing, push agent, push SDK loading and registration ("pelwork")
///   zoai.http      the HTTP road: requests, cookies, proxies, answers and event streams
///   zoai.security  payload encryption and the RSA key manager
///   zoai.env       settings, switches, cloud configuration, identifiers, proxy choice
///   zoai.pushsdk   the push SDK plug-in (category "ZoAiPushSdk")
///   zoai.host      this host runtime (category "zoaihost")
///   zoai.client    any other line of the client library
///
/// A ZoxLogger line finds its subsystem by its category ("pelwork", "ZoAiPushSdk", "zoaihost")
/// and otherwise by the qualified function name its message starts with.
///
/// Which levels are on follows the log settings. When QT_LOGGING_RULES is set in the environment,
/// Qt's rules win for every category and type they name (zoai.http.debug=true, zoai.*=false);
/// Qt then applies its other rule sources too (qtlogging.ini files, setFilterRules).
class ZoLogCategories
{
public:
    enum Subsystem { Api, Engine, Push, Http, Security, Env, PushSdk, Host, Client, Count };

    /// Creates the categories and installs the category filter; later calls do nothing.
    static void setUp();
    static const QLoggingCategory& category(Subsystem subsystem);
    static Subsystem forLine(const QString& category, const QString& message);
    /// The subsystem of a Qt category name, or Count for a name that is not ours.
    static Subsystem forName(const char* name);

    /// Switches every category on for the types that a destination at base takes.
    static void apply(ZoLogSettings::Level base);
    /// Whether a destination that takes base and above takes a line of type from subsystem.
    static bool allows(Subsystem subsystem, QtMsgType type, ZoLogSettings::Level base);
    /// Whether any category is on for lines of type.
    static bool anyEnabled(QtMsgType type);
};
