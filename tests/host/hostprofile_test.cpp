// The host profile: loading an INI file, the keys each service reads, and the defaults of
// missing keys.
#include "host/vmocollect.h"
#include "host/vmolite.h"
#include "host/zocccommonsettings.h"
#include "host/zocmc.h"
#include "host/zodcinfocdetail.h"
#include "host/zodeployment.h"
#include "host/zodomainmgr.h"
#include "host/zofpccomb.h"
#include "host/zopluginssettings.h"
#include "host/zortinfo.h"
#include "host/zosession.h"
#include "host/zoxuseragentutil.h"
#include "hostfixture.h"

#include <QtCore/QFile>
#include <QtCore/QJsonArray>
#include <QtCore/QJsonObject>
#include <QtCore/QSettings>
#include <QtCore/QTemporaryDir>
#include <thread>
#include <type_traits>
#include <vector>

namespace {

// The tests of this fixture share one way to a profile: write INI text into the temporary folder,
// then load it. Tests that load nothing depend on starting with an empty profile, and values they
// set stay in memory.
class ProfileTest : public HostTest
{
protected:
    // The file name is the same on each call and the old content is cut off, so a second call in
    // one test replaces the first profile. The checks here are EXPECT and not ASSERT, because
    // ASSERT leaves the function with a plain return, which does not compile where a value is
    // returned.
    QString writeProfile(const QByteArray& text)
    {
        QString path = dir.filePath(QStringLiteral("host-profile.ini"));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(text);
        // Closing flushes the buffered text, so that the profile reads the complete file when the
        // caller loads it.
        f.close();
        return path;
    }

    // Holds the profile and the files it names. The folder is deleted with the fixture object, and
    // since each test gets its own object, no file passes from one test to the next.
    QTemporaryDir dir;
};

// A section and a key are addressed together as section/key, for example zocmc/AIServer.value. The
// values differ between similar keys, such as user_id u-100 under account and intra-7 under
// session, so that a service reading the wrong section is noticed. The two cloud entries are
// written differently on purpose: one bare, one as quoted text.
const QByteArray kProfile = R"ini(
[domains]
aiapichatserverv5=https://ai5.example.test/v5
aiapichatserver=https://ai.example.test
ai=https://intra.example.test/ai
root=https://intra.example.test
aichatserver=https://push.example.test

[features]
intranet=true

[zocmc]
HeaderContainsCsrf=true
AiIntranetEncry=false
AIServer.value=https://aiserver.example.test
PluginPlatformProductName.value=qel
AiPushBizSdk.registerAuthInfo=true

[cloud]
45946={"close_connection_timeout": 5, "report_probability": 7}
128.67952="{\"is_open_proxy\": false, \"list\": [1, 2]}"

[account]
user_id=u-100
session_id=sid-abc
user_type=3
nick_name=Ada

[session]
user_id=intra-7
user_name=ada
cookie="csrf=tok123; qel_sid=s-9"
session_id=s-9

[device]
hdid=H1
hdid2=H2
hdid3=H3
uuid=U1
collect_detail_6=detail, with comma

[product]
version=12.1.0.17
channel=00042
ui_language=zh_CN
app_name=zoai-test
home=suite-home

[credentials]
tcp_access_id=tcpid
http_access_id=prod-id
http_test_access_id=test-id
aes_key=QUJDREVGR0hJSktMTU5PUFFSU1RVVldYWVphYmNkZWY=
aes_test_iv=0123456789abcdef

[endpoints]
test_api=https://api.test.example.test
test_login=https://login.test.example.test

[zoaichatclient]
isCopilotTest=true
isCopilotApiBTest=0

[common]
usingVmosidEnabled=false

[accountsdk]
enableGlobalNetworkProxy=yes
)ini";

