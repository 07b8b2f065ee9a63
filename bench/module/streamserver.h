#pragma once

#include "bench/support/loopbackserverthread.h"

#include <memory>

class QTimer;

namespace zoai::refservice {
class ZoRefRsaKey;
}

namespace perf {

/// A loopback HTTPS server on a thread of its own that answers a chat POST with an event stream of
/// "sections" events carrying the request's "text", in the reference service's unit format. It
/// serves the stream in one of two shapes, as servers do, chosen by the request's "serve":
///   - bulk (the default): the whole stream at once, in HTTP chunks of 64 KiB, each its own
///     write, so that a client reads as fast as it can and the pace is never the server's;
///   - "paced": each event its own chunk, the next one written only when the pacing timer
///     (setPacing) lets it go, so that a client waits for every event, as for a model's tokens.
/// It speaks enable_v5 as the reference service does (the key service with a key pair of its own,
/// the RSA-wrapped AES-GCM key, a GCM body and GCM-encrypted units); any other POST is taken as a
/// plain JSON body and answered in plain units. The CPU time of its thread is there to be
/// subtracted from the client's.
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

    /// Paced streams write their next event every gapMs milliseconds; 0 stops the timer (a paced
    /// stream then waits). Waits until the server's thread has done it.
    void setPacing(int gapMs);

private:
    httptest::RawReply answer(const httptest::RawRequest& request) const;

    std::shared_ptr<zoai::refservice::ZoRefRsaKey> key; // read-only once made
    LoopbackServerThread server;
    QTimer* pacer = nullptr; // a child of the server, on its thread; touched there only
};

} // namespace perf
