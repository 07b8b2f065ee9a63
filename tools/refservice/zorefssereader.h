#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace zoai::refservice {

/// One event of a server-sent event stream.
struct ZoRefSseEvent
{
    std::string type; ///< its "event:" field; empty: a plain message
    std::string data; ///< its "data:" lines joined with LF
    /// Marked as a failure: "event: error", or an "error:" line, which older llama.cpp servers
    /// send in place of a data line (its value is then the data).
    bool isError() const { return type == "error"; }
};

/// Splits a server-sent event stream into its events, however the bytes are cut: a byte-order
/// mark at the start is skipped; lines end with LF, CRLF or CR; "data:" lines (one leading space
/// dropped) are joined with LF; a blank line ends an event; comments (":...") and fields a
/// chat-completion stream does not need ("id", "retry") are skipped. An event with no data is
/// dropped unless it is marked as an error.
class ZoRefSseReader
{
public:
    /// Receives one event; returns false to stop reading.
    using Handler = std::function<bool(const ZoRefSseEvent& event)>;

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
    bool dispatch(const Handler& onEvent);

    std::size_t maxBytes;
    std::string pendingLine;
    ZoRefSseEvent pendingEvent;
    bool hasData = false;
    bool afterCr = false;
    std::size_t bomSeen = 0; ///< bytes of a byte-order mark matched at the start
    bool started = false; ///< past the place where a byte-order mark may stand
};

} // namespace zoai::refservice
