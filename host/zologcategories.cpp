#include "host/zologcategories.h"

#include <QtCore/QLatin1String>
#include <atomic>
#include <cstring>
#include <mutex>

namespace {

using Level = ZoLogSettings::Level;

struct Entry
{
    const char* name;
    QLoggingCategory* category = nullptr;
    // Probes under the same name, never logged to: ruleOn starts with every type off and ruleOff
    // with every type on, so a type on which either differs was switched by one of Qt's rules.
    QLoggingCategory* ruleOn = nullptr;
    QLoggingCategory* ruleOff = nullptr;
};

struct Registry
{
    std::once_flag once;
    std::atomic<bool> ready { false };
    bool rulesActive = false; // written before ready
    Entry entries[ZoLogCategories::Count] = { { "zoai.api" }, { "zoai.engine" }, { "zoai.push" },
        { "zoai.http" }, { "zoai.security" }, { "zoai.env" }, { "zoai.pushsdk" }, { "zoai.host" },
        { "zoai.client" } };
    std::atomic<QLoggingCategory::CategoryFilter> previous { nullptr };
    std::mutex applyMutex; // serialises the switches of the categories
    std::atomic<int> base { static_cast<int>(Level::Info) };
    std::atomic<unsigned> anyEnabled { ~0u }; // bit per message type: some category takes it
};

Registry& registry()
{
    static Registry* r = new Registry; // never destroyed: Qt keeps pointers to the categories
    return *r;
}

constexpr QtMsgType kTypes[] = { QtDebugMsg, QtInfoMsg, QtWarningMsg, QtCriticalMsg };

Level levelOf(QtMsgType type)
{
    switch (type) {
    case QtDebugMsg:
        return Level::Debug;
    case QtInfoMsg:
        return Level::Info;
    case QtWarningMsg:
        return Level::Warning;
    case QtCriticalMsg:
    case QtFatalMsg:
        break;
    }
    return Level::Critical;
}

bool allowsEntry(const Registry& r, const Entry& e, QtMsgType type, Level base)
{
    if (r.rulesActive) {
        if (e.ruleOn->isEnabled(type))
            return true;
        if (!e.ruleOff->isEnabled(type))
            return false;
    }
    return base != Level::Off && levelOf(type) >= base;
}

// Under applyMutex.
void updateSwitches(Registry& r)
{
    const Level base = static_cast<Level>(r.base.load(std::memory_order_acquire));
    unsigned any = 1u << QtFatalMsg;
    for (Entry& e : r.entries) {
        for (QtMsgType type : kTypes) {
            const bool on = allowsEntry(r, e, type, base);
            e.category->setEnabled(type, on);
            if (on)
                any |= 1u << type;
        }
    }
    r.anyEnabled.store(any, std::memory_order_release);
}

// Runs under Qt's registry lock, for every category of the process, whenever Qt's rules change.
void categoryFilter(QLoggingCategory* category)
{
    Registry& r = registry();
    const QLoggingCategory::CategoryFilter previous = r.previous.load(std::memory_order_acquire);
    if (previous)
        previous(category);
    if (!r.ready.load(std::memory_order_acquire))
        return;
    for (Entry& e : r.entries) {
        if (category != e.category)
            continue;
        // The probes may come after their category in Qt's round: bring them up to date first.
        if (previous) {
            previous(e.ruleOn);
            previous(e.ruleOff);
        }
        std::lock_guard<std::mutex> lock(r.applyMutex);
        updateSwitches(r);
        return;
    }
}

struct Prefix
{
    QLatin1String text;
    ZoLogCategories::Subsystem subsystem;
};

// First match wins: the specific ZoAiChatClientImpl functions come before the class.
const Prefix kPrefixes[] = {
    { QLatin1String("ZoAiChatClient::"), ZoLogCategories::Api },
    { QLatin1String("callbackToThread"), ZoLogCategories::Api },
    { QLatin1String("ZoAiChatClientImpl::pack"), ZoLogCategories::Push },
    { QLatin1String("ZoAiChatClientImpl::trySendBuffer"), ZoLogCategories::Push },
    { QLatin1String("ZoAiChatClientImpl::getAgent"), ZoLogCategories::Push },
    { QLatin1String("ZoAiChatClientImpl::sendHttp"), ZoLogCategories::Http },
    { QLatin1String("ZoAiChatClientImpl::onHttp"), ZoLogCategories::Http },
    { QLatin1String("attachAuthCookies"), ZoLogCategories::Http },
    { QLatin1String("ZoAiChatClientImpl::encodeData"), ZoLogCategories::Security },
    { QLatin1String("ZoAiChatClientImpl::decode"), ZoLogCategories::Security },
    { QLatin1String("ZoAiChatClientImpl::"), ZoLogCategories::Engine },
    { QLatin1String("ZoAiChat::StreamInfo::"), ZoLogCategories::Engine },
    { QLatin1String("ZoAiChat::TcpApi::"), ZoLogCategories::Push },
    { QLatin1String("ZoAiChat::HttpApi::"), ZoLogCategories::Security },
    { QLatin1String("ZoAiChatAgent::"), ZoLogCategories::Push },
    { QLatin1String("ZoAiPushSdkProxy::"), ZoLogCategories::Push },
    { QLatin1String("ZoAiPushBizSdk"), ZoLogCategories::Push },
    { QLatin1String("ZoAIRSAManager::"), ZoLogCategories::Security },
    { QLatin1String("ZoAiChatUtils::"), ZoLogCategories::Env },
    { QLatin1String("getCombData"), ZoLogCategories::Env },
};

} // namespace

