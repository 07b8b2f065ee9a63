/*
 * Collects stream bytes into lines and "data" lines into an event, and calls the handler when a
 * blank line closes the event. The open line, the open event and the CR flag are members, so a
 * chunk may end anywhere, even between CR and LF.
 */
#include "zorefssereader.h"

namespace zoai::refservice {

ZoRefSseReader::Result ZoRefSseReader::feed(std::string_view bytes, const Handler& onEvent)
{
    for (const char c : bytes) {
        if (afterCr) {
            afterCr = false;
            if (c == '\n')
                continue; // the LF of a CRLF
        }
        if (c == '\r' || c == '\n') {
            // A CR ends the line at once, since no LF need follow. The flag lets the LF of a CRLF
            // be dropped, which would otherwise read as a blank line and close the event.
            afterCr = c == '\r';
            if (!takeLine(onEvent))
                return Result::Stopped;
            continue;
        }
        pendingLine.push_back(c);
        if (pendingLine.size() > maxBytes)
            return Result::TooLong;
    }
    return pendingData.size() > maxBytes ? Result::TooLong : Result::More;
}

bool ZoRefSseReader::finish(const Handler& onEvent)
{
    pendingLine.clear();
    if (!hasData)
        return true;
    hasData = false;
    std::string data;
    data.swap(pendingData);
    return onEvent(data);
}

bool ZoRefSseReader::takeLine(const Handler& onEvent)
{
    std::string line;
    line.swap(pendingLine);
    if (line.empty()) {
        if (!hasData)
            return true;
        // The state is reset before the call, so the next event starts empty whatever the handler
        // returns.
        hasData = false;
        std::string data;
        data.swap(pendingData);
        return onEvent(data);
    }
    if (line[0] == ':')
        return true; // a comment, e.g. a proxy's keep-alive
    // Without a colon the whole line is the field name, so a bare "data" counts as a data line
    // with an empty value.
    const auto colon = line.find(':');
    const std::string_view field = std::string_view(line).substr(0, colon);
    if (field != "data")
        return true; // "event", "id", "retry": nothing a chat-completion stream needs
    std::string_view value;
    if (colon != std::string::npos) {
        value = std::string_view(line).substr(colon + 1);
        if (!value.empty() && value.front() == ' ')
            value.remove_prefix(1);
    }
    if (hasData)
        pendingData.push_back('\n');
    pendingData.append(value);
    // Kept apart from pendingData.empty(), because a single "data:" line makes an event whose data
    // is empty.
    hasData = true;
    return true;
}

} // namespace zoai::refservice