TEST_F(ProfileTest, LoadsEveryServiceKeyFromAnIniFile)
{
    // ASSERT ends the test here if loading fails, since each later check would then only report a
    // default.
    ASSERT_TRUE(ZoHostProfile::instance().load(writeProfile(kProfile)));
    EXPECT_EQ(ZoHostProfile::instance().path(), dir.filePath(QStringLiteral("host-profile.ini")));

    ZoDomainMgr domains;
    EXPECT_EQ(domains.getDomainUrl(QStringLiteral("aiapichatserverv5")),
        QStringLiteral("https://ai5.example.test/v5"));
    EXPECT_EQ(domains.getDomainUrl(QStringLiteral("aichatserver")),
        QStringLiteral("https://push.example.test"));
    // With an empty profile the same call gives false, so this true comes from the file.
    EXPECT_TRUE(vmolite::isSupported(0x40000));
    EXPECT_FALSE(vmolite::isSupported(0x20000));

    EXPECT_TRUE(zort::zocmc::support(QStringLiteral("HeaderContainsCsrf")));
    EXPECT_FALSE(zort::zocmc::support(QStringLiteral("AiIntranetEncry")));
    // The two arguments are joined with a dot to form the key: AIServer and value read
    // AIServer.value in the zocmc section.
    EXPECT_EQ(zort::zocmc::value(QStringLiteral("AIServer"), QStringLiteral("value")),
        QStringLiteral("https://aiserver.example.test"));
    // Starts as false, so that true afterwards proves the call has written it.
    bool ok = false;
    EXPECT_TRUE(zort::zocmc::boolValue(
        QStringLiteral("AiPushBizSdk"), QStringLiteral("registerAuthInfo"), &ok));
    EXPECT_TRUE(ok);

    EXPECT_EQ(zort::info::version(), QStringLiteral("12.1.0.17"));
    // The channel is handled as text. Read as a number, 00042 would lose its zeros and become 42.
    EXPECT_EQ(zort::product::distribNumber(), QStringLiteral("00042"));
    EXPECT_EQ(zort::i18n::uiLanguage(true), QStringLiteral("zh_CN"));
    // With false the region is dropped, so zh_CN becomes zh.
    EXPECT_EQ(zort::i18n::uiLanguage(false), QStringLiteral("zh"));
    EXPECT_EQ(zort::appName(), QStringLiteral("zoai-test"));
    // A relative folder is taken from the profile's own folder, never the working directory.
    EXPECT_EQ(zort::dirs::velmorHome(), dir.filePath(QStringLiteral("suite-home")));

    // The device ids are spread over two classes, and each has its own value in the profile, so a
    // getter that reads its neighbour's key fails.
    EXPECT_EQ(ZoDcInfoCDetail::getHdid(), QStringLiteral("H1"));
    EXPECT_EQ(ZoxUserAgentUtil::getHDID2(), QStringLiteral("H2"));
    EXPECT_EQ(ZoDcInfoCDetail::getHdid3(), QStringLiteral("H3"));
    EXPECT_EQ(ZoDcInfoCDetail::getUuid(), QStringLiteral("U1"));
    ZoSysString detail = nullptr;
    // The number picks the key: 6 reads collect_detail_6. Zero means success, and the string then
    // belongs to the caller, who has to free it.
    ASSERT_EQ(_vmo_GetCollectDetail(6, &detail), 0);
    // In an INI file a bare comma separates list items, so this text is only complete if the parts
    // are joined again.
    EXPECT_EQ(ZoSysStringToQString(detail), QStringLiteral("detail, with comma"));
    ZoSysFreeString(detail);

    EXPECT_EQ(ZoDeployment::tcpAccessId(), QStringLiteral("tcpid"));
    // The bool picks the key: false reads http_access_id and true reads http_test_access_id. The
    // AES calls below follow the same pattern.
    EXPECT_EQ(ZoDeployment::httpAccessId(false), QStringLiteral("prod-id"));
    EXPECT_EQ(ZoDeployment::httpAccessId(true), QStringLiteral("test-id"));
    // The key is handed out as the text in the profile, with all its 44 characters.
    EXPECT_EQ(ZoDeployment::aesKey(false).size(), 44);
    EXPECT_EQ(ZoDeployment::aesIv(true), QStringLiteral("0123456789abcdef"));
    EXPECT_EQ(ZoDeployment::testApiEndpoint(), QStringLiteral("https://api.test.example.test"));
    EXPECT_EQ(ZoDeployment::testLoginEndpoint(), QStringLiteral("https://login.test.example.test"));

    zort::ZoPluginsSettings plugins(zort::ZoPluginsSettings::UserScope);
    plugins.beginGroup(QStringLiteral("zoaichatclient"));
    EXPECT_TRUE(plugins.value(QStringLiteral("isCopilotTest"), false).toBool());
    // The default is the opposite of the stored 0, so false can only come from the file. The next
    // key is missing from the profile and gives its default.
    EXPECT_FALSE(plugins.value(QStringLiteral("isCopilotApiBTest"), true).toBool());
    EXPECT_FALSE(plugins.value(QStringLiteral("isCopilotLoginBTest"), false).toBool());
    plugins.endGroup();

    ZoCCCommonSettings common(false);
    // The second argument is the default. It is true here, so the false must have been read from
    // the common section.
    EXPECT_FALSE(common.value(QStringLiteral("usingVmosidEnabled"), true, false).toBool());

    ZoSession session;
    UserInfo info;
    session.fillUserInfo(info);
    EXPECT_TRUE(session.isLoggedIn());
    // The session takes its user from the session section. The user of the account section, u-100,
    // must not appear here.
    EXPECT_EQ(info.userId, QStringLiteral("intra-7"));
    EXPECT_EQ(info.userName, QStringLiteral("ada"));
    EXPECT_EQ(info.sessionId, QStringLiteral("s-9"));
    EXPECT_EQ(info.cookie, QStringLiteral("csrf=tok123; qel_sid=s-9"));
    // The value runs from the key to the next semicolon: csrf=tok123; qel_sid=s-9 gives tok123.
    EXPECT_EQ(
        domains.parseKeyFromCookie(info.cookie, QStringLiteral("csrf=")), QStringLiteral("tok123"));
}

