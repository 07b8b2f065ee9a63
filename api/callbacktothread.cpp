#include "api/callbacktothread.h"

#include "api/zoaideliverytarget.h"
#include "api/zoairesultcallback.h"
#include "common/zoailog.h"

namespace {
using ResultCallback = std::function<bool(QJsonValue, bool)>;
} // namespace

ResultCallback callbackToThread(std::shared_ptr<ZoAiDeliveryTarget> target, ResultCallback callback)
{
    auto request = std::make_shared<ZoAiResultCallback>(std::move(callback));
    auto wrapper = [target = std::move(target), request](QJsonValue result, bool finished) -> bool {
        if (!target->isAlive()) {
            // "obj is destroy": the log's own wording, which readers search for.
            ZOAI_LOG_INFO(
                QString::fromUtf8(Q_FUNC_INFO) + QStringLiteral(" discard, obj is destroy"));
            return true;
        }
        if (request->isDismissed()) {
            ZOAI_LOG_INFO(QString::fromUtf8(Q_FUNC_INFO)
                + QStringLiteral(" discard, already dismissed by user"));
            return true;
        }
        target->deliver(request, std::move(result), finished);
        // On the home thread the caller has seen the result by now, and may have dismissed the
        // request with it.
        return request->isDismissed();
    };
    return ZoAiChat::DismissibleCallback { std::move(wrapper), request->dismissal };
}