void ZoLogCategories::setUp()
{
    Registry& r = registry();
    std::call_once(r.once, [&r] {
        for (Entry& e : r.entries) {
            e.ruleOn = new QLoggingCategory(e.name, QtFatalMsg);
            e.ruleOff = new QLoggingCategory(e.name, QtDebugMsg);
            e.category = new QLoggingCategory(e.name, QtDebugMsg);
        }
        r.rulesActive = qEnvironmentVariableIsSet("QT_LOGGING_RULES");
        // Qt runs the new filter over every category before it hands back the previous one, so
        // it is installed twice: the second round runs with the previous filter known.
        r.previous.store(QLoggingCategory::installFilter(&categoryFilter));
        r.ready.store(true, std::memory_order_release);
        QLoggingCategory::installFilter(&categoryFilter);
    });
}

const QLoggingCategory& ZoLogCategories::category(Subsystem subsystem)
{
    return *registry().entries[subsystem].category;
}

ZoLogCategories::Subsystem ZoLogCategories::forLine(const QString& category, const QString& message)
{
    if (category == QLatin1String("pelwork"))
        return Push;
    if (category == QLatin1String("ZoAiPushSdk"))
        return PushSdk;
    if (category == QLatin1String("zoaihost"))
        return Host;
    for (const Prefix& prefix : kPrefixes) {
        if (message.startsWith(prefix.text))
            return prefix.subsystem;
    }
    return Client;
}

ZoLogCategories::Subsystem ZoLogCategories::forName(const char* name)
{
    if (!name)
        return Count;
    const Registry& r = registry();
    for (int i = 0; i < Count; ++i) {
        if (name == r.entries[i].name)
            return static_cast<Subsystem>(i);
    }
    for (int i = 0; i < Count; ++i) {
        if (std::strcmp(name, r.entries[i].name) == 0)
            return static_cast<Subsystem>(i);
    }
    return Count;
}

void ZoLogCategories::apply(ZoLogSettings::Level base)
{
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.applyMutex);
    r.base.store(static_cast<int>(base), std::memory_order_release);
    updateSwitches(r);
}

bool ZoLogCategories::allows(Subsystem subsystem, QtMsgType type, ZoLogSettings::Level base)
{
    const Registry& r = registry();
    return allowsEntry(r, r.entries[subsystem], type, base);
}

bool ZoLogCategories::anyEnabled(QtMsgType type)
{
    return (registry().anyEnabled.load(std::memory_order_acquire) >> type) & 1u;
}