TEST_F(ProfileTest, CloudEntriesKeepJsonTextWithCommasAndQuotes)
{
    ASSERT_TRUE(ZoHostProfile::instance().load(writeProfile(kProfile)));
    ZoFpccomb* comb = ZoFpccomb::getInstance();
    ASSERT_NE(comb, nullptr);

    // Written without quotes: QSettings alone would split it at the comma and drop the quotes.
    const auto client = comb->getData(45946);
    ASSERT_TRUE(client);
    // Checked with ASSERT because at(0) on an empty list is not allowed.
    ASSERT_EQ(client->children.size(), 1);
    // The text is compared character by character, including the space after the comma, so parsing
    // and writing the JSON again in compact form would not pass.
    EXPECT_EQ(client->children.at(0)->jsonText(),
        QStringLiteral(R"({"close_connection_timeout": 5, "report_probability": 7})"));
    EXPECT_EQ(client->children.at(0)
                  ->jsonValue()
                  .toObject()
                  .value(QStringLiteral("report_probability"))
                  .toInt(),
        7);

    // Written as a quoted INI text with escaped quotes.
    const auto sdk = comb->getData(128, 67952);
    // Two numbers address a key joined with a dot: 128 and 67952 read 128.67952.
    ASSERT_TRUE(sdk);
    ASSERT_EQ(sdk->children.size(), 1);
    const QJsonObject o = sdk->children.at(0)->jsonValue().toObject();
    // The default is true, so a missing or non-boolean member would fail instead of passing as
    // false.
    EXPECT_FALSE(o.value(QStringLiteral("is_open_proxy")).toBool(true));
    EXPECT_EQ(o.value(QStringLiteral("list")).toArray().size(), 2);

    EXPECT_FALSE(comb->getData(99));
    // The entry 45946 exists, but asking for it with a second number does not fall back to it.
    EXPECT_FALSE(comb->getData(45946, 1));
}

