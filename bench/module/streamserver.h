#pragma once

#include "bench/support/loopbackserverthread.h"

#include <memory>

namespace zoai::refservice {
class ZoRefRsaKey;
}

namespace perf {

/// A loopback HTTPS server on a thread of its own that answers a chat POST with its whole event
/// stream at once: "sections" events carrying the request's "text", each event its own chunk, all
/// of them in one write, so that a client reads as fast as it can and the pace is never the
/// server's. It speaks enable_v5 as the reference service does (the key service with a key pair of
/// its own, the RSA-wrapped AES-GCM key, a GCM body and GCM-encrypted units, with the reference
/// service's unit format); any other POST is taken as a plain JSON body and answered in plain
/// units. The CPU time of its thread is there to be subtracted from the client's.
class StreamServer
{
public:
    StreamServer();
    ~StreamServer();
    StreamServer(const StreamServer&) = delete;
    StreamServer& operator=(const StreamServer&) = delete;

    bool started() const { return key && server.started; }
    QString baseUrl() const { return server.baseUrl; }
    double cpuNs() const { return server.cpuNs(); }

private:
    httptest::RawReply answer(const httptest::RawRequest& request) const;

    std::shared_ptr<zoai::refservice::ZoRefRsaKey> key; // read-only once made
    LoopbackServerThread server;
};

} // namespace perf
