#include "host/zoxlogger.h"

#include <cstdio>

void ZoxLogger::writeInfo(const QString& category, const QString& message)
{
    std::fprintf(stderr, "%s info %s\n", qUtf8Printable(category), qUtf8Printable(message));
}

void ZoxLogger::writeWarning(const QString& category, const QString& message)
{
    std::fprintf(stderr, "%s warning %s\n", qUtf8Printable(category), qUtf8Printable(message));
}
