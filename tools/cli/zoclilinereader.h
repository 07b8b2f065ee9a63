#pragma once

#include "zocliinput.h"
#include "zoclilinesplitter.h"

class QSocketNotifier;

/// Standard input that is not a terminal (a pipe or a file), line by line.
class ZoCliLineReader : public ZoCliInput
{
    Q_OBJECT
public:
    explicit ZoCliLineReader(QObject* parent = nullptr);

private slots:
    void onReadable();

private:
    QSocketNotifier* notifier = nullptr;
    ZoCliLineSplitter splitter;
};
