#pragma once

#include "zorefconversationstore.h"
#include "zorefsecretredactor.h"
#include "zorefupstreamconfig.h"
#include "zorefupstreamtarget.h"

#include <atomic>
#include <boost/asio/ssl/context.hpp>
#include <cstdint>
#include <memory>
#include <string>

namespace zoai::refservice {

/// Counts of the turns that went to the upstream, for tests. Read from any thread.
struct ZoRefUpstreamCounters
{
    std::uint64_t started = 0;
    std::uint64_t finished = 0; ///< ended with the model's final section
    std::uint64_t failed = 0; ///< ended with an error answer
    std::uint64_t cancelled = 0; ///< the client went away first
};

/// The upstream model of a run: its address, the TLS settings of its connections, the API key
/// and the conversations. Made once by the server and shared by every turn; the turns and their
/// connections live on the server's I/O thread.
class ZoRefUpstream
{
public:
    /// Checks the URL (plain http only to loopback) and loads the TLS trust settings. Null with
    /// a reason in error, which never repeats the API key or the URL's query.
    static std::shared_ptr<ZoRefUpstream> create(
        const ZoRefUpstreamConfig& config, std::string& error);

    const ZoRefUpstreamConfig& config() const { return configValue; }
    const ZoRefUpstreamTarget& target() const { return targetValue; }
    /// TLS client context: system CAs, the configured CA file, peer verification on.
    boost::asio::ssl::context& tls() { return *tlsContext; }
    ZoRefConversationStore& conversations() { return conversationStore; }

    /// The silence after which a turn fails with a time-out; tests change it between turns.
    int timeoutMs() const { return timeoutMsValue; }
    void setTimeoutMs(int ms) { timeoutMsValue = ms; }

    /// Hands a line to the configured log, with every occurrence of the API key blanked out.
    void log(const std::string& line) const;
    /// Replaces the API key in text (an upstream's error text may quote it), in the forms of
    /// ZoRefSecretRedactor.
    std::string redact(std::string text) const;

    ZoRefUpstreamCounters counters() const;
    void countStarted() { ++started; }
    void countFinished() { ++finished; }
    void countFailed() { ++failed; }
    void countCancelled() { ++cancelled; }

    ZoRefUpstream(const ZoRefUpstreamConfig& config, ZoRefUpstreamTarget target,
        std::unique_ptr<boost::asio::ssl::context> tls);

private:
    const ZoRefUpstreamConfig configValue;
    const ZoRefUpstreamTarget targetValue;
    std::unique_ptr<boost::asio::ssl::context> tlsContext;
    const ZoRefSecretRedactor keyRedactor;
    ZoRefConversationStore conversationStore;
    std::atomic<int> timeoutMsValue;
    std::atomic<std::uint64_t> started { 0 };
    std::atomic<std::uint64_t> finished { 0 };
    std::atomic<std::uint64_t> failed { 0 };
    std::atomic<std::uint64_t> cancelled { 0 };
};

} // namespace zoai::refservice
