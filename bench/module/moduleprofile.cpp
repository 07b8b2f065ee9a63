/*
 * Fills the in-memory host profile that the module reads its settings from. Both use functions go
 * through common(), which points the HTTP domains at one server, sets the credentials and resets
 * logging to off and the transport to curl. So setLog() and setTransport() have to come after
 * them, or their choice is lost.
 */
#include "moduleprofile.h"

#include "host/zodcinfoc.h"
#include "host/zohostprofile.h"
#include "host/zohosttls.h"
#include "host/zoxlogger.h"

#include <QtCore/QTemporaryDir>

namespace perf {

namespace {

void setText(const char* key, const QString& value)
{
    ZoHostProfile::instance().setValue(QLatin1String(key), value);
}

void common(const QString& baseUrl)
{
    qunsetenv("ZOAI_HTTP_TRANSPORT");
    setText("domains/aiapichatserver", baseUrl);
    // Both domain keys get the same URL, so a single server takes the requests of either one.
    setText("domains/aiapichatserverv5", baseUrl);
    setText("account/user_id", QLatin1String(kUser));
    setText("account/session_id", QLatin1String(kSession));
    setText("credentials/http_access_id", QLatin1String(kHttpAccessId));
    setText("credentials/http_secret_key", QLatin1String(kHttpSecretKey));
    setText("credentials/aes_key", QLatin1String(kAesKey));
    setText("credentials/aes_iv", QLatin1String(kAesIv));
    setText("tls/ca_file", QStringLiteral(ZOAI_TEST_CERT_DIR "/ca.pem"));
    setText("log/stderr", QStringLiteral("false"));
    ZoHostTls::applyToDefaultConfiguration();
    ModuleProfile::setLog(ModuleProfile::Log::Off);
    ModuleProfile::setTransport("curl");
}

QTemporaryDir& logDir()
{
    // Made on the first call, so a run that stays at Log::Off creates no folder; QTemporaryDir
    // removes it with its files at exit.
    static QTemporaryDir dir;
    return dir;
}

} // namespace

void ModuleProfile::useService(const QString& baseUrl)
{
    common(baseUrl);
    ZoHostProfile& profile = ZoHostProfile::instance();
    setText("domains/aichatserver", baseUrl);
    profile.setValue(QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), true);
    setText("credentials/tcp_access_id", QLatin1String(kTcpAccessId));
    setText("credentials/tcp_sign_key", QLatin1String(kTcpSignKey));
    setText("plugins/root", QStringLiteral(ZOAI_PLUGIN_ROOT));
}

void ModuleProfile::useHttpServer(const QString& baseUrl)
{
    common(baseUrl);
}

void ModuleProfile::setLog(Log log)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    if (log == Log::InfoToFiles) {
        setText("log/level", QStringLiteral("info"));
        setText("log/file", logDir().filePath(QStringLiteral("zoai.log")));
    } else {
        setText("log/level", QStringLiteral("off"));
        // A path left from an earlier InfoToFiles turn would otherwise stay in the profile.
        profile.remove(QStringLiteral("log/file"));
    }
    // Tested apart from the level: UsageFile takes the else branch both times, giving level off,
    // no log/file, but a telemetry/file.
    if (log == Log::Off)
        profile.remove(QStringLiteral("telemetry/file"));
    else
        setText("telemetry/file", logDir().filePath(QStringLiteral("telemetry.jsonl")));
}

void ModuleProfile::flushLog()
{
    ZoxLogger::flush();
    ZoDcInfoC::flush();
}

void ModuleProfile::setTransport(const char* transport)
{
    setText("http/transport", QLatin1String(transport));
}

} // namespace perf
