#include "zorefsecretredactor.h"

#include <QtCore/QByteArray>
#include <algorithm>

namespace zoai::refservice {

namespace {

// A shorter Base64 run could stand in ordinary text by chance.
constexpr std::size_t kMinBase64Form = 8;

int hexValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

/// The value of count hex digits at text[at], or -1.
int hexAt(std::string_view text, std::size_t at, std::size_t count)
{
    if (at + count > text.size())
        return -1;
    int value = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const int digit = hexValue(text[at + i]);
        if (digit < 0)
            return -1;
        value = value * 16 + digit;
    }
    return value;
}

/// Where one character c of the secret, in any of its forms, may end when it starts at
/// text[at]: as it is, "\c" (a JSON escape; "\/" is the usual one), "\u00XX" or "%XX".
void charEnds(std::string_view text, std::size_t at, char c, std::vector<std::size_t>& out)
{
    if (at >= text.size())
        return;
    const auto code = static_cast<unsigned char>(c);
    if (text[at] == c)
        out.push_back(at + 1);
    if (text[at] == '\\' && at + 1 < text.size()) {
        if (text[at + 1] == c)
            out.push_back(at + 2);
        if ((text[at + 1] == 'u' || text[at + 1] == 'U') && hexAt(text, at + 2, 4) == code)
            out.push_back(at + 6);
    }
    if (text[at] == '%' && hexAt(text, at + 1, 2) == code)
        out.push_back(at + 3);
}

} // namespace

ZoRefSecretRedactor::ZoRefSecretRedactor(std::string secretText)
    : secret(std::move(secretText))
{
    if (secret.empty())
        return;
    // The characters of a Base64 text that only the secret's bytes decide: the secret encoded
    // from the first, second or third byte on (whichever starts a group of three in the longer
    // text), whole groups only, padded too when the secret ends the text.
    for (std::size_t skip = 0; skip < 3 && skip < secret.size(); ++skip) {
        const QByteArray tail = QByteArray::fromStdString(secret.substr(skip));
        for (const auto options : { QByteArray::Base64Encoding, QByteArray::Base64UrlEncoding }) {
            const std::string padded = tail.toBase64(options).toStdString();
            const std::string unpadded = padded.substr(0, padded.find('='));
            const std::string whole
                = padded.substr(0, static_cast<std::size_t>(tail.size()) / 3 * 4);
            for (const std::string& form : { padded, unpadded, whole }) {
                if (form.size() >= kMinBase64Form
                    && std::find(base64Forms.begin(), base64Forms.end(), form) == base64Forms.end())
                    base64Forms.push_back(form);
            }
        }
    }
    std::sort(base64Forms.begin(), base64Forms.end(),
        [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
}

std::size_t ZoRefSecretRedactor::matchEscaped(std::string_view text, std::size_t from) const
{
    // Every position a partial match may have reached; a character has up to four forms, and
    // a literal backslash or percent sign may also start an escape, so several can be open.
    std::vector<std::size_t> reach { from };
    std::vector<std::size_t> next;
    for (const char c : secret) {
        next.clear();
        for (const std::size_t at : reach)
            charEnds(text, at, c, next);
        if (next.empty())
            return std::string_view::npos;
        std::sort(next.begin(), next.end());
        next.erase(std::unique(next.begin(), next.end()), next.end());
        reach.swap(next);
    }
    return reach.back(); // the longest: a trailing escape belongs to the secret
}

std::string ZoRefSecretRedactor::redact(std::string text) const
{
    if (secret.empty())
        return text;
    for (const std::string& form : base64Forms) {
        for (auto at = text.find(form); at != std::string::npos;
             at = text.find(form, at + kBlank.size()))
            text.replace(at, form.size(), kBlank);
    }
    std::string out;
    out.reserve(text.size());
    const std::string_view view(text);
    for (std::size_t at = 0; at < view.size();) {
        const std::size_t end = matchEscaped(view, at);
        if (end == std::string_view::npos) {
            out.push_back(view[at++]);
            continue;
        }
        out.append(kBlank);
        at = end;
    }
    return out;
}

} // namespace zoai::refservice
