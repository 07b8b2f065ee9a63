// Frames of the push connection as the push SDK plug-in decodes them from the gateway's bytes.
// Malformed bytes must be refused without harm; a frame that decodes must encode to bytes that
// decode to the same frame, and encoding is stable.
#include "gen-cpp/pushgateway_types.h"
#include "zopushframecodec.h"

#include <QtCore/QByteArray>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_push_frame: %s\n", what);
    std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray bytes
        = QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<int>(size));
    zoai::pushgw::Frame first;
    if (!ZoPushFrameCodec::decode(bytes, first))
        return 0;

    const QByteArray encoded = ZoPushFrameCodec::encode(first);
    if (encoded.isEmpty())
        fail("a decoded frame does not encode");
    zoai::pushgw::Frame second;
    if (!ZoPushFrameCodec::decode(encoded, second))
        fail("an encoded frame does not decode");
    if (!(first == second))
        fail("round trip changed the frame");
    if (ZoPushFrameCodec::encode(second) != encoded)
        fail("encoding is not stable");

    // What the plug-in hands to the channel for an answer or a pushed message.
    if (first.__isset.data_resp) {
        const std::string body = first.data_resp.item.body;
        const ai_notify::protocol::MessageItem item
            = ZoPushFrameCodec::toMessageItem(std::move(first.data_resp.item));
        if (item.body != QByteArray(body.data(), static_cast<int>(body.size())))
            fail("message body changed on the way to the channel");
    }
    return 0;
}
