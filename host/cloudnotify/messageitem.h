#pragma once

#include <QtCore/QByteArray>
#include <QtCore/QMetaType>
#include <map>
#include <string>

namespace ai_notify {
namespace protocol {

/// One message of the push connection: a header map (names ordered byte-wise) and a body of
/// JSON text. Answers carry "request_id" in the header.
struct MessageItem
{
    std::map<std::string, std::string> header;
    QByteArray body;
};

} // namespace protocol
} // namespace ai_notify

Q_DECLARE_METATYPE(ai_notify::protocol::MessageItem)
