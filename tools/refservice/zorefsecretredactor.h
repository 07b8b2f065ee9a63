#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zoai::refservice {

/// Blanks a secret (the upstream's API key) out of text that is about to be logged, in the forms
/// an upstream may quote it in: as it is, JSON-escaped ("\/", "\u002f"), URL-encoded ("%2F"),
/// any mix of these character by character, and Base64 (standard or URL-safe alphabet, at any
/// offset inside a longer Base64 text, as in "Basic" credentials).
class ZoRefSecretRedactor
{
public:
    static constexpr std::string_view kBlank = "[api key]";

    explicit ZoRefSecretRedactor(std::string secret);

    std::string redact(std::string text) const;

private:
    /// End of a match of the secret's characters, escaped or not, starting at text[from]; npos
    /// when there is none.
    std::size_t matchEscaped(std::string_view text, std::size_t from) const;

    std::string secret;
    std::vector<std::string> base64Forms; ///< longest first
};

} // namespace zoai::refservice
