#pragma once

#include "zorefcrypto.h"
#include "zorefhttpconfig.h"
#include "zorefreplyplan.h"

#include <atomic>
#include <boost/beast/http.hpp>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace zoai::refservice {

/// Counts of what the HTTP API saw, for tests. Read from any thread.
struct ZoRefHttpCounters
{
    std::uint64_t keyRequests = 0;
    std::uint64_t chatRequests = 0;
    std::uint64_t refusedSignatures = 0; ///< 401 answers
    std::uint64_t v5Requests = 0; ///< requests with AESGCM bodies
    std::uint64_t fixedKeyRequests = 0; ///< requests with fixed-key AES-CBC bodies
    std::uint64_t plainRequests = 0; ///< requests with plain JSON bodies
    std::uint64_t keyRejections = 0; ///< answers with code 401426002
};

/// The key service ("/office/v5/commons/security/encryption/info") and the chat API of the
/// reference service. Turns one parsed request into a reply plan. Called on the server's I/O
/// thread; the key state is locked because tests read and change it from their own thread.
class ZoRefHttpApi
{
public:
    using Request = boost::beast::http::request<boost::beast::http::string_body>;

    static constexpr const char* kKeyPath = "/office/v5/commons/security/encryption/info";
    static constexpr int kKeyRejected = 401426002;

    /// Loads the RSA key pair of the configuration's key file; null with a reason in error on
    /// failure. Without a key file a 2048-bit pair is made on first need.
    static std::shared_ptr<ZoRefHttpApi> create(const ZoRefHttpConfig& config, std::string& error);

    /// Whether path (without query) is the key service or a chat API path.
    bool handles(const std::string& path) const;
    ZoRefReplyPlan handle(const Request& request);

    /// The current key id and public key (PEM SubjectPublicKeyInfo).
    std::string keyId() const;
    QByteArray publicKeyPem() const;
    /// Makes a new key id; requests that carry an older one are refused with 401426002.
    void rotateKeyId();
    /// The fault of later key fetches (the run's configuration until changed).
    void setKeyFault(ZoRefKeyFault fault);
    /// On: chat turns are answered by the upstream model (ZoRefReplyPlan::live) instead of the
    /// built-in assistant. Set before the server starts.
    void forwardChatTurns(bool on) { forwardChat = on; }
    ZoRefHttpCounters counters() const;

    ZoRefHttpApi(const ZoRefHttpConfig& config, std::shared_ptr<ZoRefRsaKey> key);

private:
    ZoRefReplyPlan keyInfo(const Request& request);
    ZoRefReplyPlan chat(const Request& request, const std::string& path);
    std::string newKeyIdLocked();
    std::shared_ptr<ZoRefRsaKey> rsa() const;

    const ZoRefHttpConfig httpConfig;
    QByteArray aesKey; ///< decoded fixed key (32 bytes) and IV (16 bytes)
    QByteArray aesIv;

    mutable std::mutex rsaMutex;
    mutable std::shared_ptr<ZoRefRsaKey> rsaValue; ///< made on first need unless loaded
    mutable QByteArray publicKeyPemValue;

    mutable std::mutex mutex;
    std::string keyIdValue;
    std::chrono::steady_clock::time_point keyIssued;
    std::uint64_t keySerial = 0;
    ZoRefKeyFault keyFault;
    std::map<std::string, int> rejections; ///< request id -> key rejections answered so far

    std::atomic<bool> forwardChat { false };
    std::atomic<std::uint64_t> keyRequests { 0 };
    std::atomic<std::uint64_t> chatRequests { 0 };
    std::atomic<std::uint64_t> refusedSignatures { 0 };
    std::atomic<std::uint64_t> v5Requests { 0 };
    std::atomic<std::uint64_t> fixedKeyRequests { 0 };
    std::atomic<std::uint64_t> plainRequests { 0 };
    std::atomic<std::uint64_t> keyRejections { 0 };
};

} // namespace zoai::refservice
