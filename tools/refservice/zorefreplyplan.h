#pragma once

#include <boost/beast/http.hpp>
#include <string>
#include <vector>

namespace zoai::refservice {

/// One piece of an answer body, written after a pause.
struct ZoRefReplyStep
{
    int delayMs = 0;
    std::string bytes;
    bool heartbeat
        = false; ///< bytes are made at write time: a heartbeat event with the current time
};

/// How one HTTP answer is written: the head, then the steps in order. A streamed answer goes out
/// in chunks as the steps come; any other answer carries the length of all steps together.
struct ZoRefReplyPlan
{
    boost::beast::http::response<boost::beast::http::empty_body> head;
    bool streamed = false;
    std::vector<ZoRefReplyStep> steps;
    bool drop = false; ///< close the connection abruptly after dropAfterSteps steps
    std::size_t dropAfterSteps = 0;
    std::string requestId; ///< for heartbeats
    bool stream = false; ///< for heartbeats: the "stream" member
};

} // namespace zoai::refservice
