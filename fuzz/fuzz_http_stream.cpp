// The bytes of one HTTP reply as the client cuts them into units (HttpStreamReader, with the
// event-stream line grammar), read once in one piece and once in random pieces.
//
// Input: byte 0 chooses the reply kind (bit 0: a single answer rather than an event stream),
// bytes 1-8 seed the cuts, the rest is the reply body.
//
// Checked: the same bytes give the same units with the same kinds and end marks, whatever the
// pieces; every unit is trimmed and holds no line end; units handed over after the end come last;
// an event stream hands over every unit of a complete line before the end.
#include "http/httpstreamreader.h"

#include <QtCore/QByteArray>
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "fuzz_http_stream: %s\n", what);
    std::abort();
}

struct Seen
{
    HttpLineReader::Kind kind;
    QByteArray bytes;
    bool finished;
    bool complete;
    bool operator==(const Seen& o) const
    {
        return kind == o.kind && bytes == o.bytes && finished == o.finished
            && complete == o.complete;
    }
};

std::vector<Seen> read(const QByteArray& body, bool single, const std::vector<int>& cuts)
{
    HttpStreamReader reader;
    reader.setSingleAnswer(single);
    std::vector<Seen> seen;
    const auto drain = [&] {
        HttpStreamReader::Unit unit;
        while (reader.next(unit))
            seen.push_back({ unit.kind, unit.bytes, unit.finished, unit.complete });
    };
    int from = 0;
    for (const int cut : cuts) {
        reader.append(body.mid(from, cut - from));
        drain();
        from = cut;
    }
    reader.append(body.mid(from));
    drain();
    reader.finish();
    drain();
    // Nothing more once everything has been handed over.
    HttpStreamReader::Unit extra;
    if (reader.next(extra))
        fail("a unit after the reader ran dry");
    return seen;
}

bool isSpace(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 9)
        return 0;
    const bool single = (data[0] & 1) != 0;
    std::uint64_t seed = 0;
    std::memcpy(&seed, data + 1, sizeof seed);
    const QByteArray body(reinterpret_cast<const char*>(data + 9), static_cast<int>(size - 9));

    std::mt19937_64 random(seed);
    std::vector<int> cuts;
    if (body.size() > 1) {
        const int count = int(random() % 64);
        for (int i = 0; i < count; ++i)
            cuts.push_back(1 + int(random() % std::uint64_t(body.size() - 1)));
        std::sort(cuts.begin(), cuts.end());
    }

    const std::vector<Seen> whole = read(body, single, {});
    if (read(body, single, cuts) != whole)
        fail("the units depend on how the bytes were cut");

    bool ended = false;
    for (const Seen& unit : whole) {
        if (unit.kind == HttpLineReader::Kind::None)
            fail("a unit of kind None");
        if (unit.bytes.contains('\n'))
            fail("a unit holds a line end");
        if (!unit.bytes.isEmpty() && (isSpace(unit.bytes.front()) || isSpace(unit.bytes.back())))
            fail("a unit is not trimmed");
        if (ended && !unit.finished)
            fail("a unit handed over before the end follows one handed over after it");
        ended = ended || unit.finished;
        if (!unit.complete && !unit.finished)
            fail("the text after the last line end was handed over before the end");
        if (!single && unit.complete && unit.finished)
            fail("an event stream held back a complete line until the end");
    }
    // A single answer holds back at most one unit for the end; the rest is the cut-off line.
    int finals = 0;
    for (const Seen& unit : whole)
        finals += unit.finished;
    if (finals > 2)
        fail("more than two units handed over at the end");
    return 0;
}
