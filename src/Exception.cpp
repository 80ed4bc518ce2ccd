#include "Exception.h"

const Exception::Message Exception::messages[] = {
    {0, "No exception"},
    {0x10001, "Failed to allcate memory"},
    {0x10002, "Failed to open file"},
    {0xFFFFFFFF, "Unknown exception"},
};

Exception::Exception(DWORD id) : idnum(id) {}

Exception::~Exception() = default;

DWORD Exception::id() const
{
    return idnum;
}

const char* Exception::what() const
{
    // The last row (0xFFFFFFFF) matches every id, so the scan always ends.
    const Message* row = messages;
    while (row->idnum != idnum && row->idnum != 0xFFFFFFFF) {
        ++row;
    }
    return row->msg;
}
