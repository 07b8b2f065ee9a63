#include "api/callbacktothread.h"

#include "api/zoaideliverytarget.h"
#include "common/zoailog.h"

#include <atomic>

namespace {
using ResultCallback = std::function<bool(QJsonValue, bool)>;
} // namespace

ResultCallback callbackToThread(std::shared_ptr<ZoAiDeliveryTarget> target, ResultCallback callback)
{
    auto shared = std::make_shared<ResultCallback>(std::move(callback));
    // Shared (not weak) with every queued delivery: results already queued when the caller
    // dismissed the request must still see the flag after the engine has dropped this wrapper.
    auto dismissed = std::make_shared<std::atomic<bool>>(false);

    return
        [target = std::move(target), shared, dismissed](QJsonValue result, bool finished) -> bool {
            if (!target->isAlive()) {
                // "obj is destroy": the log's own wording, which readers search for.
                ZOAI_LOG_INFO(
                    QString::fromUtf8(Q_FUNC_INFO) + QStringLiteral(" discard, obj is destroy"));
                return true;
            }
            if (dismissed->load(std::memory_order_acquire)) {
                ZOAI_LOG_INFO(QString::fromUtf8(Q_FUNC_INFO)
                    + QStringLiteral(" discard, already dismissed by user"));
                return true;
            }
            ZoAiDeliveryTarget* context = target.get();
            QMetaObject::invokeMethod(
                context,
                [target, shared, dismissed, result = std::move(result), finished]() {
                    // Home thread: the facade's destructor runs on this thread too, so once it has
                    // cleared the flag no delivery gets past this point.
                    if (!target->isAlive() || dismissed->load(std::memory_order_acquire))
                        return;
                    const bool stop = (*shared)(result, finished);
                    if (stop && !finished)
                        dismissed->store(true, std::memory_order_release);
                },
                Qt::AutoConnection);
            return false;
        };
}
