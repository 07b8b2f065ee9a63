// The host runtime's readers of outside text: JSON text to an object, and the host profile read
// from an INI file. The input is used both ways: as JSON text, and as the content of a profile
// file.
//
// Checked: JSON that converts to an object gives compact text that converts back to an object
// with as many members, a fixed point from then on; a profile either loads or is refused with
// the old values kept, and every loaded key can be read in each of the profile's forms.
#include "host/jsonhelper.h"
#include "host/zohostprofile.h"

#include <QtCore/QByteArray>
#include <QtCore/QCoreApplication>
#include <QtCore/QFile>
#include <QtCore/QJsonObject>
#include <QtCore/QString>
#include <QtCore/QStringList>
#include <QtCore/QTemporaryDir>
#include <QtCore/QtGlobal>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace {

// Qt's own warnings about odd input (QSettings on an empty key, and the like) only slow the run
// down; critical and fatal messages still reach stderr.
void quietQtMessages(QtMsgType type, const QMessageLogContext&, const QString& message)
{
    if (type == QtCriticalMsg || type == QtFatalMsg)
        std::fprintf(stderr, "%s\n", qUtf8Printable(message));
    if (type == QtFatalMsg)
        std::abort();
}

QTemporaryDir* g_dir = nullptr;

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_host_json: %s\n", what);
    std::abort();
}

void checkJson(const QByteArray& input)
{
    // The first pass may normalise: Qt writes integers beyond 2^53 as their nearest double, and
    // orders keys holding NUL characters differently once they have been through its writer.
    // From then on the object is a fixed point.
    const QJsonObject object = JsonHelper::convertByteArrayToQJson(input);
    const QString text = JsonHelper::convertQJsonToString(object);
    const QJsonObject reread = JsonHelper::convertStringToQJson(text);
    if (reread.size() != object.size())
        fail("JSON round trip lost members");
    const QString again = JsonHelper::convertQJsonToString(reread);
    if (JsonHelper::convertByteArrayToQJson(again.toUtf8()) != reread)
        fail("JSON round trip changed the object");
}

void checkProfile(const QByteArray& input)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    profile.clear();
    profile.setValue(QStringLiteral("fuzz/marker"), QStringLiteral("kept"));

    const QString path = g_dir->filePath(QStringLiteral("host-profile.ini"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            fail("cannot write the profile file");
        file.write(input);
    }
    if (!profile.load(path)) {
        if (profile.text(QStringLiteral("fuzz/marker")) != QLatin1String("kept"))
            fail("a refused profile changed the values");
        return;
    }
    if (profile.path().isEmpty())
        fail("a loaded profile has no path");
    // Every section and key the reader found answers in each form without harm.
    QStringList sections { QStringLiteral("General") };
    for (const char* name :
        { "log", "tls", "domains", "switches", "credentials", "account", "users" })
        sections << QString::fromLatin1(name);
    for (const QString& section : sections) {
        for (const QString& key : profile.childKeys(section)) {
            const QString full = section + QLatin1Char('/') + key;
            if (!profile.contains(full))
                fail("a listed key is not contained");
            (void)profile.text(full);
            (void)profile.flag(full, true);
            (void)profile.integer(full, 7);
            (void)profile.filePath(full);
        }
    }
    profile.clear();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    (void)argc;
    (void)argv;
    qputenv("ZOAI_HOST_PROFILE", QByteArray());
    qInstallMessageHandler(quietQtMessages);
    static int appArgc = 1;
    static char appName[] = "fuzz_host_json";
    static char* appArgv[] = { appName, nullptr };
    static QCoreApplication app(appArgc, appArgv);
    static QTemporaryDir dir;
    if (!dir.isValid())
        fail("no temporary folder");
    g_dir = &dir;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    checkJson(input);
    checkProfile(input);
    return 0;
}
