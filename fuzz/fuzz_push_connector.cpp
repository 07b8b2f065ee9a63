// The push SDK's readers of what comes from outside before a connection exists: the connector
// endpoint's answer, judged for a connector reached over TLS and for one on loopback without TLS;
// and the header of a request payload, which the plug-in reads to answer a request it cannot
// deliver.
//
// Checked: the answer reads the same twice; every gateway it keeps may be contacted (TLS with a
// host, or plain only between loopback addresses, never for the TLS connector); a usable answer
// has code 0 and a gateway; an answer above the size limit keeps nothing. The payload header's
// request id is the one the generated EventPayload reader finds, for any payload in the form a
// client writes.
#include "gen-cpp/eventpayload_types.h"
#include "zocompactdecoder.h"
#include "zopushconnectoranswer.h"
#include "zopushpayloadheader.h"

#include <QtCore/QByteArray>
#include <QtCore/QUrl>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_push_connector: %s\n", what);
    std::abort();
}

void checkAnswer(const QByteArray& body, const QUrl& connector, bool tls)
{
    const ZoPushConnectorAnswer answer = ZoPushConnectorAnswer::parse(body, connector);
    const ZoPushConnectorAnswer again = ZoPushConnectorAnswer::parse(body, connector);
    if (answer.code != again.code || answer.gateways != again.gateways)
        fail("the same answer read twice differs");
    if (answer.usable() != (answer.code == 0 && !answer.gateways.isEmpty()))
        fail("usable() disagrees with the code and the gateways");
    if (body.size() > ZoPushConnectorAnswer::kSizeLimit
        && (answer.code != -1 || !answer.gateways.isEmpty()))
        fail("an answer above the size limit was read");
    for (const QString& gateway : answer.gateways) {
        const QUrl url(gateway, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty())
            fail("a kept gateway is not a URL with a host");
        if (!ZoPushConnectorAnswer::allowedUrl(url, true, connector))
            fail("a kept gateway may not be contacted");
        if (url.scheme() != QLatin1String("wss") && (tls || url.scheme() != QLatin1String("ws")))
            fail("a gateway without TLS was kept for a TLS connector");
    }
}

void checkPayloadHeader(const QByteArray& payload)
{
    const std::string peeked = ZoPushPayloadHeader::requestId(payload);
    cloudnotify::proto::clouddisk::EventPayload decoded;
    if (!ZoCompactDecoder::decode(
            payload.constData(), static_cast<std::size_t>(payload.size()), decoded))
        return; // not a whole payload; the peek above only had to survive it
    const auto it = decoded.header.find("request_id");
    const std::string expected = it != decoded.header.end() ? it->second : std::string();

    // The payload as a client writes it (one header map, then the body) must name the request
    // the gateway's reader finds in it.
    auto out = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TCompactProtocol writer(out);
    decoded.write(&writer);
    const std::string canonical = out->getBufferAsString();
    if (ZoPushPayloadHeader::requestId(QByteArray::fromStdString(canonical)) != expected)
        fail("the request id read from a client's payload is not the payload's");
    if (canonical.size() == std::size_t(payload.size())
        && std::equal(canonical.begin(), canonical.end(), payload.constData())
        && peeked != expected)
        fail("the request id read from the input is not the payload's");
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char*>(data), static_cast<int>(size));
    checkAnswer(input, QUrl(QStringLiteral("https://push.example.test/api/v2/connectors")), true);
    checkAnswer(input, QUrl(QStringLiteral("http://127.0.0.1:8080/api/v2/connectors")), false);
    checkPayloadHeader(input);
    return 0;
}
