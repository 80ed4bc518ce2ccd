#ifndef TVX_EXCEPTION_H
#define TVX_EXCEPTION_H

#include "Types.h"

// The error a Buffer's constructor throws when its data area cannot be
// allocated (id 0xFFFFFFFF). what() looks the id up in `messages`.
class Exception {
public:
    struct Message {
        DWORD idnum;
        const char* msg;
    };
    // Ends with the row of id 0xFFFFFFFF, which matches every id.
    static const Message messages[];

    explicit Exception(DWORD id);
    virtual ~Exception();
    virtual DWORD id() const;
    virtual const char* what() const;

    DWORD idnum;
};

#endif
