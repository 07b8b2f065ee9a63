#include "http/httplinereader.h"

HttpLineReader::Kind HttpLineReader::take(const QByteArray& raw, QByteArray& unit)
{
    const QByteArray line = raw.trimmed();
    if (line.isEmpty())
        return Kind::None;
    if (line.startsWith("event:")) {
        // The event name is compared as it stands: "event: heartbeat" is not a heartbeat.
        heartbeat = line.mid(6).compare("heartbeat", Qt::CaseInsensitive) == 0;
        return Kind::None;
    }
    dataLine = line.startsWith("data:");
    unit = dataLine ? line.mid(5).trimmed() : line;
    if (heartbeat) {
        heartbeat = false;
        return Kind::Heartbeat;
    }
    return Kind::Answer;
}
