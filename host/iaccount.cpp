/*
 * Keeps the virtual destructor out of line, which anchors the interface's vtable in this one
 * object file.
 */
#include "host/iaccount.h"

IAccount::~IAccount() = default;