TEST_F(ProfileTest, CloudEntryFromFileAndEmptyEntry)
{
    // The file lies beside the profile and is named there without a folder, so the name has to be
    // resolved against the profile's folder.
    QFile json(dir.filePath(QStringLiteral("client.json")));
    ASSERT_TRUE(json.open(QIODevice::WriteOnly));
    json.write(R"({"close_connection_timeout": 0})");
    // Without closing, the text could still be in the buffer when the profile reads the file.
    json.close();
    ASSERT_TRUE(ZoHostProfile::instance().load(
        writeProfile("[cloud]\n45946_file=client.json\n128.67952=\"\"\n")));

    const auto client = ZoFpccomb::getInstance()->getData(45946);
    ASSERT_TRUE(client);
    ASSERT_EQ(client->children.size(), 1);
    // Zero is a real setting here. The default of -1 keeps it apart from a missing member, which
    // would otherwise also read as 0.
    EXPECT_EQ(client->children.at(0)
                  ->jsonValue()
                  .toObject()
                  .value(QStringLiteral("close_connection_timeout"))
                  .toInt(-1),
        0);

    // Present but empty: an entry without items (callers warn about an empty child list).
    const auto sdk = ZoFpccomb::getInstance()->getData(128, 67952);
    ASSERT_TRUE(sdk);
    // A missing entry gives a null result instead, as the lookups of unknown numbers in the test
    // above show, so callers can tell empty from absent.
    EXPECT_TRUE(sdk->children.isEmpty());
}

TEST_F(ProfileTest, MissingKeysGiveTheDocumentedDefaults)
{
    ZoDomainMgr domains;
    for (const char* key : { "aiapichatserverv5", "aiapichatserver", "ai", "root", "aichatserver" })
        EXPECT_TRUE(domains.getDomainUrl(QLatin1String(key)).isEmpty()) << key;
    EXPECT_FALSE(vmolite::isSupported(0x40000));
    EXPECT_FALSE(zort::zocmc::support(QStringLiteral("HeaderContainsCsrf")));
    EXPECT_TRUE(zort::zocmc::value(QStringLiteral("AIServer"), QStringLiteral("value")).isEmpty());
    bool ok = true;
    EXPECT_FALSE(zort::zocmc::boolValue(
        QStringLiteral("AiPushBizSdk"), QStringLiteral("registerAuthInfo"), &ok));
    EXPECT_FALSE(ok);
    EXPECT_FALSE(zort::zocmc::boolValue(
        QStringLiteral("AiPushBizSdk"), QStringLiteral("registerAuthInfo"), nullptr));

    EXPECT_EQ(zort::info::version(), QStringLiteral("1.0.0.0"));
    EXPECT_TRUE(zort::product::distribNumber().isEmpty());
    EXPECT_EQ(zort::appName(), QStringLiteral("zoai"));
    EXPECT_FALSE(zort::i18n::uiLanguage(true).isEmpty());
    EXPECT_FALSE(zort::dirs::velmorHome().isEmpty());

    EXPECT_TRUE(ZoDcInfoCDetail::getHdid().isEmpty());
    EXPECT_TRUE(ZoxUserAgentUtil::getHDID2().isEmpty());
    std::remove_pointer_t<ZoSysString> junk[] = { 'x', 0 }; // the platform's 16-bit characters
    ZoSysString detail = junk; // must be reset to null
    EXPECT_NE(_vmo_GetCollectDetail(6, &detail), 0);
    EXPECT_EQ(detail, nullptr);
    EXPECT_EQ(_vmo_GetCollectDetail(6, nullptr), -1);

    EXPECT_TRUE(ZoDeployment::tcpSignKey().isEmpty());
    EXPECT_TRUE(ZoDeployment::httpSecretKey(false).isEmpty());
    EXPECT_TRUE(ZoDeployment::aesKey(true).isEmpty());
    EXPECT_TRUE(ZoDeployment::testLoginEndpoint().isEmpty());

    zort::ZoPluginsSettings plugins(zort::ZoPluginsSettings::UserScope);
    plugins.beginGroup(QStringLiteral("zoaichatclient"));
    EXPECT_FALSE(plugins.value(QStringLiteral("isCopilotTest"), false).toBool());
    // The caller's default stands for a missing key.
    ZoCCCommonSettings common(false);
    EXPECT_TRUE(common.value(QStringLiteral("usingVmosidEnabled"), true, false).toBool());

    EXPECT_FALSE(ZoFpccomb::getInstance()->getData(45946));
    ZoSession session;
    EXPECT_FALSE(session.isLoggedIn());
}

