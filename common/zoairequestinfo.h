#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QList>
#include <QtCore/QMetaType>
#include <QtCore/QString>
#include <map>
#include <string>

namespace ZoAiChat {

/// A header set: names ordered by byte-wise comparison, UTF-8 values.
using HeaderSet = std::map<std::string, std::string>;

/// One request as it travels to a transport. Built by ZoAiChatClientImpl::pack, completed by the
/// request entry, copied into the send buffer and into the key manager's list of parked requests.
struct RequestInfo
{
    QString requestId;
    /// Envelope names on the long connection, HTTP names once converted for HTTP.
    HeaderSet header;
    /// The JSON text {"action": ..., "data": ...}; for HTTP the compact JSON text of data alone.
    QByteArray body;
    QString action;
    bool useHttp = false;
    QString apiPath;
    /// Lower case.
    QString apiMethod;
    /// Which registration of its request id this copy belongs to (the stream record's); 0 before
    /// it is registered. A copy that comes back (from the send buffer, from the key manager) is
    /// the registered request's only when both match: ids are used again.
    quint64 registration = 0;
};

} // namespace ZoAiChat

Q_DECLARE_METATYPE(ZoAiChat::RequestInfo)
Q_DECLARE_METATYPE(QList<ZoAiChat::RequestInfo>)
