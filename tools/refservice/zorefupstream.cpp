/*
 * Sets up what the turns of a run share for reaching the model, and blanks the API key out of
 * logged text. create() validates the settings before it builds the TLS context, and gives back an
 * object, or null with a reason; the constructor itself checks nothing. Connections take their TLS
 * settings from that one context, and log lines pass the redactor on their way out.
 */
#include "zorefupstream.h"

namespace zoai::refservice {

std::shared_ptr<ZoRefUpstream> ZoRefUpstream::create(
    const ZoRefUpstreamConfig& config, std::string& error)
{
    ZoRefUpstreamTarget target;
    if (!ZoRefUpstreamTarget::parse(config.url, target, error))
        return nullptr;
    // The constructor casts historyTurns to std::size_t, where -1 would become a huge bound.
    if (config.timeoutMs <= 0 || config.connectTimeoutMs <= 0 || config.mergeMs < 0
        || config.historyTurns < 0 || config.retryMaxWaitMs < 0) {
        error = "upstream time-outs must be positive, the merge window and history bounds not "
                "negative";
        return nullptr;
    }
    for (const char ch : config.apiKey) {
        // It goes into a header line as it is.
        const auto c = static_cast<unsigned char>(ch);
        // A CR or LF in the key would end the header line early and turn the rest into another
        // header. An empty key passes; ZoRefUpstreamCall then sends no Authorization.
        if (c < 0x21 || c > 0x7e) {
            error = "the API key must be printable ASCII without spaces";
            return nullptr;
        }
    }
    namespace ssl = boost::asio::ssl;
    auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
    boost::system::error_code ec;
    tls->set_options(ssl::context::default_workarounds | ssl::context::no_sslv2
            | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1,
        ec);
    if (!ec)
        tls->set_default_verify_paths(ec);
    if (ec) {
        error = "cannot set up TLS for the upstream: " + ec.message();
        return nullptr;
    }
    if (!config.caFile.empty()) {
        tls->load_verify_file(config.caFile, ec);
        if (ec) {
            error = "cannot load upstream CA file " + config.caFile + ": " + ec.message();
            return nullptr;
        }
    }
    // This covers the certificate chain; the host name is checked per connection, in
    // ZoRefUpstreamCall::onConnect().
    tls->set_verify_mode(ssl::verify_peer);
    return std::make_shared<ZoRefUpstream>(config, std::move(target), std::move(tls));
}

ZoRefUpstream::ZoRefUpstream(const ZoRefUpstreamConfig& config, ZoRefUpstreamTarget target,
    std::unique_ptr<boost::asio::ssl::context> tls)
    : configValue(config)
    , targetValue(std::move(target))
    , tlsContext(std::move(tls))
    , keyRedactor(config.apiKey)
    , conversationStore(static_cast<std::size_t>(config.historyTurns), config.historyBytes,
          config.historySessions)
    , timeoutMsValue(config.timeoutMs)
{ }

std::string ZoRefUpstream::redact(std::string text) const
{
    return keyRedactor.redact(std::move(text));
}

void ZoRefUpstream::log(const std::string& line) const
{
    if (configValue.log)
        configValue.log(redact(line));
}

ZoRefUpstreamCounters ZoRefUpstream::counters() const
{
    // The four are read one after another, so while turns are running they need not add up.
    ZoRefUpstreamCounters c;
    c.started = started;
    c.finished = finished;
    c.failed = failed;
    c.cancelled = cancelled;
    return c;
}

} // namespace zoai::refservice
