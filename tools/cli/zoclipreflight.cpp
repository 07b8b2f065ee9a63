/*
 * Checks the host profile in two stages: first that its file can be opened and parsed, then that
 * it holds the keys one request will need. missingKeys() picks the HTTP or the long-connection
 * list from "use_http", and both lists add to the same QStringList, so the user sees all gaps
 * found at once. The key checks read ZoHostProfile::instance(), so the file check has to come
 * first.
 */
#include "zoclipreflight.h"

#include "host/vmolite.h"
#include "host/zocmc.h"
#include "host/zohostprofile.h"

#include <QtCore/QFile>
#include <QtCore/QFileInfo>
#include <QtCore/QSettings>

namespace {

// A value of blanks counts as missing, just like an absent key.
bool has(const QString& key)
{
    return !ZoHostProfile::instance().text(key).trimmed().isEmpty();
}

// "credentials/tcp_sign_key" -> "[credentials] tcp_sign_key"
QString named(const QString& key)
{
    const int slash = key.indexOf(QLatin1Char('/'));
    return QLatin1Char('[') + key.left(slash) + QStringLiteral("] ") + key.mid(slash + 1);
}

void need(QStringList& missing, const QString& key, const char* why)
{
    if (!has(key))
        missing << named(key) + QStringLiteral(" (") + QLatin1String(why) + QLatin1Char(')');
}

bool clientSwitch(const char* name)
{
    return ZoHostProfile::instance().flag(QStringLiteral("zoaichatclient/") + QLatin1String(name));
}

void longConnectionKeys(QStringList& missing, bool intranet)
{
    if (!zort::zocmc::boolValue(
            QStringLiteral("AiPushBizSdk"), QStringLiteral("registerAuthInfo"), nullptr))
        missing << QStringLiteral("[zocmc] AiPushBizSdk.registerAuthInfo=true (push "
                                  "registration is off without it)");
    // The test switch changes which address is needed, so only the one in use is asked for.
    if (clientSwitch("isCopilotLoginBTest"))
        need(missing, QStringLiteral("endpoints/test_login"), "the test push registration");
    else
        need(missing, QStringLiteral("domains/aichatserver"), "the push registration domain");
    // The signed-in user is looked up in a different section on the intranet: session/user_id
    // there, account/user_id elsewhere.
    const QString section = intranet ? QStringLiteral("session/") : QStringLiteral("account/");
    need(missing, section + QStringLiteral("user_id"), "the signed-in user");
    need(missing, section + QStringLiteral("session_id"), "the user's session");
    need(missing, QStringLiteral("credentials/tcp_access_id"), "signs long-connection requests");
    need(missing, QStringLiteral("credentials/tcp_sign_key"), "signs long-connection requests");
}

void httpKeys(QStringList& missing, const QJsonObject& params, bool intranet)
{
    const bool enableV5 = params.value(QStringLiteral("enable_v5")).toBool(false);
    const bool privatization = params.value(QStringLiteral("privatization")).toBool(false);
    const bool apiTest = clientSwitch("isCopilotApiBTest");
    // isCopilotApiBTest selects both the test address and the test credentials; isCopilotTest
    // selects the credentials alone and leaves the address as it is.
    const bool testCredentials = apiTest || clientSwitch("isCopilotTest");
    const QString testApi = QStringLiteral("endpoints/test_api");

    if (intranet) {
        // Either domain will do, so this is one entry naming both instead of two calls of need(),
        // which would ask for each.
        if (!has(QStringLiteral("domains/ai")) && !has(QStringLiteral("domains/root")))
            missing << QStringLiteral("[domains] ai or [domains] root (the intranet AI API)");
    } else if (enableV5) {
        const QString domain = apiTest ? testApi : QStringLiteral("domains/aiapichatserverv5");
        // A non-empty AIServer value makes the domain key unnecessary.
        if (zort::zocmc::value(QStringLiteral("AIServer"), QStringLiteral("value")).isEmpty())
            need(missing, domain, "the AI API of enable_v5 requests");
    } else {
        need(missing, apiTest ? testApi : QStringLiteral("domains/aiapichatserver"),
            "the AI API of HTTP requests");
    }

    // Outside the intranet bodies are encrypted unless "privatization" is true. On the intranet
    // AiIntranetEncry must be supported as well. The result decides whether the AES key and IV are
    // asked for below.
    const bool encrypt
        = (!intranet || zort::zocmc::support(QStringLiteral("AiIntranetEncry"))) && !privatization;
    if (enableV5)
        return; // its body key comes from the service's key service
    need(missing,
        testCredentials ? QStringLiteral("credentials/http_test_access_id")
                        : QStringLiteral("credentials/http_access_id"),
        "signs HTTP requests");
    need(missing,
        testCredentials ? QStringLiteral("credentials/http_test_secret_key")
                        : QStringLiteral("credentials/http_secret_key"),
        "signs HTTP requests");
    if (!encrypt)
        return;
    need(missing,
        testCredentials ? QStringLiteral("credentials/aes_test_key")
                        : QStringLiteral("credentials/aes_key"),
        "encrypts HTTP bodies");
    need(missing,
        testCredentials ? QStringLiteral("credentials/aes_test_iv")
                        : QStringLiteral("credentials/aes_iv"),
        "encrypts HTTP bodies");
}

} // namespace

namespace ZoCliPreflight {

QString profilePath()
{
    // A variable that is set but empty gives an empty path, not the default one;
    // profileFileProblem() reports that case by itself.
    if (qEnvironmentVariableIsSet("ZOAI_HOST_PROFILE"))
        return qEnvironmentVariable("ZOAI_HOST_PROFILE");
    return ZoHostProfile::defaultPath();
}

QString profileFileProblem()
{
    const bool fromEnvironment = qEnvironmentVariableIsSet("ZOAI_HOST_PROFILE");
    const QString path = profilePath();
    if (fromEnvironment && path.isEmpty())
        return QStringLiteral("ZOAI_HOST_PROFILE is empty: there is no host profile to read");
    const QFileInfo info(path);
    const QString shown = QStringLiteral("host profile ") + path
        + (fromEnvironment ? QStringLiteral(" (ZOAI_HOST_PROFILE)") : QString());
    // These checks come before QSettings, which takes a missing file for an empty one and reports
    // no error.
    if (!info.exists()) {
        if (!fromEnvironment)
            return QStringLiteral("no host profile: set ZOAI_HOST_PROFILE or create ") + path;
        return shown + QStringLiteral(" does not exist");
    }
    if (info.isDir())
        return shown + QStringLiteral(" is a folder, not a file");
    // Opening the file tests the access itself and yields the system's reason for the message.
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return shown + QStringLiteral(" cannot be read: ") + file.errorString();
    file.close();
    QSettings settings(path, QSettings::IniFormat);
    if (settings.status() != QSettings::NoError)
        return shown + QStringLiteral(" is not a valid INI file");
    return {};
}

QStringList missingKeys(const QJsonObject& params)
{
    QStringList missing;
    // Asked once and passed on, so that the chosen list uses a single answer for its sections,
    // domains and encryption.
    const bool intranet = vmolite::isSupported(0x40000);
    // A "use_http" that is absent or not a boolean, such as the string "true", selects the long
    // connection.
    if (params.value(QStringLiteral("use_http")).toBool(false))
        httpKeys(missing, params, intranet);
    else
        longConnectionKeys(missing, intranet);
    return missing;
}

} // namespace ZoCliPreflight
