#include "push/zoaipushbizsdk.h"

#include <QtCore/QCoreApplication>

#include <atomic>
#include <mutex>

namespace {

std::atomic<ZoAiPushBizSdk*> g_instance { nullptr };
std::atomic<bool> g_gone { false };

void deleteInstance()
{
    g_gone = true;
    delete g_instance.exchange(nullptr);
}

} // namespace

ZoAiPushBizSdk* ZoAiPushBizSdk::instance()
{
    static std::once_flag once;
    std::call_once(once, [] {
        if (!QCoreApplication::instance())
            return;
        g_instance = new ZoAiPushBizSdk(nullptr);
        // Deleted while the application object is being destroyed, on its thread, so that the
        // registration and the push SDK are given back while Qt is still fully alive.
        qAddPostRoutine(deleteInstance);
    });
    return g_gone ? nullptr : g_instance.load();
}

ZoAiPushBizSdk::ZoAiPushBizSdk(QObject* parent)
    : QObject(parent)
{
}

ZoAiPushBizSdk::~ZoAiPushBizSdk() = default;
