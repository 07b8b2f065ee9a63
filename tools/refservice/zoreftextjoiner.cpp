/*
 * Carries text through a JSON parser and back to UTF-8 when a stream is cut inside a character.
 * protectBrokenBytes() works on the raw JSON and turns stray bytes into lone surrogates; take()
 * later turns these back into bytes and joins them, or two surrogate halves, across calls. Only
 * one kind of leftover is held at a time, a high surrogate or some bytes, never both. A joiner
 * belongs to one text, whose pieces must come in order, and finish() closes it.
 */
#include "zoreftextjoiner.h"

#include <cstdio>

namespace zoai::refservice {

namespace {

constexpr char kReplacement[] = "\xEF\xBF\xBD"; // U+FFFD
constexpr char16_t kByteEscapeBase = 0xDC00;

bool isHigh(char16_t u)
{
    return u >= 0xD800 && u <= 0xDBFF;
}

bool isLow(char16_t u)
{
    return u >= 0xDC00 && u <= 0xDFFF;
}

/// Length of the UTF-8 sequence that lead starts; 0 for a byte that starts none.
std::size_t sequenceLength(unsigned char lead)
{
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    // 80 to C1 and F5 to FF start nothing: they are continuation bytes, overlong two-byte leads
    // and leads of values past U+10FFFF.
    return 0;
}

/// Whether byte may stand at position index (1..3) of a sequence that lead starts: the ranges
/// of well-formed UTF-8, which leave out overlong forms, surrogates and values above U+10FFFF.
bool continues(unsigned char lead, std::size_t index, unsigned char byte)
{
    // Only the second byte's range depends on the lead. ED A0 80 fails here, since it would encode
    // the surrogate U+D800.
    if (index == 1) {
        if (lead == 0xE0)
            return byte >= 0xA0 && byte <= 0xBF;
        if (lead == 0xED)
            return byte >= 0x80 && byte <= 0x9F;
        if (lead == 0xF0)
            return byte >= 0x90 && byte <= 0xBF;
        if (lead == 0xF4)
            return byte >= 0x80 && byte <= 0x8F;
    }
    return byte >= 0x80 && byte <= 0xBF;
}

/// How many bytes at data[at] form a valid sequence (or could, were the data longer): the full
/// length when all are there and valid, 0 when it is broken or cut.
std::size_t validSequenceAt(const std::string& data, std::size_t at)
{
    const auto lead = static_cast<unsigned char>(data[at]);
    const std::size_t length = sequenceLength(lead);
    if (length == 0 || at + length > data.size())
        return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if (!continues(lead, i, static_cast<unsigned char>(data[at + i])))
            return 0;
    }
    return length;
}

// code must be no surrogate and at most U+10FFFF; take() sees to both. U+20AC becomes E2 82 AC:
// 0x20AC >> 12 is 2, the middle six bits are 2 and the low six are 0x2C.
void appendUtf8(std::string& out, char32_t code)
{
    if (code < 0x80) {
        out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (code >> 6)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (code >> 12)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (code >> 18)));
        out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
}

} // namespace

std::string ZoRefTextJoiner::protectBrokenBytes(const std::string& data)
{
    std::string out;
    out.reserve(data.size());
    for (std::size_t at = 0; at < data.size();) {
        const auto byte = static_cast<unsigned char>(data[at]);
        if (byte < 0x80) {
            out.push_back(data[at++]);
            continue;
        }
        const std::size_t length = validSequenceAt(data, at);
        if (length > 0) {
            out.append(data, at, length);
            at += length;
            continue;
        }
        char escape[8];
        std::snprintf(escape, sizeof escape, "\\uDC%02X", byte);
        out.append(escape);
        ++at;
    }
    return out;
}

void ZoRefTextJoiner::flushBytes(std::string& out)
{
    // One U+FFFD stands for the whole unfinished sequence, be it one byte or three.
    if (!pendingBytes.empty())
        out.append(kReplacement);
    pendingBytes.clear();
}

void ZoRefTextJoiner::decodeBytes(std::string& out)
{
    while (!pendingBytes.empty()) {
        const auto lead = static_cast<unsigned char>(pendingBytes[0]);
        const std::size_t length = sequenceLength(lead);
        bool broken = length == 0;
        for (std::size_t i = 1; !broken && i < pendingBytes.size() && i < length; ++i)
            broken = !continues(lead, i, static_cast<unsigned char>(pendingBytes[i]));
        if (broken) {
            // Only the lead is given up and the bytes after it are tried again: in E2 C3 the C3
            // may still become a character when A9 follows.
            out.append(kReplacement);
            pendingBytes.erase(0, 1);
            continue;
        }
        if (pendingBytes.size() < length)
            return; // the rest of the sequence is still to come
        out.append(pendingBytes, 0, length);
        pendingBytes.erase(0, length);
    }
}

std::string ZoRefTextJoiner::take(const QString& piece)
{
    std::string out;
    out.reserve(static_cast<std::size_t>(piece.size()));
    for (const QChar ch : piece) {
        const char16_t u = ch.unicode();
        // This test comes before the one for byte escapes, whose range lies within the low
        // surrogates: D83D DC80 must give U+1F480 (0x10000 + 0xF400 + 0x80), not the byte 80.
        if (pendingHigh != 0 && isLow(u) && pendingBytes.empty()) {
            appendUtf8(out,
                0x10000 + ((static_cast<char32_t>(pendingHigh) - 0xD800) << 10) + (u - 0xDC00));
            pendingHigh = 0;
            continue;
        }
        if (pendingHigh != 0) {
            out.append(kReplacement);
            pendingHigh = 0;
        }
        if (u >= kByteEscapeBase + 0x80 && u <= kByteEscapeBase + 0xFF) {
            pendingBytes.push_back(static_cast<char>(u - kByteEscapeBase));
            decodeBytes(out);
            continue;
        }
        flushBytes(out);
        if (isHigh(u))
            pendingHigh = u;
        else if (isLow(u))
            out.append(kReplacement);
        else
            appendUtf8(out, u);
    }
    return out;
}

std::string ZoRefTextJoiner::finish()
{
    std::string out;
    flushBytes(out);
    if (pendingHigh != 0)
        out.append(kReplacement);
    pendingHigh = 0;
    return out;
}

} // namespace zoai::refservice
