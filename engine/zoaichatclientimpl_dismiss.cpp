// SPDX-License-Identifier: Apache-2.0
// A request its caller dismissed (the callback returned true). Over HTTP the engine stops it: the
// reply is aborted, so the service sees the connection close and stops its work (the reference
// service cancels the model's call), and the request ends without a further callback. The long
// connection has no frame to say so: such a request stays until its final section or time-out,
// and the callback drops what comes. Application thread only.
#include "common/zoailog.h"
#include "engine/callbackdismissal.h"
#include "engine/zoaichatclientimpl.h"
#include "env/usagerecord.h"
#include "env/usagereporter.h"
#include "security/zoairsamanager.h"

#include <QtCore/QCoreApplication>
#include <QtCore/QPointer>
#include <QtNetwork/QNetworkReply>

void ZoAiChatClientImpl::watchDismissal(const ZoAiChat::StreamInfo& record)
{
    ZoAiChat::CallbackDismissal* dismissal = ZoAiChat::dismissalOf(record.callback);
    if (!dismissal)
        return;
    // Runs on the caller's thread: it touches nothing of the engine there, only posts to the
    // application thread, where the engine lives and is deleted, and where the guarded pointer
    // is read.
    dismissal->watch([engine = QPointer<ZoAiChatClientImpl>(this), id = record.requestId,
                         registration = record.registration] {
        QCoreApplication* const app = QCoreApplication::instance();
        if (!app)
            return;
        QMetaObject::invokeMethod(
            app,
            [engine, id, registration] {
                if (engine)
                    engine->endDismissedRequest(id, registration);
            },
            Qt::QueuedConnection);
    });
}

void ZoAiChatClientImpl::endDismissedRequest(const QString& requestId, quint64 registration)
{
    assertOwnThread();
    if (isAbandoned())
        return;
    const auto it = streams.find(requestId);
    // Told twice (by the dismissal and by the next result), or of a request that has ended or
    // been replaced since: nothing more to do.
    if (it == streams.end() || it->registration != registration || it->isOver() || !it->useHttp)
        return;
    ZOAI_LOG_INFO(QStringLiteral("ZoAiChatClientImpl::endDismissedRequest request_id: [")
        + requestId + QStringLiteral("] dismissed by user, request stopped"));
    // Out of the registry first: aborting the reply runs its handlers at once, and they must find
    // nothing left to answer.
    ZoAiChat::StreamInfo dismissed = std::move(it.value());
    streams.erase(it);
    dismissed.timer->stop();
    // A copy waiting at the key manager would be sent once the key comes.
    if (rsaManager)
        rsaManager->dropPending(requestId);

    // The client ended the request, without an error: the usage events say "finishedByClient",
    // with the sections the caller was handed.
    UsageReceiveRecord usage;
    usage.role = QStringLiteral("client");
    usage.component = dismissed.component;
    usage.request_id = requestId;
    usage.action = dismissed.action;
    usage.size = dismissed.receivedBytes > 0 ? quint64(dismissed.receivedBytes) : 0;
    usage.use_http = true;
    usage.api_path = dismissed.apiPath;
    usage.api_method = dismissed.apiMethod;
    usage.proxy_type = dismissed.proxyTag;
    usage.status = QStringLiteral("finishedByClient");
    usage.count = dismissed.nextIndex - 1u;
    ZoAiChatUtils::reportReceiveEvent(usage);

    // The reply lives on this thread, a child of the network access manager; abort() closes
    // its connection now. (The key service's replies are the key manager's, never a request's.)
    if (QNetworkReply* reply = dismissed.reply.data())
        reply->abort();
}
