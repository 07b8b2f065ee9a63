#include "host/zodcinfoc.h"

#include "host/zohostcapture.h"
#include "host/zologconfig.h"
#include "host/zologline.h"
#include "host/zosinkwriter.h"

#include <cstdio>
#include <string>

namespace {

// A JSON string as QJsonDocument writes it: UTF-8, with quotes, backslashes and control
// characters escaped. Written here because QJsonDocument took most of an event's time.
void appendJsonString(std::string& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    out += '"';
    for (const char ch : utf8) {
        switch (ch) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\b':
            out += "\\b";
            break;
        case '\f':
            out += "\\f";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(ch) < 0x20) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(ch));
                out += escaped;
            } else {
                out += ch;
            }
        }
    }
    out += '"';
}

} // namespace

ZoDcInfoC::ZoDcInfoC(QObject* parent)
    : QObject(parent)
{ }

ZoDcInfoC::~ZoDcInfoC() = default;

void ZoDcInfoC::postGeneralEvent(
    const QString& name, const QHash<QString, QString>& fields, int, int, int probability, bool)
{
    // A hash has no fixed order; the map sorts by key, so both forms give lines with sorted
    // fields.
    QMap<QString, QString> ordered;
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it)
        ordered.insert(it.key(), it.value());
    record(name, ordered, probability, true);
}

void ZoDcInfoC::postGeneralEvent(
    const QString& name, const QMap<QString, QString>& fields, int, int, int probability)
{
    record(name, fields, probability, false);
}

void ZoDcInfoC::record(
    const QString& name, const QMap<QString, QString>& fields, int probability, bool hashForm)
{
    ZoHostCapture::addEvent(ZoCapturedEvent { name, fields, probability, hashForm });

    // The file and its rotation follow the profile, read again only when it has changed.
    ZoLogConfig::refresh();
    const std::shared_ptr<const ZoLogConfig::Snapshot> snapshot = ZoLogConfig::current();
    const ZoSinkWriter::Target& target = snapshot->telemetry;
    if (target.path.empty())
        return;
    // {"fields":{...},"name":...,"probability":N,"time":...}: keys in order, as QJsonDocument
    // writes an object.
    std::string line;
    line.reserve(512);
    line += "{\"fields\":{";
    for (auto it = fields.constBegin(); it != fields.constEnd(); ++it) {
        if (it != fields.constBegin())
            line += ',';
        appendJsonString(line, it.key());
        line += ':';
        appendJsonString(line, it.value());
    }
    line += "},\"name\":";
    appendJsonString(line, name);
    line += ",\"probability\":";
    line += std::to_string(probability);
    line += ",\"time\":\"";
    ZoLogLine::appendTime(line);
    line += "\"}\n";
    ZoSinkWriter::instance().append(target, line.data(), line.size(), false);
}

void ZoDcInfoC::flush()
{
    ZoSinkWriter::instance().flush();
}
