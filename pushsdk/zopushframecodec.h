#pragma once

#include "host/cloudnotify/messageitem.h"

#include <QtCore/QByteArray>

namespace zoai::pushgw {
class Frame;
class Message;
} // namespace zoai::pushgw

/// Frames of the push connection to and from bytes (Thrift compact protocol, no envelope).
namespace ZoPushFrameCodec {

/// Serialises frame; an empty array when Thrift fails (it only does when memory runs out).
QByteArray encode(const zoai::pushgw::Frame& frame);
/// Reads frame from bytes; false when they are not a well-formed Frame.
bool decode(const QByteArray& bytes, zoai::pushgw::Frame& frame);
/// The SDK's message form of a gateway message.
ai_notify::protocol::MessageItem toMessageItem(zoai::pushgw::Message&& message);

} // namespace ZoPushFrameCodec
