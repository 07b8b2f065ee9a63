#include "common/zoaistreaminfo.h"

#include "common/zoaijsontext.h"
#include "common/zoailog.h"

#include <QtCore/QJsonObject>
#include <algorithm>

namespace ZoAiChat {

namespace {

// std::push_heap builds a max-heap; "greater" puts the smallest index on top, and the arrival
// number breaks ties so that equal indices keep their arrival order.
bool comesLater(const SectionQueue::Section& a, const SectionQueue::Section& b)
{
    if (a.index != b.index)
        return a.index > b.index;
    return a.order > b.order;
}

} // namespace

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
    : timer(QSharedPointer<RequestTimer>::create())
{ }

bool StreamInfo::addResultSection(unsigned index, QJsonValue value, bool isLast)
{
    if (index < nextIndex) {
        ZOAI_LOG_INFO(QStringLiteral("ZoAiChat::StreamInfo::addResultSection ignore request_id: [")
            + requestId + QStringLiteral("] data_index: [") + QString::number(index)
            + QStringLiteral("]"));
        return false;
    }
    sections.push(index, std::move(value));
    if (isLast)
        lastIndex = index;
    return true;
}

bool StreamInfo::takeNextSection(Delivery* next)
{
    while (!sections.isEmpty() && !isOver()) {
        // A second copy of a section that was still queued when its first copy went out: left on
        // top it would block every later section and the final error, and the request would
        // never end. (The lines bear the name of the step that hands sections over.)
        if (sections.top().index < nextIndex) {
            ZOAI_LOG_INFO(
                QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection ignore request_id: [")
                + requestId + QStringLiteral("] data_index: [")
                + QString::number(sections.top().index) + QStringLiteral("]"));
            sections.pop();
            continue;
        }
        if (sections.top().index != nextIndex)
            return false;
        next->index = nextIndex++;
        next->value = sections.pop().value;
        next->finished = isOver();
        return true;
    }
    return false;
}

// The id and the callback are copies on purpose: the record they come from may be gone by the time
// the callback returns.
bool deliverSection(
    // NOLINTNEXTLINE(performance-unnecessary-value-param)
    QString requestId, std::function<bool(QJsonValue, bool)> callback, StreamInfo::Delivery section)
{
    ZOAI_LOG_INFO(
        QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection dispatch request_id: [")
        + requestId + QStringLiteral("] data_index: [") + QString::number(section.index)
        + QStringLiteral("]"));
    bool dismissed = false;
    try {
        dismissed = callback ? callback(std::move(section.value), section.finished) : false;
    } catch (...) {
        // A throwing callback must not unwind through the engine and the event loop; it counts
        // as not having dismissed the request.
        ZOAI_LOG_WARNING(QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection request_id: [")
            + requestId + QStringLiteral("] callback threw"));
    }
    if (dismissed)
        ZOAI_LOG_INFO(QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection request_id: [")
            + requestId + QStringLiteral("] clear stream callback by user"));
    return dismissed;
}

void logAllDispatched(const QString& requestId, quint32 lastIndex)
{
    ZOAI_LOG_INFO(QStringLiteral("ZoAiChat::StreamInfo::dispatchResultSection request_id: [")
        + requestId + QStringLiteral("] last_index: [") + QString::number(lastIndex)
        + QStringLiteral("] all data dispatched"));
}

void StreamInfo::logError(const QJsonValue& errorValue, bool byServer) const
{
    // Its text is made of several pieces: none is built while info lines are off.
    if (!ZoxLogger::isInfoEnabled())
        return;
    const QString before = QStringLiteral("ZoAiChat::StreamInfo::throwError request_id: [")
        + requestId + QStringLiteral("] throw error: [");
    if (!byServer) {
        // The engine's own errors: a code and a text of ours.
        ZOAI_LOG_INFO(before + jsonText(errorValue) + QStringLiteral("]"));
        return;
    }
    // An answer of the service, or an error that quotes one: a body, shown as its code and length.
    const QByteArray text = jsonText(errorValue).toUtf8();
    const QString code
        = QString::number(errorValue.toObject().value(QLatin1String("code")).toInt());
    ZOAI_LOG_BODY(
        before + QStringLiteral("code: ") + code + QStringLiteral(", "), text, QStringLiteral("]"));
}

bool StreamInfo::throwError(QJsonValue errorValue, bool byServer)
{
    if (isOver())
        return false;
    logError(errorValue, byServer);
    error = errorValue;
    return addResultSection(
        nextIndex, QJsonObject { { QStringLiteral("data"), errorValue } }, true);
}

} // namespace ZoAiChat