TEST_F(ProfileTest, SwitchSpellings)
{
    // One spelling with the default passed to flag() and the answer it must give.
    struct Case
    {
        const char* text;
        bool def;
        bool expected;
    };
    // The readable spellings are paired with the opposite default, so the answer cannot come from
    // the default. An empty text counts as off and not as missing: with default true it gives
    // false. The unknown word appears with both defaults and returns each of them unchanged.
    const Case cases[] = {
        { "true", false, true },
        { "TRUE", false, true },
        { "1", false, true },
        { "yes", false, true },
        { "on", false, true },
        { "false", true, false },
        { "0", true, false },
        { "no", true, false },
        { "off", true, false },
        { "", true, false },
        { "maybe", true, true },
        { "maybe", false, false },
    };
    for (const Case& c : cases) {
        // Each round overwrites the same key, so nothing has to be cleared between the cases.
        ZoHostProfile::instance().setValue(
            QStringLiteral("zocmc/Switch"), QString::fromLatin1(c.text));
        EXPECT_EQ(ZoHostProfile::instance().flag(QStringLiteral("zocmc/Switch"), c.def), c.expected)
            << c.text;
    }
    // An unreadable value is "not ok" rather than silently false.
    bool ok = true;
    ZoHostProfile::instance().setValue(
        QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), QStringLiteral("maybe"));
    EXPECT_FALSE(zort::zocmc::boolValue(
        QStringLiteral("AiPushBizSdk"), QStringLiteral("registerAuthInfo"), &ok));
    EXPECT_FALSE(ok);
    // This time a real bool is stored instead of text. The returned value is false as before, and
    // only ok tells a stored false from an unreadable value.
    ZoHostProfile::instance().setValue(
        QStringLiteral("zocmc/AiPushBizSdk.registerAuthInfo"), false);
    EXPECT_FALSE(zort::zocmc::boolValue(
        QStringLiteral("AiPushBizSdk"), QStringLiteral("registerAuthInfo"), &ok));
    EXPECT_TRUE(ok);
}

TEST_F(ProfileTest, LoadReplacesValuesAndAFailedLoadKeepsThem)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    // Set before loading, to show that load() replaces the whole set: domains/ai is not in the new
    // file and must be gone afterwards, not merged with it.
    profile.setValue(QStringLiteral("domains/ai"), QStringLiteral("https://old.example.test"));
    ASSERT_TRUE(profile.load(writeProfile("[domains]\nroot=https://new.example.test\n")));
    EXPECT_FALSE(profile.contains(QStringLiteral("domains/ai")));
    EXPECT_EQ(
        profile.text(QStringLiteral("domains/root")), QStringLiteral("https://new.example.test"));

    // A failed load returns false and leaves the earlier values in place, so a caller can go on
    // with the old profile.
    EXPECT_FALSE(profile.load(dir.filePath(QStringLiteral("missing.ini"))));
    EXPECT_EQ(
        profile.text(QStringLiteral("domains/root")), QStringLiteral("https://new.example.test"));

    // In-memory changes never reach the file.
    profile.setValue(QStringLiteral("domains/root"), QStringLiteral("https://memory.example.test"));
    // Reads the file by itself, past the profile object, to see what is stored there after the
    // change in memory.
    QSettings onDisk(profile.path(), QSettings::IniFormat);
    EXPECT_EQ(onDisk.value(QStringLiteral("domains/root")).toString(),
        QStringLiteral("https://new.example.test"));

    // Clearing drops the path together with the values.
    profile.clear();
    EXPECT_TRUE(profile.path().isEmpty());
    EXPECT_FALSE(profile.contains(QStringLiteral("domains/root")));
}

