#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zoai::refservice {

/// Splits a server-sent event stream into the data of its events, however the bytes are cut:
/// lines end with LF, CRLF or CR; "data:" lines (one leading space dropped) are joined with LF;
/// a blank line ends an event; comments (":...") and other fields are skipped.
class ZoRefSseReader
{
public:
    /// Receives the data of one event; returns false to stop reading.
    using Handler = std::function<bool(const std::string& data)>;

    enum class Result {
        More, ///< all bytes taken, waiting for more
        Stopped, ///< the handler returned false
        TooLong, ///< a line or an event is longer than the limit: the stream is unusable
    };

    /// maxBytes bounds one line and one event's data.
    explicit ZoRefSseReader(std::size_t maxBytes = std::size_t { 1024 } * 1024)
        : maxBytes(maxBytes)
    { }

    Result feed(std::string_view bytes, const Handler& onEvent);
    /// At the end of the stream: an event whose lines all ended but that no blank line closed
    /// yet is handed over; a line without its end is not (it was cut). False if the handler
    /// stopped.
    bool finish(const Handler& onEvent);

private:
    bool takeLine(const Handler& onEvent);

    std::size_t maxBytes;
    std::string pendingLine;
    std::string pendingData;
    bool hasData = false;
    bool afterCr = false;
};

} // namespace zoai::refservice
