#include "common/headernames.h"

#include <array>
#include <cstring>

namespace ZoAiChat {

namespace {

struct NameRow
{
    const char* envelope;
    const char* http;
};

// Order matters: both X-Client-Request-ID and X-Request-ID map to request_id, and the first row
// that finds its source name wins.
constexpr std::array<NameRow, 15> kRows { {
    { "request_id", "X-Client-Request-ID" },
    { "request_id", "X-Request-ID" },
    { "client_type", "X-Client-Type" },
    { "component", "X-Component" },
    { "client_chan", "X-Client-Chan" },
    { "client_lang", "X-Client-Lang" },
    { "client_ver", "X-Client-Ver" },
    { "device_id", "X-Device-Id" },
    { "content_md5", "Content-MD5" },
    { "api_ver", "X-Api-Ver" },
    { "cells", "X-Cells" },
    { "client_entrance", "X-Client-Entrance" },
    { "ui_position", "X-Ui-Position" },
    { "client_plugin_name", "X-Client-Plugin-Name" },
    { "client_plugin_version", "X-Client-Plugin-Version" },
} };

inline unsigned char asciiLower(unsigned char c)
{
    return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

// Byte-wise comparison after ASCII lower-casing; bytes beyond ASCII compare unchanged.
struct CaseInsensitiveLess
{
    bool operator()(const std::string& a, const std::string& b) const
    {
        const std::size_t n = a.size() < b.size() ? a.size() : b.size();
        for (std::size_t i = 0; i < n; ++i) {
            const unsigned char ca = asciiLower(static_cast<unsigned char>(a[i]));
            const unsigned char cb = asciiLower(static_cast<unsigned char>(b[i]));
            if (ca != cb)
                return ca < cb;
        }
        return a.size() < b.size();
    }
};

} // namespace

HeaderSet convertHeaderNames(const HeaderSet& header, HeaderNameDirection direction)
{
    // emplace keeps the first of several names that differ only in case; the source is walked in
    // byte order, so that is the first in byte order.
    std::map<std::string, std::string, CaseInsensitiveLess> working;
    for (const auto& entry : header)
        working.emplace(entry.first, entry.second);

    const bool toHttp = direction == HeaderNameDirection::EnvelopeToHttp;
    std::string from;
    std::string to;
    for (const NameRow& row : kRows) {
        from.assign(toHttp ? row.envelope : row.http);
        to.assign(toHttp ? row.http : row.envelope);
        const auto found = working.find(from);
        if (found == working.end())
            continue;
        std::string value = std::move(found->second);
        working.erase(found);
        // A target name already present keeps its value; the moved one is dropped.
        working.emplace(to, std::move(value));
    }

    return HeaderSet(working.begin(), working.end());
}

} // namespace ZoAiChat
