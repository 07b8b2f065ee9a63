// Conversion between envelope and HTTP header names.
#include "common/headernames.h"

#include <gtest/gtest.h>

namespace {

using ZoAiChat::HeaderNameDirection;
using ZoAiChat::HeaderSet;

// Converting in along direction must give out as a whole set, so a header that is lost, added or
// left under its old name fails the row just as a wrong value does.
struct NamesCase
{
    // Becomes the last part of the test's name through the lambda that closes the table, so it
    // must be unique and made of letters, digits and underscores, as gtest requires.
    const char* name;
    HeaderNameDirection direction;
    HeaderSet in;
    HeaderSet out;
};

// Holds no state: it ties the rows to the TEST_P body, and the conversion is a free function that
// needs no set-up.
class HeaderNames : public ::testing::TestWithParam<NamesCase>
{
};

TEST_P(HeaderNames, Converts)
{
    EXPECT_EQ(ZoAiChat::convertHeaderNames(GetParam().in, GetParam().direction), GetParam().out);
}

const auto toHttp = HeaderNameDirection::EnvelopeToHttp;
const auto toEnvelope = HeaderNameDirection::HttpToEnvelope;

// Besides the plain renames the rows fix the matching rules. Case does not matter: Request_ID
// becomes X-Client-Request-ID. A name without a counterpart, such as event_type, passes through
// unchanged. Two HTTP names lead back to request_id; when both are present the value of
// X-Client-Request-ID stays, so "a" wins over "b".
INSTANTIATE_TEST_SUITE_P(Engine, HeaderNames,
    ::testing::Values(
        NamesCase { "all_rows_to_http", toHttp,
            { { "request_id", "r" }, { "client_type", "t" }, { "component", "c" },
                { "client_chan", "ch" }, { "client_lang", "l" }, { "client_ver", "v" },
                { "device_id", "d" }, { "content_md5", "m" }, { "api_ver", "a" }, { "cells", "ce" },
                { "client_entrance", "e" }, { "ui_position", "u" }, { "client_plugin_name", "pn" },
                { "client_plugin_version", "pv" }, { "event_type", "keep" } },
            { { "X-Client-Request-ID", "r" }, { "X-Client-Type", "t" }, { "X-Component", "c" },
                { "X-Client-Chan", "ch" }, { "X-Client-Lang", "l" }, { "X-Client-Ver", "v" },
                { "X-Device-Id", "d" }, { "Content-MD5", "m" }, { "X-Api-Ver", "a" },
                { "X-Cells", "ce" }, { "X-Client-Entrance", "e" }, { "X-Ui-Position", "u" },
                { "X-Client-Plugin-Name", "pn" }, { "X-Client-Plugin-Version", "pv" },
                { "event_type", "keep" } } },
        NamesCase { "capitals_to_http", toHttp, { { "Request_ID", "r1" }, { "component", "c" } },
            { { "X-Client-Request-ID", "r1" }, { "X-Component", "c" } } },
        NamesCase { "both_request_ids_back", toEnvelope,
            { { "X-Client-Request-ID", "a" }, { "X-Request-ID", "b" } },
            { { "request_id", "a" } } },
        NamesCase { "short_request_id_back", toEnvelope, { { "x-request-id", "b" } },
            { { "request_id", "b" } } },
        NamesCase { "any_case_back", toEnvelope, { { "CONTENT-md5", "m" }, { "x-component", "c" } },
            { { "component", "c" }, { "content_md5", "m" } } },
        // Of names that differ only in case the first in byte order stays ("Foo" < "foo").
        NamesCase { "case_duplicates_keep_first", toEnvelope,
            { { "foo", "2" }, { "Foo", "1" }, { "FOO", "0" } }, { { "FOO", "0" } } },
        // The target name is already there: it keeps its value and the renamed one is dropped.
        NamesCase { "target_present_wins", toHttp,
            { { "X-Component", "old" }, { "component", "new" } }, { { "X-Component", "old" } } },
        NamesCase { "target_present_back", toEnvelope,
            { { "request_id", "keep" }, { "X-Client-Request-ID", "drop" } },
            { { "request_id", "keep" } } },
        NamesCase { "empty", toHttp, {}, {} },
        NamesCase { "non_ascii_names_untouched", toHttp,
            { { "\xc3\x84rger", "x" }, { "\xff", "y" } },
            { { "\xc3\x84rger", "x" }, { "\xff", "y" } } }),
    [](const ::testing::TestParamInfo<NamesCase>& row) { return std::string(row.param.name); });

// The way back works because a conversion to HTTP writes one HTTP name per envelope name and the
// conversion to envelope names knows that same name: request_id becomes X-Client-Request-ID and
// then request_id again.
TEST(HeaderNamesRoundTrip, EnvelopeNamesSurviveTheWayThereAndBack)
{
    // X-HeartBeat and other have no counterpart, so they must come through both conversions with
    // name, capitals and value unchanged.
    const HeaderSet envelope { { "request_id", "r" }, { "client_ver", "1" }, { "content_md5", "m" },
        { "ui_position", "p" }, { "X-HeartBeat", "true" }, { "other", "o" } };
    const HeaderSet http = ZoAiChat::convertHeaderNames(envelope, toHttp);
    EXPECT_EQ(ZoAiChat::convertHeaderNames(http, toEnvelope), envelope);
}

} // namespace
