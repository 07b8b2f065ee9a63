#pragma once

#include <QtCore/QString>
#include <string>

namespace zoai::refservice {

/// Turns the text pieces of consecutive stream chunks into UTF-8 without losing a character
/// that a server split between two chunks: the bytes of a UTF-8 sequence cut between them, or
/// the two halves of a JSON surrogate pair ("\ud83d" in one chunk, "\ude00" in the next).
/// What cannot complete yet waits for the next piece; what can never complete becomes U+FFFD.
///
/// The pieces come from JSON that protectBrokenBytes() prepared: a byte of a broken or unfinished
/// UTF-8 sequence is kept as the lone low surrogate U+DC00 + byte, as Python's
/// "surrogateescape" does, since a JSON parser refuses such bytes but keeps lone surrogates.
class ZoRefTextJoiner
{
public:
    /// The JSON text data with each byte that is not part of a complete, valid UTF-8 sequence
    /// replaced by the escape "\uDCxx". Such bytes are only valid inside strings; anywhere else
    /// the escape makes the JSON invalid, as the byte did.
    static std::string protectBrokenBytes(const std::string& data);

    /// The UTF-8 text of piece that is complete, including what earlier pieces left over.
    std::string take(const QString& piece);
    /// At the end of the stream: what is left over, as U+FFFD.
    std::string finish();

private:
    void flushBytes(std::string& out); ///< bytes that can no longer complete
    void decodeBytes(std::string& out); ///< complete sequences out of pendingBytes

    std::string pendingBytes; ///< the start of a UTF-8 sequence
    char16_t pendingHigh = 0; ///< the first half of a surrogate pair
};

} // namespace zoai::refservice
