#include "RunRecord.h"

RunFigures runFigures(const RunRecord& s)
{
    RunFigures f;
    auto add = [&f](const JobStatus& st) {
        f.length += st.length;
        // Done is what holds the source's data: found equal or written, not
        // what was only read (a full destination reads on ahead).
        f.done += doneBytes(st);
        f.equal += st.sameDataSize;
        f.copied += st.writeLocalSize;
    };
    if (s.haveEarlierPart) add(s.earlierPart);
    if (s.haveStatus) {
        add(s.status);
        if (s.pastReach) f.copiedPastReach = s.status.writeLocalSize;
    }
    if (s.runLength > 0) f.length = s.runLength;
    return f;
}
