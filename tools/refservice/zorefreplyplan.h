#pragma once

#include "zorefanswercipher.h"
#include "zorefupstreamturn.h"

#include <boost/beast/http.hpp>
#include <memory>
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

/// A chat turn that the upstream model answers: the answer is written as it arrives.
struct ZoRefLiveAnswer
{
    ZoRefTurnRequest turn;
    ZoRefAnswerCipher cipher; ///< how each unit's "data" is protected
    bool stream = false; ///< one event-stream line per section, else one unit at the end
    int heartbeatMs = 0; ///< heartbeat events while nothing else is written; 0: none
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
    /// Set: the upstream model answers; head holds the headers of a successful answer and
    /// steps are unused.
    std::shared_ptr<ZoRefLiveAnswer> live;
};

} // namespace zoai::refservice