TEST_F(ProfileTest, RegistryStoreFollowsTheProfile)
{
    // In-memory profile: an in-memory store, nothing written to the user's folders.
    EXPECT_TRUE(zort::ZoHKSoftwareSettings::storeFile().isEmpty());
    {
        // The group is the second argument, and names are looked up within it. The block ends the
        // life of this object before the store is switched below.
        zort::ZoHKSoftwareSettings reg(0, QStringLiteral("roamingdevice"));
        EXPECT_TRUE(reg.value(QStringLiteral("deviceid"), QString()).toString().isEmpty());
        EXPECT_TRUE(reg.setValue(QStringLiteral("deviceid"), QStringLiteral("UUID-MEM")));
        // A second object for the same group finds the value, so the memory store is shared and
        // not held by each object.
        EXPECT_EQ(zort::ZoHKSoftwareSettings(0, QStringLiteral("roamingdevice"))
                      .value(QStringLiteral("deviceid"))
                      .toString(),
            QStringLiteral("UUID-MEM"));
    }

    // With a store file, values persist in it under [roamingdevice].
    const QString store = dir.filePath(QStringLiteral("registry.ini"));
    // Setting this key moves the store from memory to the file. UUID-MEM is not carried over, so
    // the new object starts without a device id.
    ZoHostProfile::instance().setValue(QStringLiteral("registry/file"), store);
    EXPECT_EQ(zort::ZoHKSoftwareSettings::storeFile(), store);
    zort::ZoHKSoftwareSettings reg(0, QStringLiteral("roamingdevice"));
    EXPECT_TRUE(reg.value(QStringLiteral("deviceid")).toString().isEmpty());
    EXPECT_TRUE(reg.setValue(QStringLiteral("deviceid"), QStringLiteral("UUID-FILE")));
    QSettings onDisk(store, QSettings::IniFormat);
    EXPECT_EQ(onDisk.value(QStringLiteral("roamingdevice/deviceid")).toString(),
        QStringLiteral("UUID-FILE"));
    // The first argument separates the stores: a value written under 0 is not found under 1, even
    // for the same group.
    EXPECT_EQ(zort::ZoHKSoftwareSettings(1, QStringLiteral("roamingdevice"))
                  .value(QStringLiteral("deviceid"))
                  .toString(),
        QString());
}
TEST_F(ProfileTest, ReadsAndWritesFromManyThreads)
{
    ZoHostProfile& profile = ZoHostProfile::instance();
    std::vector<std::thread> threads;
    threads.reserve(4);
    // Thread t writes only its own key and reads the next one, so thread 3 writes k3 and reads k0.
    // Reads and writes of one key overlap, yet each key has a single writer, which makes its final
    // value predictable.
    for (int t = 0; t < 4; ++t) {
        // The loop variable is captured by value because it changes while the threads run. The
        // profile can be captured by reference, as the threads are joined before this function
        // ends.
        threads.emplace_back([&profile, t] {
            for (int i = 0; i < 2000; ++i) {
                profile.setValue(QStringLiteral("domains/k%1").arg(t),
                    QStringLiteral("https://h%1.example.test").arg(i));
                (void)profile.text(QStringLiteral("domains/k%1").arg((t + 1) % 4));
                (void)profile.childKeys(QStringLiteral("domains"));
            }
        });
    }
    // The threads must be joined before the results are read, and also before the vector is
    // destroyed: destroying a running std::thread that was not joined ends the program.
    for (std::thread& th : threads)
        th.join();
    // Four threads leave four keys, however often each was overwritten. The last value written to
    // k0 comes from i = 1999.
    EXPECT_EQ(profile.childKeys(QStringLiteral("domains")).size(), 4);
    EXPECT_EQ(
        profile.text(QStringLiteral("domains/k0")), QStringLiteral("https://h1999.example.test"));
}

} // namespace
