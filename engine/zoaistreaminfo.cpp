#include "engine/zoaistreaminfo.h"

#include "common/zoaibodylog.h"
#include "common/zoaijsontext.h"
#include "env/usagereporter.h"
#include "host/zoxlogger.h"

#include <QtCore/QJsonObject>
#include <algorithm>

namespace ZoAiChat {

namespace {

const QString kCategory = QStringLiteral("ZoAiChatClient");

// std::push_heap builds a max-heap; "greater" puts the smallest index on top, and the arrival
// number breaks ties so that equal indices keep their arrival order.
bool comesLater(const SectionQueue::Section& a, const SectionQueue::Section& b)
{
    if (a.index != b.index)
        return a.index > b.index;
    return a.order > b.order;
}

// Timers whose timeout is being emitted, innermost last. Application thread only.
std::vector<QTimer*>& firingTimers()
{
    static std::vector<QTimer*> timers;
    return timers;
}

void destroyRequestTimer(QTimer* timer)
{
    timer->stop();
    const std::vector<QTimer*>& firing = firingTimers();
    if (std::find(firing.begin(), firing.end(), timer) != firing.end())
        timer->deleteLater();
    else
        delete timer;
}

} // namespace

QSharedPointer<QTimer> newRequestTimer()
{
    QSharedPointer<QTimer> timer(new QTimer, destroyRequestTimer);
    timer->setSingleShot(true);
    return timer;
}

TimerFiringScope::TimerFiringScope(QTimer* firing)
    : timer(firing)
{
    firingTimers().push_back(timer);
}

TimerFiringScope::~TimerFiringScope()
{
    std::vector<QTimer*>& firing = firingTimers();
    const auto it = std::find(firing.rbegin(), firing.rend(), timer);
    if (it != firing.rend())
        firing.erase(std::next(it).base());
}

void SectionQueue::push(quint32 index, QJsonValue value)
{
    heap.push_back(Section { index, std::move(value), arrivals++ });
    std::push_heap(heap.begin(), heap.end(), comesLater);
}

SectionQueue::Section SectionQueue::pop()
{
    std::pop_heap(heap.begin(), heap.end(), comesLater);
    Section section = std::move(heap.back());
    heap.pop_back();
    return section;
}

StreamInfo::StreamInfo()
    : timer(newRequestTimer())
{ }

void StreamInfo::addResultSection(unsigned index, QJsonValue value, bool isLast, bool byServer)
{
    if (index < nextIndex) {
        ZoxLogger::writeInfo(kCategory,
            QStringLiteral("ZoAiChat::StreamInfo::addResultSection ignore request_id: [")
                + requestId + QStringLiteral("] data_index: [") + QString::number(index)
                + QStringLiteral("]"));
        return;
    }
    sections.push(index, std::move(value));
    if (isLast)
        lastIndex = index;
    if (!dispatchResultSection())
        return;
    ZoAiChatUtils::reportReceiveSummary(*this, isLast, byServer);
}

bool StreamInfo::dispatchResultSection()
{
    const std::weak_ptr<char> alive = life.alive;
    // Nothing follows the final section: a queued section beyond it would be a second final
    // result, so delivery stops once the final one is out.
    while (!sections.isEmpty() && !(lastIndex < nextIndex)) {
        // A second copy of a section that was still queued when its first copy went out: left on
        // top it would block every later section and the final error, and the request would
        // never end.
        if (sections.top().index < nextIndex) {
            ZoxLogger::writeInfo(kCategory,
                QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection ignore request_id: [")
                    + requestId + QStringLiteral("] data_index: [")
                    + QString::number(sections.top().index) + QStringLiteral("]"));
            sections.pop();
            continue;
        }
        if (sections.top().index != nextIndex)
            break;
        ZoxLogger::writeInfo(kCategory,
            QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection dispatch request_id: [")
                + requestId + QStringLiteral("] data_index: [") + QString::number(nextIndex)
                + QStringLiteral("]"));
        ++nextIndex;
        SectionQueue::Section section = sections.pop();
        const bool finished = lastIndex < nextIndex;
        // The callback may re-enter the engine: register another request under this id (which
        // replaces our callback), or remove this record altogether. Call a copy, and look at
        // nothing of this record before knowing it is still there.
        const std::function<bool(QJsonValue, bool)> deliver = callback;
        const QString id = requestId;
        bool dismissed = false;
        try {
            dismissed = deliver ? deliver(std::move(section.value), finished) : false;
        } catch (...) {
            // A throwing callback must not unwind through the engine and the event loop; it
            // counts as not having dismissed the request.
            ZoxLogger::writeWarning(kCategory,
                QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection request_id: [") + id
                    + QStringLiteral("] callback threw"));
        }
        if (dismissed)
            ZoxLogger::writeInfo(kCategory,
                QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection request_id: [") + id
                    + QStringLiteral("] clear stream callback by user"));
        if (alive.expired())
            return false;
    }
    if (lastIndex < nextIndex)
        ZoxLogger::writeInfo(kCategory,
            QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection request_id: [") + requestId
                + QStringLiteral("] last_index: [") + QString::number(lastIndex)
                + QStringLiteral("] all data dispatched"));
    return true;
}

void StreamInfo::logError(const QJsonValue& errorValue, bool byServer) const
{
    const QString before = QStringLiteral("ZoAiChat::StreamInfo::throwError request_id: [")
        + requestId + QStringLiteral("] throw error: [");
    if (!byServer) {
        // The engine's own errors: a code and a text of ours.
        ZoxLogger::writeInfo(kCategory, before + jsonText(errorValue) + QStringLiteral("]"));
        return;
    }
    // An answer of the service, or an error that quotes one: a body, shown as its code and length.
    const QByteArray text = jsonText(errorValue).toUtf8();
    const QString code
        = QString::number(errorValue.toObject().value(QLatin1String("code")).toInt());
    ZoAiChat::writeBodyLine(kCategory,
        before + QStringLiteral("code: ") + code + QStringLiteral(", "), text, QStringLiteral("]"));
}

void StreamInfo::throwError(QJsonValue errorValue, bool byServer)
{
    logError(errorValue, byServer);
    error = errorValue;
    addResultSection(nextIndex, QJsonObject { { QStringLiteral("data"), std::move(errorValue) } },
        true, byServer);
}

} // namespace ZoAiChat
