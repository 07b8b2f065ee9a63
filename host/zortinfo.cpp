/*
 * Answers product questions from the host profile, with a built-in or system fallback where a
 * blank value would be of no use; the channel has none and may come back empty.
 */
#include "host/zortinfo.h"

#include "host/zohostprofile.h"

#include <QtCore/QLocale>
#include <QtCore/QStandardPaths>

namespace zort {

QString info::version()
{
    // Trimmed before the test, so a value of nothing but spaces also gets the default.
    const QString v = ZoHostProfile::instance().text(QStringLiteral("product/version")).trimmed();
    return v.isEmpty() ? QStringLiteral("1.0.0.0") : v;
}

QString product::distribNumber()
{
    return ZoHostProfile::instance().text(QStringLiteral("product/channel")).trimmed();
}

QString i18n::uiLanguage(bool full)
{
    QString lang = ZoHostProfile::instance().text(QStringLiteral("product/ui_language")).trimmed();
    if (lang.isEmpty())
        lang = QLocale::system().name();
    if (!full) {
        // Cuts at the first separator of either style: "zh_CN" and "zh-Hans-CN" both become "zh",
        // while a name without one stays whole.
        for (int i = 0; i < lang.size(); ++i) {
            if (lang.at(i) == QLatin1Char('_') || lang.at(i) == QLatin1Char('-')) {
                lang.truncate(i);
                break;
            }
        }
    }
    return lang;
}

QString appName()
{
    const QString name
        = ZoHostProfile::instance().text(QStringLiteral("product/app_name")).trimmed();
    return name.isEmpty() ? QStringLiteral("zoai") : name;
}

QString dirs::velmorHome()
{
    QString home = ZoHostProfile::instance().filePath(QStringLiteral("product/home"));
    if (!home.isEmpty())
        return home;
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation)
        + QLatin1String("/zoai");
}

} // namespace zort
