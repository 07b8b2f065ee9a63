#include "zorefssereader.h"

namespace zoai::refservice {

ZoRefSseReader::Result ZoRefSseReader::feed(std::string_view bytes, const Handler& onEvent)
{
    for (const char c : bytes) {
        if (afterCr_) {
            afterCr_ = false;
            if (c == '\n')
                continue; // the LF of a CRLF
        }
        if (c == '\r' || c == '\n') {
            afterCr_ = c == '\r';
            if (!takeLine(onEvent))
                return Result::Stopped;
            continue;
        }
        line_.push_back(c);
        if (line_.size() > maxBytes_)
            return Result::TooLong;
    }
    return data_.size() > maxBytes_ ? Result::TooLong : Result::More;
}

bool ZoRefSseReader::finish(const Handler& onEvent)
{
    line_.clear();
    if (!hasData_)
        return true;
    hasData_ = false;
    std::string data;
    data.swap(data_);
    return onEvent(data);
}

bool ZoRefSseReader::takeLine(const Handler& onEvent)
{
    std::string line;
    line.swap(line_);
    if (line.empty()) {
        if (!hasData_)
            return true;
        hasData_ = false;
        std::string data;
        data.swap(data_);
        return onEvent(data);
    }
    if (line[0] == ':')
        return true; // a comment, e.g. a proxy's keep-alive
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
    if (hasData_)
        data_.push_back('\n');
    data_.append(value);
    hasData_ = true;
    return true;
}

} // namespace zoai::refservice
