/*
 * Cuts a byte stream into server-sent events one byte at a time, so a chunk may end anywhere, even
 * inside a CRLF or the byte-order mark. Bytes gather in pendingLine; a line end turns them into a
 * field of pendingEvent, and a blank line passes that event to the handler. State carries over
 * between calls, so a reader serves one stream, with finish() after the last feed().
 */
#include "zorefssereader.h"

namespace zoai::refservice {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

} // namespace

ZoRefSseReader::Result ZoRefSseReader::feed(std::string_view bytes, const Handler& onEvent)
{
    while (!started && !bytes.empty()) {
        if (bytes.front() == kByteOrderMark[bomSeen]) {
            bytes.remove_prefix(1);
            if (++bomSeen == kByteOrderMark.size())
                started = true;
            continue;
        }
        // Not a byte-order mark after all: what looked like its start is text.
        started = true;
        // After EF BB and then 41, the two held bytes go back in front and the line starts as EF
        // BB 41; the 41 is still in bytes for the loop below.
        pendingLine.append(kByteOrderMark.substr(0, bomSeen));
    }
    for (const char c : bytes) {
        if (afterCr) {
            afterCr = false;
            if (c == '\n')
                continue; // the LF of a CRLF
        }
        if (c == '\r' || c == '\n') {
            afterCr = c == '\r';
            if (!takeLine(onEvent))
                return Result::Stopped;
            continue;
        }
        pendingLine.push_back(c);
        if (pendingLine.size() > maxBytes)
            return Result::TooLong;
    }
    return pendingEvent.data.size() > maxBytes ? Result::TooLong : Result::More;
}

bool ZoRefSseReader::finish(const Handler& onEvent)
{
    pendingLine.clear();
    return dispatch(onEvent);
}

bool ZoRefSseReader::dispatch(const Handler& onEvent)
{
    const bool wanted = hasData || pendingEvent.isError();
    // The event is taken out before the handler runs, so the next one starts empty, whether this
    // one is wanted or not.
    ZoRefSseEvent event;
    event.type.swap(pendingEvent.type);
    event.data.swap(pendingEvent.data);
    hasData = false;
    return !wanted || onEvent(event);
}

bool ZoRefSseReader::takeLine(const Handler& onEvent)
{
    std::string line;
    line.swap(pendingLine);
    if (line.empty())
        return dispatch(onEvent);
    if (line[0] == ':')
        return true; // a comment, e.g. a proxy's keep-alive
    const auto colon = line.find(':');
    const std::string_view field = std::string_view(line).substr(0, colon);
    std::string_view value;
    if (colon != std::string::npos) {
        value = std::string_view(line).substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
    }
    if (field == "event") {
        pendingEvent.type = std::string(value);
        return true;
    }
    if (field == "error")
        pendingEvent.type = "error";
    else if (field != "data")
        return true; // "id", "retry": nothing a chat-completion stream needs
    // Asks hasData, not data.empty(): an empty "data:" line counts too, so "data:" and then "data:
    // x" give LF and x.
    if (hasData)
        pendingEvent.data.push_back('\n');
    pendingEvent.data.append(value);
    hasData = true;
    return true;
}

} // namespace zoai::refservice
