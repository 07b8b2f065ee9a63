// The reference gateway's check of a request payload, on raw bytes. Every input gets one of the
// documented outcomes; when the bytes decode, the same request signed properly must pass, and
// a tampered body must not.
#include "gen-cpp/eventpayload_types.h"
#include "zorefpayloadverifier.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thrift/protocol/TCompactProtocol.h>
#include <thrift/transport/TBufferTransports.h>

namespace {

using zoai::refservice::ZoRefVerifiedRequest;
using zoai::refservice::ZoRefVerifyResult;

const std::string kAccessId = "fuzz-access-id";
const std::string kSignKey = "fuzz-sign-key";

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_gateway_payload: %s\n", what);
    std::abort();
}

std::string serialise(const cloudnotify::proto::clouddisk::EventPayload& payload)
{
    auto buffer = std::make_shared<apache::thrift::transport::TMemoryBuffer>();
    apache::thrift::protocol::TCompactProtocol protocol(buffer);
    payload.write(&protocol);
    return buffer->getBufferAsString();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string payload(reinterpret_cast<const char*>(data), size);
    ZoRefVerifiedRequest request;
    const ZoRefVerifyResult result
        = zoai::refservice::verifyPayload(payload, kAccessId, kSignKey, request);
    switch (result) {
    case ZoRefVerifyResult::Ok:
    case ZoRefVerifyResult::Undecodable:
    case ZoRefVerifyResult::MissingRequestId:
    case ZoRefVerifyResult::BadAccessId:
    case ZoRefVerifyResult::BadContentMd5:
    case ZoRefVerifyResult::BadSignature:
        break;
    default:
        fail("undocumented outcome");
    }
    if (std::string(zoai::refservice::verifyResultText(result)).empty())
        fail("empty outcome text");
    if (result == ZoRefVerifyResult::Undecodable || request.requestId.empty())
        return 0;
    if (request.header.at("request_id") != request.requestId)
        fail("request id is not the header's");

    // Sign what was decoded the way a client does; the gateway must then accept it.
    cloudnotify::proto::clouddisk::EventPayload signedPayload;
    signedPayload.header = request.header;
    signedPayload.event_data = request.body;
    const std::string md5 = zoai::refservice::md5Hex(request.body);
    signedPayload.header["access_id"] = kAccessId;
    signedPayload.header["content_md5"] = md5;
    signedPayload.header["signature"] = zoai::refservice::hmacSha1Hex(kSignKey, md5);
    ZoRefVerifiedRequest accepted;
    if (zoai::refservice::verifyPayload(serialise(signedPayload), kAccessId, kSignKey, accepted)
        != ZoRefVerifyResult::Ok)
        fail("a properly signed payload is refused");
    if (accepted.body != request.body || accepted.requestId != request.requestId)
        fail("accepted request differs from what was signed");

    // The same signature over another body must be refused.
    signedPayload.event_data += 'x';
    ZoRefVerifiedRequest tampered;
    if (zoai::refservice::verifyPayload(serialise(signedPayload), kAccessId, kSignKey, tampered)
        != ZoRefVerifyResult::BadContentMd5)
        fail("a tampered body is not refused");
    return 0;
}
